// The profile file when the writing process dies half-way (a Ctrl+C, a crash, kill -9), and
// files reached through links. A child process writes through an SQLite file layer that kills
// it at a chosen write or flush; the parent then checks what is left on disk.
#include "db/profile_file.h"

#define SQLITE_HAS_CODEC 1
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;

const std::string kKey = MaintenanceSettings{}.dbconnectkey;

// --- an SQLite file layer that kills the process at the n-th write or flush -----------------

struct KillFile {
    sqlite3_file base;
    sqlite3_file* real;  // the default layer's file, stored right behind this struct
};

sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gKiller;
sqlite3_io_methods gMethods;
int gStepsLeft = 0;

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<KillFile*>(file)->real; }

void Step() {
    if (--gStepsLeft == 0) ::raise(SIGKILL);
}

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) { return Real(f)->pMethods->xRead(Real(f), buf, n, at); }
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
    Step();
    return Real(f)->pMethods->xWrite(Real(f), buf, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    Step();
    return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
    Step();
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReserved(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int Characteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* own = reinterpret_cast<KillFile*>(file);
    own->real = reinterpret_cast<sqlite3_file*>(own + 1);
    own->base.pMethods = nullptr;
    const int rc = gReal->xOpen(gReal, name, own->real, flags, outFlags);
    if (own->real->pMethods) own->base.pMethods = &gMethods;
    return rc;
}
int Delete(sqlite3_vfs*, const char* name, int syncDir) {
    Step();
    return gReal->xDelete(gReal, name, syncDir);
}

// In the child only: every file SQLite opens from now on counts towards the kill.
void KillAtStep(int step) {
    gStepsLeft = step;
    gReal = sqlite3_vfs_find(nullptr);
    gKiller = *gReal;
    gKiller.zName = "vardok-kill";
    gKiller.szOsFile = static_cast<int>(sizeof(KillFile)) + gReal->szOsFile;
    gKiller.xOpen = Open;
    gKiller.xDelete = Delete;
    gMethods = sqlite3_io_methods{};
    gMethods.iVersion = 1;  // no shared memory or memory maps: the files use a rollback journal
    gMethods.xClose = Close;
    gMethods.xRead = Read;
    gMethods.xWrite = Write;
    gMethods.xTruncate = Truncate;
    gMethods.xSync = Sync;
    gMethods.xFileSize = FileSize;
    gMethods.xLock = Lock;
    gMethods.xUnlock = Unlock;
    gMethods.xCheckReservedLock = CheckReserved;
    gMethods.xFileControl = FileControl;
    gMethods.xSectorSize = SectorSize;
    gMethods.xDeviceCharacteristics = Characteristics;
    sqlite3_vfs_register(&gKiller, /*makeDflt=*/1);
}

// Runs the write in a child killed at the step-th write, flush or delete of an SQLite file;
// true when the kill came, false when the write finished before it.
bool KilledAt(int step, const std::function<bool()>& write) {
    const pid_t child = ::fork();
    if (child == 0) {
        KillAtStep(step);
        ::_exit(write() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the write failed on its own at step " << step;
        return false;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return true;
}

// --- the tests ---------------------------------------------------------------------------

ConnectionProfile Profile(const std::string& caption) {
    ConnectionProfile p;
    p.caption = caption;
    p.server = "srv-" + caption;
    p.database = "crm_main";
    return p;
}

std::vector<std::string> Captions(const fs::path& path, bool* unencrypted = nullptr) {
    std::vector<ConnectionProfile> rows;
    bool plain = false;
    std::string error;
    EXPECT_TRUE(ReadProfileFile(path.string(), kKey, rows, plain, error)) << error;
    if (unencrypted) *unencrypted = plain;
    std::vector<std::string> captions;
    for (const auto& row : rows) captions.push_back(row.caption);
    return captions;
}

class ProfileFileKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("vardok-profile-kill-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "DBConnect.db";
    }
    void TearDown() override { fs::remove_all(dir_); }

    void Fresh() {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    fs::path dir_;
    fs::path path_;
};

// Whatever step the writer dies at, the file holds the rows it had before or those and the new
// one, every command can read it, and the next write succeeds.
TEST_F(ProfileFileKillTest, AKillAtAnyStepLeavesAWholeFile) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> before;  // the file as the write finds it
        std::function<bool(const std::string&)> write;
        std::vector<std::string> old;  // the rows before the write
    };
    const auto encrypted = [](const std::string& path) {
        std::string error;
        ASSERT_TRUE(WriteProfileEncrypted(path, Profile("A"), kKey, error)) << error;
        ASSERT_TRUE(WriteProfileEncrypted(path, Profile("B"), kKey, error)) << error;
    };
    const auto plain = [](const std::string& path) {
        std::string error;
        ASSERT_TRUE(WriteProfilePlain(path, Profile("A"), error)) << error;
        ASSERT_TRUE(WriteProfilePlain(path, Profile("B"), error)) << error;
    };
    const auto writeEncrypted = [](const std::string& path) {
        std::string error;
        return WriteProfileEncrypted(path, Profile("N"), kKey, error);
    };
    const auto writePlain = [](const std::string& path) {
        std::string error;
        return WriteProfilePlain(path, Profile("N"), error);
    };
    // clang-format off
    const Case cases[] = {
        {"new encrypted file", [](const std::string&) {}, writeEncrypted, {}},
        {"new plain file", [](const std::string&) {}, writePlain, {}},
        {"added to an encrypted file", encrypted, writeEncrypted, {"A", "B"}},
        {"added to a plain file", plain, writePlain, {"A", "B"}},
        {"plain file converted, then added to", plain, writeEncrypted, {"A", "B"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> withNew = c.old;
        withNew.push_back("N");
        int step = 1;
        for (; step < 200; ++step) {
            SCOPED_TRACE("killed at step " + std::to_string(step));
            Fresh();
            c.before(path_.string());
            if (!KilledAt(step, [&] { return c.write(path_.string()); })) break;

            std::vector<std::string> lines;
            std::string error;
            if (c.old.empty() && !DescribeProfileFile(path_.string(), kKey, lines, error)) {
                EXPECT_EQ(error, "no such file: " + path_.string()) << "a new file is whole or absent";
            } else {
                const auto captions = Captions(path_);
                EXPECT_TRUE(captions == c.old || captions == withNew) << testing::PrintToString(captions);
            }
            // the commands go on working: a new write adds to whatever stands
            ASSERT_TRUE(WriteProfileEncrypted(path_.string(), Profile("Z"), kKey, error)) << error;
            bool unencrypted = true;
            const auto after = Captions(path_, &unencrypted);
            EXPECT_FALSE(unencrypted);
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after.back(), "Z");
        }
        EXPECT_GT(step, 2) << "the writer was never killed";
        EXPECT_LT(step, 200);
        EXPECT_EQ(Captions(path_), withNew) << "unkilled, the write is complete";
    }
}

// What an older writer killed while creating the file left: a file of no bytes and its journal.
TEST_F(ProfileFileKillTest, AnEmptyLeftoverCountsAsNoFile) {
    { std::ofstream(path_, std::ios::binary); }
    { std::ofstream(path_.string() + "-journal", std::ios::binary) << std::string(512, '\0'); }
    std::vector<std::string> lines;
    std::string error;
    EXPECT_FALSE(DescribeProfileFile(path_.string(), kKey, lines, error));
    EXPECT_EQ(error, "no such file: " + path_.string());
    ASSERT_TRUE(WriteProfileEncrypted(path_.string(), Profile("A"), kKey, error)) << error;
    EXPECT_EQ(Captions(path_), std::vector<std::string>{"A"});
    EXPECT_FALSE(fs::exists(path_.string() + "-journal"));
}

// A file reached through a link is converted where it lies, the link stays a link, and the
// file keeps its permissions.
TEST_F(ProfileFileKillTest, ConversionKeepsTheLinkAndTheMode) {
    const fs::path real = dir_ / "real" / "DBConnect.db";
    fs::create_directories(real.parent_path());
    std::string error;
    ASSERT_TRUE(WriteProfilePlain(real.string(), Profile("A"), error)) << error;
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    fs::create_symlink(fs::path("real") / "DBConnect.db", path_);

    ASSERT_TRUE(WriteProfileEncrypted(path_.string(), Profile("B"), kKey, error)) << error;
    EXPECT_TRUE(fs::is_symlink(path_));
    bool unencrypted = true;
    EXPECT_EQ(Captions(real, &unencrypted), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(unencrypted);
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "nothing left beside";
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);

    // a link to a file not yet there: the file is made at the link's target
    const fs::path dangling = dir_ / "later.db";
    fs::create_symlink(fs::path("real") / "later.db", dangling);
    ASSERT_TRUE(WriteProfileEncrypted(dangling.string(), Profile("C"), kKey, error)) << error;
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(Captions(dir_ / "real" / "later.db"), std::vector<std::string>{"C"});
}

}  // namespace
}  // namespace vardok
