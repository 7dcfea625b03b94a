/*
 * Builds frames on a fixed schedule and pushes them through a non-blocking TCP socket that one
 * loop opens, drops and reopens. Each pass of iterate checks the schedule, takes over a new target
 * or framing left under the lock by the setters, connects if needed, then builds and sends one
 * frame. Status goes back through atomics and an error set guarded by the same lock. The socket
 * belongs to the loop thread until stop has joined it; after that stop may send a last frame and
 * close it. If the join runs out, a flag under a second lock leaves the closing to the loop.
 */
#include "brenvik/outputs/datalinq.h"

#include "brenvik/base/error.h"
#include "brenvik/model/payload.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvik::outputs {

namespace {

// A frame not handed over within SEND_TIMEOUT_SEC.
struct SendTimeout {};

// Linear search by name. The result is built from the view with its length, so a zero byte in a
// table entry survives instead of ending the string.
template <std::size_t N>
std::string lookup(const std::array<std::pair<std::string_view, std::string_view>, N> &table,
                   std::string_view name) {
    for (const auto &[key, bytes] : table)
        if (key == name)
            return std::string(bytes);
    throw KeyError("'" + std::string(name) + "'");
}

// Keeps the rate within 10 to 60, so the interval 1.0 / rate in iterate is finite and never a
// division by zero: 5 gives 10, 120 gives 60.
double clamp_rate(double rate_hz) {
    if (std::isnan(rate_hz))
        return RATE_MIN;
    return std::min(RATE_MAX, std::max(RATE_MIN, rate_hz));
}

// Rounds up, because a remainder of 0.0004 s cut down to 0 ms would make poll return at once and
// look like a time-out; it gives 1 ms instead. Time already used up gives 0, a poll that only
// checks.
int poll_ms(double seconds) {
    return seconds <= 0.0 ? 0 : static_cast<int>(std::ceil(seconds * 1000.0));
}

// Hands all of bytes to the non-blocking socket fd within SEND_TIMEOUT_SEC in total.
// Throws SendTimeout, or std::system_error for any socket error.
void send_all(int fd, std::string_view bytes) {
    // One deadline for the whole frame, so a peer that drains a few bytes at a time cannot renew
    // it. It runs on monotonic_now, not on the replaceable schedule clock.
    const double deadline = monotonic_now() + SEND_TIMEOUT_SEC;
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; without it the
        // signal SIGPIPE would by default end the process.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const double left = deadline - monotonic_now();
            if (left <= 0.0)
                throw SendTimeout{};
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, poll_ms(left));
            if (r == 0)
                throw SendTimeout{};
            if (r < 0 && errno != EINTR)
                throw std::system_error(errno, std::generic_category());
            // Readable, or an error the next send reports.
            continue;
        }
        throw std::system_error(n < 0 ? errno : EPIPE, std::generic_category());
    }
}

// Times are seconds of the schedule clock: when the next frame is due, the earliest next
// connection attempt, and the start and frame count of the window from which actual_rate is
// measured.
struct LoopState {
    double next_at = 0.0;
    double next_connect = 0.0;
    double win_start = 0.0;
    long long win_count = 0;
};

} // namespace

// Everything the loop touches lives here, shared with the thread, so that a loop that overran
// the join in stop keeps valid state (and its socket) until it ends.
struct DataLinqSender::Core {
    FrameTextWriter::Fn writer;
    TargetProvider target_provider;
    BpmProvider bpm_provider;
    MonotonicClock clock;
    SleepFn sleep;
    std::function<std::string()> time_text;
    int send_buffer_bytes = 0;
    std::function<void(const std::string &, int)> on_connect;

    // Guards host, port, retarget, pending_framing, err, and the writes of som/eom.
    mutable std::mutex lock;
    std::string host;
    int port = 0;
    bool retarget = false;
    std::optional<std::pair<std::string, std::string>> pending_framing;
    DataLinqError err;
    std::string som, eom;

    // The sending thread's own (stop's, after the join).
    int sock = -1;
    std::string frame_buf; // reused from frame to frame
    std::optional<LoopState> step_state;

    std::atomic<bool> connected{false};
    std::atomic<double> actual_rate{0.0};
    std::atomic<double> rate_hz{RATE_MIN};
    std::atomic<long long> sent_count{0};
    std::atomic<long long> seq{0};

    // Who closes the socket when the join in stop runs out.
    std::mutex exit_lock;
    // Set by start before the thread runs and cleared by run at its end. Both flags change only
    // under exit_lock, so either stop or the loop closes the socket, not both.
    bool loop_running = false;
    bool abandoned = false;

