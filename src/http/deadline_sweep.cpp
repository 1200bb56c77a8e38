// Time limits without a timer per connection: the accepting thread looks at every
// connection's deadline now and then and closes the overdue on their own strands.
#include <boost/asio/post.hpp>

#include "http/api_server_impl.h"

namespace vardok {

// Closes the connections past their time limit; runs on the accepting thread every quarter
// of the shortest limit (at most every second), so a limit holds to within that.
void ApiServer::Impl::SweepDeadlines() {
    sweepTimer.expires_after(sweepEvery);
    sweepTimer.async_wait([this](error_code ec) {
        if (ec || stopping) return;
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (const auto& [id, weak] : connections) {
            auto connection = weak.lock();
            if (!connection || !connection->Overdue(now)) continue;
            // Decided on its own strand: it may have moved on meanwhile.
            net::post(connection->Executor(), [connection, now] {
                if (connection->Overdue(now)) connection->Close();
            });
        }
        // A client held at the limit while the idle ones were too fresh to take gets another try.
        SlotMayBeFree();
        SweepDeadlines();
    });
}

}  // namespace vardok
