#include "endpoints/database_errors.h"

#include <string>

#include "db/pg_support.h"
#include "support/outside_lane.h"

namespace vardok {

const ClientRefusal* HeldDocumentRefusal(const DatabaseError& error) {
    // The CRM says so in its own words, whichever change to the lines it refused.
    static constexpr ClientRefusal kHeld{409, "conflict",
                                         "документ проведён: снимите проведение, потом правьте строки"};
    const bool held = error.SqlState() == "P0001" && std::string_view(error.what()).starts_with("Документ проведён");
    return held ? &kHeld : nullptr;
}

const ClientRefusal* ClientRefusalFor(std::string_view sqlState) {
    static constexpr ClientRefusal kDateTime{400, "bad_request", "дата или время не распознаны"};
    static constexpr ClientRefusal kOutOfRange{400, "bad_request", "число вне допустимого диапазона"};
    static constexpr ClientRefusal kMalformed{400, "bad_request", "значение не распознано"};
    static constexpr ClientRefusal kCharacters{400, "bad_request", "недопустимые символы в тексте"};
    static constexpr ClientRefusal kBadValue{400, "bad_request", "недопустимое значение"};
    static constexpr ClientRefusal kNoSuchRecord{400, "bad_request", "ссылка на несуществующую запись"};
    static constexpr ClientRefusal kTaken{409, "conflict", "такая запись уже есть"};
    static constexpr struct {
        std::string_view state;
        const ClientRefusal* refusal;
    } kTable[] = {
        {"22007", &kDateTime},   {"22008", &kDateTime},   {"22003", &kOutOfRange},   {"22P02", &kMalformed},
        {"22021", &kCharacters}, {"22P05", &kCharacters}, {"23503", &kNoSuchRecord}, {"23505", &kTaken},
    };
    for (const auto& entry : kTable)
        if (entry.state == sqlState) return entry.refusal;
    // the rest of class 22 (data exception): a value the database cannot take
    if (sqlState.size() == 5 && sqlState.starts_with("22")) return &kBadValue;
    return nullptr;
}

namespace {

// A passing failure is answered 503 and kept under no key: the phone sends the same request
// again, with the same Idempotency-Key, and it runs as if for the first time.
constexpr const char* kUnavailableRetryAfter = "2";  // seconds
constexpr std::string_view kUnavailableMessage =
    "служба временно не может выполнить запрос, повторите его (с тем же Idempotency-Key)";

EApiError Unavailable() {
    return EApiError(503, "unavailable", std::string(kUnavailableMessage), kUnavailableRetryAfter);
}

}  // namespace

std::optional<ClassifiedError> ClassifyDatabaseError(const std::exception& error) {
    if (dynamic_cast<const LaneFull*>(&error)) {
        ClassifiedError classified;
        classified.logText = error.what();
        classified.refusal.emplace(Unavailable());
        return classified;
    }
    const auto* database = dynamic_cast<const DatabaseError*>(&error);
    if (!database) return std::nullopt;
    // The server's whole account for the log: message, detail and SQLSTATE.
    ClassifiedError classified;
    classified.logText = database->what();
    if (!database->Detail().empty()) classified.logText += " (" + database->Detail() + ")";
    if (!database->SqlState().empty()) classified.logText += " [" + database->SqlState() + "]";
    if (database->Passing()) {
        classified.refusal.emplace(Unavailable());
    } else if (const ClientRefusal* refusal = HeldDocumentRefusal(*database);
               refusal || (refusal = ClientRefusalFor(database->SqlState()))) {
        classified.refusal.emplace(refusal->status, std::string(refusal->code), std::string(refusal->message));
        classified.clientsMistake = true;
    }
    return classified;
}

}  // namespace vardok
