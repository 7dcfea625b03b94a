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
#include <thread>
#include <vector>

namespace brenvik::ui {

// Request line and header lines together; a request whose head is longer is refused.
inline constexpr std::size_t MAX_HEADER_BYTES = 65536;
inline constexpr int MAX_HEADER_LINES = 100;
// The value of the "Server" header of every reply.
inline constexpr std::string_view SERVER_NAME = "quorvel";
inline constexpr int LISTEN_BACKLOG = 128;

// What one client may hold of the server. A request head must arrive whole within
// head_timeout_s of the connection's start and its body whole within body_timeout_s of the head's
// end; past its deadline a connection gets 408 and is closed. Past max_connections request
// connections, a new one takes the place of the oldest still receiving its head or its body
// (that one gets 503), or gets 503 itself when every one is being answered. Event streams have
// max_streams slots of their own and leave the request count while they run. So idle or slow
// clients never use up the threads and descriptors that the page needs.
struct ConnectionLimits {
    double head_timeout_s = 10.0;
    double body_timeout_s = 10.0;
    std::size_t max_connections = 512;
    std::size_t max_streams = 256;
};

// A refused connection's reply is out, its write side shut and what the client still sends is
// read and dropped for at most this long before the close, so that the reply is not lost to a
// reset.
inline constexpr double LINGER_S = 2.0;
// Refused connections lingering at once; past that the oldest is closed at once.
inline constexpr std::size_t MAX_LINGERING = 1024;
// How often a connection waiting for bytes looks whether a newcomer has pushed it out.
inline constexpr double PUSH_OUT_SLICE_S = 0.1;

// The text of the "busy" refusal and the log line of refused connections.
inline constexpr std::string_view TEXT_BUSY = "混み合っています";
inline constexpr std::string_view LOG_REFUSED = "混み合っているため接続を断りました";

// The whole 503 reply: "Retry-After: 1" and {"ok": false, "error": TEXT_BUSY, "code": "busy"}.
std::string busy_reply();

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
class Connections;

// A read past the connection's deadline (status 408) or on a connection pushed out by a newcomer
// (503). A std::system_error, so that whoever ends a request on a socket error ends it here too.
class ConnectionRefused : public std::system_error {
public:
    explicit ConnectionRefused(int status)
        : std::system_error(std::make_error_code(std::errc::timed_out), "refused"),
          _status(status) {}
    int status() const { return _status; }

private:
    int _status;
};

class HttpExchange {
public:
    // The time limits of `limits` start now; a read past them throws ConnectionRefused (408).
    // With `connections`, fd is one of them: a read on it throws ConnectionRefused (503) once a
    // newcomer has pushed it out.
    explicit HttpExchange(int fd, const ConnectionLimits &limits = {},
                          Connections *connections = nullptr);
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
    // The request is read whole: from now on no newcomer takes this connection's place. Throws
    // ConnectionRefused (503) when one already has. The first reply byte does the same.
    void request_read();
    // Moves this connection to the event streams when one of their slots is free; false when
    // all are taken (nothing has changed).
    bool begin_stream();
    // The 503 reply; the connection is then closed lingering.
    void send_busy();
    // A refusal is out: the connection is to be closed lingering.
    bool lingers() const { return _linger; }
    // Some reply byte has been queued or sent.
    bool replied() const { return _replied; }

    // Reply head: the status line with "Date" and "Server", then the caller's headers;
    // end_headers adds "Connection: close". The head leaves with the first write or flush, so a
    // small reply goes out in one segment.
    void send_response(int code);
    void send_header(std::string_view name, std::string_view value);
    void end_headers();
    // A header that every later reply head of this exchange carries, after "Server".
    void set_fixed_header(Header h) { _fixed = std::move(h); }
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
    Connections *_connections;
    double _body_timeout_s;
    std::size_t _max_streams;
    std::chrono::steady_clock::time_point _deadline; // of the head, then of the body
    bool _request_read = false;
    bool _replied = false;
    bool _linger = false;
    std::string _in;
    std::size_t _in_pos = 0;
    std::string _out; // the pending reply head
    bool _head_open = false;
    std::optional<Header> _fixed;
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
// their threads, and the refused ones while they linger. Thread-safe.
class Connections {
public:
    Connections();
    // Closes what still lingers.
    ~Connections();
    Connections(const Connections &) = delete;
    Connections &operator=(const Connections &) = delete;

    void add(int fd);
    // Adds fd when fewer than max request connections are open; past that, pushes out the oldest
    // one still receiving its head or body (its own thread answers 503 at its next look) and
    // adds fd in its place, or returns false (fd not added) when none is receiving.
    bool admit(int fd, std::size_t max);
    // fd's request is read: it is no longer taken for a newcomer. False when one already has.
    bool served(int fd);
    // A newcomer has taken fd's place.
    bool pushed_out(int fd) const;
    // fd leaves the request count for one of max stream slots; false when all are taken.
    bool begin_stream(int fd, std::size_t max);
    // Removes fd and closes it.
    void remove(int fd);
    // Takes fd over (removed from the open ones; not closed by the caller): `pending` is written
    // without blocking, the write side shut, and what the client sends is dropped until it
    // closes or LINGER_S has passed.
    void linger(int fd, std::string pending = {});
    // Open connections, event streams included; lingering ones not.
    std::size_t count() const;
    std::size_t streams() const;
    std::size_t lingering() const;
    // Shuts every open connection down (its blocked reads and writes return) and waits up to
    // timeout_s for all request threads to end. True when none is left.
    bool close_all(double timeout_s);

private:
    struct Entry {
        unsigned long long order; // arrival
        bool receiving = true;    // its head or body
        bool pushed = false;
        bool stream = false;
    };
    struct Lingering {
        std::string pending;
        std::chrono::steady_clock::time_point until;
        unsigned long long order;
        bool client_done = false; // its end of stream has arrived
    };
    std::size_t _requests_locked() const;
    std::size_t _streams_locked() const;
    void _linger_loop();
    void _close_lingering_locked(int fd);

    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::map<int, Entry> _fds;
    std::map<int, Lingering> _lingering;
    unsigned long long _arrivals = 0;
    int _wake[2] = {-1, -1};
    bool _stop = false;
    std::thread _linger_thread; // started with the first refusal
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
// Every error ends the request quietly. A connection past its deadline gets 408, one pushed out
// gets 503. Without `connections` the caller closes the socket; with it, fd is one of them and
// is removed, or handed over to linger after a refusal.
void handle_connection(int fd, const HttpRoutes &routes, const ConnectionLimits &limits = {},
                       Connections *connections = nullptr);

// True when a TCP connection to host_ip (IPv4 or IPv6 address text) and port is accepted within
// timeout_s; the connection is closed at once. Any failure gives false.
bool tcp_connects(const std::string &host_ip, int port, double timeout_s);

// Ignores SIGPIPE for the whole process (idempotent).
void ignore_sigpipe();

} // namespace brenvik::ui
