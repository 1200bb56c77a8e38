/*
 * Runs a shift's surroundings as real local processes and breaks them on purpose. Stage::Start
 * points the database's EAN setting at a scripted service, then brings up PgBouncer, the service
 * instances that reach PostgreSQL through it, and haproxy in front of them. RunFaults draws faults
 * from a seed and has Stage::Inflict carry them out, collecting a Window for each so that failures
 * inside it can be excused. The process wrappers keep their port and files across restarts, so a
 * killed part comes back where the others already look for it. ReplicatedPair stands apart from
 * the stage and drives a primary and a standby through scripts/localdb.
 */
#include "chaos/rig.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.h"
#include "support/sockets.h"
#include "support/test_env.h"

namespace vardok::test::chaos {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPgBouncer = "/usr/sbin/pgbouncer";
constexpr const char* kHaproxy = "/usr/sbin/haproxy";

// The service's sessions (application_name 'vardok'), whichever pooler connection carries them.
constexpr const char* kTerminateSql =
    "SELECT count(pg_terminate_backend(pid))"
    " FROM pg_stat_activity"
    " WHERE application_name = 'vardok' AND pid <> pg_backend_pid()";
// A printf format: Stage::Start puts the scripted service's base URL in place of %s and runs it
// before any instance starts.
constexpr const char* kEanSettingSql =
    "UPDATE tbl_settingsbase SET value = '%s' WHERE code = 'EAN_API_BASE_URL' AND deldate IS NULL";

// How long a slow EAN service stays slow, and how late it answers meanwhile.
constexpr auto kSlowEanFor = 10s;
// Also part of the fault's window: a look-up sent at the very end of the slow spell is answered
// this much later, so 10 s of slowness is excused for 15 s plus settling.
constexpr int kSlowEanDelayMs = 5000;

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Reads the state letter from /proc. A child that has exited but has not been waited for still has
// its entry there, with state Z, and counts as dead. The program name stands in parentheses and
// may itself hold spaces or parentheses, so the search runs from the last one: in "812 (a) b) S 1"
// the letter two places after it is S. A missing entry gives an empty text and so false.
bool Alive(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Only opens a connection, which is all that can be asked of PgBouncer as it does not speak HTTP;
// Healthy() also wants an answer.
bool Listening(int port) {
    HttpClient probe("127.0.0.1", static_cast<unsigned short>(port), 1s);
    return probe.Connected();
}

bool Healthy(int port) {
    HttpClient probe("127.0.0.1", static_cast<unsigned short>(port), 2s);
    return probe.Connected() && probe.Request("GET", "/api/v1/health").status == 200;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

// Pooler files must be reachable for the postgres account that PgBouncer runs as under root.
void GiveToPostgres(const fs::path& path) {
    // Without root PgBouncer runs as the current user, who already owns the files.
    if (!RunningAsRoot()) return;
    const passwd* account = ::getpwnam("postgres");
    if (!account || ::chown(path.c_str(), account->pw_uid, account->pw_gid) != 0)
        throw std::runtime_error("cannot hand " + path.string() + " to the postgres account");
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Both ends are included, so a caller picking an index passes the size less one.
int Between(std::mt19937& rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

}  // namespace

// The paths are parted by spaces; an empty string means both programs are there.
std::string MissingPrograms() {
    std::string missing;
    for (const char* program : {kPgBouncer, kHaproxy})
        if (!fs::exists(program)) missing += std::string(missing.empty() ? "" : " ") + program;
    return missing;
}

// Any exit status but zero becomes an exception that carries the script's output, so callers need
// not check a result.
std::string Localdb(const std::vector<std::string>& args) {
    std::string command = std::string(VARDOK_SOURCE_DIR) + "/scripts/localdb";
    for (const std::string& arg : args) command += " " + ShellQuote(arg);
    std::string output;
    if (RunCommand(command, &output) != 0) throw std::runtime_error("scripts/localdb failed: " + output);
    return output;
}

// The password travels in the environment of this one command, so psql does not stop to ask for
// it. timeout ends a psql that hangs, for instance on a server that is down, and its non-zero
// status then becomes the exception below. The -q, -t and -A switches leave bare values, and the
// trailing line ends are cut, so a single value can be compared as it is.
std::string PsqlWithin(const ServiceSettings& s, const std::string& sql, int seconds) {
    const std::string command = "PGPASSWORD=" + ShellQuote(s.dbpassword) + " timeout " + std::to_string(seconds) +
                                " psql -X -q -t -A -v ON_ERROR_STOP=1 -h " + ShellQuote(s.dbhost) + " -p " + s.dbport +
                                " -U " + ShellQuote(s.dbuser) + " -d " + ShellQuote(s.dbname) + " -c " +
                                ShellQuote(sql);
    std::string output;
    if (RunCommand(command, &output) != 0) throw std::runtime_error("psql failed: " + output);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// ---- the service --------------------------------------------------------------------------

Instance::Instance(std::string name, std::string exe, std::string logDir, std::vector<std::string> args,
                   std::string password)
    : name_(std::move(name)),
      exe_(std::move(exe)),
      logDir_(std::move(logDir)),
      args_(std::move(args)),
      password_(std::move(password)),
      port_(FreePort()) {
    // The port is chosen once for the object's life: haproxy's configuration is written with it,
    // and an instance started again after Kill() has to listen there again.
    args_.insert(args_.end(), {"--bind", "127.0.0.1", "--port", std::to_string(port_), "--logdir", logDir_});
    fs::create_directories(logDir_);
}

Instance::~Instance() = default;

// Each run writes to a console file with the next number, so the output of a killed run is kept
// for Output(). An earlier run must be ended with Kill() or Stop() first, since its process object
// is replaced here.
void Instance::Start() {
    process_ = std::make_unique<ChildProcess>();
    process_->Start(exe_, args_, {"VARDOK_DB_PASSWORD=" + password_},
                    logDir_ + "/console-" + std::to_string(++starts_) + ".txt");
}

// Gives up at once when the process has exited instead of waiting out the limit. The deadline is
// looked at between probes, so a slow last probe can carry the call somewhat past it.
bool Instance::WaitReady(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (!process_ || !Alive(process_->Pid())) return false;
        if (Healthy(port_)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// SIGKILL cannot be caught, so the service gets no chance to finish requests or close its
// connections. Dropping the process object marks the instance as not running, which makes a second
// Kill() or a later Stop() do nothing.
void Instance::Kill() {
    if (!process_) return;
    ::kill(process_->Pid(), SIGKILL);
    process_->Wait(5s);
    process_.reset();
}

// The gentle end used when the stage closes: SIGTERM can be handled by the process, hence the
// longer wait than in Kill().
void Instance::Stop() {
    if (!process_) return;
    ::kill(process_->Pid(), SIGTERM);
    process_->Wait(15s);
    process_.reset();
}

// Joins the console files of all runs. The directory is listed in no set order, so a later run's
// text may come before an earlier one's.
std::string Instance::Output() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(logDir_))
        if (entry.path().filename().string().starts_with("console-")) text += ReadWholeFile(entry.path().string());
    return text;
}

// ---- PgBouncer ----------------------------------------------------------------------------

Pooler::Pooler(std::string dir, const ServiceSettings& server, int poolSize)
    : dir_(std::move(dir)), server_(server), poolSize_(poolSize), port_(FreePort()) {
    fs::create_directories(dir_);
    GiveToPostgres(dir_);
    // The settings README.md gives for the service behind PgBouncer (transaction pooling, a
    // server connection for every client connection, a quick new login after a restart).
    WriteFile(dir_ + "/pgbouncer.ini",
              "[databases]\n"
              "* = host=127.0.0.1 port=" +
                  server_.dbport +
                  "\n\n"
                  "[pgbouncer]\n"
                  "listen_addr = 127.0.0.1\n"
                  "listen_port = " +
                  std::to_string(port_) +
                  "\n"
                  "unix_socket_dir =\n"
                  "auth_type = scram-sha-256\n"
                  "auth_file = " +
                  dir_ +
                  "/userlist.txt\n"
                  "admin_users = " +
                  server_.dbuser +
                  "\n"
                  "pool_mode = transaction\n"
                  "default_pool_size = " +
                  std::to_string(poolSize_) +
                  "\n"
                  "max_client_conn = 200\n"
                  "server_login_retry = 1\n"
                  "logfile = " +
                  dir_ + "/pgbouncer.log\n");
    WriteFile(dir_ + "/userlist.txt", "\"" + server_.dbuser + "\" \"" + server_.dbpassword + "\"\n");
    // The file holds the password in plain text, so only its owner may read it. Under root this
    // makes the next step necessary: PgBouncer runs as postgres and could not open a file that
    // root owns.
    fs::permissions(dir_ + "/userlist.txt", fs::perms::owner_read | fs::perms::owner_write);
    for (const char* file : {"/pgbouncer.ini", "/userlist.txt"}) GiveToPostgres(dir_ + file);
}

// The process goes before its directory, as it still has its log open there. The error code keeps
// a failed removal from throwing out of a destructor.
Pooler::~Pooler() {
    Kill();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

// Returns once the port accepts connections. A try that exits early or stays silent for 10 s is
// killed and repeated after half a second, so three silent tries take a little over 31 s before
// the exception, which carries both the console text and PgBouncer's own log.
void Pooler::Start() {
    std::vector<std::string> args;
    if (RunningAsRoot()) args = {"-u", "postgres"};  // it refuses to run as root
    args.push_back(dir_ + "/pgbouncer.ini");
    for (int attempt = 0; attempt < 3; ++attempt) {
        process_ = std::make_unique<ChildProcess>();
        process_->Start(kPgBouncer, args, {}, dir_ + "/console.txt");
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && Alive(process_->Pid())) {
            if (Listening(port_)) return;
            std::this_thread::sleep_for(50ms);
        }
        Kill();
        std::this_thread::sleep_for(500ms);
    }
    throw std::runtime_error("PgBouncer did not start: " + ReadWholeFile(dir_ + "/console.txt") +
                             ReadWholeFile(dir_ + "/pgbouncer.log"));
}

void Pooler::Kill() {
    if (!process_) return;
    ::kill(process_->Pid(), SIGKILL);
    process_->Wait(5s);
    process_.reset();
}

// The database name "pgbouncer" leads to PgBouncer's own console instead of a real database. The
// user is let in because the constructor lists it under admin_users.
void Pooler::Admin(const std::string& command) {
    ServiceSettings console = server_;
    console.dbport = std::to_string(port_);
    console.dbname = "pgbouncer";
    PsqlWithin(console, command, 30);
}

// ---- haproxy ------------------------------------------------------------------------------

std::string BalancerConfig(const std::string& readme, int frontPort, int firstPort, int secondPort) {
    // The indented block of the section that holds "frontend vardok", without its indent.
    std::vector<std::string> lines;
    // The configuration comes from README.md itself, so the test runs the example that operators
    // are given, changed only in its addresses.
    std::istringstream in(readme);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto front = std::find(lines.begin(), lines.end(), "    frontend vardok");
    if (front == lines.end()) throw std::runtime_error("README.md has no haproxy example (\"frontend vardok\")");
    auto first = front, last = front;
    // Blank lines belong to the block, since they part the sections of the example; the first line
    // of text without the indent ends it on either side.
    const auto inBlock = [](const std::string& line) { return line.empty() || line.starts_with("    "); };
    while (first != lines.begin() && inBlock(*(first - 1))) --first;
    while (last != lines.end() && inBlock(*last)) ++last;

    // clang-format off
    const std::vector<std::pair<std::string, std::string>> replaced = {
        {"bind :443 ssl crt /etc/haproxy/vardok.pem", "bind 127.0.0.1:" + std::to_string(frontPort)},
        {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(firstPort)},
        {"127.0.0.1:8081", "127.0.0.1:" + std::to_string(secondPort)},
    };
    // clang-format on
    std::vector<bool> seen(replaced.size(), false);
    std::string config;
    // Every line in the range is either empty or indented by four spaces, so cutting four
    // characters removes the indent and nothing else.
    for (auto it = first; it != last; ++it) {
        std::string line = it->size() >= 4 ? it->substr(4) : std::string();
        for (std::size_t i = 0; i < replaced.size(); ++i) {
            const auto at = line.find(replaced[i].first);
            if (at == std::string::npos) continue;
            line.replace(at, replaced[i].first.size(), replaced[i].second);
            seen[i] = true;
        }
        config += line + "\n";
    }
    // An address that was not found means the example has been reworded. Stopping here names the
    // text to restore or to change above, where haproxy would otherwise start with an address that
    // does not belong to this stage.
    for (std::size_t i = 0; i < replaced.size(); ++i)
        if (!seen[i]) throw std::runtime_error("README.md's haproxy example lacks \"" + replaced[i].first + "\"");
    return config;
}

// The configuration must already bind frontPort: the number is kept only for Port() and the health
// check, and is not written into the text.
Balancer::Balancer(std::string dir, const std::string& config, int frontPort) : dir_(std::move(dir)), port_(frontPort) {
    fs::create_directories(dir_);
    WriteFile(dir_ + "/haproxy.cfg", config);
}

Balancer::~Balancer() {
    if (!process_) return;
    ::kill(process_->Pid(), SIGKILL);
    process_->Wait(5s);
}

// The -db switch keeps haproxy in the foreground, so the child's pid stays the one to watch and to
// kill. Readiness is a health request through the front port, which takes a working instance
// behind it; the instances therefore have to be up first.
void Balancer::Start() {
    process_ = std::make_unique<ChildProcess>();
    process_->Start(kHaproxy, {"-db", "-f", dir_ + "/haproxy.cfg"}, {}, dir_ + "/haproxy.txt");
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && Alive(process_->Pid())) {
        if (Healthy(port_)) return;
        std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("haproxy did not start: " + ReadWholeFile(dir_ + "/haproxy.txt"));
}

// ---- the EAN service ----------------------------------------------------------------------

FakeEanReply SlowableEan::Reply(const std::string& bar) const {
    // Reads delayMs_, so both callers hold lock_. The barcode is part of the title and of the
    // article number, which makes each product's answer its own: barcode 4600 gives "CH-4600".
    const std::string body = R"({"status":"ok","source":"catalogue","confidence":"high","matches":[)"
                             R"({"title":"Товар смены )" +
                             bar + R"(","brand":"CHAOS","articleNumber":"CH-)" + bar + R"("}]})";
    return FakeEanReply(200, body, {{"Content-Type", "application/json"}}, delayMs_);
}

