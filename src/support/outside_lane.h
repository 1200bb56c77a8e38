#pragma once
// Requests are handled as C++20 coroutines on Asio. A call that waits on something outside the
// database (the EAN service) runs on a lane of threads of its own, so the request gives its
// serving thread back for as long as the call takes and resumes when it has returned.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vardok {

namespace net = boost::asio;

/// What a request handler, or anything it waits on, returns.
template <typename T = void>
using Awaitable = net::awaitable<T>;

/// More calls than the lane takes are waiting: a passing refusal, the request may come again.
class LaneFull : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A fixed number of threads for blocking calls, and a bound on the calls waiting for them.
class OutsideLane {
public:
    // The application's lane: a look-up waits up to 30 s, so many may wait at once; their threads
    // sleep in poll. Beyond the bound a request is refused at once instead of queueing for minutes.
    static constexpr std::size_t kThreads = 32;
    static constexpr std::size_t kMaxCalls = 256;

    explicit OutsideLane(std::size_t threads = kThreads, std::size_t maxCalls = kMaxCalls)
        : pool_(threads), maxCalls_(maxCalls) {}
    /// Waits for the calls running; those not started yet are dropped.
    ~OutsideLane() { pool_.join(); }
    OutsideLane(const OutsideLane&) = delete;
    OutsideLane& operator=(const OutsideLane&) = delete;

    /// Runs call on a lane thread; the caller resumes on its own executor with the result (or
    /// the exception). Throws LaneFull at once when maxCalls are already running or waiting.
    template <typename Call>
    Awaitable<std::invoke_result_t<Call&>> Run(Call call) {
        using Result = std::invoke_result_t<Call&>;
        if (calls_.fetch_add(1) >= maxCalls_) {
            calls_.fetch_sub(1);
            throw LaneFull("too many calls to outside services are waiting");
        }
        const Counted counted(calls_);
        co_return co_await net::co_spawn(
            pool_, [call = std::move(call)]() mutable -> Awaitable<Result> { co_return call(); }, net::use_awaitable);
    }

    /// Calls running or waiting now.
    std::size_t Calls() const { return calls_.load(); }

private:
    struct Counted {
        explicit Counted(std::atomic<std::size_t>& n) : count(n) {}
        ~Counted() { count.fetch_sub(1); }
        std::atomic<std::size_t>& count;
    };

    net::thread_pool pool_;
    std::atomic<std::size_t> calls_{0};
    const std::size_t maxCalls_;
};

}  // namespace vardok
