/*
 * Runs shell commands through popen and builds the database helpers on that. FreshDatabase and
 * Psql assemble a command line, pass it to RunCommand, and turn a non-zero status into an
 * exception carrying the command's output.
 */
#include "support/test_env.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace vardok::test {

namespace {

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

ServiceSettings FreshDatabase(const std::string& name) {
    std::string out;
    const int rc = RunCommand(
        std::string(VARDOK_SOURCE_DIR) + "/scripts/localdb fresh " + ShellQuote(DbDir()) + " " + ShellQuote(name),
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
    // Reads to the end even when no output is wanted, so the command cannot stall on a full pipe
    // before pclose waits for it.
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        if (output) output->append(buf.data(), n);
    const int status = ::pclose(pipe);
    // A command ended by a signal gives -1, the same as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Psql(const ServiceSettings& s, const std::string& sql) {
    // -X ignores the user's psqlrc, and -q -t -A leave bare values without headers or padding, so
    // callers can compare the text directly.
    const std::string cmd = "PGPASSWORD=" + ShellQuote(s.dbpassword) + " psql -X -q -t -A -v ON_ERROR_STOP=1 -h " +
                            ShellQuote(s.dbhost) + " -p " + s.dbport + " -U " + ShellQuote(s.dbuser) + " -d " +
                            ShellQuote(s.dbname) + " -c " + ShellQuote(sql);
    std::string out;
    if (RunCommand(cmd, &out) != 0) throw std::runtime_error("psql failed: " + out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace vardok::test