// The barcode is remembered as well as scripted, because SetDelay() has to script it again.
void SlowableEan::Know(const std::string& bar) {
    std::lock_guard guard(lock_);
    bars_.push_back(bar);
    server_.Script(bar, Reply(bar));
}

// A scripted reply carries the delay it was made with, so a new delay means scripting every known
// barcode again. The lock spans the whole change: a barcode added by Know() at the same time is
// either already in the list or is scripted with the new delay.
void SlowableEan::SetDelay(int delayMs) {
    std::lock_guard guard(lock_);
    delayMs_ = delayMs;
    for (const std::string& bar : bars_) server_.Script(bar, Reply(bar));
}

// The name becomes the window's name, so two faults of one kind share it.
const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::KillInstance: return "instance kill -9";
        case Fault::KillPooler: return "PgBouncer kill -9";
        case Fault::PausePooler: return "PgBouncer PAUSE";
        case Fault::RestartPostgres: return "PostgreSQL restart";
        case Fault::TerminateBackends: return "backends terminated";
        case Fault::SlowEan: return "EAN slow";
    }
    return "?";
}

// ---- the stage ----------------------------------------------------------------------------

Stage::Stage(const ServiceSettings& direct, std::string dir, Options options)
    : direct_(direct), dir_(std::move(dir)), options_(options) {}

