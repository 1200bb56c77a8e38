#include "endpoints/database_errors.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vardok
