#pragma once
// What a warehouse shift runs on, as separate processes on loopback, and the faults done to
// them: haproxy (configured from README.md's example) in front of two vardok instances, those
// behind a PgBouncer of their own in transaction pooling, that in front of the test cluster;
// and the EAN stand-in. Also a primary with a synchronous standby for the failover test.

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chaos/phones.h"
#include "config/settings.h"
#include "support/child_process.h"
#include "support/fake_ean_server.h"

namespace vardok::test::chaos {

/// The programs the stage runs that are not installed (scripts/setup test installs them), or "".
std::string MissingPrograms();

/// Runs scripts/localdb with the arguments; throws with its output when it fails.
std::string Localdb(const std::vector<std::string>& args);

/// psql on the database of the settings, bounded in time; throws when it fails.
std::string PsqlWithin(const ServiceSettings& settings, const std::string& sql, int seconds);

/// The built executable run as an administrator runs it (a console run), on a port and with a
/// log directory of its own; the password comes from the environment, the rest from arguments.
class Instance {
public:
    Instance(std::string name, std::string exe, std::string logDir, std::vector<std::string> args,
             std::string password);
    ~Instance();

    const std::string& Name() const { return name_; }
    int Port() const { return port_; }
    void Start();
    /// True once GET /api/v1/health answers 200; false when the process ended or the time ran out.
    bool WaitReady(std::chrono::milliseconds limit);
    void Kill();  // SIGKILL
    void Stop();  // SIGTERM, as systemd stops it
    std::string Output() const;

private:
    std::string name_, exe_, logDir_;
    std::vector<std::string> args_;
    std::string password_;
    int port_;
    int starts_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

/// A PgBouncer of our own in transaction pooling with the settings README.md recommends,
/// run in the foreground so that it can be killed and started again on the same port.
class Pooler {
public:
    Pooler(std::string dir, const ServiceSettings& server, int poolSize);
    ~Pooler();
    int Port() const { return port_; }
    void Start();
    void Kill();
    /// A command on the admin console (PAUSE, RESUME, RECONNECT).
    void Admin(const std::string& command);

private:
    std::string dir_;
    ServiceSettings server_;
    int poolSize_;
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

/// The haproxy example of README.md ("Running several instances") for a front on loopback and
/// two instances; throws when the README's text no longer has the lines it replaces.
std::string BalancerConfig(const std::string& readme, int frontPort, int firstPort, int secondPort);

class Balancer {
public:
    Balancer(std::string dir, const std::string& config, int frontPort);
    ~Balancer();
    int Port() const { return port_; }
    void Start();

private:
    std::string dir_;
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

/// The EAN stand-in knowing the phones' barcodes; it can be made to answer late.
class SlowableEan {
public:
    std::string BaseUrl() const { return server_.BaseUrl(); }
    /// Scripts one match for the barcode, answered with the current delay.
    void Know(const std::string& bar);
    /// Every known barcode is answered that late from now on.
    void SetDelay(int delayMs);

private:
    FakeEanReply Reply(const std::string& bar) const;

    FakeEanServer server_;
    std::mutex lock_;
    std::vector<std::string> bars_;
    int delayMs_ = 0;
};

enum class Fault { KillInstance, KillPooler, PausePooler, RestartPostgres, TerminateBackends, SlowEan };
const char* FaultName(Fault fault);

/// The whole set-up of the chaos shift on one fresh database of the test cluster.
class Stage {
public:
    struct Options {
        int instances = 2;
        int pool = 4;
        std::chrono::milliseconds settle{3000};
    };
    Stage(const ServiceSettings& direct, std::string dir, Options options);
    ~Stage();

    /// Starts everything and waits until the front answers.
    void Start();
    int FrontPort() const { return balancer_->Port(); }
    SlowableEan& Ean() { return ean_; }

    /// Does the fault (the choices in it drawn from rng) and returns its window, widened by the
    /// settling time; a slow EAN service is slow for 10 s from now, and the call returns at once.
    Window Inflict(Fault fault, std::mt19937& rng);
    /// Waits until a slow EAN service is quick again.
    void Calm();

private:
    void StartInstance(Instance& instance);

    ServiceSettings direct_;
    std::string dir_;
    Options options_;
    SlowableEan ean_;
    std::unique_ptr<Pooler> pooler_;
    std::vector<std::unique_ptr<Instance>> instances_;
    std::unique_ptr<Balancer> balancer_;
    std::thread eanTimer_;  // makes a slow EAN service quick again
};

/// Runs faults against the stage from start to end: every kind once, in an order drawn from
/// the seed, then more drawn at random while time is left. Returns their windows.
std::vector<Window> RunFaults(Stage& stage, unsigned seed, Clock::time_point start, Clock::time_point end,
                              std::chrono::milliseconds settle);

/// A primary and its synchronous streaming standby, two clusters of their own.
class ReplicatedPair {
public:
    explicit ReplicatedPair(std::string dir);
    ~ReplicatedPair();  // removes both clusters
    /// Both clusters started, a fresh database on the primary, the standby following it.
    void Start(const std::string& database);
    ServiceSettings Primary() const;
    ServiceSettings Standby() const;
    void CrashPrimary();
    void PromoteStandby();

private:
    ServiceSettings Settings(const std::string& dir) const;

    std::string primaryDir_, standbyDir_, database_;
};

}  // namespace vardok::test::chaos