    ~Core() { close(); }

    void set_error(DataLinqError e) {
        std::lock_guard g(lock);
        err = std::move(e);
    }

    // Takes no lock itself, since iterate calls it while holding the lock, which is not recursive.
    // Repeated calls do nothing more.
    void close() {
        if (sock >= 0)
            ::close(sock);
        sock = -1;
        connected = false;
    }

    // One connection attempt; on failure the error fields say why.
    bool connect() {
        std::string host_copy;
        int port_copy;
        {
            // Copies the target so that the hook and the connection attempt, which can wait 0.3 s,
            // run without the lock; setters and status readers are not held up.
            std::lock_guard g(lock);
            host_copy = host;
            port_copy = port;
        }
        if (on_connect)
            on_connect(host_copy, port_copy);
        std::string why;
        const int fd = open_connection(host_copy, port_copy, why);
        if (fd < 0) {
            Json args = Json::object();
            args["host"] = host_copy;
            args["port"] = port_copy;
            args["error"] = why;
            set_error(
                {"接続できません " + host_copy + ":" + std::to_string(port_copy) + " (" + why + ")",
                 "connect_failed", std::move(args)});
            connected = false;
            return false;
        }
        sock = fd;
        connected = true;
        // A new connection wipes the error of the previous failure.
        set_error({});
        return true;
    }

