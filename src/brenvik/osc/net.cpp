/*
 * Checks dotted IPv4 text by hand and collects the machine's own addresses from two sources: the
 * local end of a connected UDP socket and the resolver's answer for the host name. Either source
 * throws std::system_error when a system call fails. The two-argument local_ips calls them in
 * turn, keeps what succeeded and filters the merged list; the overload without arguments plugs in
 * the real sources.
 */
#include "brenvik/osc/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace brenvik::osc {

namespace {

// Must directly follow the failed call, since a later library call may change errno. The exception
// captures it before unwinding closes a Socket.
[[noreturn]] void fail(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes the descriptor on each way out of route_address, throws included; a negative one is held
// but not closed.
class Socket {
public:
    explicit Socket(int fd) : _fd(fd) {}
    ~Socket() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return _fd; }

private:
    int _fd;
};

std::string address_text(const in_addr &a) {
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr)
        fail("inet_ntop");
    return buf;
}

} // namespace

std::optional<std::string> ipv4_text(std::string_view text) {
    const std::string t = strip_space(text);
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        int value = 0;
        // At most three digits are taken, so value cannot pass 999; a fourth digit is left for the
        // dot test below, which refuses it.
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 3)
            value = value * 10 + (t[i++] - '0');
        const std::size_t len = i - start;
        if (len == 0 || (len > 1 && t[start] == '0') || value > 255)
            return std::nullopt;
        ++parts;
        if (i == t.size())
            break;
        if (t[i] != '.' || parts == 4)
            return std::nullopt;
        ++i;
    }
    if (parts != 4)
        return std::nullopt;
    return t;
}

std::optional<std::string> ipv4_json_text(const Json &value) {
    if (!value.is_string())
        return std::nullopt;
    return ipv4_text(value.get_ref<const std::string &>());
}

std::string route_address(std::string_view probe_ip) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    // Malformed text makes inet_pton return 0 without setting errno, so EINVAL is given here
    // instead of going through fail.
    if (::inet_pton(AF_INET, std::string(probe_ip).c_str(), &to.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "inet_pton");
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0)
        fail("socket");
    if (::connect(s.fd(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
        fail("connect");
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr *>(&local), &len) != 0)
        fail("getsockname");
    return address_text(local.sin_addr);
}

std::vector<std::string> host_addresses() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        fail("gethostname");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &res);
    // getaddrinfo returns its own codes and sets errno only for EAI_SYSTEM; the others become
    // EHOSTUNREACH with the resolver's text.
    if (rc != 0)
        throw std::system_error(rc == EAI_SYSTEM ? errno : EHOSTUNREACH, std::generic_category(),
                                std::string("getaddrinfo: ") + ::gai_strerror(rc));
    std::vector<std::string> out;
    // push_back and address_text can throw, and the resolver's list must be freed then too.
    try {
        for (const addrinfo *p = res; p != nullptr; p = p->ai_next)
            if (p->ai_family == AF_INET)
                out.push_back(
                    address_text(reinterpret_cast<const sockaddr_in *>(p->ai_addr)->sin_addr));
    } catch (...) {
        ::freeaddrinfo(res);
        throw;
    }
    ::freeaddrinfo(res);
    return out;
}

std::vector<std::string> local_ips(const RouteProbe &probe, const HostLookup &lookup) {
    std::vector<std::string> found;
    // Keeps first-seen order: a probe giving A and a lookup giving B, A, B yield A, B.
    const auto add = [&](const std::string &ip) {
        if (std::find(found.begin(), found.end(), ip) == found.end())
            found.push_back(ip);
    };
    // Each source in its own guard: a machine without network still lists what it has.
    try {
        add(probe());
    } catch (const std::exception &) {
    }
    try {
        for (const auto &ip : lookup())
            add(ip);
    } catch (const std::exception &) {
    }
    std::erase_if(found,
                  [](const std::string &ip) { return ip.starts_with("127.") || ip == "0.0.0.0"; });
    return found;
}

std::vector<std::string> local_ips() {
    return local_ips([] { return route_address(PROBE_ADDRESS); }, host_addresses);
}

} // namespace brenvik::osc
