#pragma once
// The HTTP/1.0 layer under the monitor web server, over POSIX sockets: one thread per connection,
// one request per connection, the connection closed after the reply whatever the client speaks.
// Written by hand because the request frame above it is fixed to the byte (raw targets, no
// keep-alive, no chunked bodies, HEAD kept apart from GET, no shared ports).
//
// Threads: HttpServer::serve_forever runs on the caller's thread (the serving thread) and starts
// one detached thread per accepted connection; that thread parses the request, calls the route of
// its method and closes the socket. Writes never raise SIGPIPE (MSG_NOSIGNAL); a client that went
// away shows as a std::system_error from a read or a write, which ends its request quietly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brenvik::ui {

// Request line and header lines together; a request whose head is longer is refused.
inline constexpr std::size_t MAX_HEADER_BYTES = 65536;
inline constexpr int MAX_HEADER_LINES = 100;
// The value of the "Server" header of every reply.
inline constexpr std::string_view SERVER_NAME = "quorvel";
inline constexpr int LISTEN_BACKLOG = 128;

// What one client may hold of the server. A request head must arrive whole within
// head_timeout_s of the connection's start, and a body may pause at most body_idle_timeout_s
// between two reads; else the connection is closed. Past max_connections open connections, a
// new one takes the place of the oldest still waiting for its head, or is closed at once when
// every open one is being served (event streams, bodies), so that idle or slow clients never
// use up the threads and descriptors that the page needs.
struct ConnectionLimits {
    double head_timeout_s = 10.0;
    double body_idle_timeout_s = 10.0;
    std::size_t max_connections = 512;
};

// An operating-system error whose what() is exactly the given text (the start-up failure of the
// web server is shown to the user as it stands).
class OsError : public std::system_error {
public:
    OsError(std::error_code code, std::string text)
        : std::system_error(code), _text(std::move(text)) {}
    const char *what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

// The reason phrase of a status ("Not Found"); "" for a code without one.
std::string_view reason_phrase(int code);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") for seconds since the epoch.
std::string http_date(std::time_t t);

// The short HTML page of an error reply, naming the status.
std::string error_page(int code, std::string_view message);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

struct Header {
    std::string name;
    std::string value;
};

// Request headers in arrival order. Names are matched without regard to case; of a name given
// twice the first one counts.
class Headers {
public:
    void add(std::string name, std::string value);
    // For a folded line; false when there is no header yet.
    bool append_to_last(std::string_view more);
    std::optional<std::string> get(std::string_view name) const;
    const std::vector<Header> &all() const { return _all; }

private:
    std::vector<Header> _all;
};

struct RequestHead {
    std::string method;
    std::string target; // exactly as sent: not decoded, not normalised
    std::string version;
    Headers headers;
};

// One connection and its one request. Reads are buffered so that the body starts right after the
// head; writes go straight to the socket. Every read or write that fails because the peer went
// away (or any other socket error) throws std::system_error.
class HttpExchange {
public:
    // The time limits of `limits` start now; a read past them throws std::system_error
    // (ETIMEDOUT).
    explicit HttpExchange(int fd, const ConnectionLimits &limits = {});
    HttpExchange(const HttpExchange &) = delete;
    HttpExchange &operator=(const HttpExchange &) = delete;

    // Reads the request line and headers. nullopt when the client closed before a request line
    // or sent an empty one (nothing is answered); an unreadable or oversized head is answered by
    // an error reply here (400, 414, 431, 505) and gives nullopt too.
    std::optional<RequestHead> read_head();

    const RequestHead &request() const { return _head; }
    const std::string &method() const { return _head.method; }
    const std::string &target() const { return _head.target; }
    std::optional<std::string> header(std::string_view name) const {
        return _head.headers.get(name);
    }

    // Up to n body bytes (bytes already buffered first); 0 when the client has closed.
    std::size_t read_some(char *buf, std::size_t n);
    // Exactly n bytes, or fewer when the client closes first.
    std::string read_exact(std::size_t n);

    // Reply head: the status line with "Date" and "Server", then the caller's headers;
    // end_headers adds "Connection: close". The head leaves with the first write or flush, so a
    // small reply goes out in one segment.
    void send_response(int code);
    void send_header(std::string_view name, std::string_view value);
    void end_headers();
    // Writes data at once (after the pending head, if any).
    void write(std::string_view data);
    // Sends the pending head, if any.
    void flush();