// The timer thread uses this object, and destroying a thread that was not joined ends the program,
// so it is waited for first, up to the length of a slow spell. The balancer goes before the
// instances it forwards to, and the instances stop while the pooler, a member destroyed after this
// body, still serves them.
Stage::~Stage() {
    if (eanTimer_.joinable()) eanTimer_.join();
    balancer_.reset();
    for (auto& instance : instances_) instance->Stop();
}

void Stage::StartInstance(Instance& instance) {
    // A start meets the database unreachable only when a fault is still going on: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        instance.Start();
        if (instance.WaitReady(20s)) return;
        // A process that is alive but not healthy would still hold the port, so it must be gone
        // before the next try.
        instance.Kill();
        std::this_thread::sleep_for(1s);
    }
    throw std::runtime_error("instance " + instance.Name() + " did not start: " + instance.Output());
}

void Stage::Start() {
    if (const std::string missing = MissingPrograms(); !missing.empty())
        throw std::runtime_error("not installed: " + missing);
    // Clears the logs of an earlier run, which Output() would otherwise mix with the new ones.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    char sql[512];
    std::snprintf(sql, sizeof sql, kEanSettingSql, ean_.BaseUrl().c_str());
    Psql(direct_, sql);

    // The pooler's directory lies in the temporary directory, where the postgres account can reach
    // it. The process id keeps two test programs running at once out of each other's files.
    const fs::path poolerDir = fs::temp_directory_path() / ("vardok-chaos-pooler-" + std::to_string(::getpid()));
    // Room for every connection the instances can open: two instances with a pool of 10 get 20
    // server connections, so no transaction waits in PgBouncer for a free one.
    pooler_ = std::make_unique<Pooler>(poolerDir.string(), direct_, options_.instances * options_.pool);
    pooler_->Start();

    // A copy of the executable, so that no settings file beside the built one is read.
    const std::string exe = dir_ + "/vardok";
    fs::copy_file(ExecutablePathForTests(), exe, fs::copy_options::overwrite_existing);
    for (int i = 0; i < options_.instances; ++i) {
        const std::string name(1, static_cast<char>('a' + i));
        // The port is the pooler's, while user, password and database are those of the direct
        // connection.
        instances_.push_back(std::make_unique<Instance>(
            name, exe, dir_ + "/log-" + name,
            std::vector<std::string>{"--pool", std::to_string(options_.pool), "--dbhost", "127.0.0.1", "--dbport",
                                     std::to_string(pooler_->Port()), "--db", direct_.dbname, "--dbuser",
                                     direct_.dbuser, "--dbprepare", "0"},
            direct_.dbpassword));
        StartInstance(*instances_.back());
    }
    const std::string readme = ReadWholeFile(std::string(VARDOK_SOURCE_DIR) + "/README.md");
    // Chosen here because the configuration text and the Balancer's health check need the same
    // number.
    const int front = FreePort();
    // The README example has two server addresses, so at least two instances are needed; a third
    // would run but get no requests through haproxy.
    balancer_ = std::make_unique<Balancer>(
        dir_ + "/haproxy", BalancerConfig(readme, front, instances_[0]->Port(), instances_[1]->Port()), front);
    balancer_->Start();
}

