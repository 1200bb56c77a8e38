/*
 * Checks that the file helpers, the log and the settings reader reach the right place when folder
 * and file names are Cyrillic text in UTF-8. Each test gets a temporary folder from SetUp, names
 * files inside it through In, works on them with the helpers and reads the bytes back with
 * ReadAll. TearDown then removes the whole tree, so nothing passes from one test to the next.
 */
#include "support/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "config/ini_file.h"
#include "config/log.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;

// Folder names in Cyrillic, as the administrators' servers have them: every file call must
// reach the same folder the UTF-8 text names.
class WidePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // The clock count makes the folder name differ from run to run, so files left by an
        // earlier run do not mix in.
        root_ = fs::temp_directory_path() / PathFromUtf8("vardok-файлы-" + std::to_string(stamp));
        dir_ = PathToUtf8(root_ / PathFromUtf8("Склад №1"));
        fs::create_directories(PathFromUtf8(dir_));
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload does not throw on a file system error, so a failed removal
        // cannot fail a test that has passed.
        fs::remove_all(root_, ignored);
    }
    std::string In(const std::string& name) const { return PathToUtf8(PathFromUtf8(dir_) / PathFromUtf8(name)); }

    static std::string ReadAll(const std::string& path) {
        // unique_ptr does not call its deleter on null, so a failed open never reaches fclose.
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFileForReading(path), &std::fclose);
        // The marker keeps a file that could not be opened apart from an empty one, which reads as
        // "".
        if (!file) return "<missing>";
        std::string text;
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) text.append(buffer, n);
        return text;
    }

    fs::path root_;
    std::string dir_;
};

TEST_F(WidePathTest, PathTextRoundTrip) {
    EXPECT_EQ(PathToUtf8(PathFromUtf8("Склад/журнал.log")), "Склад/журнал.log");
    const fs::path joined = PathFromUtf8("Склад") / PathFromUtf8("журнал.log");
    EXPECT_EQ(PathToUtf8(joined.parent_path()), "Склад");
    EXPECT_EQ(PathToUtf8(joined.filename()), "журнал.log");
    EXPECT_TRUE(fs::is_directory(PathFromUtf8(dir_)));
    EXPECT_EQ(PathToUtf8(PathFromUtf8(dir_).filename()), "Склад №1");
}

TEST_F(WidePathTest, WholeFileWriteTruncatesAndFailsWithAReason) {
    const std::string path = In("отчёт.txt");
    std::string error;
    ASSERT_TRUE(WriteWholeFile(path, "первая версия, длиннее", error)) << error;
    // The second text is shorter than the first: without truncation the tail of the first would
    // remain and ReadAll would show it.
    ASSERT_TRUE(WriteWholeFile(path, "вторая", error)) << error;
    EXPECT_EQ(ReadAll(path), "вторая");

    // The parent folder does not exist, so the write has to fail and fill in the reason.
    EXPECT_FALSE(WriteWholeFile(In("нет такой папки/отчёт.txt"), "x", error));
    EXPECT_FALSE(error.empty());
}

TEST_F(WidePathTest, AppendCreatesThenAppends) {
    const std::string path = In("журнал.log");
    EXPECT_TRUE(AppendToFileLocked(path, "строка 1\r\n"));
    EXPECT_TRUE(AppendToFileLocked(path, "строка 2\r\n"));
    EXPECT_EQ(ReadAll(path), "строка 1\r\nстрока 2\r\n");
    EXPECT_FALSE(AppendToFileLocked(In("нет/журнал.log"), "x"));
}

TEST_F(WidePathTest, ReplaceFileTakesTheNameOfAnExistingFile) {
    std::string error;
    ASSERT_TRUE(WriteWholeFile(In("старый.db"), "old", error));
    ASSERT_TRUE(WriteWholeFile(In("новый.db"), "new", error));
    ASSERT_TRUE(ReplaceFile(In("новый.db"), In("старый.db")));
    EXPECT_EQ(ReadAll(In("старый.db")), "new");
    EXPECT_FALSE(fs::exists(PathFromUtf8(In("новый.db"))));
    EXPECT_TRUE(SyncFile(In("старый.db")));
}

TEST_F(WidePathTest, LogAndSettingsFileInACyrillicFolder) {
    const std::string logDir = In("журнал");
    SetConsoleLogging(false);
    LogOpen(logDir);
    LogInfo("строка в папке с русским именем");
    // Closed before the folder is read back, so the check does not depend on a log that is still
    // open.
    LogClose();
    SetConsoleLogging(true);
    std::string text;
    // The test does not know the log file's name, so it joins whatever the folder holds and
    // searches that.
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(logDir))) text += ReadAll(PathToUtf8(entry.path()));
    EXPECT_NE(text.find("строка в папке с русским именем\r\n"), std::string::npos);

    std::string error;
    ASSERT_TRUE(WriteWholeFile(In("Vardok.ini"), "[db]\r\nname=склад\r\n", error));
    IniFile ini;
    ASSERT_TRUE(IniFile::Load(In("Vardok.ini"), ini, error)) << error;
    EXPECT_EQ(ini.Value("db", "name").value_or("<none>"), "склад");
}

}  // namespace
}  // namespace vardok
