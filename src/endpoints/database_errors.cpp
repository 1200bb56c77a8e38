#include "endpoints/database_errors.h"

#include <string>

#include "db/pg_support.h"

namespace vardok {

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
        {"22007", &kDateTime},  {"22008", &kDateTime},   {"22003", &kOutOfRange},   {"22P02", &kMalformed},
        {"22021", &kCharacters}, {"22P05", &kCharacters}, {"23503", &kNoSuchRecord}, {"23505", &kTaken},
    };
    for (const auto& entry : kTable)
        if (entry.state == sqlState) return entry.refusal;
    // the rest of class 22 (data exception): a value the database cannot take
    if (sqlState.size() == 5 && sqlState.starts_with("22")) return &kBadValue;
    return nullptr;
}

std::optional<ClassifiedError> ClassifyDatabaseError(const std::exception& error) {
    const auto* database = dynamic_cast<const DatabaseError*>(&error);
    if (!database) return std::nullopt;
    // The server's whole account for the log: message, detail and SQLSTATE.
    ClassifiedError classified;
    classified.logText = database->what();
    if (!database->Detail().empty()) classified.logText += " (" + database->Detail() + ")";
    if (!database->SqlState().empty()) classified.logText += " [" + database->SqlState() + "]";
    if (const ClientRefusal* refusal = ClientRefusalFor(database->SqlState()))
        classified.refusal.emplace(refusal->status, std::string(refusal->code), std::string(refusal->message));
    return classified;
}

}  // namespace vardok
