#pragma once
// The HTTP server: accepts connections, reads requests and runs each one through the
// request pipeline.

#include <memory>
#include <string>

#include "http/server_config.h"

namespace vardok {

/// Owns the listening socket, the connections and the threads that serve them.
///
/// One thread accepts and keeps the count of connections; the sockets are served
/// asynchronously by a pool of threads, so idle keep-alive connections cost no thread. A
/// request is handled (database, outside look-ups) on the thread that read it, which then
/// writes the answer: no hand-offs in between.
class ApiServer {
public:
    /// Listens only after Start.
    explicit ApiServer(ServerConfig config);
    /// Stops (if still running) and waits for every thread.
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    /// Opens the listening socket and starts serving. False with the reason, typically a taken port.
    bool Start(std::string& error);
    /// Closes the listener and every connection, gives running requests a moment, then has the
    /// application cancel what they wait on, waits for them and signals the stop event. Any
    /// thread, any number of times (not from inside a request).
    void Stop();
    /// Blocks until Stop has run.
    void WaitForStop();

    /// The port actually listened on (differs from the setting when that is 0).
    unsigned short BoundPort() const;
    /// Connections currently open.
    int OpenConnections() const;

    struct Impl;  // api_server_impl.h

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vardok
