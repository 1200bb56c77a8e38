#include "support/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace vardok {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A log file kept open must still follow its name: rotated away or deleted, the next line
// starts a new file; another name (the next day) switches files.
TEST(AppendOnlyFileTest, FollowsTheNameWhenTheFileIsMovedDeletedOrRenamed) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vardok-append-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const std::string day1 = PathToUtf8(dir / "day1.log");
    const std::string day2 = PathToUtf8(dir / "day2.log");
    {
        AppendOnlyFile file(std::chrono::milliseconds(0));  // check the name on every write
        ASSERT_TRUE(file.Append(day1, "a\r\n"));
        ASSERT_TRUE(file.Append(day1, "b\r\n"));
        EXPECT_EQ(ReadAll(day1), "a\r\nb\r\n");

        std::filesystem::rename(day1, dir / "rotated.log");
        ASSERT_TRUE(file.Append(day1, "c\r\n"));
        EXPECT_EQ(ReadAll(dir / "rotated.log"), "a\r\nb\r\n");
        EXPECT_EQ(ReadAll(day1), "c\r\n");

        std::filesystem::remove(day1);
        ASSERT_TRUE(file.Append(day1, "d\r\n"));
        EXPECT_EQ(ReadAll(day1), "d\r\n");

        ASSERT_TRUE(file.Append(day2, "e\r\n"));
        EXPECT_EQ(ReadAll(day2), "e\r\n");
        EXPECT_EQ(ReadAll(day1), "d\r\n");

        EXPECT_FALSE(file.Append(PathToUtf8(dir / "missing" / "x.log"), "f\r\n"));
        ASSERT_TRUE(file.Append(day2, "g\r\n"));
        EXPECT_EQ(ReadAll(day2), "e\r\ng\r\n");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vardok
