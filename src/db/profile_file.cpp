#include "db/profile_file.h"

// The SQLCipher build declares sqlite3_key only with the codec switch on.
#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "support/files.h"
#include "support/text.h"

namespace vardok {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateTable =
    "create table tbl_params_konf(id integer primary key autoincrement,konfcaption varchar(50),"
    "servername varchar(100),databasename varchar(100),port integer,def bool,conforchat integer)";
constexpr const char* kCreateInsertTrigger =
    "create trigger trg_tbl_params_konf_insert after insert on tbl_params_konf when new.def = 1 begin "
    "update tbl_params_konf set def = 0 where not ID = new.ID and def = 1; end;";
constexpr const char* kCreateUpdateTrigger =
    "create trigger trg_tbl_params_konf_update after update on tbl_params_konf when new.def = 1 begin "
    "update tbl_params_konf set def = 0 where not ID = new.ID and def = 1; end;";
constexpr const char* kProbe = "select count(*) as n from tbl_params_konf";
constexpr const char* kReadAll =
    "select konfcaption, servername, databasename, port, def, conforchat from tbl_params_konf order by id";
constexpr const char* kInsert =
    "insert into tbl_params_konf(konfcaption,servername,databasename,port,def,conforchat) "
    "values (:caption, :server, :db, :port, :def, :chat)";
constexpr const char* kDeleteByCaption = "delete from tbl_params_konf where konfcaption = :c";

struct SqliteClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

enum class OpenMode { ReadOnly, ReadWrite, Create };

// One connection to a profile file; every SQLite failure becomes std::runtime_error with
// SQLite's own message.
class ProfileDb {
public:
    /// key == nullptr: the file is opened as plain SQLite.
    void Connect(const std::string& path, OpenMode mode, const std::string* key) {
        Disconnect();
        int flags = SQLITE_OPEN_FULLMUTEX;
        if (mode == OpenMode::ReadOnly)
            flags |= SQLITE_OPEN_READONLY;
        else
            flags |= SQLITE_OPEN_READWRITE;
        if (mode == OpenMode::Create) flags |= SQLITE_OPEN_CREATE;
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
        db_.reset(raw);
        if (rc != SQLITE_OK) Fail();
        if (key != nullptr && sqlite3_key(raw, key->data(), static_cast<int>(key->size())) != SQLITE_OK) Fail();
    }

    void Disconnect() { db_.reset(); }

    void Exec(const char* sql) {
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail();
    }

    StatementPtr Prepare(const char* sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) Fail();
        return StatementPtr(raw);
    }

    /// True while a row is there.
    bool Step(sqlite3_stmt* stmt) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) Fail();
        return false;
    }

    int Index(sqlite3_stmt* stmt, const char* name) {
        const int index = sqlite3_bind_parameter_index(stmt, name);
        if (index == 0) throw std::runtime_error(std::string("unknown parameter ") + name);
        return index;
    }
    void BindText(sqlite3_stmt* stmt, const char* name, const std::string& value) {
        if (sqlite3_bind_text(stmt, Index(stmt, name), value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK)
            Fail();
    }
    void BindInt(sqlite3_stmt* stmt, const char* name, int value) {
        if (sqlite3_bind_int(stmt, Index(stmt, name), value) != SQLITE_OK) Fail();
    }

    [[noreturn]] void Fail() {
        throw std::runtime_error(db_ ? sqlite3_errmsg(db_.get()) : "out of memory opening the file");
    }

private:
    std::unique_ptr<sqlite3, SqliteClose> db_;
};

std::string ColumnText(sqlite3_stmt* stmt, int column) {
    const auto* text = sqlite3_column_text(stmt, column);
    if (text == nullptr) return {};
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
    return std::string(reinterpret_cast<const char*>(text), size);
}

void CreateProfileSchema(ProfileDb& db) {
    db.Exec(kCreateTable);
    db.Exec(kCreateInsertTrigger);
    db.Exec(kCreateUpdateTrigger);
}

void InsertProfile(ProfileDb& db, const ConnectionProfile& profile) {
    auto stmt = db.Prepare(kInsert);
    db.BindText(stmt.get(), ":caption", profile.caption);
    db.BindText(stmt.get(), ":server", profile.server);
    db.BindText(stmt.get(), ":db", profile.database);
    db.BindInt(stmt.get(), ":port", profile.port);
    db.BindInt(stmt.get(), ":def", profile.isDefault ? 1 : 0);
    db.BindInt(stmt.get(), ":chat", profile.conforchat);
    db.Step(stmt.get());
}