// Blocks until the broken part is back, except for the slow EAN service, which a timer puts right
// later. The window opens before the damage is done and closes a settling time after the repair. A
// part that does not come back throws, so no window is returned for it.
Window Stage::Inflict(Fault fault, std::mt19937& rng) {
    Window window{FaultName(fault), Clock::now(), {}};
    switch (fault) {
        case Fault::KillInstance: {
            Instance& victim = *instances_[static_cast<std::size_t>(Between(rng, 0, options_.instances - 1))];
            victim.Kill();
            std::this_thread::sleep_for(milliseconds(Between(rng, 500, 2000)));
            StartInstance(victim);
            break;
        }
        case Fault::KillPooler:
            pooler_->Kill();
            std::this_thread::sleep_for(milliseconds(Between(rng, 500, 2000)));
            pooler_->Start();
            break;
        case Fault::PausePooler:
            // PAUSE returns once the running transactions have ended and the server connections
            // are let go; until RESUME, new queries wait in PgBouncer rather than fail.
            pooler_->Admin("PAUSE");
            std::this_thread::sleep_for(milliseconds(Between(rng, 500, 2000)));
            pooler_->Admin("RESUME");
            // Has PgBouncer replace its server connections as they are released, so the pause is
            // followed by fresh logins to PostgreSQL.
            pooler_->Admin("RECONNECT");
            break;
        case Fault::RestartPostgres: Localdb({"restart", DbDir()}); break;
        // Sent straight to PostgreSQL, so the command does not depend on the pooler connections it
        // is cutting. Nothing is restarted afterwards: the pooler and the service have to recover
        // by themselves.
        case Fault::TerminateBackends: PsqlWithin(direct_, kTerminateSql, 30); break;
        case Fault::SlowEan:
            // Assigning to a thread that is still joinable ends the program. An earlier timer left
            // running would also set the delay back to 0 in the middle of the new slow spell.
            Calm();
            ean_.SetDelay(kSlowEanDelayMs);
            eanTimer_ = std::thread([this] {
                std::this_thread::sleep_for(kSlowEanFor);
                ean_.SetDelay(0);
            });
            // the last look-up sent while it is slow is answered that much later
            window.to = window.from + kSlowEanFor + milliseconds(kSlowEanDelayMs) + options_.settle;
            // Returns while the service is still slow, which lets other faults fall into the same
            // spell. With a settling time of 5 s the window closes 20 s after it opened.
            return window;
    }
    window.to = Clock::now() + options_.settle;
    return window;
}

