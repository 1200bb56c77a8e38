#pragma once
// Settings the CRM keeps in its own table tbl_settingsbase, read on every call.

#include <string>
#include <string_view>

#include "db/statement_list.h"

namespace vardok {

class PooledConnection;

/// Leaves the stored value in value when a row in force exists (NULL gives ""),
/// otherwise leaves value unchanged. Never throws: errors are logged.
void ReadSetting(std::string_view code, std::string& value, PooledConnection& lease);

/// The SQL constants of this file by name, for the test that prepares them.
StatementList DatabaseSettingStatements();

}  // namespace vardok
