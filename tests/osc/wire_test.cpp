/*
 * Checks the bytes that an OSC message becomes and how the UDP client reports what it could not
 * send. The encoding cases compare hex text with packets written out by hand, while the socket
 * cases send over loopback to an OscPeer, which reads the datagrams back. Failures take two paths:
 * a value that does not fit the wire format throws ValueError and is not sent, and a socket
 * failure throws std::system_error carrying the errno.
 */
#include "brenvik/osc/wire.h"

#include "brenvik/base/error.h"
#include "brenvik/osc/output.h"
#include "support/osc_peer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>

namespace brenvik::osc {
namespace {

using test::OscPeer;

// Puts a space between groups of four bytes, the unit OSC pads to, so a missing or extra padding
// byte shows at once in a failed comparison.
std::string hex(const std::vector<char> &bytes) {
    std::string out;
    char b[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 4 == 0)
            out += ' ';
        // Where char is signed, the cast keeps a byte such as 0xc3 from growing to ffffffc3, which
        // the 3-byte buffer would cut to "ff".
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
        out += b;
    }
    return out;
}

// Each text ends in a NUL and is padded to a multiple of four: "/a" fills 4 bytes, while "/abc"
// already has 4 characters and so takes 8. Doubles go out as 32-bit floats. 1e39 is finite but
// above FLT_MAX, so it becomes the largest float, 7f7fffff, whereas a true infinity stays
// 7f800000. An absent value leaves a tag text of just the comma.
TEST(OscWire, EncodesOneMessageWithAtMostOneValue) {
    const double INF = std::numeric_limits<double>::infinity();
    const struct {
        std::string address;
        OscValue value;
        std::string bytes;
    } cases[] = {
        {"/a", std::monostate{}, "2f610000 2c000000"},
        {"/a", std::int64_t{-2}, "2f610000 2c690000 fffffffe"},
        {"/a", std::int64_t{INT32_MAX}, "2f610000 2c690000 7fffffff"},
        {"/a", 0.5, "2f610000 2c660000 3f000000"},
        {"/abc", -120.0, "2f616263 00000000 2c660000 c2f00000"},
        {"/a", std::string("\xc3\xa9"), "2f610000 2c730000 c3a90000"},
        {"/a", std::string("abcd"), "2f610000 2c730000 61626364 00000000"},
        {"/a", std::string(), "2f610000 2c730000 00000000"},
        {"/a", 1e39, "2f610000 2c660000 7f7fffff"},
        {"/a", -1e39, "2f610000 2c660000 ff7fffff"},
        {"/a", INF, "2f610000 2c660000 7f800000"},
        {"/a", -INF, "2f610000 2c660000 ff800000"},
    };
    // One buffer serves all cases, so encode_message has to replace the old contents; appending
    // would fail from the second case on.
    std::vector<char> out;
    for (const auto &c : cases) {
        encode_message(out, c.address, c.value);
        EXPECT_EQ(hex(out), c.bytes) << c.address << " value index " << c.value.index();
    }
    // Texts and addresses have no length limit.
    encode_message(out, "/" + std::string(5000, 'x'), std::string(70000, 'y'));
    // The address has 5001 characters, 5002 with its NUL, padded to 5004. 70000 is already a
    // multiple of four, so its NUL costs four more bytes.
    EXPECT_EQ(out.size(), 5004u + 4u + 70004u);
}

TEST(OscWire, AnIntegerBeyondInt32IsRefusedNeverWrapped) {
    std::vector<char> out;
    for (std::int64_t v : {std::int64_t{INT32_MAX} + 1, std::int64_t{INT32_MIN} - 1,
                           std::numeric_limits<std::int64_t>::min()})
        EXPECT_THROW(encode_message(out, "/a", v), ValueError) << v;

    OscPeer peer;
    UdpClient client("127.0.0.1", peer.port());
    EXPECT_THROW(client.send("/big", std::int64_t{1} << 40), ValueError);
    client.send("/ok", std::int64_t{1});
    const auto m = peer.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->address, "/ok") << "nothing went out for the refused value";
}

