/*
 * Gives tests their surroundings: connection settings, environment variables, file contents and
 * waiting. The database part hangs on DbDir, where ReadEnvFile looks for the files that DbSettings
 * and BouncerPort turn into settings and a port. Those files are read again on every call, so
 * nothing here goes stale when they change.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vardok::test {

namespace {

// Reads shell-style assignments: export A='x=y' gives A the value x=y, as the split is at the
// first equals sign. Lines without one are skipped, a repeated name keeps its last value, and a
// file that cannot be opened gives an empty map.
std::map<std::string, std::string> ReadEnvFile(const std::string& name = "env") {
    std::map<std::string, std::string> vars;
    std::ifstream in(DbDir() + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("export ", 0) == 0) line.erase(0, 7);
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        // The size test leaves a lone quote character as it is; escapes inside quotes are not
        // undone.
        if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"'))
            value = value.substr(1, value.size() - 2);
        vars[line.substr(0, eq)] = value;
    }
    return vars;
}

}  // namespace

std::string DbDir() {
    const char* dir = std::getenv("VARDOK_TEST_DBDIR");
    return dir ? dir : "";
}

ServiceSettings DbSettings(const std::string& database) {
    auto vars = ReadEnvFile();
    if (vars.empty()) throw std::runtime_error("test database env file not found in " + DbDir());
    ServiceSettings s;
    DefaultSettings(s);
    // A name absent from the file yields an empty string here, replacing the default set above.
    s.dbhost = vars["VARDOK_DB_HOST"];
    s.dbport = vars["VARDOK_DB_PORT"];
    s.dbname = database;
    s.dbuser = vars["VARDOK_DB_USER"];
    s.dbpassword = vars["VARDOK_DB_PASSWORD"];
    return s;
}

int BouncerPort(const std::string& pooling) {
    // Without this, an empty directory would make the path "/bouncer.env" at the file system's
    // root.
    if (DbDir().empty()) return 0;
    auto vars = ReadEnvFile("bouncer.env");
    // "session" becomes VARDOK_TEST_BOUNCER_SESSION_PORT after the upper-casing below.
    std::string name = "VARDOK_TEST_BOUNCER_" + pooling + "_PORT";
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto it = vars.find(name);
    return it == vars.end() ? 0 : std::atoi(it->second.c_str());
}

// Catches only what derives from std::exception; anything else thrown passes through to the
// caller.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

void UnsetEnvironment(const char* name) {
#ifdef _WIN32
    ::_putenv_s(name, "");  // an empty value removes the variable, from the process's block too
#else
    ::unsetenv(name);
#endif
}

void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

std::string ExecutablePathForTests() {
    const char* exe = std::getenv("VARDOK_EXE");
#ifdef _WIN32
    return exe ? exe : std::string(VARDOK_BINARY_DIR) + "/vardok.exe";
#else
    return exe ? exe : std::string(VARDOK_BINARY_DIR) + "/vardok";
#endif
}

std::string FileText(const std::filesystem::path& path) {
    // Binary mode keeps line endings as they are stored, also on Windows.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FolderText(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives no entries, and so an empty text, instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) text += FileText(file);
    return text;
}

// done is asked before the clock is looked at, so it runs at least once even with a zero limit.
// With a limit of 250 ms and steps of 100, a quick done is asked at about 0, 100, 200 and 300 ms
// before the answer is false.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace vardok::test
