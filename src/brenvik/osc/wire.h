#pragma once
// OSC 1.0 on the wire. Sending: one message of an address and at most one value, and the
// connected UDP client that sends it. Receiving: the bound UDP socket and the decoding of a
// datagram into messages. The only place that knows the OSC library; sockets are our own.
#include "brenvik/osc/values.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

namespace brenvik::osc {

// The bytes of one OSC 1.0 message (never a bundle), written into out (resized to fit):
// an integer as int32, a real as float32 (a finite value beyond the float range clamped to
// +-FLT_MAX; infinities and NaN pass), a text as an OSC string, none as no argument. Throws
// ValueError for an integer outside int32; out is then unspecified.
void encode_message(std::vector<char> &out, std::string_view address, const OscValue &value);

// One message to send: an address and its value (none: no argument). Both are borrowed.
struct OutMessage {
    const std::string *address = nullptr;
    const OscValue *value = nullptr;
};

// What the sender needs of a destination's client. One thread at a time.
class OscClient {
public:
    virtual ~OscClient() = default;
    // Sends msgs in order, one datagram each, and stops at the first that fails. sent counts the
    // messages delivered from the first and is up to date when this throws: std::system_error
    // (errno) when the network refuses message [sent], ValueError when the wire cannot carry its
    // value (nothing of that message sent).
    virtual void send_batch(std::span<const OutMessage> msgs, std::size_t &sent) = 0;
    // Closes the socket; later sends fail with EBADF. Throws std::system_error when closing fails.
    virtual void close() = 0;
    // One message, by the rules of send_batch.
    void send(std::string_view address, const OscValue &value);
};

// A UDP socket connected to an IPv4 host and port, so that refusals of the peer (a closed port)
// come back as errors of later sends. Every failure is a std::system_error with errno. A batch
// goes out through sendmmsg: one system call for many datagrams.
class UdpClient final : public OscClient {
public:
    // host: an IPv4 text. broadcast: SO_BROADCAST, without which a broadcast address is refused
    // (EACCES) at connect.
    UdpClient(const std::string &host, int port, bool broadcast = true);
    ~UdpClient() override;
    UdpClient(const UdpClient &) = delete;
    UdpClient &operator=(const UdpClient &) = delete;

    void send_batch(std::span<const OutMessage> msgs, std::size_t &sent) override;
    void close() override;
    // The socket's own address and port (tests).
    int local_port() const;

private:
    int _fd = -1;
    // Reused by every batch: the encoded datagrams back to back, and their ends.
    std::vector<char> _buf;
    std::vector<std::size_t> _ends;
    std::vector<::iovec> _iov;
    std::vector<::mmsghdr> _hdr;
};

// ---- Receiving ----

// An argument the receiver does not read (blob, nil, infinitum, time tag, char, colour, MIDI,
// array), kept by its type tag ('[' for a whole array).
struct OtherArg {
    char tag = 0;
    bool operator==(const OtherArg &) const = default;
};

// One decoded argument: T/F as bool, i/h as an integer, f/d as a real, s/S as a text.
using OscArg = std::variant<bool, std::int64_t, double, std::string, OtherArg>;

struct DecodedMessage {
    std::string address;
    std::vector<OscArg> args; // a message without a type-tag string has none
    bool operator==(const DecodedMessage &) const = default;
};

// Decodes one datagram into its messages (a bundle's, nested bundles included, in their order;
// time tags ignored). False, with out unspecified, unless the whole datagram is a complete OSC
// 1.0 message (address starting "/", type tags and every argument inside it, known tags only,
// texts in UTF-8) or bundle ("#bundle\0", a time tag, elements whose sizes are multiples of 4
// and inside the bundle). Reads nothing beyond the datagram and no blob bytes. Any thread.
bool decode_packet(std::string_view datagram, std::vector<DecodedMessage> &out);

// The largest datagram read whole.
inline constexpr std::size_t MAX_DATAGRAM = 65536;

// A UDP socket bound to an IPv4 address and port without SO_REUSEADDR/SO_REUSEPORT, so a port
// that another socket holds cannot be taken, and a wake descriptor that ends its waits. Reads
// are for one thread; shutdown() may come from any thread. Closed by the destructor.
class UdpListener {
public:
    // host: an IPv4 text; port 0 lets the OS pick. Throws std::system_error (errno; EADDRINUSE
    // when the port is held, EINVAL for a host that is no IPv4 text or a port out of range).
    UdpListener(const std::string &host, int port);
    ~UdpListener();
    UdpListener(const UdpListener &) = delete;
    UdpListener &operator=(const UdpListener &) = delete;

    // Waits up to timeout_s seconds until a datagram waits or shutdown() was called; true then.
    // Throws std::system_error when polling fails.
    bool wait(double timeout_s);
    // Reads the next datagram into buf (resized to MAX_DATAGRAM) with the sender's IPv4 text;
    // its size, or none when nothing waits. Throws std::system_error on a socket error.
    std::optional<std::size_t> receive(std::vector<char> &buf, std::string &sender);
    // Makes every wait return at once from now on. Thread-safe.
    void shutdown();
    bool shutdown_requested() const { return _shutdown.load(); }
    // The bound port.
    int port() const { return _port; }

private:
    int _fd = -1;
    int _wake = -1;
    int _port = 0;
    std::atomic<bool> _shutdown{false};
};

} // namespace brenvik::osc
