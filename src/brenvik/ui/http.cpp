/*
 * Serves HTTP over IPv4 sockets with one detached thread per connection, and bounds how many
 * requests and streams are open at once. The accept loop asks the shared connection table to admit
 * each new socket; the connection's thread then reads the head, picks a handler by method and
 * sends the reply. That table, under one mutex, is where threads meet: a newcomer can mark the
 * oldest request still being received as pushed out, and that request's thread notices the mark
 * while it waits for input. When the exchange ends, the socket goes back to the table, which
 * closes it at once or passes it to a background thread that drains the client's input first.
 */
#include "brenvik/ui/http.h"

#include "brenvik/base/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brenvik::ui {

namespace {

std::system_error os_error(int err, const char *what) {
    return std::system_error(err, std::generic_category(), what);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Strips CR and LF as well as blanks, so a raw line from _read_line loses its line end here. The
// result points into the caller's text and lives no longer than it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A run of blanks counts as one separator, so a request line with two spaces after the method
// still gives three words. The words are views into s.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i]))
            ++i;
        std::size_t start = i;
        while (i < s.size() && !is_blank(s[i]))
            ++i;
        if (i > start)
            words.push_back(s.substr(start, i - start));
    }
    return words;
}

// Empty text is not a number, which is what makes read_head refuse a version such as "HTTP/.1".
bool all_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// An error message can carry text from the request, such as the method name in the 501 reply, so
// characters with a meaning in HTML are replaced before they reach the page.
std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#x27;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

// An unlisted code gives an empty phrase; the status line is then sent with the number alone.
std::string_view reason_phrase(int code) {
    switch (code) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request-URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}

