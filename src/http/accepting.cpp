// Accepting and the connection cap: one thread accepts, counts the connections and, at the
// cap, takes the slot of the connection idle longest for a newcomer.
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <utility>

#include "http/api_server_impl.h"

namespace vardok {

void ApiServer::Impl::Accept() {
    acceptor.async_accept(net::make_strand(serve),
                          [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void ApiServer::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
        // Out of descriptors and the like: wait a little rather than spin.
        retryTimer.expires_after(kAcceptRetryDelay);
        retryTimer.async_wait([this](error_code tec) {
            if (!tec && !stopping) Accept();
        });
        return;
    }
    if (Admit(socket)) {
        Accept();
    } else {
        // At the limit this client waits, and further ones wait in the listen backlog, until
        // an idle connection has made room or one finishes or leaves.
        waiting.emplace(std::move(socket));
        acceptPaused = true;
    }
}

// Starts serving the socket when there is a slot; at the limit asks the longest idle
// connection to make room and returns false (the socket is admitted once it has).
bool ApiServer::Impl::Admit(tcp::socket& socket) {
    if (openConnections >= std::max(config.maxConnections, 1)) {
        EvictLongestIdle();
        return false;
    }
    error_code peerError;
    const auto endpoint = socket.remote_endpoint(peerError);
    if (peerError) return true;  // gone already; the socket closes here
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    const std::uint64_t id = ++nextId;
    auto connection = std::make_shared<Connection>(*this, std::move(socket), id, address.to_string());
    connections.emplace(id, connection);
    ++openConnections;
    connection->Run();
    return true;
}

// Silent, dribbling or never-reading clients must not hold every slot: at the limit a
// connection that only waits to close (its answer sent, the client neither reading nor
// closing) makes room first, the one waiting longest; then the connection idle longest
// (keep-alive, or still sending its first header). One in the middle of a request is never
// taken. No per-address rule: a warehouse's phones share one address.
void ApiServer::Impl::EvictLongestIdle() {
    if (evicting) return;
    std::shared_ptr<Connection> victim;
    const std::int64_t now = SteadyTicks();
    for (const auto& [id, weak] : connections) {
        auto connection = weak.lock();
        if (!connection || !connection->Evictable(now)) continue;
        if (!victim || (connection->Lingering() && !victim->Lingering()) ||
            (connection->Lingering() == victim->Lingering() && connection->IdleSince() < victim->IdleSince()))
            victim = std::move(connection);
    }
    if (!victim) return;
    // The victim may have begun a request since: only its own strand can tell for sure.
    // Its close reports back and frees the slot; a refusal lets the next one be tried.
    evicting = true;
    net::post(victim->Executor(), [this, victim] {
        if (victim->EvictIfIdle()) return;
        net::post(io, [this] {
            evicting = false;
            SlotMayBeFree();
        });
    });
}

// A connection closed or went idle: a client held back at the limit may get its slot.
void ApiServer::Impl::SlotMayBeFree() {
    if (!acceptPaused || stopping || !acceptor.is_open()) return;
    if (waiting) {
        if (!Admit(*waiting)) return;
        waiting.reset();
    }
    acceptPaused = false;
    Accept();
}

void ApiServer::Impl::ConnectionClosed(std::uint64_t id) {
    net::post(io, [this, id] {
        if (connections.erase(id) == 0) return;
        --openConnections;
        evicting = false;  // whichever connection left, there is room now
        SlotMayBeFree();
    });
}

void ApiServer::Impl::ConnectionIdle() {
    if (acceptPaused) net::post(io, [this] { SlotMayBeFree(); });
}

}  // namespace vardok