std::vector<ConnectionProfile> ReadProfiles(ProfileDb& db) {
    std::vector<ConnectionProfile> rows;
    auto stmt = db.Prepare(kReadAll);
    while (db.Step(stmt.get())) {
        ConnectionProfile p;
        p.caption = ColumnText(stmt.get(), 0);
        p.server = ColumnText(stmt.get(), 1);
        p.database = ColumnText(stmt.get(), 2);
        p.port = sqlite3_column_int(stmt.get(), 3);
        // Older writers stored the flag as text ("True"); NULL and anything else is false.
        // The type is read before the text: a conversion leaves it undefined.
        const bool defNull = sqlite3_column_type(stmt.get(), 4) == SQLITE_NULL;
        const std::string def = ColumnText(stmt.get(), 4);
        p.isDefault = !defNull && (EqualsNoCaseAscii(def, "True") || def == "1");
        p.conforchat = sqlite3_column_type(stmt.get(), 5) == SQLITE_NULL ? 1 : sqlite3_column_int(stmt.get(), 5);
        rows.push_back(std::move(p));
    }
    return rows;
}

void Probe(ProfileDb& db) {
    auto stmt = db.Prepare(kProbe);
    db.Step(stmt.get());
}

// Tries the file as plain SQLite first, then with the key. On success the connection stays open.
bool OpenProfileFile(ProfileDb& db, const std::string& path, OpenMode mode, const std::string& key, bool& unencrypted,
                     std::string& error) {
    error.clear();
    unencrypted = false;
    try {
        db.Connect(path, mode, nullptr);
        Probe(db);
        unencrypted = true;
        return true;
    } catch (const std::exception&) {
        db.Disconnect();
    }
    try {
        db.Connect(path, mode, &key);
        Probe(db);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        db.Disconnect();
        return false;
    }
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(PathFromUtf8(path), ec);
}

void RemoveQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove(PathFromUtf8(path), ec);
}

std::string ParentDir(const std::string& path) {
    const auto parent = PathFromUtf8(path).parent_path();
    return parent.empty() ? std::string(".") : PathToUtf8(parent);
}

// SQLite's rollback journal beside the file: left behind when a writer was killed mid-commit.
std::string JournalOf(const std::string& path) { return path + "-journal"; }

// A file of no bytes is what a creation killed before its first write leaves: no profiles.
bool IsEmptyFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(PathFromUtf8(path), ec) && fs::file_size(PathFromUtf8(path), ec) == 0 && !ec;
}

bool ProfileFileExists(const std::string& path) { return FileExists(path) && !IsEmptyFile(path); }

// The file a path names once its symbolic links are followed, so that a file reached through a
// link is replaced where it lies and the link stays a link.
std::string LinkTarget(const std::string& path) {
    fs::path current = PathFromUtf8(path);
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(current, ec)) break;
        const fs::path next = fs::read_symlink(current, ec);
        if (ec) break;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return PathToUtf8(current);
}

// A reader opens read-write while a journal lies beside the file, so that SQLite can roll the
// interrupted change back instead of refusing the file for good.
OpenMode ReadMode(const std::string& path) {
    return FileExists(JournalOf(LinkTarget(path))) ? OpenMode::ReadWrite : OpenMode::ReadOnly;
}

// Deletes a file when the operation that made it did not finish.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(std::string path) : path_(std::move(path)) {}
    ~RemoveUnlessKept() {
        if (!kept_) {
            RemoveQuietly(path_);
            RemoveQuietly(JournalOf(path_));
        }
    }
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    void Keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// Puts a complete file built at from in place of to: flushed to disk first, then renamed in one
// step, so at every moment either the old file or the whole new one stands at the path.
bool MoveIntoPlace(const std::string& from, const std::string& to, std::string& error) {
    if (!SyncFile(from)) {
        error = "could not flush " + from + ": " + std::strerror(errno);
        return false;
    }
    if (!ReplaceFile(from, to)) {
        error = "could not rename " + from;
        return false;
    }
    SyncDirectory(ParentDir(to));
    return true;
}

// Writes a file of its own at newPath (a leftover there is removed first): the schema and the
// rows in their order, in one transaction, so the copy is either complete or absent.
void BuildProfileFile(const std::string& newPath, const std::string* key, const std::vector<ConnectionProfile>& rows) {
    RemoveQuietly(newPath);
    RemoveQuietly(JournalOf(newPath));
    ProfileDb db;
    db.Connect(newPath, OpenMode::Create, key);
    db.Exec("begin");
    CreateProfileSchema(db);
    for (const auto& row : rows) InsertProfile(db, row);
    db.Exec("commit");
}

