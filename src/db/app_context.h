#pragma once
// What the request handlers share, made once at start and handed to the route table: the
// connection pool and the settings read at start. Nothing of it is global, so a test makes
// its own.

#include "config/settings.h"
#include "db/connection_pool.h"

namespace vardok {

struct AppContext {
    ConnectionPool& pool;
    const ServiceSettings& settings;
};

}  // namespace vardok
