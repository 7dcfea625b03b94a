#pragma once
// A raw-socket HTTP client for the web server tests: sends bytes exactly as given and reads the
// reply as the server wrote it. Every read waits at most a few seconds, so a hung server fails
// the test instead of blocking it.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace brenvik::test {

inline constexpr int CLIENT_TIMEOUT_MS = 5000;

struct RawReply {
    std::string raw;
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string &name) const {
        for (const auto &[n, v] : headers) {
            if (n.size() != name.size())
                continue;
            bool same = true;
            for (std::size_t i = 0; i < n.size(); ++i)
                same = same && std::tolower(static_cast<unsigned char>(n[i])) ==
                                   std::tolower(static_cast<unsigned char>(name[i]));
            if (same)
                return v;
        }
        return std::nullopt;
    }
    bool has_header(const std::string &name) const { return header(name).has_value(); }
};

inline RawReply parse_reply(const std::string &raw) {
    RawReply r;
    r.raw = raw;
    std::size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    r.body = end == std::string::npos ? "" : raw.substr(end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        std::size_t nl = head.find("\r\n", pos);
        std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (first) {
            r.status_line = line;
            if (line.size() >= 12)
                r.status = std::atoi(line.substr(9, 3).c_str());
            first = false;
        } else if (!line.empty()) {
            std::size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        if (nl == std::string::npos)
            break;
        pos = nl + 2;
    }
    return r;
}

// One client connection to 127.0.0.1.
class RawClient {
public:
    // receive_buffer: bytes of the socket's receive buffer (the kernel's default when 0); set
    // before the connect, so that the window the server sees is that small.
    explicit RawClient(int port, int receive_buffer = 0) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    ~RawClient() { close(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    void send(const std::string &data) {
        std::size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n < 0)
                throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            off += static_cast<std::size_t>(n);
        }
    }
    // Tells the server that nothing more comes.
    void shut_write() { ::shutdown(_fd, SHUT_WR); }
    void close() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

    // Up to max bytes; "" at end of stream; throws on time-out.
    std::string read_some(std::size_t max = 65536, int timeout_ms = CLIENT_TIMEOUT_MS) {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            throw std::runtime_error("read timed out");
        std::string buf(max, '\0');
        ssize_t n = ::recv(_fd, buf.data(), max, 0);
        if (n < 0) {
            if (errno == ECONNRESET)
                return "";
            throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        }
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    // Everything up to the server's close.
    std::string read_all() {
        std::string out = std::move(_pending);
        _pending.clear();
        for (;;) {
            std::string part = read_some();
            if (part.empty())
                return out;
            out += part;
        }
    }
    // Reads until text has arrived; returns everything read so far (kept for read_all).
    std::string read_until(const std::string &text) {
        while (_pending.find(text) == std::string::npos) {
            std::string part = read_some();
            if (part.empty())
                break;
            _pending += part;
        }
        return _pending;
    }
    // Reads until text occurs n times.
    std::string read_until_count(const std::string &text, std::size_t n) {
        auto count = [&] {
            std::size_t k = 0;
            for (std::size_t at = _pending.find(text); at != std::string::npos;
                 at = _pending.find(text, at + text.size()))
                ++k;
            return k;
        };
        while (count() < n) {
            std::string part = read_some();
            if (part.empty())
                break;
            _pending += part;
        }
        return _pending;
    }
    // The head and exactly Content-Length body bytes, without waiting for the close.
    RawReply read_reply_head_and_body() {
        read_until("\r\n\r\n");
        RawReply head = parse_reply(_pending);
        std::size_t want = std::stoul(head.header("Content-Length").value_or("0"));
        std::size_t start = _pending.find("\r\n\r\n") + 4;
        while (_pending.size() - start < want) {
            std::string part = read_some();
            if (part.empty())
                break;
            _pending += part;
        }
        RawReply r = parse_reply(_pending);
        _pending.clear();
        return r;
    }
    // True when the server has closed (a read returns end of stream within timeout_ms).
    bool closed_by_server(int timeout_ms = CLIENT_TIMEOUT_MS) {
        for (;;) {
            std::string part = read_some(65536, timeout_ms);
            if (part.empty())
                return true;
        }
    }
    int fd() const { return _fd; }

private:
    int _fd = -1;
    std::string _pending;
};

// Sends a whole request, half-closes and reads the reply to the end.
inline RawReply exchange(int port, const std::string &request, bool shut_write = false) {
    RawClient c(port);
    c.send(request);
    if (shut_write)
        c.shut_write();
    return parse_reply(c.read_all());
}

} // namespace brenvik::test