// Day and month names come from the tables, so the text does not depend on the process locale.
// gmtime_r fills a local struct, because connection threads can format dates at the same time.
std::string http_date(std::time_t t) {
    static constexpr const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                  tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string error_page(int code, std::string_view message) {
    std::string c = std::to_string(code);
    return "<!DOCTYPE HTML>\n"
           "<html lang=\"en\">\n"
           "    <head>\n"
           "        <meta charset=\"utf-8\">\n"
           "        <title>Error response</title>\n"
           "    </head>\n"
           "    <body>\n"
           "        <h1>Error response</h1>\n"
           "        <p>Error code: " +
           c +
           "</p>\n"
           "        <p>Message: " +
           html_escape(message) +
           ".</p>\n"
           "    </body>\n"
           "</html>\n";
}

// A complete reply in one string, because _start_connection hands it to linger() for a socket that
// never gets an HttpExchange. TEXT_BUSY goes into the JSON as it is, so it must hold no character
// that JSON needs escaped.
std::string busy_reply() {
    const std::string body =
        "{\"ok\": false, \"error\": \"" + std::string(TEXT_BUSY) + "\", \"code\": \"busy\"}";
    return "HTTP/1.0 503 Service Unavailable\r\nDate: " + http_date(std::time(nullptr)) +
           "\r\nServer: " + std::string(SERVER_NAME) +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nRetry-After: 1\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- Headers ----

void Headers::add(std::string name, std::string value) {
    _all.push_back({std::move(name), std::move(value)});
}

// False when there is no header yet to continue; read_head answers that with 400.
bool Headers::append_to_last(std::string_view more) {
    if (_all.empty())
        return false;
    _all.back().value.append(more);
    return true;
}

// Compares names without regard to ASCII case. Repeated headers are all kept in order, and the
// first one added wins here.
std::optional<std::string> Headers::get(std::string_view name) const {
    std::string want = ascii_lower(name);
    for (const auto &h : _all)
        if (ascii_lower(h.name) == want)
            return h.value;
    return std::nullopt;
}

// ---- HttpExchange ----

namespace {

// One byte into a wake-up pipe (non-blocking: a full pipe already wakes its reader).
void wake(int write_end) {
    // A negative descriptor means that the pipe could not be made; the waiting side then relies on
    // its poll timeout.
    if (write_end < 0)
        return;
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(write_end, &c, 1);
}

std::chrono::steady_clock::time_point after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
}

} // namespace

// The time allowed for the head runs from construction and covers the whole head, so a client that
// sends one byte at a time does not extend it.
HttpExchange::HttpExchange(int fd, const ConnectionLimits &limits, Connections *connections)
    : _fd(fd), _connections(connections), _body_timeout_s(limits.body_timeout_s),
      _max_streams(limits.max_streams), _deadline(after(limits.head_timeout_s)) {}

// Returns once poll reports anything on the socket, errors and hang-ups included, and leaves it to
// recv to tell them apart. While the request can still be pushed out, it waits in slices of
// PUSH_OUT_SLICE_S, so that the mark set by admit() is seen without a wake-up.
void HttpExchange::_wait_readable() {
    const bool may_be_pushed = _connections && !_request_read;
    for (;;) {
        if (may_be_pushed && _connections->pushed_out(_fd))
            throw ConnectionRefused(503);
        // Rounded up: with 0.4 ms left, rounding down would give 0 and refuse the request before
        // its deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            _deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw ConnectionRefused(408);
        int timeout_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        if (may_be_pushed)
            timeout_ms = std::min(timeout_ms, static_cast<int>(PUSH_OUT_SLICE_S * 1000.0));
        pollfd p{_fd, POLLIN, 0};
        const int n = ::poll(&p, 1, timeout_ms);
        if (n > 0)
            return;
        if (n < 0 && errno != EINTR)
            throw os_error(errno, "poll");
    }
}

// False means that the client has closed its sending side. A passed deadline, a push-out and a
// socket error come as exceptions instead.
bool HttpExchange::_fill() {
    char buf[8192];
    for (;;) {
        _wait_readable();
        ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
        if (n > 0) {
            // The buffer is emptied only when all of it has been consumed; otherwise new bytes go
            // behind the unread ones and _in_pos stays valid.
            if (_in_pos > 0 && _in_pos == _in.size()) {
                _in.clear();
                _in_pos = 0;
            }
            _in.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        throw os_error(errno, "recv");
    }
}

// The returned line keeps its '\n', which counts towards limit. An empty result has two causes:
// too_long is set, or the client closed before the line ended.
std::optional<std::string> HttpExchange::_read_line(std::size_t limit, bool &too_long) {
    too_long = false;
    std::size_t scanned = 0; // bytes after _in_pos already searched for a line end
    for (;;) {
        std::size_t nl = _in.find('\n', _in_pos + scanned);
        if (nl != std::string::npos) {
            std::size_t len = nl + 1 - _in_pos;
            // With limit 10, a line end at offset 9 gives length 10 and passes; at offset 10 the
            // length is 11 and the line is refused.
            if (len > limit) {
                too_long = true;
                return std::nullopt;
            }
            std::string line = _in.substr(_in_pos, len);
            _in_pos = nl + 1;
            return line;
        }
        // No line end so far: once more than limit bytes are unread, no line that fits can follow,
        // so reading stops instead of buffering on.
        scanned = _in.size() - _in_pos;
        if (scanned > limit) {
            too_long = true;
            return std::nullopt;
        }
        if (!_fill())
            return std::nullopt;
    }
}

// An empty result leaves nothing to route: either an error reply has already been sent, or the
// client closed early or sent a blank request line, which gets no reply.
std::optional<RequestHead> HttpExchange::read_head() {
    bool too_long = false;
    auto line = _read_line(MAX_HEADER_BYTES, too_long);
    if (too_long) {
        send_error(414);
        return std::nullopt;
    }
    if (!line)
        return std::nullopt;
    // The request line and the headers share one budget of MAX_HEADER_BYTES; used is what they
    // have taken of it so far.
    std::size_t used = line->size();
    std::string_view request_line = trim(*line);
    if (request_line.empty())
        return std::nullopt;

    auto words = split_words(request_line);
    if (words.size() != 3) {
        send_error(400, "Bad request syntax");
        return std::nullopt;
    }
    std::string_view version = words[2];
    std::size_t dot = version.find('.');
    // The order of these tests matters. Once the prefix matches, a dot can only be at offset 5 or
    // later, so dot - 5 cannot wrap, and a missing dot is caught before it is used in substr.
    if (version.substr(0, 5) != "HTTP/" || dot == std::string_view::npos ||
        !all_digits(version.substr(5, dot - 5)) || !all_digits(version.substr(dot + 1))) {
        send_error(400, "Bad request version");
        return std::nullopt;
    }
    // The major version must be a single digit below 2: "HTTP/1.1" passes, while "HTTP/2.0" and
    // "HTTP/10.0" get 505. The digit test above guarantees that version[5] exists.
    if (version.substr(5, dot - 5).size() > 1 || version[5] >= '2') {
        send_error(505, "Invalid HTTP version");
        return std::nullopt;
    }
    RequestHead head;
    head.method = std::string(words[0]);
    head.target = std::string(words[1]);
    head.version = std::string(version);
    _head.method = head.method; // so that an error reply to HEAD carries no body

    int lines = 0;
    for (;;) {
        // When the budget is used up, left is 0 and even the closing blank line is too long, which
        // gives 431.
        std::size_t left = used < MAX_HEADER_BYTES ? MAX_HEADER_BYTES - used : 0;
        auto h = _read_line(left, too_long);
        if (too_long) {
            send_error(431, "Line too long");
            return std::nullopt;
        }
        if (!h)
            return std::nullopt;
        used += h->size();
        std::string_view text = *h;
        // A line of blanks alone ends the head too, as it is tested before the folding case below.
        if (trim(text).empty())
            break;
        // Counted before the folding test, so continuation lines use up MAX_HEADER_LINES as well.
        if (++lines > MAX_HEADER_LINES) {
            send_error(431, "Too many headers");
            return std::nullopt;
        }
        if (is_blank(text.front())) {
            // A folded continuation of the previous header's value.
            if (!head.headers.append_to_last(" " + std::string(trim(text)))) {
                send_error(400, "Bad header line");
                return std::nullopt;
            }
            continue;
        }
        // Only the first colon splits, so "Host: a:80" gives the value "a:80". A blank between
        // name and colon, as in "Host : a", is refused rather than trimmed.
        std::size_t colon = text.find(':');
        std::string_view name = colon == std::string_view::npos ? text : text.substr(0, colon);
        if (colon == std::string_view::npos || trim(name).empty() ||
            trim(name).size() != name.size()) {
            send_error(400, "Bad header line");
            return std::nullopt;
        }
        head.headers.add(std::string(name), std::string(trim(text.substr(colon + 1))));
    }
    _head = head;
    // The body gets a time of its own from here on, again one deadline for all of its reads.
    _deadline = after(_body_timeout_s);
    return head;
}

// Hands out bytes that arrived together with the head before it touches the socket, and calls
// _fill at most once. It can return fewer than n bytes; for n above 0, a result of 0 means that
// the client has closed its side.
std::size_t HttpExchange::read_some(char *buf, std::size_t n) {
    if (n == 0)
        return 0;
    if (_in_pos == _in.size()) {
        _in.clear();
        _in_pos = 0;
        if (!_fill())
            return 0;
    }
    std::size_t k = std::min(n, _in.size() - _in_pos);
    std::memcpy(buf, _in.data() + _in_pos, k);
    _in_pos += k;
    return k;
}

// A result shorter than n means that the client closed early, so callers must check its size.
std::string HttpExchange::read_exact(std::size_t n) {
    std::string out;
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        std::size_t k = read_some(out.data() + got, n - got);
        if (k == 0)
            break;
        got += k;
    }
    out.resize(got);
    return out;
}

// send may take only part of the data, so the loop drops what was taken and goes on until nothing
// is left. MSG_NOSIGNAL turns a vanished client into an exception instead of a SIGPIPE.
void HttpExchange::_write_now(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw os_error(errno, "send");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Marks the request as fully received, after which it can no longer be pushed out. If a newcomer
// took its place just before, served() says so and the request is refused here. Later calls do
// nothing.
void HttpExchange::request_read() {
    if (_request_read)
        return;
    _request_read = true;
    if (_connections && !_connections->served(_fd))
        throw ConnectionRefused(503);
}

// False when max_streams are already open; nothing has been sent then, and the reply is up to the
// caller. Without a Connections there is no limit.
bool HttpExchange::begin_stream() {
    return !_connections || _connections->begin_stream(_fd, _max_streams);
}

void HttpExchange::send_busy() {
    log_repeated(LogLevel::warning, LOG_REFUSED);
    // Set before the send: if that throws, handle_connection must not start a second reply on the
    // same socket.
    _replied = true;
    _linger = true;
    _write_now(busy_reply());
}

// Only collects the head in _out; nothing reaches the socket before write() or flush(). The usual
// order is send_response, send_header, end_headers, then one of those two.
void HttpExchange::send_response(int code) {
    _replied = true;
    if (!_request_read) {
        // A reply has begun: too late to push it out, whatever a newcomer asked for.
        _request_read = true;
        // The result is ignored on purpose of the call: it clears the receiving mark, so that
        // admit() no longer picks this connection.
        if (_connections)
            _connections->served(_fd);
    }
    _out = "HTTP/1.0 " + std::to_string(code) + " " + std::string(reason_phrase(code)) + "\r\n";
    _out += "Date: " + http_date(std::time(nullptr)) + "\r\n";
    _out += "Server: " + std::string(SERVER_NAME) + "\r\n";
    if (_fixed)
        send_header(_fixed->name, _fixed->value);
    _head_open = true;
}

void HttpExchange::send_header(std::string_view name, std::string_view value) {
    _out.append(name);
    _out += ": ";
    _out.append(value);
    _out += "\r\n";
}

void HttpExchange::end_headers() {
    // The blank line closes the head, so a header added after this would land in the body. Each
    // connection carries one exchange, hence "close".
    _out += "Connection: close\r\n\r\n";
}

// The first call after send_response sends head and body together in one buffer; later calls send
// their data directly.
void HttpExchange::write(std::string_view data) {
    if (_head_open) {
        _out.append(data);
        // Cleared before the send, so that the flush() in handle_connection cannot send the head a
        // second time.
        _head_open = false;
        std::string out = std::move(_out);
        _out.clear();
        _write_now(out);
        return;
    }
    _write_now(data);
}

// Sends a head that no body followed, and does nothing once the head is out, so handle_connection
// can call it after every route.
void HttpExchange::flush() {
    if (!_head_open)
        return;
    _head_open = false;
    std::string out = std::move(_out);
    _out.clear();
    _write_now(out);
}

void HttpExchange::reply(int code, std::string_view content_type, std::string_view body,
                         const std::vector<Header> &extra, bool head_only) {
    send_response(code);
    send_header("Content-Type", content_type);
    // States the size of the body even when head_only leaves the body out, as a HEAD reply should
    // describe what GET would return.
    send_header("Content-Length", std::to_string(body.size()));
    for (const auto &h : extra)
        send_header(h.name, h.value);
    end_headers();
    if (head_only)
        flush();
    else
        write(body);
}

void HttpExchange::send_error(int code, std::string_view message) {
    std::string msg(message.empty() ? reason_phrase(code) : message);
    std::string body = error_page(code, msg);
    send_response(code);
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(body.size()));
    end_headers();
    // Until read_head has parsed the request line the method is unset, so errors in that line are
    // sent with their page.
    if (_head.method == "HEAD")
        flush();
    else
        write(body);
}

// Ends traffic in both directions but keeps the descriptor open; closing the number is left to its
// owner, so that it cannot be reused while the table still lists it.
void HttpExchange::close() {
    ::shutdown(_fd, SHUT_RDWR);
}

// ---- Connections ----

Connections::Connections() {
    // Without a pipe both ends are -1: wake() does nothing, poll skips the negative entry, and the
    // linger loop notices changes at its next timeout, after a second at most.
    if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) < 0)
        _wake[0] = _wake[1] = -1;
}

