#pragma once
// DBConnect.db: a small SQLite file of named PostgreSQL connection profiles, normally
// encrypted with SQLCipher under a key text. Older unencrypted files are still read and
// are converted the next time a profile is written into them.
//
// Every operation opens its own connections, closes them before it returns, never throws,
// and reports a failure as false with the message in `error`.

#include <string>
#include <vector>

namespace vardok {

struct ConnectionProfile {
    std::string caption;
    std::string server;
    std::string database;
    int port = 5432;
    bool isDefault = false;
    int conforchat = 1;

    bool operator==(const ConnectionProfile&) const = default;
};

/// Writes the profile into the encrypted file, creating it or converting an old unencrypted
/// one first; earlier rows with the same caption are replaced.
bool WriteProfileEncrypted(const std::string& path, const ConnectionProfile& profile, const std::string& key,
                           std::string& error);

/// Adds the profile to an unencrypted file (created when missing); nothing is replaced or converted.
bool WriteProfilePlain(const std::string& path, const ConnectionProfile& profile, std::string& error);

/// Lines describing the file: whether it is encrypted, then one line per profile in id order.
/// The file is only read.
bool DescribeProfileFile(const std::string& path, const std::string& key, std::vector<std::string>& lines,
                         std::string& error);

/// The profiles in id order (used by the commands' tests and by the conversion).
bool ReadProfileFile(const std::string& path, const std::string& key, std::vector<ConnectionProfile>& profiles,
                     bool& unencrypted, std::string& error);

/// Converts an unencrypted file in place: the encrypted copy is built beside it as path + ".new",
/// read back, flushed to disk and renamed over the old file. A missing or already encrypted file
/// is left alone (converted stays false).
bool ReEncryptProfileFile(const std::string& path, const std::string& key, bool& converted, std::string& error);

}  // namespace vardok
