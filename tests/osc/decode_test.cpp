/*
 * Feeds hand-built OSC packets to decode_packet and argument lists to first_arg. Complete packets
 * must decode into one flat list of messages in packet order, and damaged ones must return false.
 * first_arg reduces a list to nothing, a number or a text, told apart by the variant's index.
 */
#include "brenvik/osc/receiver.h"
#include "brenvik/osc/wire.h"

#include "osc_bytes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brenvik::osc {
namespace {

namespace b = test::oscb;

// A refused packet is recorded as a failure but the function still returns, so callers that index
// the result check its size first.
std::vector<DecodedMessage> decoded(const std::string &bytes) {
    std::vector<DecodedMessage> out;
    EXPECT_TRUE(decode_packet(bytes, out));
    return out;
}

TEST(OscDecode, EveryKnownTagDecodesAndUnreadTypesKeepTheirTag) {
    const std::string args = b::be32(7) + b::be64(static_cast<std::uint64_t>(-5)) + b::f32(0.25f) +
                             b::f64(-1.5) + b::str("é") + b::str("sym") + b::be32(3) + "xyz" +
                             std::string(1, '\0') + b::be64(1) + b::be32(65) + b::be32(0xff) +
                             b::be32(0x90) + b::be32(1) + b::be32(2);
    const auto out = decoded(b::msg("/all", ",TFihfdsSbNItcrm[ii]", args));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].address, "/all");
    // i and h both become int64, f and d both double. The array leaves a single '[' entry and none
    // of its elements.
    const std::vector<OscArg> want{
        true,          false,         std::int64_t{7},  std::int64_t{-5},
        0.25,          -1.5,          std::string("é"), std::string("sym"),
        OtherArg{'b'}, OtherArg{'N'}, OtherArg{'I'},    OtherArg{'t'},
        OtherArg{'c'}, OtherArg{'r'}, OtherArg{'m'},    OtherArg{'['}};
    EXPECT_EQ(out[0].args, want);
}

TEST(OscDecode, MessagesWithoutTagsOrWithEmptyTagsHaveNoArguments) {
    EXPECT_EQ(decoded(b::str("/bare")), (std::vector<DecodedMessage>{{"/bare", {}}}));
    EXPECT_EQ(decoded(b::msg("/empty", ",")), (std::vector<DecodedMessage>{{"/empty", {}}}));
    EXPECT_EQ(first_arg({}).index(), 0u);
}

TEST(OscDecode, BundlesNestInOrderAndMayBeEmpty) {
    const std::string m1 = b::msg("/1", ",i", b::be32(1));
    const std::string m2 = b::msg("/2", ",");
    const std::string m3 = b::str("/3");
    // Flattened depth first, so /2 comes out between /1 and /3.
    const auto out = decoded(b::bundle({m1, b::bundle({m2, b::bundle({})}), m3}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].address, "/1");
    EXPECT_EQ(out[1].address, "/2");
    EXPECT_EQ(out[2].address, "/3");
    EXPECT_TRUE(decoded(b::bundle({})).empty());
}

TEST(OscDecode, BundlesNestedAsDeepAsADatagramAllows) {
    // 3,000 levels, about 60 kB: walked without recursion.
    std::string p = b::msg("/deep", ",i", b::be32(9));
    // Each level adds 20 bytes: 8 for the #bundle text, 8 for the time tag and 4 for the element
    // size.
    for (int i = 0; i < 3000; ++i)
        p = b::bundle({p});
    ASSERT_LE(p.size(), 65504u);
    const auto out = decoded(p);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].args, std::vector<OscArg>{std::int64_t{9}});
}

TEST(OscDecode, IncompletePacketsAreRefused) {
    const std::string blob_tag = b::msg("/b", ",b");
    // The lengths given to std::string keep the zero bytes, at which a plain literal would end.
    // The blob length 0xfffffffc lies so close to 2^32 that adding it to a 32-bit position could
    // wrap round.
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"padding not zero", b::str("/a") + std::string(",s\0\0", 4) + std::string("x\0y\0", 4)},
        {"address not UTF-8", b::str("/\xff") + b::str(",")},
        {"text not UTF-8", b::msg("/a", ",s", b::str("\xc3"))},
        {"blob length beyond the end", blob_tag + b::be32(0xfffffffc)},
        {"blob without its length", blob_tag},
        {"array not closed", b::msg("/a", ",[i", b::be32(1))},
        {"array closed twice", b::msg("/a", ",]")},
        {"bundle element of size 0", b::bundle({""})},
        {"bundle element too short for a bundle", b::bundle({std::string("#bundle\0", 8)})},
        {"bundle cut in its time tag", std::string("#bundle\0\0\0\0\0", 12)},
    };
    std::vector<DecodedMessage> out;
    for (const auto &c : cases)
        EXPECT_FALSE(decode_packet(c.bytes, out)) << c.what;
}

TEST(OscDecode, FirstArgReadsOnlyTheFirstArgument) {
    // Only the first entry counts: {'b', 1.0} gives nothing, although a number follows. -2^53
    // still converts to double exactly.
    const struct {
        std::vector<OscArg> args;
        FirstArg want;
    } cases[] = {
        {{true, std::string("x")}, 1.0},
        {{false}, 0.0},
        {{std::int64_t{3}}, 3.0},
        {{std::int64_t{-(std::int64_t{1} << 53)}}, -9007199254740992.0},
        {{0.7, std::string("t")}, 0.7},
        {{std::string("t"), 1.0}, std::string("t")},
        {{OtherArg{'b'}, 1.0}, std::monostate{}},
        {{OtherArg{'['}}, std::monostate{}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(first_arg(c.args), c.want) << c.want.index();
    // NaN is unequal to itself, so it can't be a row in the table.
    const FirstArg nan = first_arg({std::nan("")});
    ASSERT_EQ(nan.index(), 1u);
    EXPECT_TRUE(std::isnan(std::get<double>(nan)));
}

} // namespace
} // namespace brenvik::osc