// A new file is built beside its place and renamed there once complete: a kill at any moment
// leaves no file (or the empty leftover of an older writer, which counts as none), never a
// broken one.
bool CreateProfileFile(const std::string& path, const ConnectionProfile& profile, const std::string* key,
                       std::string& error) {
    const std::string newPath = path + ".new";
    RemoveUnlessKept cleanup(newPath);
    try {
        BuildProfileFile(newPath, key, {profile});
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (!MoveIntoPlace(newPath, path, error)) return false;
    cleanup.Keep();
    RemoveQuietly(JournalOf(path));  // an empty leftover's journal has nothing to give back
    return true;
}

// Adds the profile to an existing file in one transaction; replaceCaption removes earlier rows
// with its caption first. SQLite's journal undoes a change cut short by a kill.
bool AddToProfileFile(const std::string& path, const ConnectionProfile& profile, const std::string* key,
                      bool replaceCaption, std::string& error) {
    try {
        ProfileDb db;
        db.Connect(path, OpenMode::ReadWrite, key);
        db.Exec("begin");
        if (replaceCaption) {
            auto remove = db.Prepare(kDeleteByCaption);
            db.BindText(remove.get(), ":c", profile.caption);
            db.Step(remove.get());
        }
        InsertProfile(db, profile);
        db.Exec("commit");
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace

bool ReadProfileFile(const std::string& path, const std::string& key, std::vector<ConnectionProfile>& profiles,
                     bool& unencrypted, std::string& error) {
    profiles.clear();
    ProfileDb db;
    if (!OpenProfileFile(db, path, ReadMode(path), key, unencrypted, error)) return false;
    try {
        profiles = ReadProfiles(db);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool ReEncryptProfileFile(const std::string& givenPath, const std::string& key, bool& converted, std::string& error) {
    error.clear();
    converted = false;
    const std::string path = LinkTarget(givenPath);
    if (!ProfileFileExists(path)) return true;

    bool unencrypted = false;
    std::vector<ConnectionProfile> rows;
    {
        ProfileDb db;
        if (!OpenProfileFile(db, path, ReadMode(path), key, unencrypted, error)) return false;
        if (!unencrypted) return true;
        try {
            rows = ReadProfiles(db);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }

    const std::string newPath = path + ".new";
    RemoveUnlessKept cleanup(newPath);
    try {
        BuildProfileFile(newPath, &key, rows);
    } catch (const std::exception& e) {
        error = std::string("re-encryption: ") + e.what();
        return false;
    }

    std::vector<ConnectionProfile> copied;
    {
        ProfileDb db;
        bool copyUnencrypted = false;
        std::string probeError;
        if (!OpenProfileFile(db, newPath, OpenMode::ReadOnly, key, copyUnencrypted, probeError) || copyUnencrypted) {
            error = "the re-encrypted file cannot be read as encrypted: " + probeError;
            return false;
        }
        try {
            copied = ReadProfiles(db);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }
    if (copied.size() != rows.size()) {
        error =
            "after re-encrypting rows " + std::to_string(copied.size()) + " instead of " + std::to_string(rows.size());
        return false;
    }
    // The default flag is not compared: the insert trigger keeps only the last flagged row set,
    // which an old file written by other tools may not have done.
    const auto sameData = [](const ConnectionProfile& a, const ConnectionProfile& b) {
        return a.caption == b.caption && a.server == b.server && a.database == b.database && a.port == b.port &&
               a.conforchat == b.conforchat;
    };
    if (!std::equal(copied.begin(), copied.end(), rows.begin(), sameData)) {
        error = "after re-encrypting the rows differ from the previous file " + path;
        return false;
    }

    // the converted file keeps the old one's permissions
    std::error_code ec;
    fs::permissions(PathFromUtf8(newPath), fs::status(PathFromUtf8(path), ec).permissions(), ec);
    if (!MoveIntoPlace(newPath, path, error)) return false;
    cleanup.Keep();
    converted = true;
    return true;
}

bool WriteProfileEncrypted(const std::string& givenPath, const ConnectionProfile& profile, const std::string& key,
                           std::string& error) {
    error.clear();
    // SQLCipher takes an empty key as "no encryption": refuse rather than write in the clear.
    if (key.empty()) {
        error = "the profile file key is empty";
        return false;
    }
    const std::string path = LinkTarget(givenPath);
    if (!ProfileFileExists(path)) return CreateProfileFile(path, profile, &key, error);
    bool converted = false;
    if (!ReEncryptProfileFile(path, key, converted, error)) return false;
    return AddToProfileFile(path, profile, &key, /*replaceCaption=*/true, error);
}

bool WriteProfilePlain(const std::string& givenPath, const ConnectionProfile& profile, std::string& error) {
    error.clear();
    const std::string path = LinkTarget(givenPath);
    if (!ProfileFileExists(path)) return CreateProfileFile(path, profile, nullptr, error);
    return AddToProfileFile(path, profile, nullptr, /*replaceCaption=*/false, error);
}

bool DescribeProfileFile(const std::string& path, const std::string& key, std::vector<std::string>& lines,
                         std::string& error) {
    error.clear();
    if (!ProfileFileExists(path)) {
        error = "no such file: " + path;
        return false;
    }
    bool unencrypted = false;
    std::vector<ConnectionProfile> profiles;
    if (!ReadProfileFile(path, key, profiles, unencrypted, error)) return false;
    lines.push_back(unencrypted ? "the file is NOT encrypted (old format)" : "the file is encrypted");
    for (const auto& p : profiles) {
        std::string line = p.caption + "  " + p.server + ":" + std::to_string(p.port) + "/" + p.database;
        if (p.isDefault) line += "  (main)";
        lines.push_back(std::move(line));
    }
    return true;
}

}  // namespace vardok
