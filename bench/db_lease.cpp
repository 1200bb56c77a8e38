// Cost of the database machinery over bare libpq: a pooled lease, a query with one named
// int parameter, run and read, against the same statement sent with PQexecParams on one
// connection.
//
// Run against the local test server:
//   scripts/build build-bench -DVARDOK_BENCH=ON
//   scripts/localdb start /tmp/vardok-bench-db
//   VARDOK_TEST_DBDIR=/tmp/vardok-bench-db build-bench/bench/bench_db_lease [iterations]
//   scripts/localdb stop /tmp/vardok-bench-db
// Iterations default to 20000 per side; each side also stops after 20 s. The figure to read
// is the median ratio of paired rounds, which other load on the machine disturbs least.

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/log.h"
#include "db/connection_pool.h"
#include "db/lease.h"

namespace {

using namespace vardok;
using Clock = std::chrono::steady_clock;

ServiceSettings SettingsFromTestDir() {
    const char* dir = std::getenv("VARDOK_TEST_DBDIR");
    if (!dir) throw std::runtime_error("VARDOK_TEST_DBDIR is not set");
    std::map<std::string, std::string> vars;
    std::ifstream in(std::string(dir) + "/env");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("export ", 0) == 0) line.erase(0, 7);
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"')) value = value.substr(1, value.size() - 2);
        vars[line.substr(0, eq)] = value;
    }
    if (vars.empty()) throw std::runtime_error(std::string("no env file in ") + dir);
    ServiceSettings s;
    s.dbhost = vars["VARDOK_DB_HOST"];
    s.dbport = vars["VARDOK_DB_PORT"];
    s.dbname = "crm_main";
    s.dbuser = vars["VARDOK_DB_USER"];
    s.dbpassword = vars["VARDOK_DB_PASSWORD"];
    s.pool = 1;
    return s;
}

constexpr double kSideLimitSeconds = 20.0;
constexpr int kPerRound = 500;  // the sides alternate in short rounds, so load from elsewhere hits both alike

// Seconds per statement of one round.
double MachineryRound(ConnectionPool& pool, long long& checksum) {
    const auto start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
        PooledConnection lease(pool);
        const QueryHolder query = lease.CreateQuery("SELECT :n AS n");
        query->BindInt("n", i);
        query->Open();
        checksum += query->GetInt("n");
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / kPerRound;
}

double RawRound(PGconn* conn, long long& checksum) {
    const Oid types[] = {23};
    const auto start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
        const std::string text = std::to_string(i);
        const char* values[] = {text.c_str()};
        PGresult* result = PQexecParams(conn, "SELECT $1 AS n", 1, types, values, nullptr, nullptr, 0);
        if (PQresultStatus(result) != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(conn));
        checksum += std::atoi(PQgetvalue(result, 0, PQfnumber(result, "n")));
        PQclear(result);
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / kPerRound;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
        const ServiceSettings settings = SettingsFromTestDir();
        SetConsoleLogging(false);

        std::string error;
        ConnectionPool pool;
        if (!pool.Open(settings, error)) throw std::runtime_error(error);
        PgConnection raw(settings);  // opened with exactly the pool's connection parameters
        raw.Open();

        long long machinerySum = 0, bareSum = 0;
        MachineryRound(pool, machinerySum);  // warm-up, not counted
        RawRound(raw.Handle(), bareSum);
        machinerySum = bareSum = 0;

        std::vector<double> machinery, bare, ratios;
        double machinerySeconds = 0, bareSeconds = 0;
        const int rounds = std::max(1, iterations / kPerRound);
        for (int r = 0; r < rounds && machinerySeconds < kSideLimitSeconds && bareSeconds < kSideLimitSeconds; ++r) {
            bare.push_back(RawRound(raw.Handle(), bareSum));
            machinery.push_back(MachineryRound(pool, machinerySum));
            ratios.push_back(machinery.back() / bare.back());
            bareSeconds += bare.back() * kPerRound;
            machinerySeconds += machinery.back() * kPerRound;
        }
        pool.Close();

        const auto count = static_cast<long long>(bare.size()) * kPerRound;
        std::printf("statements per side: %lld in rounds of %d, alternating\n", count, kPerRound);
        std::printf("raw libpq PQexecParams:      %.0f/s overall, median round %.1f us, best round %.1f us\n",
                    count / bareSeconds, Median(bare) * 1e6, *std::min_element(bare.begin(), bare.end()) * 1e6);
        std::printf("lease + query + bind + read: %.0f/s overall, median round %.1f us, best round %.1f us\n",
                    count / machinerySeconds, Median(machinery) * 1e6,
                    *std::min_element(machinery.begin(), machinery.end()) * 1e6);
        std::printf("machinery / raw, median of paired rounds: %.3f (%+.1f%%)\n", Median(ratios),
                    (Median(ratios) - 1) * 100);
        if (machinerySum != bareSum) throw std::runtime_error("the two sides read different values");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_db_lease: %s\n", e.what());
        return 1;
    }
}
