#pragma once
// A database of the test's own on the local test server.

#include "config/settings.h"

namespace vardok::test {

/// A fresh copy of the demo database named after the running test ("dbaccess_" + test name,
/// lower-cased). Tests run side by side, and refreshing any database ends the sessions on
/// the demo database itself, so tests that hold connections keep off it.
ServiceSettings OwnDatabase();

}  // namespace vardok::test
