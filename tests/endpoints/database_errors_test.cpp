#include "endpoints/database_errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db/pg_support.h"
#include "support/outside_lane.h"

namespace vardok {
namespace {

TEST(ClientRefusal, OnlyTheClientsMistakesAreMapped) {
    struct Case { const char* state; int status; const char* code; const char* message; };
    const Case cases[] = {
        {"22007", 400, "bad_request", "дата или время не распознаны"},
        {"22008", 400, "bad_request", "дата или время не распознаны"},
        {"22003", 400, "bad_request", "число вне допустимого диапазона"},
        {"22P02", 400, "bad_request", "значение не распознано"},
        {"22021", 400, "bad_request", "недопустимые символы в тексте"},
        {"22P05", 400, "bad_request", "недопустимые символы в тексте"},
        {"22001", 400, "bad_request", "недопустимое значение"},  // the rest of class 22
        {"22012", 400, "bad_request", "недопустимое значение"},
        {"22025", 400, "bad_request", "недопустимое значение"},
        {"23503", 400, "bad_request", "ссылка на несуществующую запись"},
        {"23505", 409, "conflict", "такая запись уже есть"},
        // Everything else is a failure of the service or of the CRM, never passed to the phone.
        {"23502", 0, nullptr, nullptr},  // not null: our statement left a value out
        {"23514", 0, nullptr, nullptr},
        {"P0001", 0, nullptr, nullptr},  // a CRM function's own refusal
        {"57014", 0, nullptr, nullptr},  // statement timeout
        {"40001", 0, nullptr, nullptr},
        {"42P01", 0, nullptr, nullptr},
        {"08006", 0, nullptr, nullptr},
        {"", 0, nullptr, nullptr},       // no server answer at all
        {"22", 0, nullptr, nullptr},
        {"220070", 0, nullptr, nullptr},
        {"2300 ", 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const ClientRefusal* refusal = ClientRefusalFor(c.state);
        if (!c.code) {
            EXPECT_EQ(refusal, nullptr) << c.state;
            continue;
        }
        ASSERT_NE(refusal, nullptr) << c.state;
        EXPECT_EQ(refusal->status, c.status) << c.state;
        EXPECT_EQ(refusal->code, c.code) << c.state;
        EXPECT_EQ(refusal->message, c.message) << c.state;
    }
}

// How the pipeline answers an error: a passing failure 503 with Retry-After (logged as an error,
// kept under no key), the client's mistake its refusal (a warning), anything else a 500.
TEST(ClassifyDatabaseError, PassingFailuresAnswer503) {
    struct Case {
        const char* name;
        DatabaseError error;
        int status;  // 0: a 500
        bool clientsMistake;
    };
    const Case cases[] = {
        {"no SQLSTATE, the link still up", DatabaseError("unexpected", ""), 0, false},
        {"no link", DatabaseError("could not connect", "", "", /*linkLost=*/true), 503, false},
        {"connection failure", DatabaseError("lost", "08006"), 503, false},
        {"administrator command", DatabaseError("terminating connection", "57P01"), 503, false},
        {"starting up", DatabaseError("the database system is starting up", "57P03"), 503, false},
        {"statement timeout", DatabaseError("canceling statement", "57014"), 503, false},
        {"lock timeout", DatabaseError("could not obtain lock", "55P03"), 503, false},
        {"serialization", DatabaseError("could not serialize", "40001"), 503, false},
        {"deadlock", DatabaseError("deadlock detected", "40P01"), 503, false},
        {"too many connections", DatabaseError("too many clients", "53300"), 503, false},
        {"out of memory", DatabaseError("out of memory", "53200"), 503, false},
        {"a value", DatabaseError("numeric field overflow", "22003"), 400, true},
        {"a CRM refusal", DatabaseError("Документ проведён", "P0001"), 0, false},
        {"a missing function", DatabaseError("function does not exist", "42883"), 0, false},
    };
    for (const auto& c : cases) {
        const auto classified = ClassifyDatabaseError(c.error);
        ASSERT_TRUE(classified) << c.name;
        EXPECT_EQ(classified->clientsMistake, c.clientsMistake) << c.name;
        if (c.status == 0) {
            EXPECT_FALSE(classified->refusal) << c.name;
            continue;
        }
        ASSERT_TRUE(classified->refusal) << c.name;
        EXPECT_EQ(classified->refusal->Status(), c.status) << c.name;
        if (c.status == 503) {
            EXPECT_EQ(classified->refusal->Code(), "unavailable") << c.name;
            EXPECT_EQ(classified->refusal->RetryAfter(), "2") << c.name;
        }
    }
    const auto full = ClassifyDatabaseError(LaneFull("too many calls"));
    ASSERT_TRUE(full && full->refusal);
    EXPECT_EQ(full->refusal->Status(), 503);
    EXPECT_FALSE(ClassifyDatabaseError(std::runtime_error("other")));
}

}  // namespace
}  // namespace vardok
