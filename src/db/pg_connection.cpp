#include "db/pg_connection.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "config/log.h"

namespace vardok {

namespace {

// Sent before every statement, in its transaction only (is_local): a pooler in transaction
// mode hands the server connection to the next client with none of it left behind, and a
// role or database default (statement_timeout, a German DateStyle) never reaches our answers.
const std::string kStatementSettingsSql =
    "SELECT set_config('statement_timeout', $1, true), set_config('DateStyle', 'ISO', true)";
// The same for a round of statements grouped as reads: its implicit transaction refuses to
// write, so a write put there by mistake fails at once instead of reporting a success that
// the round's later failure would roll back.
const std::string kReadOnlySettingsSql =
    "SELECT set_config('statement_timeout', $1, true), set_config('DateStyle', 'ISO', true),"
    " set_config('transaction_read_only', 'on', true)";
constexpr Oid kTextOid = 25;

// The service's statements are fixed texts, a few dozen with their type variants; the
// bound only keeps a fault from filling the server's memory.
constexpr std::size_t kMaxPrepared = 512;

// A name no other client uses, ever: a counter of this process after a random part, since two
// instances (on two hosts their process ids may be equal) must not share names either. Behind
// a pooler in transaction mode a statement found under such a name can only be our own.
std::string NewStatementName() {
    static const std::string prefix = [] {
        std::random_device device;
        std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        bits ^= static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        char text[32];
        std::snprintf(text, sizeof text, "vardok_%016llx_", static_cast<unsigned long long>(bits));
        return std::string(text);
    }();
    static std::atomic<std::uint64_t> counter{0};
    return prefix + std::to_string(++counter);
}

enum class Command { Prepare, RunPrepared, RunUnnamed };

std::string_view SqlState(const PGresult* result) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
}

// The server does not hold our prepared statement as we left it: missing (26000, another
// server connection or a DISCARD), already there (42P05), or of another shape (0A000, its
// result type changed; 08P01, its parameters differ).
bool IsPreparedConflict(Command command, const PGresult* result) {
    const std::string_view state = SqlState(result);
    if (command == Command::Prepare) return state == "42P05";
    if (command == Command::RunPrepared) return state == "26000" || state == "0A000" || state == "08P01";
    return false;
}

// Marks a statement as running for CancelRunning, on every path out.
class RunningMark {
public:
    explicit RunningMark(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~RunningMark() { flag_ = false; }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

struct PgConnection::Step {
    PgStatement statement;
    std::string key;     // text and value types: what a prepared statement is kept under
    std::string fresh;   // the name prepared in this round, if any
    int prepareAt = -1;  // its Parse among the round's commands, if it had one
    int runAt = -1;      // its run among the round's commands; -1: never sent
};

// One round trip: the steps (a leading settings step first, when there is one), the commands
// sent for them in order (a step's Parse, then its run), and the result of each command.
struct PgConnection::Round {
    std::vector<Step> steps;
    std::size_t lead = 0;  // how many steps lead the statements (0 or 1)
    bool prepare = false;
    std::vector<Command> commands;
    std::vector<PgResultPtr> results;
};

struct PgConnection::Outcome {
    std::vector<PgResultPtr> results;  // per statement: its first failure, otherwise its run's
    int conflict = -1;                 // the statement whose failure was the server not holding our statement
    bool retry = false;                // and nothing of the round was committed: it can run again
};

PgConnection::PgConnection(const ServiceSettings& settings)
    : settings_(settings), deadline_(std::to_string(std::max(settings.statementtimeout, 0) * 1000)) {}

PgConnection::~PgConnection() { SetCancelHandle(nullptr); }

void PgConnection::SetCancelHandle(PGcancel* cancel) {
    std::lock_guard<std::mutex> guard(cancelLock_);
    if (cancel_) PQfreeCancel(cancel_);
    cancel_ = cancel;
}

void PgConnection::Open() {
    Close();
    // Several hosts (a primary and its standbys, "a,b" with ports "5432,5433" or one port for
    // all): libpq tries them in turn, and only a server that takes writes will do, so after a
    // failover the pool reconnects to the promoted standby.
    const bool severalHosts = settings_.dbhost.find(',') != std::string::npos;
    // Keyword arrays, never a conninfo string: no value can smuggle in another keyword. Only
    // start-up parameters every pooler accepts: the session settings travel with each statement.
    // Keep-alives and a user time-out notice a silently dropped link within about a
    // minute instead of the system's quarter of an hour of retries.
    const char* const keys[] = {"host",
                                "port",
                                "dbname",
                                "user",
                                "password",
                                "client_encoding",
                                "application_name",
                                "connect_timeout",
                                "keepalives",
                                "keepalives_idle",
                                "keepalives_interval",
                                "keepalives_count",
                                "tcp_user_timeout",
                                severalHosts ? "target_session_attrs" : nullptr,
                                nullptr};
    const char* const values[] = {settings_.dbhost.c_str(),
                                  settings_.dbport.c_str(),
                                  settings_.dbname.c_str(),
                                  settings_.dbuser.c_str(),
                                  settings_.dbpassword.c_str(),
                                  "UTF8",
                                  "vardok",
                                  "10",
                                  "1",
                                  "30",
                                  "10",
                                  "3",
                                  "30000",
                                  "read-write",
                                  nullptr};
    PgConnPtr conn(PQconnectdbParams(keys, values, 0));
    if (!conn) throw std::runtime_error("out of memory while connecting to the database");
    if (PQstatus(conn.get()) != CONNECTION_OK) ThrowPgError(conn.get(), nullptr);
    SetCancelHandle(PQgetCancel(conn.get()));
    conn_ = std::move(conn);
    preparing_ = settings_.dbprepare;
}

void PgConnection::CancelRunning() {
    if (!running_) return;
    std::lock_guard<std::mutex> guard(cancelLock_);
    if (!cancel_) return;
    char error[256];
    if (!PQcancel(cancel_, error, sizeof error)) LogError(std::string("отмена запроса к базе: ") + error);
}

bool PgConnection::Connected() {
    PGconn* conn = conn_.get();
    if (!conn || PQstatus(conn) != CONNECTION_OK) return false;
    // An idle connection only hears from the server when it goes away: a farewell message,
    // then the close. Reading until the socket is quiet lets libpq notice the close.
    for (int round = 0; round < 4; ++round) {
        const int socket = PQsocket(conn);
        if (socket < 0) return false;
#ifdef _WIN32
        WSAPOLLFD pfd{static_cast<SOCKET>(socket), POLLRDNORM, 0};
        const int ready = ::WSAPoll(&pfd, 1, 0);
#else
        pollfd pfd{socket, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
#endif
        if (ready <= 0) break;
        if (!PQconsumeInput(conn)) break;
    }
    return PQstatus(conn) == CONNECTION_OK;
}

void PgConnection::Close() {
    SetCancelHandle(nullptr);
    conn_.reset();
    prepared_.clear();
    preparing_ = false;
}

PgResultPtr PgConnection::Execute(const std::string& sql, int count, const Oid* types, const char* const* values) {
    const PgStatement statement{&sql, count, types, values};
    return std::move(Run(&statement, 1, /*readOnly=*/false).front());
}

std::vector<PgResultPtr> PgConnection::RunRound(const PgStatement* statements, int count, bool readOnly) {
    if (count < 1) return {};
    return Run(statements, count, readOnly);
}

std::vector<PgResultPtr> PgConnection::Run(const PgStatement* statements, int count, bool readOnly) {
    if (!conn_) throw DatabaseError("the database connection is not open", "", "", /*linkLost=*/true);
    // Outside a transaction the settings lead, for the round's implicit transaction or for the
    // explicit one its BEGIN opens (and make a round of several reads read-only); inside one
    // they already hold, and an aborted transaction would refuse them with the ROLLBACK after.
    const bool lead = PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
    const char* const settingsValues[] = {deadline_.c_str()};
    Round round;
    round.lead = lead ? 1 : 0;
    round.steps.resize(static_cast<std::size_t>(count) + round.lead);
    if (lead)
        round.steps[0].statement = {readOnly ? &kReadOnlySettingsSql : &kStatementSettingsSql, 1, &kTextOid,
                                    settingsValues};
    for (int i = 0; i < count; ++i) round.steps[static_cast<std::size_t>(i) + round.lead].statement = statements[i];
    const RunningMark running(running_);
    if (preparing_) {
        Outcome outcome = RunSteps(round, true);
        if (outcome.conflict < 0) return std::move(outcome.results);
        const PgResultPtr& reason = outcome.results[static_cast<std::size_t>(outcome.conflict)];
        StopPreparing(reason.get());
        // Inside a transaction the failure aborted it: only its owner can run it again.
        if (!outcome.retry)
            throw PlanChanged(PgErrorMessage(nullptr, reason.get()), std::string(SqlState(reason.get())));
    }
    return std::move(RunSteps(round, false).results);
}

PgConnection::Outcome PgConnection::RunSteps(Round& round, bool prepare) {
    round.prepare = prepare;
    Queue(round);
    Collect(round);
    return Judge(round);
}

// The steps go out in one round trip and one transaction (a single Sync at the end): a step
// runs only when those before it succeeded, and what a leading settings step sets for the
// transaction holds for the rest. Where a step is prepared for the first time, its Parse
// travels in the same round trip.
void PgConnection::Queue(Round& round) {
    PGconn* conn = conn_.get();
    round.commands.clear();
    round.commands.reserve(round.steps.size() * 2);
    bool sent = PQenterPipelineMode(conn) == 1;
    for (std::size_t i = 0; i < round.steps.size() && sent; ++i) {
        Step& step = round.steps[i];
        const PgStatement& statement = step.statement;
        step.fresh.clear();
        step.prepareAt = step.runAt = -1;
        const std::string* name = nullptr;
        if (round.prepare) {
            step.key = *statement.sql;
            step.key.push_back('\0');
            step.key.append(reinterpret_cast<const char*>(statement.types), statement.count * sizeof(Oid));
            if (const auto it = prepared_.find(step.key); it != prepared_.end()) {
                name = &it->second;
            } else if (prepared_.size() < kMaxPrepared) {
                step.fresh = NewStatementName();
                name = &step.fresh;
                step.prepareAt = static_cast<int>(round.commands.size());
                round.commands.push_back(Command::Prepare);
                sent =
                    PQsendPrepare(conn, name->c_str(), statement.sql->c_str(), statement.count, statement.types) == 1;
                if (!sent) break;
            }
        }
        step.runAt = static_cast<int>(round.commands.size());
        if (name) {
            round.commands.push_back(Command::RunPrepared);
            sent =
                PQsendQueryPrepared(conn, name->c_str(), statement.count, statement.values, nullptr, nullptr, 0) == 1;
        } else {
            round.commands.push_back(Command::RunUnnamed);
            sent = PQsendQueryParams(conn, statement.sql->c_str(), statement.count, statement.types, statement.values,
                                     nullptr, nullptr, 0) == 1;
        }
    }
    if (sent) sent = PQpipelineSync(conn) == 1;
    if (!sent) {
        // Only a broken link refuses to queue: the connection goes, the next lease reopens it.
        const std::string message = PgErrorMessage(conn, nullptr);
        Close();
        throw DatabaseError(message, "", "", /*linkLost=*/true);
    }
    roundTrips_.fetch_add(1, std::memory_order_relaxed);
}

// Each command's first result (a command may send more), then the Sync's; after a lost link
// no further results come and the rest stay null.
void PgConnection::Collect(Round& round) {
    PGconn* conn = conn_.get();
    round.results.clear();
    round.results.resize(round.commands.size());
    for (auto& result : round.results) {
        while (PGresult* r = PQgetResult(conn)) {
            if (!result)
                result.reset(r);
            else
                PQclear(r);
        }
        if (!result) break;
    }
    while (PQstatus(conn) == CONNECTION_OK) {
        const PgResultPtr r(PQgetResult(conn));
        if (!r || PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    }
    PQexitPipelineMode(conn);
}

// What the round came to per statement: its Parse's failure, otherwise its run's result (the
// leading step's failure counts as the first statement's); the statements prepared in it are
// kept, whatever followed their Parse; and whether the server no longer held one of ours.
PgConnection::Outcome PgConnection::Judge(Round& round) {
    std::vector<PgResultPtr>& results = round.results;
    for (const Step& step : round.steps) {
        if (step.prepareAt >= 0 && results[step.prepareAt] &&
            PQresultStatus(results[step.prepareAt].get()) == PGRES_COMMAND_OK)
            prepared_.emplace(step.key, step.fresh);
    }
    const auto failed = [&](int at) {
        const PGresult* r = at >= 0 ? results[at].get() : nullptr;
        const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        return at >= 0 && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
    };
    Outcome outcome;
    outcome.results.resize(round.steps.size() - round.lead);
    for (std::size_t i = 0; i < round.steps.size(); ++i) {
        const Step& step = round.steps[i];
        const int at = failed(step.prepareAt) ? step.prepareAt : step.runAt;
        if (at < 0) continue;  // never sent: the link broke first
        const std::size_t statement = i < round.lead ? 0 : i - round.lead;
        const PGresult* r = results[at].get();
        if (outcome.conflict < 0 && r && failed(at) && PQresultStatus(r) != PGRES_PIPELINE_ABORTED &&
            IsPreparedConflict(round.commands[at], r)) {
            outcome.conflict = static_cast<int>(statement);
            outcome.retry = conn_ && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
        }
        if (i < round.lead) {
            if (failed(at)) outcome.results[0] = std::move(results[at]);
        } else if (!outcome.results[statement]) {
            outcome.results[statement] = std::move(results[at]);
        }
    }
    return outcome;
}

void PgConnection::StopPreparing(const PGresult* reason) {
    preparing_ = false;
    prepared_.clear();
    LogInfo("подготовленные запросы на этом соединении с базой отключены до переподключения: " +
            PgErrorMessage(nullptr, reason));
}

}  // namespace vardok
