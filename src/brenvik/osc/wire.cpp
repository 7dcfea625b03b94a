#include "brenvik/osc/wire.h"

#include "brenvik/base/error.h"
#include "brenvik/base/json.h"

#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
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

// Writes the message at out[at...] and returns its size; out grows to fit. address ends in NUL,
// as the library reads it.
std::size_t write_message_at(std::vector<char> &out, std::size_t at, const char *address,
                             std::size_t address_size, const OscValue &value) {
    if (const auto *i = std::get_if<std::int64_t>(&value); i && (*i < INT32_MIN || *i > INT32_MAX))
        throw ValueError("OSC int32 out of range: " + std::to_string(*i));
    // Address and tag string padded to 4 bytes, the argument, and room the library reserves.
    std::size_t need = pad4(address_size + 1) + 8 + 16;
    if (const auto *s = std::get_if<std::string>(&value))
        need += pad4(s->size() + 1);
    else
        need += 8;
    for (;;) {
        if (out.size() < at + need)
            out.resize(at + need);
        try {
            ::osc::OutboundPacketStream p(out.data() + at, need);
            p << ::osc::BeginMessage(address);
            if (const auto *i = std::get_if<std::int64_t>(&value))
                p << static_cast<::osc::int32>(*i);
            else if (const auto *d = std::get_if<double>(&value))
                p << to_float32(*d);
            else if (const auto *s = std::get_if<std::string>(&value))
                p << s->c_str();
            p << ::osc::EndMessage;
            return p.Size();
        } catch (const ::osc::OutOfBufferMemoryException &) {
            need *= 2; // the estimate was short: never seen, but never fail for it
        }
    }
}

} // namespace

void encode_message(std::vector<char> &out, std::string_view address, const OscValue &value) {
    const std::string addr(address);
    out.resize(write_message_at(out, 0, addr.c_str(), addr.size(), value));
}