    // Returns a connected descriptor that the caller then owns, or -1 with the reason in why. No
    // failure path leaves a descriptor open.
    int open_connection(const std::string &h, int p, std::string &why) const {
        // Numeric addresses only: the target comes from settings and must never reach DNS.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo *found = nullptr;
        const std::string service = std::to_string(p);
        if (p < 1 || p > 65535) {
            why = "port out of range";
            return -1;
        }
        if (const int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &found); rc != 0) {
            why = ::gai_strerror(rc);
            return -1;
        }
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
        const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = std::generic_category().message(errno);
            return -1;
        }
        // Takes the error code by value, so that the close below cannot overwrite the errno being
        // reported.
        const auto fail = [&](int code) {
            why = code == ETIMEDOUT ? "timed out" : std::generic_category().message(code);
            ::close(fd);
            return -1;
        };
        if (send_buffer_bytes > 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes,
                                                  sizeof send_buffer_bytes) != 0)
            return fail(errno);
        // On a non-blocking socket EINPROGRESS means the handshake is under way; any other error
        // is final. Success at once skips the wait.
        if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            if (errno != EINPROGRESS)
                return fail(errno);
            const double deadline = monotonic_now() + CONNECT_TIMEOUT_SEC;
            for (;;) {
                pollfd pf{fd, POLLOUT, 0};
                // The remaining time is computed anew on each round, so interruptions by signals
                // do not stretch the attempt.
                const int r = ::poll(&pf, 1, poll_ms(deadline - monotonic_now()));
                if (r > 0)
                    break;
                if (r == 0)
                    return fail(ETIMEDOUT);
                if (errno != EINTR)
                    return fail(errno);
            }
            // poll reports the socket ready for a refused connection as well as for a finished
            // one; only SO_ERROR tells them apart.
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
                return fail(errno);
            if (so_error != 0)
                return fail(so_error);
        }
        // Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
        // acknowledged.
        const int one = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
            return fail(errno);
        // The send time-out is the deadline of send_all on this non-blocking socket.
        return fd;
    }

    std::string frame_bytes(const Json &flat) const {
        return som + dump_compact_json(to_nested(flat)) + eom;
    }

    // The first frame is due at once, and so is the first connection attempt on a clock that has
    // not gone below zero.
    LoopState begin() const {
        const double now = clock();
        return {now, 0.0, now, 0};
    }

    // One pass of the loop; returns the pause before the next one.
    double iterate(LoopState &st) {
        const double interval = 1.0 / rate_hz.load();
        const double now = clock();
        // Longer gaps are slept in pieces of at most 20 ms, with the clock read again after each:
        // at 10 Hz the 0.1 s between frames takes several passes.
        if (now < st.next_at)
            return std::min(st.next_at - now, 0.02);
        // Advancing from the due time rather than from now keeps small delays from adding up. At
        // 10 Hz, due 9.7 and now 10.0 gives 9.8, and the missed ticks follow without pause. Due
        // 9.0 gives 9.1, which is 0.9 s behind, so the schedule restarts at 10.1 instead of
        // sending a burst.
        st.next_at += interval;
        if (now - st.next_at > 0.5)
            st.next_at = now + interval;
        {
            // Both requests are taken over in one step, and the old connection closes before the
            // new bytes apply, so no connection carries two framings.
            std::lock_guard g(lock);
            if (retarget) {
                close();
                retarget = false;
            }
            if (pending_framing) {
                som = pending_framing->first;
                eom = pending_framing->second;
                pending_framing.reset();
            }
        }
        // Must stay outside the lock above, because connect and set_error lock it themselves. A
        // retarget that dropped a live connection reconnects in this same pass; one made after a
        // failure still waits for next_connect.
        if (sock < 0) {
            if (now >= st.next_connect && !connect())
                st.next_connect = now + RECONNECT_SEC;
            // Without a connection no tick has work until the next attempt.
            if (sock < 0)
                return std::max(st.next_connect - clock(), 0.0);
        }
        // Counted before the frame is built, so a frame that fails to build uses up its number,
        // while ticks without a connection use none.
        const long long n = ++seq;
        bool built = false;
        try {
            // Reads som and eom without the lock, which is sound because only this thread writes
            // them while the loop runs.
            frame_buf.assign(som);
            writer(frame_buf, n, time_text());
            frame_buf.append(eom);
            built = true;
        } catch (const std::exception &e) {
            frame_error(e.what());
        } catch (...) {
            frame_error("unknown error");
        }
        // A half-built buffer is not sent; the connection stays open and the next tick tries
        // again.
        if (built)
            send_frame(frame_buf, now, st);
        // Divides by the time really elapsed, not by one second: 30 frames over 1.2 s give 25.0.
        if (now - st.win_start >= 1.0) {
            actual_rate = static_cast<double>(st.win_count) / (now - st.win_start);
            st.win_start = now;
            st.win_count = 0;
        }
        return 0.0;
    }

    void frame_error(const std::string &what) {
        Json args = Json::object();
        args["error"] = what;
        set_error({"送信データを作れませんでした (" + what + ")", "frame_error", std::move(args)});
    }

    // After any failure the connection is dropped, since part of the frame may already be out and
    // a new frame would follow a torn one. The wait counts from the start of the tick: after a 0.2
    // s stall about 0.8 s remain.
    void send_frame(const std::string &bytes, double now, LoopState &st) {
        try {
            send_all(sock, bytes);
            ++sent_count;
            ++st.win_count;
            return;
        } catch (const SendTimeout &) {
            set_error(
                {"送信の詰まり（相手が受け取らない）。再接続します", "stalled", Json::object()});
        } catch (const std::system_error &e) {
            const std::string what = e.code().message();
            Json args = Json::object();
            args["error"] = what;
            set_error(
                {"切断されました (" + what + ")。再接続します", "disconnected", std::move(args)});
        }
        close();
        st.next_connect = now + RECONNECT_SEC;
    }

    void run(const Event &stop) {
        LoopState st = begin();
        while (!stop.is_set()) {
            const double pause = iterate(st);
            if (pause <= 0.0)
                continue;
            // A supplied sleep does not watch the stop event, so a stop is then noticed only after
            // the pause.
            if (sleep)
                sleep(pause);
            else
                stop.wait_for(pause);
        }
        // The socket is left open here unless stop has given up waiting, because stop may still
        // need it for the offline frame.
        std::lock_guard g(exit_lock);
        loop_running = false;
        if (abandoned)
            close();
    }
};

DataLinqSender::DataLinqSender(FrameProvider frame_provider, std::string host, int port,
                               double rate_hz, std::string_view som, std::string_view eom,
                               TargetProvider target_provider, BpmProvider bpm_provider,
                               DataLinqSeams seams)
    : DataLinqSender(FrameTextWriter([provider = std::move(frame_provider)](
                                         std::string &out, long long seq, const std::string &now) {
                         out += dump_compact_json(to_nested(provider(seq, now)));
                     }),
                     std::move(host), port, rate_hz, som, eom, std::move(target_provider),
                     std::move(bpm_provider), std::move(seams)) {}