Connections::~Connections() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    wake(_wake[1]);
    // Joined before the descriptors below are closed, because the loop still polls them and the
    // pipe until it sees _stop.
    if (_linger_thread.joinable())
        _linger_thread.join();
    for (const auto &[fd, l] : _lingering)
        ::close(fd);
    for (int w : _wake)
        if (w >= 0)
            ::close(w);
}

void Connections::add(int fd) {
    std::lock_guard lock(_mutex);
    _fds[fd] = Entry{_arrivals++};
}

std::size_t Connections::_streams_locked() const {
    std::size_t n = 0;
    for (const auto &[fd, e] : _fds)
        n += e.stream;
    return n;
}

// Streams and pushed-out requests take no request place, although both stay in _fds until their
// threads finish. The caller holds _mutex.
std::size_t Connections::_requests_locked() const {
    std::size_t n = 0;
    for (const auto &[fd, e] : _fds)
        n += !e.stream && !e.pushed;
    return n;
}

// Makes room by pushing out the oldest request that is still being received. With max 2 and two
// such requests, the older is marked, the count drops to 1, and the newcomer brings it back to 2.
// If all have been received already, it returns false and fd is not entered, so the caller has to
// answer it.
bool Connections::admit(int fd, std::size_t max) {
    std::lock_guard lock(_mutex);
    if (_requests_locked() >= max) {
        auto oldest = _fds.end();
        for (auto it = _fds.begin(); it != _fds.end(); ++it)
            if (it->second.receiving && !it->second.pushed &&
                (oldest == _fds.end() || it->second.order < oldest->second.order))
                oldest = it;
        if (oldest == _fds.end())
            return false;
        // Its own thread answers it at its next look; until then it counts no more.
        oldest->second.pushed = true;
    }
    _fds[fd] = Entry{_arrivals++};
    return true;
}