// Waits for a slow spell to run out rather than cutting it short; afterwards the delay is 0 again.
// Does nothing when no spell was started.
void Stage::Calm() {
    if (eanTimer_.joinable()) eanTimer_.join();
}

// The seed fixes the shuffled order and the random draws, but how many faults fit depends on how
// long each repair takes. The settle given here only paces the faults; the windows are widened by
// the stage's own setting, so the two should agree.
std::vector<Window> RunFaults(Stage& stage, unsigned seed, Clock::time_point start, Clock::time_point end,
                              milliseconds settle) {
    std::mt19937 rng(seed);
    std::vector<Fault> order = {Fault::KillInstance,    Fault::KillPooler,        Fault::PausePooler,
                                Fault::RestartPostgres, Fault::TerminateBackends, Fault::SlowEan};
    std::shuffle(order.begin(), order.end(), rng);
    const std::size_t kinds = order.size();
    std::vector<Window> windows;
    std::this_thread::sleep_until(start);
    for (std::size_t n = 0;; ++n) {
        // With six kinds, rounds 0 to 5 go through the shuffled order so that each kind has its
        // turn, and from round 6 on any kind may be drawn, the last one included.
        const Fault fault = n < kinds ? order[n] : order[static_cast<std::size_t>(Between(rng, 0, int(kinds) - 1))];
        // After the first round a fault starts only when it and its settling end within the shift.
        const auto length = (fault == Fault::SlowEan ? kSlowEanFor + milliseconds(kSlowEanDelayMs) : 4s) + settle;
        // With a settle of 5 s a slow EAN service needs 20 s and any other fault is taken to need
        // 9 s. A drawn fault that does not fit ends the loop; no shorter one is tried instead.
        if (n >= kinds && Clock::now() + length > end) break;
        // Inflict() notes the window's start before its own Calm(), so waiting there would use up
        // part of the fixed window. Waiting here keeps the whole window for the new spell.
        if (n >= kinds && fault == Fault::SlowEan) stage.Calm();
        windows.push_back(stage.Inflict(fault, rng));
        // The pause lets one fault settle before the next. After a slow EAN it may be shorter than
        // the spell: with a settle of 5 s the next fault comes after 5.5 to 7 s, while the service
        // is slow for 10 s.
        std::this_thread::sleep_until(std::min(Clock::now() + settle + milliseconds(Between(rng, 500, 2000)), end));
        if (Clock::now() >= end) break;
    }
    // Hands the stage back with the EAN service at normal speed, even if that means returning
    // after the end of the shift.
    stage.Calm();
    return windows;
}

