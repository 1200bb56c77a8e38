#pragma once
// The server's run, the same for the console and the service host: log, connection pool,
// clean-up, the API server until a stop, and everything closed again. What differs — where the
// run reports how it stands — is the caller's RunReporter.

#include <string>

#include "app/console_stop.h"
#include "config/settings.h"
#include "http/server_config.h"
#include "http/trusted_proxies.h"

namespace vardok {

/// Tells the world how a run stands: the console run prints, the service host reports to the
/// service manager. Each call writes the caller's own log and status lines for that step.
class RunReporter {
public:
    virtual ~RunReporter() = default;
    /// The log is open; nothing is connected yet.
    virtual void Starting(const ServiceSettings& settings) = 0;
    /// The pool did not open (the log line is written); the run ends with 3.
    virtual void DatabaseUnavailable(const std::string& error) = 0;
    /// The port could not be taken (the log line is written); the run ends with 4.
    virtual void PortTaken(const std::string& error) = 0;
    /// The server listens.
    virtual void Ready(const ServiceSettings& settings) = 0;
    /// A stop was asked for, before the server stops; on the stop source's thread.
    virtual void StopRequested() = 0;
    /// The server has stopped; the run closes down.
    virtual void Stopping() = 0;
    /// The run's last line, before the log closes.
    virtual void Stopped() = 0;
};

/// The transport's limits and trust flags from the settings; a few more serving threads than
/// database connections, so requests that need none still get a thread. Proxies, route and
/// hooks are the caller's to fill in.
ServerConfig ServerConfigFor(const ServiceSettings& settings);

/// The settings (defaults, the file, the environment, the command line) and the trusted
/// proxies parsed from them; false with the reason.
bool LoadServiceSettings(ServiceSettings& settings, TrustedProxies& proxies, std::string& message);

/// Runs the server on settings that loaded, until stop delivers a stop. Returns the exit code:
/// 0 after a stop, 3 when the database is unavailable, 4 when the port is taken. Errors it
/// cannot handle are thrown to the caller (the log is open then).
int RunServer(const ServiceSettings& settings, const TrustedProxies& proxies, ConsoleStop& stop, RunReporter& reporter);

}  // namespace vardok