// False when the request had been pushed out already. Mark and test happen under one lock, so a
// request is either pushed out or served, never both. An unknown descriptor counts as served.
bool Connections::served(int fd) {
    std::lock_guard lock(_mutex);
    auto it = _fds.find(fd);
    if (it == _fds.end())
        return true;
    it->second.receiving = false;
    return !it->second.pushed;
}

bool Connections::pushed_out(int fd) const {
    std::lock_guard lock(_mutex);
    auto it = _fds.find(fd);
    return it != _fds.end() && it->second.pushed;
}

// Turns a request into a stream, which frees its request place and takes a stream place instead.
// Calling it again for the same stream returns true without counting it twice.
bool Connections::begin_stream(int fd, std::size_t max) {
    std::lock_guard lock(_mutex);
    auto it = _fds.find(fd);
    if (it == _fds.end())
        return true;
    if (it->second.stream)
        return true;
    if (_streams_locked() >= max)
        return false;
    it->second.stream = true;
    it->second.receiving = false;
    return true;
}

// Closes the socket and drops its entry; the notification lets close_all see when the table has
// become empty.
void Connections::remove(int fd) {
    {
        std::lock_guard lock(_mutex);
        _fds.erase(fd);
        // Closed under the lock, so that close_all never shuts down a reused descriptor.
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
    _cv.notify_all();
}

// Takes fd by value because callers pass a map key, which the erase destroys before the close
// needs it. The caller holds _mutex, and iterators to this entry are invalid afterwards.
void Connections::_close_lingering_locked(int fd) {
    _lingering.erase(fd);
    ::close(fd);
}

// Takes over a socket whose client may still be sending. Closing it with unread input would make
// TCP send a reset, which can destroy the reply before the client reads it. An empty pending means
// that the reply is already out; otherwise _linger_loop sends it first.
void Connections::linger(int fd, std::string pending) {
    {
        std::lock_guard lock(_mutex);
        // From here on close_all no longer shuts this socket down or waits for it.
        _fds.erase(fd);
        if (_stop) {
            ::close(fd);
        } else {
            // At MAX_LINGERING the one that has lingered longest gives way, so that refused
            // clients cannot use up the descriptors.
            if (_lingering.size() >= MAX_LINGERING) {
                auto oldest = _lingering.begin();
                for (auto it = _lingering.begin(); it != _lingering.end(); ++it)
                    if (it->second.order < oldest->second.order)
                        oldest = it;
                _close_lingering_locked(oldest->first);
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            if (pending.empty())
                ::shutdown(fd, SHUT_WR);
            _lingering[fd] = Lingering{std::move(pending), after(LINGER_S), _arrivals++};
            // The thread starts with the first lingering socket. If it cannot be started, nothing
            // would drain or expire this one, so it is closed at once.
            if (!_linger_thread.joinable()) {
                try {
                    _linger_thread = std::thread([this] { _linger_loop(); });
                } catch (const std::system_error &) {
                    _close_lingering_locked(fd);
                }
            }
        }
    }
    _cv.notify_all();
    // The loop may be asleep in poll with a list that lacks this socket; the byte makes it build a
    // new one.
    wake(_wake[1]);
}

// Each round drops expired sockets, builds a poll list, and sleeps without the lock so that
// linger() can add or evict meanwhile. It then locks again and handles what is ready. Only the
// loop's poll may block; its sends and receives must not, as they run under _mutex.
void Connections::_linger_loop() {
    std::vector<pollfd> polled;
    std::unique_lock lock(_mutex);
    while (!_stop) {
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::seconds(1);
        polled.assign(1, pollfd{_wake[0], POLLIN, 0});
        for (auto it = _lingering.begin(); it != _lingering.end();) {
            if (it->second.until <= now) {
                ::close(it->first);
                it = _lingering.erase(it);
                continue;
            }
            // A client that has finished sending stays readable for good, so POLLIN is dropped
            // then; otherwise poll would return at once every round.
            const short events = static_cast<short>((it->second.client_done ? 0 : POLLIN) |
                                                    (it->second.pending.empty() ? 0 : POLLOUT));
            polled.push_back({it->first, events, 0});
            next = std::min(next, it->second.until);
            ++it;
        }
        lock.unlock();
        // Rounded up, so that the loop does not wake just short of a deadline and spin until it
        // passes.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
        lock.lock();
        if (polled[0].revents & POLLIN) {
            char buf[64];
            // Emptied completely, since one byte left over would end the next poll at once.
            while (::read(_wake[0], buf, sizeof buf) > 0) {
            }
        }
        for (std::size_t i = 1; i < polled.size(); ++i) {
            const pollfd &p = polled[i];
            // Looked up again because linger() may have evicted the socket while the lock was
            // released.
            auto it = _lingering.find(p.fd);
            if (it == _lingering.end() || p.revents == 0)
                continue;
            std::string &pending = it->second.pending;
            bool done = false;
            // Errors and hang-ups also lead to a send, whose errno then decides whether the socket
            // is finished.
            if (!pending.empty() && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
                const ssize_t n =
                    ::send(p.fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    pending.erase(0, static_cast<std::size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    done = true;
                // The last byte is out: closing the sending side tells the client that the reply
                // is complete, while its input is still drained.
                if (!done && pending.empty())
                    ::shutdown(p.fd, SHUT_WR);
            }
            if (!done && !it->second.client_done && (p.revents & (POLLIN | POLLERR | POLLHUP))) {
                char buf[16384];
                // Reads at most 8 times 16384 bytes, 128 KiB, per round, so that one fast client
                // cannot hold the lock and starve the others.
                for (int k = 0; k < 8; ++k) {
                    const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0)
                        continue;
                    if (n == 0)
                        it->second.client_done = true;
                    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                        done = true;
                    break;
                }
            }
            // The client has sent all it will and the reply is out: no reset can cut it now.
            done = done || (it->second.client_done && pending.empty());
            if (done)
                _close_lingering_locked(p.fd);
        }
    }
}

std::size_t Connections::count() const {
    std::lock_guard lock(_mutex);
    return _fds.size();
}

std::size_t Connections::streams() const {
    std::lock_guard lock(_mutex);
    return _streams_locked();
}

std::size_t Connections::lingering() const {
    std::lock_guard lock(_mutex);
    return _lingering.size();
}

// Shuts the sockets down, which wakes threads blocked on them, but leaves the closing to those
// threads through remove() or linger(). The wait releases the mutex so that they can get in. False
// when some are still there after timeout_s.
bool Connections::close_all(double timeout_s) {
    std::unique_lock lock(_mutex);
    for (const auto &[fd, entry] : _fds)
        ::shutdown(fd, SHUT_RDWR);
    return _cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                        [this] { return _fds.empty(); });
}

// ---- connection threads ----

void handle_connection(int fd, const HttpRoutes &routes, const ConnectionLimits &limits,
                       Connections *connections) {
    // Declared outside the try, so that the handlers below can still reply through it and
    // lingers() can be asked at the end.
    HttpExchange ex(fd, limits, connections);
    bool linger = false;
    try {
        auto head = ex.read_head();
        if (head) {
            const MethodRoute *route = nullptr;
            if (head->method == "GET")
                route = &routes.get;
            else if (head->method == "HEAD")
                route = &routes.head;
            else if (head->method == "POST")
                route = &routes.post;
            else if (head->method == "PUT")
                route = &routes.put;
            // A known method whose route is empty gets the same 501 as an unknown one.
            if (route && *route)
                (*route)(ex);
            else
                ex.send_error(501, "Unsupported method ('" + head->method + "')");
        }
        ex.flush();
    } catch (const ConnectionRefused &r) {
        // A refused request may have unread input, so its socket has to linger for the reply to
        // arrive.
        linger = true;
        try {
            // Once a reply has begun, a second status line would end up inside it, so nothing more
            // is sent.
            if (!ex.replied()) {
                if (r.status() == 503)
                    ex.send_busy();
                else
                    ex.send_error(r.status());
            }
        } catch (const std::system_error &) {
        }
    } catch (const std::system_error &) {
        // The client went away, or its socket failed: nothing more to say to it.
    } catch (const std::exception &e) {
        log(LogLevel::debug, std::string("request ended by an error: ") + e.what());
    } catch (...) {
    }
    // Without a Connections the descriptor stays open and remains the caller's.
    if (!connections)
        return;
    if (linger || ex.lingers())
        connections->linger(fd);
    else
        connections->remove(fd);
}

// ---- HttpServer ----

HttpServer::HttpServer(const std::string &host, int port, HttpRoutes routes,
                       std::shared_ptr<Connections> connections, ConnectionLimits limits)
    : _routes(std::make_shared<const HttpRoutes>(std::move(routes))),
      _connections(connections ? std::move(connections) : std::make_shared<Connections>()),
      _limits(limits) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes only a numeric IPv4 address, so a host name is refused here. The port is
    // range-checked before the narrowed value above is used.
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw OsError(std::make_error_code(std::errc::invalid_argument),
                      "invalid address: " + host + ":" + std::to_string(port));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Saved first, because later calls may overwrite errno.
        int err = errno;
        throw OsError(std::error_code(err, std::generic_category()), std::strerror(err));
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        ::listen(fd, LISTEN_BACKLOG) < 0) {
        int err = errno;
        ::close(fd);
        throw OsError(std::error_code(err, std::generic_category()), std::strerror(err));
    }
    // With port 0 the system picks a free port; asking the socket gives the real number.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    _port = ntohs(bound.sin_port);
    if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) < 0) {
        int err = errno;
        ::close(fd);
        throw OsError(std::error_code(err, std::generic_category()), std::strerror(err));
    }
    // Stored last: a constructor that throws runs no destructor, so each failure above closes fd
    // itself.
    _listen_fd = fd;
}