// ---- a primary and its standby --------------------------------------------------------------

ReplicatedPair::ReplicatedPair(std::string dir) : primaryDir_(dir + "/primary"), standbyDir_(dir + "/standby") {}

ReplicatedPair::~ReplicatedPair() {
    // The standby goes first, as it depends on the primary. Each removal has its own try, so a
    // failed one neither leaves the other server behind nor throws out of the destructor.
    for (const std::string& dir : {standbyDir_, primaryDir_}) {
        try {
            Localdb({"remove", dir});
        } catch (const std::exception&) {}
    }
}

// Leftovers of an earlier run are removed first. The database is created before the standby is set
// up from the primary. Any failing step throws and leaves the cleaning up to the destructor.
void ReplicatedPair::Start(const std::string& database) {
    database_ = database;
    Localdb({"remove", standbyDir_});
    Localdb({"remove", primaryDir_});
    fs::create_directories(primaryDir_);
    Localdb({"start", primaryDir_});
    Localdb({"fresh", primaryDir_, database_});
    Localdb({"standby", standbyDir_, primaryDir_});
}

// Reads the env file in the server's directory at each call, so it is of use only after Start().
// The numbers are the lengths of the prefixes: "export VARDOK_DB_PORT=" has 22 characters, so a
// line ending in 5433 gives "5433". A value without a line keeps its default.
ServiceSettings ReplicatedPair::Settings(const std::string& dir) const {
    ServiceSettings s;
    DefaultSettings(s);
    std::istringstream env(ReadWholeFile(dir + "/env"));
    for (std::string line; std::getline(env, line);) {
        if (line.starts_with("export VARDOK_DB_PORT=")) s.dbport = line.substr(22);
        if (line.starts_with("export VARDOK_DB_PASSWORD=")) s.dbpassword = line.substr(26);
        if (line.starts_with("export VARDOK_DB_USER=")) s.dbuser = line.substr(22);
    }
    s.dbhost = "127.0.0.1";
    s.dbname = database_;
    return s;
}

ServiceSettings ReplicatedPair::Primary() const { return Settings(primaryDir_); }
ServiceSettings ReplicatedPair::Standby() const { return Settings(standbyDir_); }
void ReplicatedPair::CrashPrimary() { Localdb({"crash", primaryDir_}); }
// The names follow the directories, not the roles: after a promotion Standby() still gives the
// settings of the server that was promoted.
void ReplicatedPair::PromoteStandby() { Localdb({"promote", standbyDir_}); }

}  // namespace vardok::test::chaos
