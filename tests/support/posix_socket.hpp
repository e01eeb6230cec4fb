// Plain sockets for the tests' small POSIX servers and clients, the same on
// Linux and macOS: descriptors closed on exec (the tests start programs; a
// program started in the instant between the two calls may inherit one,
// which a test does not mind), and sends that report a closed peer as an
// error instead of ending the test program with SIGPIPE.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace test_support {

inline int close_on_exec(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// A TCP socket for IPv4, closed on exec.
inline int tcp_socket() {
    return close_on_exec(::socket(AF_INET, SOCK_STREAM, 0));
}

// The listening socket's next connection, closed on exec.
inline int accept_connection(int listener) {
    return close_on_exec(::accept(listener, nullptr, nullptr));
}

// send() whose failure on a closed peer is EPIPE, never the signal.
inline ssize_t send_quietly(int fd, const void* data, std::size_t size) {
    static const bool sigpipe_ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipe_ignored;
    return ::send(fd, data, size, 0);
}

}  // namespace test_support