HttpServer::~HttpServer() {
    // Waits for the accept loop to leave, which server_close needs before it closes the listening
    // socket.
    shutdown();
    server_close();
    for (int &w : _wake) {
        if (w >= 0)
            ::close(w);
        w = -1;
    }
}

// Accepts on the caller's thread until shutdown(). It returns at once if another call is running
// or the listening socket is closed.
void HttpServer::serve_forever(double poll_interval_s) {
    {
        std::lock_guard lock(_run_mutex);
        if (_running || _listen_fd < 0)
            return;
        _running = true;
    }
    int timeout_ms = static_cast<int>(poll_interval_s * 1000.0);
    while (!_shutdown_request.load()) {
        pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        int n = ::poll(fds, 2, timeout_ms);
        if (n <= 0 || _shutdown_request.load())
            continue;
        if (!(fds[0].revents & POLLIN))
            continue;
        int cfd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                // Out of descriptors or similar: wait a slice instead of spinning.
                pollfd w{_wake[0], POLLIN, 0};
                ::poll(&w, 1, timeout_ms);
            }
            continue;
        }
        _start_connection(cfd);
    }
    {
        std::lock_guard lock(_run_mutex);
        _running = false;
    }
    _run_cv.notify_all();
}

void HttpServer::_start_connection(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!_connections->admit(fd, _limits.max_connections)) {
        log_repeated(LogLevel::warning, LOG_REFUSED);
        // The reply goes out from the linger thread, so a slow client cannot hold up the accept
        // loop.
        _connections->linger(fd, busy_reply());
        return;
    }
    try {
        // The detached thread holds its own references to the routes and the connection table, so
        // both stay valid if the server is destroyed first.
        std::thread([fd, routes = _routes, connections = _connections, limits = _limits] {
            handle_connection(fd, *routes, limits, connections.get());
        }).detach();
    } catch (const std::system_error &) {
        // No thread took the socket over, so its entry and descriptor are released here.
        _connections->remove(fd);
    }
}

