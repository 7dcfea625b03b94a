/*
 * Each request gets its own loopback TCP connection, sends head and body together, and reads until
 * the peer closes or a read fails. A failed connection or an incomplete head comes back as status
 * 0 with an empty body, so polling callers can simply try again.
 */
#pragma once
// A minimal HTTP/1.0 client for the app tests: one request, the whole reply, 127.0.0.1 only.
#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace brenvik::test {

// Returns -1 if the connection fails; otherwise the caller owns the descriptor and must close it.
inline int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Limits each recv to 5 s, not the whole exchange; in http a timeout ends the read loop like a
    // close.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One HTTP/1.0 exchange; returns (status code, body).
inline std::pair<int, std::string> http(int port, const std::string &method,
                                        const std::string &path, const std::string &body = "") {
    const int fd = connect_local(port);
    if (fd < 0)
        return {0, ""};
    std::string req =
        method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    req += "\r\n" + body;
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos || reply.size() < 12)
        return {0, ""};
    // In "HTTP/1.0 200 OK" the status starts at offset 9, and atoi stops at the space after it.
    return {std::atoi(reply.c_str() + 9), reply.substr(head_end + 4)};
}

} // namespace brenvik::test