    // A whole reply with Content-Type and Content-Length (and the extra headers); the body is
    // left out when head_only is set.
    void reply(int code, std::string_view content_type, std::string_view body,
               const std::vector<Header> &extra = {}, bool head_only = false);
    // The standard error reply: status, "Connection: close", an HTML page naming the status
    // (no body for HEAD). message defaults to the reason phrase.
    void send_error(int code, std::string_view message = {});

    // Shuts the connection down; later reads return 0 and writes fail.
    void close();
    int fd() const { return _fd; }

private:
    std::optional<std::string> _read_line(std::size_t limit, bool &too_long);
    bool _fill();
    void _wait_readable();
    void _write_now(std::string_view data);

    int _fd;
    double _body_idle_timeout_s;
    std::chrono::steady_clock::time_point _head_deadline;
    bool _head_done = false;
    std::string _in;
    std::size_t _in_pos = 0;
    std::string _out; // the pending reply head
    bool _head_open = false;
    RequestHead _head;
};

// The route of one method. A method without a route is answered 501 by the layer.
using MethodRoute = std::function<void(HttpExchange &)>;

struct HttpRoutes {
    MethodRoute get;
    MethodRoute head;
    MethodRoute post;
    MethodRoute put;
};

// The open connections of a server, so that their owner can cut them at the end and wait for
// their threads. Thread-safe.
class Connections {
public:
    void add(int fd);
    // Adds fd when fewer than max connections are open; past that, shuts down the oldest one
    // still waiting for its head and adds fd in its place, or returns false (fd not added) when
    // none waits.
    bool admit(int fd, std::size_t max);
    // fd has its request head: it is being served and is no longer taken for a newcomer.
    void head_read(int fd);
    void remove(int fd);
    std::size_t count() const;
    // Shuts every open connection down (its blocked reads and writes return) and waits up to
    // timeout_s for all request threads to end. True when none is left.
    bool close_all(double timeout_s);

private:
    struct Entry {
        unsigned long long order; // arrival
        bool waiting = true;      // for its request head
    };
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::map<int, Entry> _fds;
    unsigned long long _arrivals = 0;
};

// A listening socket on one IPv4 address with one thread per connection.
class HttpServer {
public:
    // Binds host (an IPv4 address text) and port and listens. Never shares the port
    // (no SO_REUSEPORT); SO_REUSEADDR only lets it bind over connections in TIME_WAIT.
    // Throws OsError with the platform's text of the failure.
    HttpServer(const std::string &host, int port, HttpRoutes routes,
               std::shared_ptr<Connections> connections = nullptr, ConnectionLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const { return _port; }

    // Accepts connections until shutdown(), waiting in slices of at most poll_interval_s.
    void serve_forever(double poll_interval_s = 0.5);
    // Asks serve_forever to end and waits until it has; returns at once when it does not run.
    // Any thread but the serving one.
    void shutdown();
    // Closes the listening socket (after shutdown).
    void server_close();

private:
    void _start_connection(int fd);

    int _listen_fd = -1;
    int _wake[2] = {-1, -1};
    int _port = 0;
    std::shared_ptr<const HttpRoutes> _routes;
    std::shared_ptr<Connections> _connections;
    ConnectionLimits _limits;
    std::atomic<bool> _shutdown_request{false};
    std::mutex _run_mutex;
    std::condition_variable _run_cv;
    bool _running = false;
};

// Runs one request on an accepted connection: head, route of its method (501 without one).
// Every error ends the request quietly; the caller closes the socket. Used by the connection
// threads, which tell `connections` (when given) once the head has arrived.
void handle_connection(int fd, const HttpRoutes &routes, const ConnectionLimits &limits = {},
                       Connections *connections = nullptr);

// True when a TCP connection to host_ip (IPv4 or IPv6 address text) and port is accepted within
// timeout_s; the connection is closed at once. Any failure gives false.
bool tcp_connects(const std::string &host_ip, int port, double timeout_s);

// Ignores SIGPIPE for the whole process (idempotent).
void ignore_sigpipe();

} // namespace brenvik::ui