TEST(OscWire, ABatchGoesOutInOrderAndStopsAtItsFirstFailureWithTheCountDelivered) {
    const std::string a = "/a", b = "/b", c = "/c";
    // The messages hold pointers to these objects, which must therefore outlive each batch. With
    // 65508 characters the datagram has 4 + 4 + 65512 = 65520 bytes, above the 65507 that UDP over
    // IPv4 can carry.
    const OscValue one = std::int64_t{1}, huge = std::string(65508, 'x'),
                   wide = std::int64_t{1} << 40;
    constexpr std::size_t SOME = 99; // fewer than all: the refusal answers the first datagram
    const struct {
        const char *name;
        std::vector<OutMessage> msgs;
        std::size_t sent;
        int error;           // errno, -1 for ValueError, 0 for none
        bool closed = false; // to a port that nobody listens on
    } cases[] = {
        {"all deliver", {{&a, &one}, {&b, &one}, {&c, &one}}, 3, 0},
        {"second too long", {{&a, &one}, {&b, &huge}, {&c, &one}}, 1, EMSGSIZE},
        {"first too long", {{&b, &huge}, {&c, &one}}, 0, EMSGSIZE},
        {"second no int32", {{&a, &one}, {&b, &wide}, {&c, &one}}, 1, -1},
        {"40 to a closed port", std::vector<OutMessage>(40, {&a, &one}), SOME, ECONNREFUSED, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OscPeer> peer(std::in_place);
        const int port = peer->port();
        // The port number is read before the peer goes away, which leaves a number that was valid
        // a moment ago and now has no listener.
        if (c.closed)
            peer.reset();
        UdpClient client("127.0.0.1", port);
        // The starting value of 100 satisfies no case, so a send_batch that leaves the count unset
        // is noticed, also when it throws.
        std::size_t sent = SOME + 1;
        int error = 0;
        try {
            client.send_batch(c.msgs, sent);
        } catch (const std::system_error &e) {
            error = e.code().value();
        } catch (const ValueError &) {
            error = -1;
        }
        // How many datagrams leave before the refusal is seen depends on timing, so this case has
        // just an upper bound.
        if (c.sent == SOME)
            EXPECT_LT(sent, c.msgs.size());
        else
            EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(error, c.error);
        if (!peer)
            continue;
        const std::vector<test::OscMessage> got = peer->drain(0.05);
        ASSERT_EQ(got.size(), c.sent);
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].address, *c.msgs[i].address);
    }

    // More datagrams than one system call takes.
    OscPeer peer;
    UdpClient client("127.0.0.1", peer.port());
    const std::vector<OutMessage> many(1500, OutMessage{&a, &one});
    std::size_t sent = 0;
    client.send_batch(many, sent);
    // The count is all that is checked here: the peer does not read, and UDP may drop datagrams
    // once its receive buffer is full.
    EXPECT_EQ(sent, many.size());
}

TEST(OscWire, DefaultClientSendsToARealPeer) {
    OscPeer peer;
    const std::unique_ptr<OscClient> client = default_client_factory("127.0.0.1", peer.port());
    client->send("/quorvel/running", std::int64_t{1});
    client->send("/quorvel/g1/m", -23.5);
    client->send("/quorvel/status", std::string("測定中"));
    client->send("/quorvel/none", std::monostate{});
    const std::vector<test::OscMessage> got = peer.drain();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].address, "/quorvel/running");
    EXPECT_EQ(got[0].tags, "i");
    EXPECT_EQ(std::get<std::int32_t>(got[0].value), 1);
    EXPECT_EQ(got[1].tags, "f");
    // -23.5 has an exact binary form, so the way from double to float loses nothing and plain
    // equality holds.
    EXPECT_EQ(std::get<float>(got[1].value), -23.5f);
    EXPECT_EQ(got[2].tags, "s");
    EXPECT_EQ(std::get<std::string>(got[2].value), "測定中");
    EXPECT_EQ(got[3].address, "/quorvel/none");
    EXPECT_EQ(got[3].tags, "");
    client->close();
    client->close(); // a second close is no error
    try {
        client->send("/a", std::monostate{});
        ADD_FAILURE() << "a closed client sent";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EBADF);
    }
}

TEST(OscWire, ClosedPortIsRefusedOnALaterSend) {
    int port = 0;
    {
        OscPeer gone;
        port = gone.port();
    }
    UdpClient client("127.0.0.1", port);
    std::optional<int> code;
    // The refusal comes back as an ICMP answer to an earlier datagram.
    for (int i = 0; i < 50 && !code; ++i) {
        try {
            client.send("/a", std::int64_t{i});
        } catch (const std::system_error &e) {
            code = error_number(e);
        }
    }
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, ECONNREFUSED);
    EXPECT_TRUE(is_unreachable_errno(code));
}

TEST(OscWire, BroadcastNeedsTheBroadcastOption) {
    EXPECT_NO_THROW(default_client_factory("127.255.255.255", 9));
    try {
        UdpClient plain("127.255.255.255", 9, false);
        ADD_FAILURE() << "connect to a broadcast address without SO_BROADCAST";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EACCES);
        EXPECT_TRUE(is_broadcast_denied_errno(error_number(e)));
    }
}

TEST(OscWire, OversizedDatagramAndBadHostAreSocketErrors) {
    OscPeer peer;
    UdpClient client("127.0.0.1", peer.port());
    try {
        client.send("/a", std::string(65508, 'x'));
        ADD_FAILURE() << "a datagram over 65507 bytes went out";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EMSGSIZE);
    }
    // A host has to be a numeric IPv4 address: a name, an octet above 255 and an IPv6 address each
    // fail in the constructor.
    for (const char *host : {"", "localhost", "256.1.1.1", "::1"})
        EXPECT_THROW(UdpClient(host, 9), std::system_error) << host;
    // Cut to 16 bits, 70000 would silently become port 4464, so the range has to be checked before
    // the conversion.
    EXPECT_THROW(UdpClient("127.0.0.1", 70000), std::system_error);
}

} // namespace
} // namespace brenvik::osc
