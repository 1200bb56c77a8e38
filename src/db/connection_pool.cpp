#include "db/connection_pool.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "config/log.h"

namespace vardok {

PgConnection::PgConnection(const ServiceSettings& settings) : settings_(settings) {}

PgConnection::~PgConnection() { SetCancelHandle(nullptr); }

void PgConnection::SetCancelHandle(PGcancel* cancel) {
    std::lock_guard<std::mutex> guard(cancelLock_);
    if (cancel_) PQfreeCancel(cancel_);
    cancel_ = cancel;
}

void PgConnection::Open() {
    SetCancelHandle(nullptr);
    conn_.reset();
    prepared_.clear();
    const std::string port = std::to_string(settings_.dbport);
    const std::string options =
        "-c DateStyle=ISO -c statement_timeout=" + std::to_string(std::max(settings_.statementtimeout, 0) * 1000);
    // Keyword arrays, never a conninfo string: no value can smuggle in another keyword.
    // Keep-alives and a user time-out notice a silently dropped link within about a
    // minute instead of the system's quarter of an hour of retries.
    const char* const keys[] = {"host",       "port",           "dbname",           "user",
                                "password",   "client_encoding", "options",         "application_name",
                                "connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                                "keepalives_count", "tcp_user_timeout", nullptr};
    const char* const values[] = {settings_.dbhost.c_str(), port.c_str(), settings_.dbname.c_str(),
                                  settings_.dbuser.c_str(), settings_.dbpassword.c_str(),
                                  "UTF8",                   options.c_str(),
                                  "vardok",                 "10",
                                  "1",                      "30",
                                  "10",                     "3",
                                  "30000",                  nullptr};
    PgConnPtr conn(PQconnectdbParams(keys, values, 0));
    if (!conn) throw std::runtime_error("out of memory while connecting to the database");
    if (PQstatus(conn.get()) != CONNECTION_OK) ThrowPgError(conn.get(), nullptr);
    SetCancelHandle(PQgetCancel(conn.get()));
    conn_ = std::move(conn);
}

void PgConnection::CancelRunning() {
    if (!running_) return;
    std::lock_guard<std::mutex> guard(cancelLock_);
    if (!cancel_) return;
    char error[256];
    if (!PQcancel(cancel_, error, sizeof error)) LogError(std::string("отмена запроса к базе: ") + error);
}

bool PgConnection::Connected() {
    PGconn* conn = conn_.get();
    if (!conn || PQstatus(conn) != CONNECTION_OK) return false;
    // An idle connection only hears from the server when it goes away: a farewell message,
    // then the close. Reading until the socket is quiet lets libpq notice the close.
    for (int round = 0; round < 4; ++round) {
        const int socket = PQsocket(conn);
        if (socket < 0) return false;
#ifdef _WIN32
        WSAPOLLFD pfd{static_cast<SOCKET>(socket), POLLRDNORM, 0};
        const int ready = ::WSAPoll(&pfd, 1, 0);
#else
        pollfd pfd{socket, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
#endif
        if (ready <= 0) break;
        if (!PQconsumeInput(conn)) break;
    }
    return PQstatus(conn) == CONNECTION_OK;
}

void PgConnection::Close() {
    SetCancelHandle(nullptr);
    conn_.reset();
    prepared_.clear();
}

namespace {

// The service's statements are fixed texts, a few dozen with their type variants; the
// bound only keeps a fault from filling the server's memory.
constexpr std::size_t kMaxPrepared = 512;

}  // namespace

const std::string* PgConnection::PreparedName(const std::string& key) const {
    const auto it = prepared_.find(key);
    return it == prepared_.end() ? nullptr : &it->second;
}

std::string PgConnection::NextPreparedName() {
    if (prepared_.size() >= kMaxPrepared) return {};
    // Never reused on this session: a statement dropped from the map after a schema change
    // may still exist on the server under its old name.
    return "vardok_" + std::to_string(++preparedCount_);
}

void PgConnection::RememberPrepared(const std::string& key, std::string name) { prepared_[key] = std::move(name); }

void PgConnection::ForgetPrepared(const std::string& key) { prepared_.erase(key); }

namespace {

struct Entry {
    std::unique_ptr<PgConnection> connection;
    bool inUse = false;
};

}  // namespace

struct ConnectionPool::State {
    std::atomic<bool> open{false};
    std::mutex lock;  // guards entries and freeCount
    std::condition_variable freed;
    std::vector<Entry> entries;
    int freeCount = 0;
};

ConnectionPool& ConnectionPool::Instance() {
    static ConnectionPool pool;
    return pool;
}

ConnectionPool::ConnectionPool() : state_(std::make_unique<State>()) {}

ConnectionPool::~ConnectionPool() { Close(); }

bool ConnectionPool::Open(const ServiceSettings& settings, std::string& error) {
    error.clear();
    Close();
    std::vector<Entry> entries;
    try {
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
    if (!s.open) throw std::runtime_error("the connection pool is not open");
    PgConnection* chosen = nullptr;
    {
        std::unique_lock<std::mutex> guard(s.lock);
        if (s.freeCount == 0) {
            const auto wait = std::chrono::milliseconds(std::max(waitMs, 0));
            if (!s.freed.wait_for(guard, wait, [&] { return s.freeCount > 0 || !s.open; }))
                throw std::runtime_error("all database connections are busy");
        }
        if (!s.open) throw std::runtime_error("the connection pool is not open");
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
    s.freed.notify_one();
}

void ConnectionPool::CancelRunning() {
    State& s = *state_;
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

}  // namespace vardok
