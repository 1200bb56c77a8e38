#include "endpoints/database_errors.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string_view>

#include "db/pg_support.h"
#include "support/outside_lane.h"

namespace vardok {
namespace {

// Which SQLSTATEs are the client's mistake, with which status and code, and which of them are
// answered alike; the texts themselves are the table's (and the API description's) to say.
TEST(ClientRefusal, OnlyTheClientsMistakesAreMapped) {
    struct Case {
        const char* state;
        int status;  // 0: not the client's mistake
        const char* code;
        const char* alike;  // answered with the same text as this state
    };
    // clang-format off
    const Case cases[] = {
        {"22007", 400, "bad_request", nullptr},  // a date or time
        {"22008", 400, "bad_request", "22007"},
        {"22003", 400, "bad_request", nullptr},  // a number out of range
        {"22P02", 400, "bad_request", nullptr},  // text that is no number
        {"22021", 400, "bad_request", nullptr},  // characters the database cannot store
        {"22P05", 400, "bad_request", "22021"},
        {"22001", 400, "bad_request", nullptr},  // the rest of class 22 (data exception)
        {"22012", 400, "bad_request", "22001"},
        {"22025", 400, "bad_request", "22001"},
        {"23503", 400, "bad_request", nullptr},  // a reference to nothing
        {"23505", 409, "conflict", nullptr},     // a taken value
        // Everything else is a failure of the service or of the CRM, never passed to the phone.
        {"23502", 0, nullptr, nullptr},  // not null: our statement left a value out
        {"23514", 0, nullptr, nullptr},
        {"P0001", 0, nullptr, nullptr},  // a CRM function's own refusal
        {"57014", 0, nullptr, nullptr},  // statement timeout
        {"40001", 0, nullptr, nullptr},
        {"42P01", 0, nullptr, nullptr},
        {"08006", 0, nullptr, nullptr},
        {"", 0, nullptr, nullptr},  // no server answer at all
        {"22", 0, nullptr, nullptr},
        {"220070", 0, nullptr, nullptr},
        {"2300 ", 0, nullptr, nullptr},
    };
    // clang-format on
    std::set<std::string_view> texts;
    for (const auto& c : cases) {
        const ClientRefusal* refusal = ClientRefusalFor(c.state);
        if (!c.code) {
            EXPECT_EQ(refusal, nullptr) << c.state;
            continue;
        }
        ASSERT_NE(refusal, nullptr) << c.state;
        EXPECT_EQ(refusal->status, c.status) << c.state;
        EXPECT_EQ(refusal->code, c.code) << c.state;
        EXPECT_FALSE(refusal->message.empty()) << c.state;
        if (c.alike) {
            EXPECT_EQ(refusal, ClientRefusalFor(c.alike)) << c.state;
        } else {
            EXPECT_TRUE(texts.insert(refusal->message).second) << c.state << " shares its text with another";
        }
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
    // clang-format off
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
        {"a CRM refusal", DatabaseError("Нет такой складской операции: 7", "P0001"), 0, false},
        {"the CRM refusing a held document", DatabaseError("Документ проведён: строки", "P0001"), 409, true},
        {"a missing function", DatabaseError("function does not exist", "42883"), 0, false},
    };
    // clang-format on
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
