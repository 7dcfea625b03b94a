#pragma once
// A UDP peer on 127.0.0.1 with an OS-picked port that reads and decodes OSC messages.
#include <oscpack/osc/OscReceivedElements.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace brenvik::test {

struct OscMessage {
    std::string address;
    std::string tags; // without the leading ","
    std::variant<std::monostate, std::int32_t, float, std::string> value;
};

class OscPeer {
public:
    // port 0: the OS picks one.
    explicit OscPeer(int port = 0) {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (_fd < 0)
            throw std::runtime_error("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(_fd);
            throw std::runtime_error("bind");
        }
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr *>(&a), &len);
        _port = ntohs(a.sin_port);
    }
    ~OscPeer() { ::close(_fd); }
    OscPeer(const OscPeer &) = delete;
    OscPeer &operator=(const OscPeer &) = delete;

    int port() const { return _port; }

    // The next datagram's bytes, or none when nothing came within timeout_s.
    std::optional<std::string> read_raw(double timeout_s = 2.0) {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0)
            return std::nullopt;
        std::string buf(65536, '\0');
        const ssize_t n = ::recv(_fd, buf.data(), buf.size(), 0);
        if (n < 0)
            return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    // The next message decoded; throws on a datagram that is no OSC message.
    std::optional<OscMessage> read(double timeout_s = 2.0) {
        const std::optional<std::string> raw = read_raw(timeout_s);
        if (!raw)
            return std::nullopt;
        return decode(*raw);
    }

    // Every datagram that arrives until none comes for quiet_s.
    std::vector<OscMessage> drain(double quiet_s = 0.2) {
        std::vector<OscMessage> out;
        while (auto m = read(quiet_s))
            out.push_back(*m);
        return out;
    }

    static OscMessage decode(const std::string &raw) {
        ::osc::ReceivedPacket packet(raw.data(),
                                     static_cast<::osc::osc_bundle_element_size_t>(raw.size()));
        if (packet.IsBundle())
            throw std::runtime_error("bundle");
        ::osc::ReceivedMessage m(packet);
        OscMessage out;
        out.address = m.AddressPattern();
        const char *tags = m.TypeTags(); // null for a message without arguments
        out.tags = tags ? tags : "";
        auto arg = m.ArgumentsBegin();
        if (arg != m.ArgumentsEnd()) {
            if (arg->IsInt32())
                out.value = static_cast<std::int32_t>(arg->AsInt32());
            else if (arg->IsFloat())
                out.value = arg->AsFloat();
            else if (arg->IsString())
                out.value = std::string(arg->AsString());
        }
        return out;
    }

private:
    int _fd = -1;
    int _port = 0;
};

} // namespace brenvik::test
