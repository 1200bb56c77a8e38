#pragma once
// The maintenance commands: they run instead of the server, print to the console and
// return the process exit code. Options come from the process command line.

#include <string>

namespace vardok {

/// Prints why the settings file cannot be read and returns the bad-settings exit code 2.
int SettingsUnreadable(const std::string& message);

/// --make-dbconnect: writes a connection profile into DBConnect.db and lists the file.
int MakeDbConnect();
/// --show-dbconnect: lists a connection-profile file.
int ShowDbConnect();
/// --test-db: connects to a PostgreSQL server and counts the CRM's staff.
int TestDb();

}  // namespace vardok
