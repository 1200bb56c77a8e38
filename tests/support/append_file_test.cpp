#include "support/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    const auto dir =
        std::filesystem::temp_directory_path() / ("vardok-append-" + std::to_string(std::random_device{}()));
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

// Several instances may share a log folder: every writer's lines arrive whole, none inside
// another's, and none is lost. Each writer has its own open file, as another process would.
TEST(AppendOnlyFileTest, LinesOfConcurrentWritersStayWhole) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vardok-append-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const std::string path = PathToUtf8(dir / "shared.log");
    constexpr int kWriters = 4, kLines = 1000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&path, w] {
            AppendOnlyFile file(std::chrono::seconds(1));
            // lines of different lengths, some longer than a pipe buffer's atomic size
            for (int i = 0; i < kLines; ++i)
                file.Append(path,
                            std::to_string(w) + std::string(1 + (i * 37) % 6000, static_cast<char>('a' + w)) + "\r\n");
        });
    }
    for (auto& writer : writers) writer.join();
    std::istringstream in(ReadAll(path));
    std::vector<int> counts(kWriters, 0);
    int bad = 0;
    for (std::string line; std::getline(in, line);) {
        const int w = line.empty() ? -1 : line[0] - '0';
        const bool whole = w >= 0 && w < kWriters && line.size() >= 3 && line.back() == '\r' &&
                           line.find_first_not_of(static_cast<char>('a' + w), 1) == line.size() - 1;
        if (whole)
            ++counts[static_cast<std::size_t>(w)];
        else
            ++bad;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(counts, std::vector<int>(kWriters, kLines));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vardok
