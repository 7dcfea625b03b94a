#pragma once
// Small UDP helpers for tests that talk to the program's OSC ports on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brenvik::test {

// A UDP port on 127.0.0.1 that the OS just handed out and that is free again.
inline int free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One OSC message "/probe" ",f" 0.5 from a fresh socket to 127.0.0.1:port.
inline void send_osc_probe(int port) {
    static const char msg[] = {'/', 'p', 'r', 'o', 'b', 'e', 0, 0, ',', 'f', 0, 0, 0x3f, 0, 0, 0};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::close(fd);
}

// A UDP socket bound to one loopback address (all of 127.0.0.0/8 is loopback) that sends raw
// bytes to 127.0.0.1.
class Sender {
public:
    explicit Sender(const char *ip) : _ip(ip) {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("cannot bind ") + ip);
    }
    ~Sender() { ::close(_fd); }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;
    void send(int port, const std::string &bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
    }
    const std::string &ip() const { return _ip; }

private:
    std::string _ip;
    int _fd = -1;
};

} // namespace brenvik::test
