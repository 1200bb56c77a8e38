#include "http/api_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "config/log.h"
#include "http/api_server_impl.h"

// Start and stop: the listening socket, the threads, and a stop that ends what running
// requests wait on instead of waiting for it.

namespace vardok {

namespace {

std::size_t SeparateLaneThreads() {
    return static_cast<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
}

// Handlers guard their own errors; a throw reaching the loop would be a fault, so it is
// logged and serving goes on until the context runs out of work or is stopped.
void RunLoggingFaults(net::io_context& context) {
    while (true) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            LogError(std::string("сбой ввода-вывода HTTP: ") + e.what());
        }
    }
}

}  // namespace

ApiServer::Impl::Impl(ServerConfig serverConfig)
    : config(std::move(serverConfig)),
      serve(static_cast<int>(config.servingThreads)),
      separate(SeparateLaneThreads()),
      acceptor(io),
      retryTimer(io),
      sweepTimer(io) {}

// Waits for the requests still running. Those held up by the database (a statement waiting
// on a lock) get a moment, then their statements are cancelled, again and again until all
// have ended, so that a stop takes seconds and not as long as the lock is held.
void ApiServer::Impl::JoinRequests() {
    std::mutex lock;
    std::condition_variable joinedSignal;
    bool joined = false;
    std::thread canceller([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (joinedSignal.wait_for(guard, kStopGrace, [&] { return joined; })) return;
        do {
            if (config.cancelRunning) config.cancelRunning();
        } while (!joinedSignal.wait_for(guard, kCancelRepeat, [&] { return joined; }));
    });
    separate.join();
    JoinServing();
    {
        std::lock_guard<std::mutex> guard(lock);
        joined = true;
    }
    joinedSignal.notify_all();
    canceller.join();
}

// The serving threads end once every connection has closed and its last handler has run.
void ApiServer::Impl::JoinServing() {
    serveWork.reset();
    for (auto& thread : serveThreads)
        if (thread.joinable()) thread.join();
    serveThreads.clear();
}

ApiServer::ApiServer(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

ApiServer::~ApiServer() {
    Stop();
    impl_->separate.join();
    impl_->JoinServing();
    if (impl_->ioThread.joinable()) impl_->ioThread.join();
}

unsigned short ApiServer::BoundPort() const { return impl_->boundPort; }

int ApiServer::OpenConnections() const { return impl_->openConnections; }

bool ApiServer::Start(std::string& error) {
    std::lock_guard<std::mutex> guard(impl_->stopMutex);
    if (impl_->started || impl_->stopped) {
        error = impl_->stopped ? "the server was stopped before it started" : "the server has already been started";
        return false;
    }
    const auto port = static_cast<unsigned short>(impl_->config.port);
    error_code ec;
    auto& acceptor = impl_->acceptor;
    const auto open = [&](const tcp::endpoint& endpoint, bool dualStack) {
        ec.clear();
        if (acceptor.is_open()) acceptor.close();
        acceptor.open(endpoint.protocol(), ec);
        if (!ec && dualStack) acceptor.set_option(net::ip::v6_only(false), ec);
#ifdef _WIN32
        // On Windows SO_REUSEADDR would let a second server bind a port that is in use and take
        // part of its connections; exclusive use makes a taken port an error, as on Linux.
        if (!ec) acceptor.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
        if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        return !ec;
    };
    std::string where;
    if (impl_->config.bind.empty()) {
        // Every interface: one IPv6 socket that also takes IPv4, or plain IPv4 without IPv6.
        where = "*:" + std::to_string(port);
        if (!open(tcp::endpoint(net::ip::address_v6::any(), port), true) &&
            (ec == net::error::address_in_use || !open(tcp::endpoint(net::ip::address_v4::any(), port), false))) {
            error = where + ": " + ec.message();
            acceptor.close(ec);
            return false;
        }
    } else {
        const auto address = net::ip::make_address(impl_->config.bind, ec);
        if (ec) {
            error = "bind address " + impl_->config.bind + ": " + ec.message();
            return false;
        }
        where = impl_->config.bind + ":" + std::to_string(port);
        if (!open(tcp::endpoint(address, port), false)) {
            error = where + ": " + ec.message();
            acceptor.close(ec);
            return false;
        }
    }
    impl_->boundPort = acceptor.local_endpoint(ec).port();
    impl_->started = true;
    impl_->work.emplace(impl_->io.get_executor());
    const auto& t = impl_->config.timeouts;
    const auto shortest = std::min(
        {t.firstHeader, t.header, t.body, t.write, std::chrono::duration_cast<std::chrono::milliseconds>(kLinger)});
    impl_->sweepEvery = std::clamp<std::chrono::steady_clock::duration>(shortest / 4, std::chrono::milliseconds(10),
                                                                        std::chrono::seconds(1));
    impl_->SweepDeadlines();
    impl_->serveWork.emplace(impl_->serve.get_executor());
    for (std::size_t i = 0; i < impl_->config.servingThreads; ++i) {
        impl_->serveThreads.emplace_back([impl = impl_.get()] { RunLoggingFaults(impl->serve); });
    }
    impl_->Accept();
    std::promise<void> ioDone;
    impl_->ioDone = ioDone.get_future();
    impl_->ioThread = std::thread([impl = impl_.get(), done = std::move(ioDone)]() mutable {
        RunLoggingFaults(impl->io);
        done.set_value();
    });
    return true;
}

void ApiServer::Stop() {
    try {
        std::lock_guard<std::mutex> guard(impl_->stopMutex);
        if (impl_->started && !impl_->stopped) {
            impl_->stopping = true;
            auto closed = std::make_shared<std::promise<void>>();
            auto closedFuture = closed->get_future();
            net::post(impl_->io, [impl = impl_.get(), closed] {
                error_code ignored;
                impl->acceptor.close(ignored);
                impl->retryTimer.cancel();
                impl->sweepTimer.cancel();
                impl->waiting.reset();
                for (auto& [id, weak] : impl->connections)
                    if (auto connection = weak.lock())
                        net::post(connection->Executor(), [connection] { connection->Close(); });
                closed->set_value();
            });
            closedFuture.wait_for(std::chrono::seconds(5));
            // Requests already running end (their answers go nowhere); then the I/O thread
            // runs out of work once the closed sockets have reported back.
            impl_->JoinRequests();
            impl_->work.reset();
            if (impl_->ioDone.wait_for(std::chrono::seconds(5)) != std::future_status::ready) impl_->io.stop();
            if (impl_->ioThread.joinable()) impl_->ioThread.join();
        }
        impl_->stopped = true;
    } catch (const std::exception& e) {
        // Called from signal watchers and destructors: report, never throw.
        LogError(std::string("остановка HTTP-сервера: ") + e.what());
    }
    std::lock_guard<std::mutex> guard(impl_->eventMutex);
    impl_->stopSignalled = true;
    impl_->eventSignal.notify_all();  // under the lock, so the waiter cannot run ahead of it
}

void ApiServer::WaitForStop() {
    std::unique_lock<std::mutex> lock(impl_->eventMutex);
    impl_->eventSignal.wait(lock, [this] { return impl_->stopSignalled; });
}

}  // namespace vardok
