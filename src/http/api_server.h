#pragma once
// The HTTP server: accepts connections, reads requests and runs each one through the
// request pipeline.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "http/trusted_proxies.h"

namespace vardok {

/// Owns the listening socket, the connections and the threads that serve them.
///
/// One thread accepts and keeps the count of connections; the sockets are served
/// asynchronously by a pool of threads sized a little above the database pool, so idle
/// keep-alive connections cost no thread. A request is handled (database, outside look-ups)
/// on the thread that read it, which then writes the answer: no hand-offs in between.
class RequestContext;
struct ApiResponse;

class ApiServer {
public:
    /// Bounds on how long the server waits for a client.
    struct Timeouts {
        std::chrono::milliseconds firstHeader{10000};  // from accept to the first request's last header byte
        std::chrono::milliseconds header{30000};  // keep-alive: from the end of the last answer to the last header byte
        std::chrono::milliseconds body{60000};    // reading the body
        std::chrono::milliseconds write{30000};   // writing the answer
        std::chrono::milliseconds keyCleanup{60000};  // how often requests clear stale idempotency keys
    };

    /// Serves one authenticated-or-not request after the transport checks: fills the answer
    /// or raises. The application passes its route table here.
    using RouteHandler = std::function<void(const ApiServer&, RequestContext&, ApiResponse&)>;

    /// Picks the requests served apart from the rest, by as many threads as there are cores:
    /// sign-ins, whose password derivation would otherwise take every worker in a flood.
    /// Gets the method and the undecoded target.
    using SeparateLane = std::function<bool(std::string_view method, std::string_view target)>;

    /// Copies the settings; listens only after Start.
    ApiServer(const ServiceSettings& settings, RouteHandler route, SeparateLane separate = {});
    /// Stops (if still running) and waits for every thread.
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    /// Opens the listening socket and starts serving. False with the reason, typically a taken port.
    bool Start(std::string& error);
    /// Closes the listener and every connection, gives running requests a moment, then cancels
    /// their database statements, waits for them and signals the stop event. Any thread, any
    /// number of times (not from inside a request).
    void Stop();
    /// Blocks until Stop has run.
    void WaitForStop();

    /// Changes the time bounds; call before Start.
    void SetTimeouts(const Timeouts& timeouts);
    /// What a stop does, a second after it began and then every 200 ms until the running
    /// requests have ended, to end what they wait on (database statements, outside look-ups).
    /// Call before Start; none by default.
    void SetCancelRunning(std::function<void()> cancel);
    /// The port actually listened on (differs from the setting when that is 0).
    unsigned short BoundPort() const;
    /// Connections currently open.
    int OpenConnections() const;

    const ServiceSettings& Settings() const { return settings_; }
    const TrustedProxies& Proxies() const { return proxies_; }
    const RouteHandler& Route() const { return route_; }

    struct Impl;  // defined with the server's source

private:
    ServiceSettings settings_;
    TrustedProxies proxies_;
    RouteHandler route_;
    SeparateLane separate_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vardok