// Both names are looked up before the worker is created, so a bad one throws with nothing to undo.
// The worker's function holds its own share of the core, which therefore outlives this object if
// the loop does.
DataLinqSender::DataLinqSender(FrameTextWriter frame_writer, std::string host, int port,
                               double rate_hz, std::string_view som, std::string_view eom,
                               TargetProvider target_provider, BpmProvider bpm_provider,
                               DataLinqSeams seams)
    : _core(std::make_shared<Core>()) {
    auto &c = *_core;
    c.som = lookup(SOM_CHOICES, som);
    c.eom = lookup(EOM_CHOICES, eom);
    c.writer = std::move(frame_writer.write);
    c.target_provider = target_provider ? std::move(target_provider) : [] { return -24.0; };
    c.bpm_provider = bpm_provider ? std::move(bpm_provider) : [] {
        return std::pair<double, int>{120.0, 4};
    };
    c.clock = seams.clock ? std::move(seams.clock) : steady_clock();
    c.sleep = std::move(seams.sleep);
    c.time_text = seams.time_text ? std::move(seams.time_text) : [] { return now_text(); };
    c.send_buffer_bytes = seams.send_buffer_bytes;
    c.on_connect = std::move(seams.on_connect);
    c.host = std::move(host);
    c.port = port;
    c.rate_hz = clamp_rate(rate_hz);
    _thread = std::make_unique<Worker>("datalinq-sender",
                                       [core = _core](const Event &stop) { core->run(stop); });
}

DataLinqSender::~DataLinqSender() {
    stop(false);
}

void DataLinqSender::start() {
    if (_thread->running())
        return;
    {
        std::lock_guard g(_core->exit_lock);
        _core->loop_running = true;
        _core->abandoned = false;
    }
    _thread->start();
}

// Once the loop has cleared loop_running, the socket and the framing bytes can be used here
// without the lock. The offline frame takes the next sequence number but is not added to
// sent_count, and a framing change still pending is not applied to it.
void DataLinqSender::stop(bool send_offline) {
    auto &c = *_core;
    _thread->stop(2.0);
    {
        // The loop says itself when it has let go of the socket; a join that gave up (now or
        // in an earlier stop) leaves it running.
        std::lock_guard g(c.exit_lock);
        if (c.loop_running) {
            c.abandoned = true;
            return;
        }
    }
    if (send_offline && c.sock >= 0) {
        try {
            const long long n = ++c.seq;
            const auto [bpm, beats_per_bar] = c.bpm_provider();
            const Json flat =
                offline_payload(n, c.time_text(), c.target_provider(), bpm, beats_per_bar);
            send_all(c.sock, c.frame_bytes(flat));
        } catch (const SendTimeout &) {
        } catch (const std::system_error &) {
        } catch (...) {
            // A failing provider must not leave the connection open.
            c.close();
            throw;
        }
    }
    c.close();
}

void DataLinqSender::set_rate(double rate_hz) {
    _core->rate_hz = clamp_rate(rate_hz);
}

// The same pair as the stored one keeps the connection. Changing from A to B and back to A before
// the next tick still reconnects, because retarget stays set.
void DataLinqSender::set_target(const std::string &host, int port) {
    std::lock_guard g(_core->lock);
    if (host == _core->host && port == _core->port)
        return;
    _core->host = host;
    _core->port = port;
    _core->retarget = true;
}

// Looks up both names before taking the lock or changing anything. The comparison is with a change
// still pending, if there is one, so asking twice for the same pair replaces nothing, while going
// back to the bytes in use replaces the pending pair and still reconnects.
void DataLinqSender::set_framing(std::string_view som, std::string_view eom) {
    std::pair<std::string, std::string> wanted{lookup(SOM_CHOICES, som), lookup(EOM_CHOICES, eom)};
    auto &c = *_core;
    std::lock_guard g(c.lock);
    const auto current =
        c.pending_framing ? *c.pending_framing : std::pair<std::string, std::string>{c.som, c.eom};
    if (wanted == current)
        return;
    c.pending_framing = std::move(wanted);
    c.retarget = true;
}

bool DataLinqSender::connected() const {
    return _core->connected;
}
double DataLinqSender::actual_rate() const {
    return _core->actual_rate;
}
double DataLinqSender::rate_hz() const {
    return _core->rate_hz;
}
long long DataLinqSender::sent_count() const {
    return _core->sent_count;
}
long long DataLinqSender::seq() const {
    return _core->seq;
}

DataLinqError DataLinqSender::error() const {
    std::lock_guard g(_core->lock);
    return _core->err;
}

std::pair<std::string, int> DataLinqSender::target() const {
    std::lock_guard g(_core->lock);
    return {_core->host, _core->port};
}

// Keeps its schedule in step_state between calls, apart from the one run holds. It uses the socket
// without a lock, so it must not run beside the started thread.
double DataLinqSender::step() {
    auto &c = *_core;
    if (!c.step_state)
        c.step_state = c.begin();
    return c.iterate(*c.step_state);
}

} // namespace brenvik::outputs
