#include "http/api_error.h"

namespace vardok {

void RaiseBadRequest(const std::string& message) { throw EApiError(400, "bad_request", message); }
void RaiseUnauthorized(const std::string& message) { throw EApiError(401, "unauthorized", message); }
void RaiseForbidden(const std::string& message) { throw EApiError(403, "forbidden", message); }
void RaiseNotFound(const std::string& message) { throw EApiError(404, "not_found", message); }
void RaiseConflict(const std::string& message) { throw EApiError(409, "conflict", message); }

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

}  // namespace vardok
