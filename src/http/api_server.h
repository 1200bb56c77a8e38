#pragma once
// The HTTP server: accepts connections, reads requests and hands each one to the
// request pipeline on a worker thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/settings.h"
#include "http/trusted_proxies.h"

namespace vardok {

/// Owns the listening socket, the connections and the threads that serve them.
///
/// Sockets are served asynchronously by one I/O thread, so idle keep-alive connections
/// cost no thread; each request's handling (database, outside look-ups) runs on a worker
/// pool sized a little above the connection pool.
class RequestContext;
struct ApiResponse;

class ApiServer {
public:
    /// Bounds on how long the server waits for a client.
    struct Timeouts {
        std::chrono::milliseconds header{30000};  // from the end of the last answer (or accept) to the last header byte
        std::chrono::milliseconds body{60000};    // reading the body
        std::chrono::milliseconds write{30000};   // writing the answer
    };

    /// Serves one authenticated-or-not request after the transport checks: fills the answer
    /// or raises. The application passes its route table here.
    using RouteHandler = std::function<void(const ApiServer&, RequestContext&, ApiResponse&)>;

    /// Copies the settings; listens only after Start.
    ApiServer(const ServiceSettings& settings, RouteHandler route);
    /// Stops (if still running) and waits for every thread.
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    /// Opens the listening socket and starts serving. False with the reason, typically a taken port.
    bool Start(std::string& error);
    /// Closes the listener and every connection, lets running requests finish, then signals
    /// the stop event. Any thread, any number of times (not from inside a request).
    void Stop();
    /// Blocks until Stop has run.
    void WaitForStop();

    /// Changes the time bounds; call before Start.
    void SetTimeouts(const Timeouts& timeouts);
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
    std::unique_ptr<Impl> impl_;
};

}  // namespace vardok
