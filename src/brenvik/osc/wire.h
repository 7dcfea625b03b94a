#pragma once
// OSC 1.0 on the wire: one message of an address and at most one value, and the connected UDP
// client that sends it. The only place that knows the OSC library; sockets are our own.
#include "brenvik/osc/values.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::osc {

// The bytes of one OSC 1.0 message (never a bundle), written into out (resized to fit):
// an integer as int32, a real as float32 (a finite value beyond the float range clamped to
// +-FLT_MAX; infinities and NaN pass), a text as an OSC string, none as no argument. Throws
// ValueError for an integer outside int32; out is then unspecified.
void encode_message(std::vector<char> &out, std::string_view address, const OscValue &value);

// What the sender needs of a destination's client. One thread at a time.
class OscClient {
public:
    virtual ~OscClient() = default;
    // Sends one message. Throws std::system_error (errno) when the network refuses it, and
    // ValueError, before anything is sent, for a value the wire cannot carry.
    virtual void send(std::string_view address, const OscValue &value) = 0;
    // Closes the socket; later sends fail with EBADF. Throws std::system_error when closing fails.
    virtual void close() = 0;
};

// A UDP socket connected to an IPv4 host and port, so that refusals of the peer (a closed port)
// come back as errors of later sends. Every failure is a std::system_error with errno.
class UdpClient final : public OscClient {
public:
    // host: an IPv4 text. broadcast: SO_BROADCAST, without which a broadcast address is refused
    // (EACCES) at connect.
    UdpClient(const std::string &host, int port, bool broadcast = true);
    ~UdpClient() override;
    UdpClient(const UdpClient &) = delete;
    UdpClient &operator=(const UdpClient &) = delete;

    void send(std::string_view address, const OscValue &value) override;
    void close() override;
    // The socket's own address and port (tests).
    int local_port() const;

private:
    int _fd = -1;
    std::vector<char> _buf; // reused: one message at a time
};

} // namespace brenvik::osc
