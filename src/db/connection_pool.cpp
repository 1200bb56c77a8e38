/*
 * Opens a fixed set of database connections up front and lends each to one borrower at a time.
 * Acquire marks an entry in use, waiting when none is free; Release clears the mark and wakes one
 * waiter. The count of free entries changes together with the marks under one mutex, so the two
 * agree whenever it is unlocked. Acquire fails until Open has succeeded, and again after Close,
 * which also ends the wait of anyone still queued.
 */
#include "db/connection_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "config/log.h"
#include "db/pg_support.h"

namespace vardok {

namespace {

struct Entry {
    std::unique_ptr<PgConnection> connection;
    bool inUse = false;
};

}  // namespace

struct ConnectionPool::State {
    // Atomic because IsOpen and the first check in Acquire read it without the lock.
    std::atomic<bool> open{false};
    std::mutex lock;  // guards entries and freeCount
    std::condition_variable freed;
    std::vector<Entry> entries;
    int freeCount = 0;
};

ConnectionPool::ConnectionPool() : state_(std::make_unique<State>()) {}

ConnectionPool::~ConnectionPool() { Close(); }

bool ConnectionPool::Open(const ServiceSettings& settings, std::string& error) {
    error.clear();
    Close();
    // Filled locally so that slow connects do not hold the lock and a failed one leaves the pool
    // closed and empty.
    std::vector<Entry> entries;
    try {
        // A negative size cast to size_t would ask for an enormous reserve.
        entries.reserve(static_cast<std::size_t>(std::max(settings.pool, 0)));
        for (int i = 0; i < settings.pool; ++i) {
            auto connection = std::make_unique<PgConnection>(settings);
            connection->Open();
            entries.push_back(Entry{std::move(connection), false});
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;  // the connections made so far close with `entries`
    }
    State& s = *state_;
    std::lock_guard<std::mutex> guard(s.lock);
    s.freeCount = static_cast<int>(entries.size());
    s.entries = std::move(entries);
    s.open = true;
    return true;
}

PgConnection* ConnectionPool::Acquire(int waitMs) {
    State& s = *state_;
    // Both are passing: the request may be sent again (a stop closes the pool, a busy pool frees up).
    const auto unavailable = [](const char* why) { return DatabaseError(why, "", "", /*linkLost=*/true); };
    if (!s.open) throw unavailable("the connection pool is not open");
    PgConnection* chosen = nullptr;
    {
        std::unique_lock<std::mutex> guard(s.lock);
        if (s.freeCount == 0) {
            const auto wait = std::chrono::milliseconds(std::max(waitMs, 0));
            // With a pool of 4 all lent out, a fifth caller waits here; a waitMs of 0 or less
            // gives up at once.
            if (!s.freed.wait_for(guard, wait, [&] { return s.freeCount > 0 || !s.open; }))
                throw unavailable("all database connections are busy");
        }
        // Checked again under the lock, since Close may have run after the first check or have
        // been what ended the wait.
        if (!s.open) throw unavailable("the connection pool is not open");
        for (Entry& entry : s.entries) {
            if (!entry.inUse) {
                entry.inUse = true;
                chosen = entry.connection.get();
                break;
            }
        }
        if (!chosen) throw std::runtime_error("internal connection pool error");
        --s.freeCount;
    }
    // Reconnecting happens outside the lock; the entry is already ours.
    try {
        if (!chosen->Connected()) chosen->Open();
    } catch (const std::exception& e) {
        LogError(std::string("переподключение к базе: ") + e.what());
        // Without this, each failed reconnect would leave one entry marked in use for good.
        Release(chosen);
        throw;
    }
    return chosen;
}

void ConnectionPool::Release(PgConnection* connection) {
    if (!connection) return;
    State& s = *state_;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        const auto it = std::find_if(s.entries.begin(), s.entries.end(), [&](const Entry& entry) {
            return entry.connection.get() == connection && entry.inUse;
        });
        // Not ours (the pool was closed meanwhile) or given back twice: nothing to count.
        if (it == s.entries.end()) return;
        it->inUse = false;
        ++s.freeCount;
    }
    // One freed entry can serve one waiter, so waking more would be pointless.
    s.freed.notify_one();
}

void ConnectionPool::CancelRunning() {
    State& s = *state_;
    // Held for the whole loop so that Close cannot take the entries away meanwhile. Cancelled
    // connections stay lent until their holders release them.
    std::lock_guard<std::mutex> guard(s.lock);
    for (Entry& entry : s.entries)
        if (entry.inUse) entry.connection->CancelRunning();
}

void ConnectionPool::Close() {
    State& s = *state_;
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.open = false;
        entries.swap(s.entries);
        s.freeCount = 0;
    }
    s.freed.notify_all();
    // `entries` closes every connection here, outside the lock.
}

bool ConnectionPool::IsOpen() const { return state_->open; }

std::uint64_t ConnectionPool::RoundTrips() const {
    State& s = *state_;
    std::lock_guard<std::mutex> guard(s.lock);
    std::uint64_t sum = 0;
    // Covers the present connections only, so the sum starts over after Close or a new Open.
    for (const Entry& entry : s.entries) sum += entry.connection->RoundTrips();
    return sum;
}

}  // namespace vardok
