#include "db/database_settings.h"

#include <optional>
#include <stdexcept>

#include "config/log.h"
#include "db/lease.h"

namespace vardok {

namespace {

constexpr const char* kSettingSql =
    "SELECT value"
    " FROM tbl_settingsbase"
    " WHERE deldate IS NULL AND code = :code";

}  // namespace

void ReadSetting(std::string_view code, std::string& value, PooledConnection& lease) {
    try {
        // On the request's own lease: a second one could wait for its own connection when
        // every phone is scanning at once.
        const QueryHolder query = lease.CreateQuery(kSettingSql);
        query->BindText("code", code);
        query->Open();
        if (!query->IsEmpty()) value = query->GetString("value");
    } catch (const std::exception& e) {
        LogError("настройка " + std::string(code) + ": " + e.what());
    } catch (...) {
        LogError("настройка " + std::string(code) + ": unknown error");
    }
}

StatementList DatabaseSettingStatements() { return {{"kSettingSql", kSettingSql}}; }

}  // namespace vardok