// Stores the request before the wake-up, so that the loop sees it when poll returns, then waits
// until the loop has ended. It must not be called from the thread inside serve_forever, which
// would wait for itself.
void HttpServer::shutdown() {
    _shutdown_request.store(true);
    wake(_wake[1]);
    std::unique_lock lock(_run_mutex);
    _run_cv.wait(lock, [this] { return !_running; });
}

// Does nothing while the loop runs, since the loop still polls this descriptor; call shutdown()
// first.
void HttpServer::server_close() {
    std::lock_guard lock(_run_mutex);
    if (_listen_fd >= 0 && !_running) {
        ::close(_listen_fd);
        _listen_fd = -1;
    }
}

// ---- helpers ----

bool tcp_connects(const std::string &host_ip, int port, double timeout_s) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (::inet_pton(AF_INET, host_ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host_ip.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    // Non-blocking, so that the wait is bounded by timeout_s in poll and not by the system's own
    // connect timeout.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, static_cast<int>(timeout_s * 1000.0));
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            // A failed connect also makes the socket writable, so only SO_ERROR tells whether it
            // succeeded. A timeout skips this and leaves ok false.
            int err = 0;
            socklen_t elen = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
            ok = err == 0;
        }
    }
    ::close(fd);
    return ok;
}

// Applies to the whole process: writing to a pipe or socket whose other end is gone then fails
// with EPIPE instead of ending the program.
void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

} // namespace brenvik::ui
