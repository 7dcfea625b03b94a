#pragma once
// One request through the HTTP layer over a local socket pair, for the fuzz targets.
#include "brenvik/base/json.h"
#include "brenvik/ui/http.h"

#include <cstdlib>

#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvik::fuzz {

// Runs `request` through handle_connection with `routes`; returns the reply bytes. The request
// and the reply must fit the pair's buffers (the targets keep their inputs small).
inline std::string serve_once(std::string_view request, const ui::HttpRoutes &routes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return {};
    const int buffer = 1 << 20;
    for (int fd : fds) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    std::size_t off = 0;
    while (off < request.size()) {
        const ssize_t n = ::send(fds[0], request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    ui::handle_connection(fds[1], routes);
    ::shutdown(fds[1], SHUT_RDWR);
    ::close(fds[1]);
    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return reply;
}

// A request with a JSON body as the own page sends it (Host and Origin of the server's port).
inline std::string json_request(std::string_view method, std::string_view path, int port,
                                std::string_view body) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return std::string(method) + " " + std::string(path) + " HTTP/1.0\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nOrigin: http://" + host +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Every request gets a reply, and a JSON one is readable JSON; anything else is a finding.
inline void check_reply(std::string_view reply) {
    if (!reply.starts_with("HTTP/1.0 "))
        std::abort();
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string_view::npos)
        std::abort();
    if (reply.find("application/json") < head_end)
        parse_json(reply.substr(head_end + 4));
}

} // namespace brenvik::fuzz
