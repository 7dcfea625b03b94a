#include "brenvik/osc/wire.h"

#include "brenvik/base/error.h"

#include <oscpack/osc/OscOutboundPacketStream.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cfloat>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace brenvik::osc {

namespace {

std::size_t pad4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

[[noreturn]] void throw_errno(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

float to_float32(double x) {
    // Converting a finite double beyond the float range is undefined behaviour.
    if (x > FLT_MAX && x != HUGE_VAL)
        return FLT_MAX;
    if (x < -FLT_MAX && x != -HUGE_VAL)
        return -FLT_MAX;
    return static_cast<float>(x);
}

} // namespace

namespace {

void write_message(std::vector<char> &out, const std::string &address, const OscValue &value) {
    ::osc::OutboundPacketStream p(out.data(), out.size());
    p << ::osc::BeginMessage(address.c_str());
    if (const auto *i = std::get_if<std::int64_t>(&value))
        p << static_cast<::osc::int32>(*i);
    else if (const auto *d = std::get_if<double>(&value))
        p << to_float32(*d);
    else if (const auto *s = std::get_if<std::string>(&value))
        p << s->c_str();
    p << ::osc::EndMessage;
    out.resize(p.Size());
}

} // namespace

void encode_message(std::vector<char> &out, std::string_view address, const OscValue &value) {
    if (const auto *i = std::get_if<std::int64_t>(&value); i && (*i < INT32_MIN || *i > INT32_MAX))
        throw ValueError("OSC int32 out of range: " + std::to_string(*i));
    // Address and tag string padded to 4 bytes, the argument, and room the library reserves.
    std::size_t need = pad4(address.size() + 1) + 8 + 16;
    if (const auto *s = std::get_if<std::string>(&value))
        need += pad4(s->size() + 1);
    else
        need += 8;
    const std::string addr(address);
    for (;;) {
        if (out.size() < need)
            out.resize(need);
        try {
            write_message(out, addr, value);
            return;
        } catch (const ::osc::OutOfBufferMemoryException &) {
            need *= 2; // the estimate was short: never seen, but never fail for it
        }
    }
}

UdpClient::UdpClient(const std::string &host, int port, bool broadcast) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + host);
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_fd < 0)
        throw_errno("socket");
    const int on = 1;
    if (broadcast && ::setsockopt(_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        const int e = errno;
        ::close(_fd);
        throw std::system_error(e, std::generic_category(), "setsockopt");
    }
    if (::connect(_fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        const int e = errno;
        ::close(_fd);
        throw std::system_error(e, std::generic_category(), "connect");
    }
}

UdpClient::~UdpClient() {
    if (_fd >= 0)
        ::close(_fd);
}

void UdpClient::send(std::string_view address, const OscValue &value) {
    encode_message(_buf, address, value);
    if (_fd < 0)
        throw std::system_error(EBADF, std::generic_category(), "send");
    if (::send(_fd, _buf.data(), _buf.size(), MSG_NOSIGNAL) < 0)
        throw_errno("send");
}

void UdpClient::close() {
    if (_fd < 0)
        return;
    const int fd = _fd;
    _fd = -1;
    if (::close(fd) != 0)
        throw_errno("close");
}

int UdpClient::local_port() const {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(_fd, reinterpret_cast<sockaddr *>(&me), &len) != 0)
        throw_errno("getsockname");
    return ntohs(me.sin_port);
}

} // namespace brenvik::osc
