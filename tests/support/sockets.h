#pragma once
// The BSD socket calls of the test helpers on both platforms. On Windows they are Winsock's,
// with the few names that differ given here; sockets are kept in an int as on Linux (a
// Winsock handle is a small number, INVALID_SOCKET becomes -1).

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>

#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0  // Winsock handles are not inherited unless asked for
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Winsock raises no SIGPIPE
#endif

namespace vardok::test {
using socket_length = int;
using socket_size = int;
/// Starts Winsock once per process (Boost.Asio starts it only where it is used).
void StartSockets();
inline int CloseSocket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
inline int PollSockets(pollfd* fds, std::size_t count, int timeoutMs) {
    return ::WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
}
inline bool SocketInterrupted() { return ::WSAGetLastError() == WSAEINTR; }
inline bool SocketWouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
}  // namespace vardok::test
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vardok::test {
using socket_length = socklen_t;
using socket_size = ssize_t;
inline void StartSockets() {}
inline int CloseSocket(int fd) { return ::close(fd); }
inline int PollSockets(pollfd* fds, std::size_t count, int timeoutMs) {
    return ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
}
inline bool SocketInterrupted() { return errno == EINTR; }
inline bool SocketWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
}  // namespace vardok::test
#endif

namespace vardok::test {
/// A poll entry for one socket (the descriptor's type differs between the platforms).
inline pollfd PollFor(int fd, short events) {
    pollfd entry{};
    entry.fd = fd;
    entry.events = events;
    return entry;
}

/// A loopback port nothing listens on right now.
inline int FreePort() {
    StartSockets();
    const int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socket_length len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    CloseSocket(fd);
    return ntohs(addr.sin_port);
}
}  // namespace vardok::test