void OscClient::send(std::string_view address, const OscValue &value) {
    const std::string addr(address);
    const OutMessage m{&addr, &value};
    std::size_t sent = 0;
    send_batch(std::span<const OutMessage>(&m, 1), sent);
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

namespace {
// IPv4: 65535 less the IP and UDP headers.
constexpr std::size_t UDP_PAYLOAD_MAX = 65507;
} // namespace

void UdpClient::send_batch(std::span<const OutMessage> msgs, std::size_t &sent) {
    sent = 0;
    // sendmmsg takes at most UIO_MAXIOV (1024) datagrams a call.
    constexpr std::size_t CHUNK = 256;
    for (std::size_t from = 0; from < msgs.size();) {
        const std::size_t to = std::min(msgs.size(), from + CHUNK);
        _ends.clear();
        std::size_t used = 0;
        std::exception_ptr refused; // a value the wire cannot carry: the ones before it still go
        try {
            for (std::size_t i = from; i < to; ++i) {
                const std::string &a = *msgs[i].address;
                used += write_message_at(_buf, used, a.c_str(), a.size(), *msgs[i].value);
                _ends.push_back(used);
            }
        } catch (const ValueError &) {
            refused = std::current_exception();
        }
        if (_fd < 0)
            throw std::system_error(EBADF, std::generic_category(), "send");
        std::size_t n = _ends.size();
        bool oversized = false; // the kernel would refuse it, but a short count would lose why
        for (std::size_t k = 0; k < n && !oversized; ++k)
            if (_ends[k] - (k == 0 ? 0 : _ends[k - 1]) > UDP_PAYLOAD_MAX) {
                n = k;
                oversized = true;
            }
        _iov.resize(n);
        _hdr.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t begin = k == 0 ? 0 : _ends[k - 1];
            _iov[k] = {_buf.data() + begin, _ends[k] - begin};
            _hdr[k] = {};
            _hdr[k].msg_hdr.msg_iov = &_iov[k];
            _hdr[k].msg_hdr.msg_iovlen = 1;
        }
        for (std::size_t done = 0; done < n;) {
            const int r =
                ::sendmmsg(_fd, _hdr.data() + done, static_cast<unsigned>(n - done), MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                throw_errno("send"); // the error of datagram [sent]
            }
            done += static_cast<std::size_t>(r);
            sent += static_cast<std::size_t>(r);
            // A short count stops at a failing datagram and the kernel drops its error. With
            // oversized datagrams kept out, what fails a connected UDP send here is the peer's
            // refusal (the ICMP answer to an earlier datagram), taken from the socket by that call.
            if (done < n)
                throw std::system_error(ECONNREFUSED, std::generic_category(), "send");
        }
        if (oversized)
            throw std::system_error(EMSGSIZE, std::generic_category(), "send");
        if (refused)
            std::rethrow_exception(refused);
        from = to;
    }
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

// ---- Receiving ----

namespace brenvik::osc {

namespace {

constexpr std::size_t NPOS = std::string_view::npos;
constexpr std::size_t BUNDLE_HEADER = 16; // "#bundle\0" and the time tag

std::uint32_t be32(const char *p) {
    unsigned char b[4];
    std::memcpy(b, p, 4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

bool is_bundle(std::string_view e) {
    return e.size() >= 8 && std::memcmp(e.data(), "#bundle\0", 8) == 0;
}

// The end of the OSC string at pos (terminator and zero padding included), or NPOS when it does
// not end inside m. With the padding zero, this is where the library's own scan ends too.
std::size_t string_end(std::string_view m, std::size_t pos) {
    if (pos >= m.size())
        return NPOS;
    const std::size_t nul = m.find('\0', pos);
    if (nul == NPOS)
        return NPOS;
    const std::size_t end = pad4(nul + 1);
    if (end > m.size())
        return NPOS;
    for (std::size_t i = nul + 1; i < end; ++i)
        if (m[i] != '\0')
            return NPOS;
    return end;
}

bool utf8_text(std::string_view m, std::size_t pos, std::size_t end) {
    const std::size_t nul = m.find('\0', pos);
    return nul < end && is_valid_utf8(m.substr(pos, nul - pos));
}

// The whole grammar of one message, checked before the library reads it: the library trusts a
// blob's length field, so nothing it reads may lie outside the message.
bool valid_message(std::string_view m) {
    if (m.empty() || m.size() % 4 != 0 || m[0] != '/')
        return false;
    const std::size_t tags_at = string_end(m, 0);
    if (tags_at == NPOS || !utf8_text(m, 0, tags_at))
        return false;
    if (tags_at == m.size())
        return true; // no type-tag string: no arguments
    if (m[tags_at] != ',')
        return false;
    std::size_t pos = string_end(m, tags_at);
    if (pos == NPOS)
        return false;
    int depth = 0;
    for (std::size_t t = tags_at + 1; m[t] != '\0'; ++t) {
        const std::size_t left = m.size() - pos;
        switch (m[t]) {
        case 'i':
        case 'f':
        case 'c':
        case 'r':
        case 'm':
            if (left < 4)
                return false;
            pos += 4;
            break;
        case 'h':
        case 'd':
        case 't':
            if (left < 8)
                return false;
            pos += 8;
            break;
        case 's':
        case 'S': {
            const std::size_t end = string_end(m, pos);
            if (end == NPOS || !utf8_text(m, pos, end))
                return false;
            pos = end;
            break;
        }
        case 'b': {
            if (left < 4)
                return false;
            const std::uint32_t n = be32(m.data() + pos);
            // left is a multiple of 4, so a length within it stays within once padded.
            if (n > left - 4)
                return false;
            pos += 4 + pad4(n);
            break;
        }
        case 'T':
        case 'F':
        case 'N':
        case 'I':
            break;
        case '[':
            ++depth;
            break;
        case ']':
            if (depth == 0)
                return false;
            --depth;
            break;
        default:
            return false; // an unknown tag: its size is unknown, so nothing after it can be read
        }
    }
    return depth == 0;
}

bool decode_message(std::string_view m, std::vector<DecodedMessage> &out) {
    if (!valid_message(m))
        return false;
    try {
        const ::osc::ReceivedPacket packet(m.data(),
                                           static_cast<::osc::osc_bundle_element_size_t>(m.size()));
        const ::osc::ReceivedMessage msg(packet);
        DecodedMessage d;
        d.address = msg.AddressPattern();
        int depth = 0; // inside an array, which counts as one argument
        for (auto a = msg.ArgumentsBegin(); a != msg.ArgumentsEnd(); ++a) {
            const char tag = a->TypeTag();
            if (depth > 0) {
                depth += tag == '[' ? 1 : tag == ']' ? -1 : 0;
                continue;
            }
            switch (tag) {
            case 'T':
                d.args.emplace_back(true);
                break;
            case 'F':
                d.args.emplace_back(false);
                break;
            case 'i':
                d.args.emplace_back(std::int64_t{a->AsInt32Unchecked()});
                break;
            case 'h':
                d.args.emplace_back(std::int64_t{a->AsInt64Unchecked()});
                break;
            case 'f':
                d.args.emplace_back(double{a->AsFloatUnchecked()});
                break;
            case 'd':
                d.args.emplace_back(a->AsDoubleUnchecked());
                break;
            case 's':
                d.args.emplace_back(std::string(a->AsStringUnchecked()));
                break;
            case 'S':
                d.args.emplace_back(std::string(a->AsSymbolUnchecked()));
                break;
            case '[':
                depth = 1;
                d.args.emplace_back(OtherArg{tag});
                break;
            default:
                d.args.emplace_back(OtherArg{tag});
                break;
            }
        }
        out.push_back(std::move(d));
        return true;
    } catch (const ::osc::Exception &) {
        return false;
    }
}

} // namespace

bool decode_packet(std::string_view datagram, std::vector<DecodedMessage> &out) {
    out.clear();
    if (!is_bundle(datagram))
        return decode_message(datagram, out);
    if (datagram.size() < BUNDLE_HEADER || datagram.size() % 4 != 0)
        return false;
    // Bundles nest as deep as a datagram allows: walked with a stack of our own, not recursion.
    struct Range {
        std::size_t pos, end;
    };
    std::vector<Range> open{{BUNDLE_HEADER, datagram.size()}};
    while (!open.empty()) {
        Range &r = open.back();
        if (r.pos == r.end) {
            open.pop_back();
            continue;
        }
        if (r.end - r.pos < 4)
            return false;
        const std::uint32_t n = be32(datagram.data() + r.pos);
        if (n % 4 != 0 || n > r.end - r.pos - 4)
            return false;
        const std::size_t start = r.pos + 4;
        r.pos = start + n;
        const std::string_view element = datagram.substr(start, n);
        if (is_bundle(element)) {
            if (n < BUNDLE_HEADER)
                return false;
            open.push_back({start + BUNDLE_HEADER, start + n}); // r is not used past here
        } else if (!decode_message(element, out)) {
            return false;
        }
    }
    return true;
}

UdpListener::UdpListener(const std::string &host, int port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    if (port < 0 || port > 65535)
        throw std::system_error(EINVAL, std::generic_category(),
                                "port out of range: " + std::to_string(port));
    if (inet_pton(AF_INET, host.c_str(), &at.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + host);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_fd < 0)
        throw_errno("socket");
    // No SO_REUSEADDR: a port another socket holds must fail to bind.
    if (::bind(_fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
        const int e = errno;
        ::close(_fd);
        throw std::system_error(e, std::generic_category(), "bind");
    }
    socklen_t len = sizeof at;
    if (::getsockname(_fd, reinterpret_cast<sockaddr *>(&at), &len) != 0) {
        const int e = errno;
        ::close(_fd);
        throw std::system_error(e, std::generic_category(), "getsockname");
    }
    _port = ntohs(at.sin_port);
    _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wake < 0) {
        const int e = errno;
        ::close(_fd);
        throw std::system_error(e, std::generic_category(), "eventfd");
    }
}

UdpListener::~UdpListener() {
    ::close(_wake);
    ::close(_fd);
}

bool UdpListener::wait(double timeout_s) {
    if (_shutdown.load())
        return true;
    pollfd p[2] = {{_fd, POLLIN, 0}, {_wake, POLLIN, 0}};
    const int ms = timeout_s <= 0 ? 0 : static_cast<int>(std::ceil(timeout_s * 1000.0));
    const int n = ::poll(p, 2, ms);
    if (n < 0) {
        if (errno == EINTR)
            return false;
        throw_errno("poll");
    }
    return n > 0;
}

std::optional<std::size_t> UdpListener::receive(std::vector<char> &buf, std::string &sender) {
    buf.resize(MAX_DATAGRAM);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return std::nullopt;
        throw_errno("recvfrom");
    }
    char text[INET_ADDRSTRLEN] = {};
    if (from.sin_family == AF_INET)
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    sender = text;
    return static_cast<std::size_t>(n);
}

void UdpListener::shutdown() {
    _shutdown.store(true);
    const std::uint64_t one = 1;
    // A full counter still wakes the poll: the descriptor stays readable.
    [[maybe_unused]] const ssize_t n = ::write(_wake, &one, sizeof one);
}

} // namespace brenvik::osc
