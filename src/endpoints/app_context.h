#pragma once
// What the request handlers share, made once at start and handed to the route table: the
// connection pool, the settings read at start and the lane for calls outside the database.
// Nothing of it is global, so a test makes its own.

#include "config/settings.h"
#include "db/connection_pool.h"
#include "support/outside_lane.h"

namespace vardok {

struct AppContext {
    ConnectionPool& pool;
    const ServiceSettings& settings;
    OutsideLane& outside;
    int leaseWaitMs = LeaseWaitMs;  // how long a request waits for a free connection
};

}  // namespace vardok
