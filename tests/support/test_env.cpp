#include "support/test_env.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sys/wait.h>

namespace vardok::test {

namespace {

std::map<std::string, std::string> ReadEnvFile() {
    std::map<std::string, std::string> vars;
    std::ifstream in(DbDir() + "/env");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("export ", 0) == 0) line.erase(0, 7);
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"')) value = value.substr(1, value.size() - 2);
        vars[line.substr(0, eq)] = value;
    }
    return vars;
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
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
    s.dbhost = vars["VARDOK_DB_HOST"];
    s.dbport = std::stoi(vars["VARDOK_DB_PORT"]);
    s.dbname = database;
    s.dbuser = vars["VARDOK_DB_USER"];
    s.dbpassword = vars["VARDOK_DB_PASSWORD"];
    return s;
}

ServiceSettings FreshDatabase(const std::string& name) {
    std::string out;
    const int rc = RunCommand(std::string(VARDOK_SOURCE_DIR) + "/scripts/localdb fresh " + ShellQuote(DbDir()) + " " +
                                  ShellQuote(name),
                              &out);
    if (rc != 0) throw std::runtime_error("localdb fresh failed: " + out);
    return DbSettings(name);
}

int RunCommand(const std::string& command, std::string* output) {
    const std::string full = command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        if (output) output->append(buf.data(), n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Psql(const ServiceSettings& s, const std::string& sql) {
    const std::string cmd = "PGPASSWORD=" + ShellQuote(s.dbpassword) + " psql -X -q -t -A -v ON_ERROR_STOP=1 -h " +
                            ShellQuote(s.dbhost) + " -p " + std::to_string(s.dbport) + " -U " + ShellQuote(s.dbuser) +
                            " -d " + ShellQuote(s.dbname) + " -c " + ShellQuote(sql);
    std::string out;
    if (RunCommand(cmd, &out) != 0) throw std::runtime_error("psql failed: " + out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

std::string ExecutablePathForTests() {
    const char* exe = std::getenv("VARDOK_EXE");
    return exe ? exe : std::string(VARDOK_BINARY_DIR) + "/vardok";
}

}  // namespace vardok::test
