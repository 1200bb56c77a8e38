#include "support/sockets.h"

#include <mutex>
#include <stdexcept>

namespace vardok::test {

// call_once makes simultaneous first calls wait for one start; if that start throws, the flag
// stays unset and the next call tries again.
void StartSockets() {
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    });
}

}  // namespace vardok::test
