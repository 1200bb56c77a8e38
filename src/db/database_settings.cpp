#include "db/database_settings.h"

#include <optional>
#include <stdexcept>

#include "config/log.h"
#include "db/query.h"

namespace vardok {

namespace {

constexpr const char* kSettingSql =
    "SELECT value"
    " FROM tbl_settingsbase"
    " WHERE deldate IS NULL AND code = :code";

}  // namespace

void ReadSetting(std::string_view code, std::string& value, PooledConnection* lease) {
    try {
        // A request that already holds a lease uses it: a second lease could wait for its own
        // connection when every phone is scanning at once.
        std::optional<PooledConnection> own;
        if (!lease) lease = &own.emplace(LeaseWaitMs);
        const QueryHolder query = lease->CreateQuery(kSettingSql);
        query->BindText("code", code);
        query->Open();
        if (!query->IsEmpty()) value = query->GetString("value");
    } catch (const std::exception& e) {
        LogError("настройка " + std::string(code) + ": " + e.what());
    } catch (...) {
        LogError("настройка " + std::string(code) + ": unknown error");
    }
}

StatementList DatabaseSettingStatements() {
    return {{"kSettingSql", kSettingSql}};
}

}  // namespace vardok
