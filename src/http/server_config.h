#pragma once
// What the HTTP server is given: its limits, whom it trusts, and the application's part —
// what to do with a request, how to answer the application's own errors, what to do at a stop
// and after each answer. The server knows nothing else of the application.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/api_error.h"
#include "http/trusted_proxies.h"
#include "support/outside_lane.h"

namespace vardok {

class RequestContext;
struct ApiResponse;

/// Bounds on how long the server waits for a client.
struct ServerTimeouts {
    std::chrono::milliseconds firstHeader{10000};  // from accept to the first request's last header byte
    std::chrono::milliseconds header{30000};  // keep-alive: from the end of the last answer to the last header byte
    std::chrono::milliseconds body{60000};    // reading the body
    std::chrono::milliseconds write{30000};   // writing the answer
};

/// Serves one request after the transport checks: fills the answer or raises. A coroutine, so
/// a request that waits on something outside gives its thread back meanwhile.
using RouteHandler = std::function<Awaitable<void>(RequestContext&, ApiResponse&)>;

/// Picks the requests served apart from the rest, by as many threads as there are cores
/// (sign-ins, whose password derivation would otherwise take every worker in a flood).
/// Gets the method and the undecoded target.
using SeparateLane = std::function<bool(std::string_view method, std::string_view target)>;

/// An error of the application's own kind (other than EApiError) as the pipeline answers it.
struct ClassifiedError {
    std::optional<EApiError> refusal;  // the answer; none: a 500
    std::string logText;               // what the log line says after "METHOD path: "
    bool clientsMistake = false;       // logged as a warning instead of an error
};

/// Tells what an error raised by the route means, or nothing for an error it does not know
/// (which is answered 500 with its message in the log).
using ErrorClassifier = std::function<std::optional<ClassifiedError>(const std::exception&)>;

struct ServerConfig {
    std::string bind;  // empty: every interface
    int port = 8080;   // 0: any free port
    int maxConnections = 64;
    int maxBody = 65536;
    std::size_t servingThreads = 8;
    bool trustProxy = false;  // believe X-Forwarded-* from the trusted proxies
    bool requireTls = false;  // refuse requests that did not come through HTTPS
    TrustedProxies proxies;
    ServerTimeouts timeouts;

    RouteHandler route;
    SeparateLane separate;
    ErrorClassifier classifyError;
    /// At a stop, a second after it began and then every 200 ms until the running requests
    /// have ended: ends what they wait on (database statements, outside look-ups).
    std::function<void()> cancelRunning;
    /// After each answer has been handed to the socket, on the thread that wrote it.
    std::function<void()> afterAnswer;
};

}  // namespace vardok
