// The Windows side of the test environment. The test cluster runs on the Linux host and is
// reached over TCP; Linux programs (psql, scripts/localdb) cannot be run from here with their
// exit codes, so the database work they do on Linux is done through libpq directly.
#include "support/test_env.h"

#include <libpq-fe.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "db/pg_support.h"

namespace vardok::test {

namespace {

const char* const kTemplateDatabase = "crm_main";

PgConnPtr Connect(const ServiceSettings& s) {
    const std::string port = s.dbport;
    const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
    const char* values[] = {s.dbhost.c_str(),     port.c_str(), s.dbname.c_str(), s.dbuser.c_str(),
                            s.dbpassword.c_str(), "UTF8",       nullptr};
    PgConnPtr conn(PQconnectdbParams(keys, values, 0));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("cannot reach the test database: " + PgErrorMessage(conn.get(), nullptr));
    // psql -q shows no notices either ("does not exist, skipping").
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    return conn;
}

// Runs a statement text (one or more statements) and returns psql's unaligned, tuples-only
// output of every result; throws with the first error.
std::string Run(PGconn* conn, const std::string& sql, const char* param = nullptr) {
    const int sent = param ? PQsendQueryParams(conn, sql.c_str(), 1, nullptr, &param, nullptr, nullptr, 0)
                           : PQsendQuery(conn, sql.c_str());
    if (!sent) throw std::runtime_error(PgErrorMessage(conn, nullptr));
    std::string out;
    std::string error;
    while (PGresult* raw = PQgetResult(conn)) {
        const PgResultPtr result(raw);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(raw); ++row) {
                for (int column = 0; column < PQnfields(raw); ++column) {
                    if (column > 0) out += '|';
                    out += PQgetvalue(raw, row, column);
                }
                out += '\n';
            }
        } else if (status != PGRES_COMMAND_OK && error.empty()) {
            error = PgErrorMessage(conn, raw);
        }
    }
    if (!error.empty()) throw std::runtime_error(error);
    return out;
}

std::string Identifier(PGconn* conn, const std::string& name) {
    char* quoted = PQescapeIdentifier(conn, name.c_str(), name.size());
    if (!quoted) throw std::runtime_error(PgErrorMessage(conn, nullptr));
    std::string text(quoted);
    PQfreemem(quoted);
    return text;
}

}  // namespace

// The same as scripts/localdb fresh, as the service's user (the owner of the demo database).
ServiceSettings FreshDatabase(const std::string& name) {
    if (name == kTemplateDatabase) throw std::runtime_error("refusing to replace the demo database itself");
    const PgConnPtr conn = Connect(DbSettings("postgres"));
    const std::string database = Identifier(conn.get(), name);
    try {
        Run(conn.get(), "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
        // A session left on the template blocks the copy; a client pool may reconnect in between.
        for (int attempt = 1;; ++attempt) {
            Run(conn.get(),
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                " WHERE datname = $1 AND usename = current_user AND pid <> pg_backend_pid()",
                kTemplateDatabase);
            try {
                // Its creator, the service's user, owns the copy.
                Run(conn.get(),
                    "CREATE DATABASE " + database + " TEMPLATE " + Identifier(conn.get(), kTemplateDatabase));
                break;
            } catch (const std::runtime_error& e) {
                if (attempt == 3 || std::string(e.what()).find("being accessed by other users") == std::string::npos)
                    throw;
            }
        }
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("could not create database " + name + ": " + e.what());
    }
    return DbSettings(name);
}

int RunCommand(const std::string& command, std::string* output) {
    const std::string full = command + " 2>&1";
    FILE* pipe = ::_popen(full.c_str(), "rb");
    if (!pipe) return -1;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        if (output) output->append(buf.data(), n);
    return ::_pclose(pipe);
}

std::string Psql(const ServiceSettings& s, const std::string& sql) {
    std::string out;
    try {
        out = Run(Connect(s).get(), sql);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("psql failed: ") + e.what());
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace vardok::test
