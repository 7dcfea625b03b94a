/*
 * Tests the CoreAudio device listing without CoreAudio, by handing it a function table whose
 * entries answer from a list of fake devices. The fake sets sizes, data and status codes per
 * device, and records the capacity it was offered and the name references it gave out and got
 * back. The listing asks for the device ids, then for each device's stream configuration and name,
 * and a failure at the first stage throws while a failing device is skipped. The channel parser
 * and the four-character codes are also tested on their own, and the last test calls the real
 * entry point where CoreAudio is absent.
 */
#include "brenvik/capture/coreaudio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>

namespace brenvik {
namespace {

using coreaudio::Addr;
using coreaudio::fourcc;

// Writes the words low byte first and fills up with zeros to size. The size may also cut a word:
// bytes({1}, 3) gives 1, 0, 0, which is too short for a count.
std::vector<std::uint8_t> bytes(std::initializer_list<std::uint32_t> words, std::size_t size) {
    std::vector<std::uint8_t> out(size, 0);
    std::size_t at = 0;
    for (std::uint32_t w : words) {
        for (int b = 0; b < 4 && at < size; ++b, ++at)
            out[at] = static_cast<std::uint8_t>(w >> (8 * b));
    }
    return out;
}

// A buffer list: count, padding, then 16-byte entries with the channel count first.
std::vector<std::uint8_t> buffer_list(std::vector<std::uint32_t> channels) {
    // buffer_list({2, 6}) is 40 bytes long, with the count 2 at offset 0, channels 2 at offset 8
    // and channels 6 at offset 24.
    std::vector<std::uint8_t> out(8 + 16 * channels.size(), 0);
    const std::uint32_t n = static_cast<std::uint32_t>(channels.size());
    std::memcpy(out.data(), &n, 4);
    for (std::size_t i = 0; i < channels.size(); ++i)
        std::memcpy(out.data() + 8 + 16 * i, &channels[i], 4);
    return out;
}

TEST(CoreAudio, ParseInputChannelsCountsFieldsInsideTheData) {
    struct Case {
        const char *what;
        std::vector<std::uint8_t> raw;
        std::uint64_t want;
    };
    // The channel field of entry i ends at byte 12 + 16 * i, and it counts when that end lies
    // inside the data, even if the rest of its entry is cut. So 12 bytes are enough for one entry
    // and 28 for two, while a third needs 44 and is left out at 40. The sum is 64 bits wide: twice
    // 0xFFFFFFFF is 0x1FFFFFFFE.
    const Case cases[] = {
        {"empty", {}, 0},
        {"3 bytes", {1, 0, 0}, 0},
        {"n=3 and nothing else", bytes({3}, 4), 0},
        {"n=0", bytes({0, 0}, 8), 0},
        {"n=1, 11 bytes", bytes({1, 0, 2}, 11), 0},
        {"n=1, field ends at the end", bytes({1, 0, 2}, 12), 2},
        {"n=2, second field inside a cut entry", bytes({2, 0, 2, 0, 0, 0, 6}, 28), 8},
        {"n=3, third entry past the end", bytes({3, 0, 2, 0, 0, 0, 6, 0, 0, 0}, 40), 8},
        {"no 32-bit wrap", bytes({2, 0, 0xFFFFFFFF, 0, 0, 0, 0xFFFFFFFF}, 28), 0x1FFFFFFFEull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_input_channels(c.raw), c.want) << c.what;
}

TEST(CoreAudio, FourCharacterCodesAreBigEndian) {
    // The first character goes into the highest byte: g, l, o, b are 67, 6C, 6F, 62.
    EXPECT_EQ(fourcc("glob"), 0x676C6F62u);
    EXPECT_EQ(fourcc("dev#"), 0x64657623u);
    EXPECT_EQ(fourcc("slay"), 0x736C6179u);
    EXPECT_EQ(fourcc("inpt"), 0x696E7074u);
    EXPECT_EQ(fourcc("lnam"), 0x6C6E616Du);
}

// A CoreAudio system with a device table; names are fake string references.
class FakeCoreAudio {
public:
    // The defaults describe a working input with two channels, so a test sets just the fields that
    // should differ or fail.
    struct Device {
        std::uint32_t id = 0;
        std::vector<std::uint8_t> config = buffer_list({2});
        std::int32_t config_size_status = 0;
        std::int32_t config_data_status = 0;
        std::int32_t name_status = 0;
        bool null_name = false;
        std::string name = "dev";
    };
    std::vector<Device> devices;
    std::optional<std::uint32_t> list_size; // reported byte size, else 4 per device
    std::size_t ids_filled = SIZE_MAX;      // ids written by the data call
    std::int32_t list_size_status = 0, list_data_status = 0;
    int list_data_calls = 0;
    std::uint32_t list_capacity_seen = 0;
    // Counts releases per reference, so that a double release shows up as 2 and not just as
    // released.
    std::map<const void *, int> released;
    std::vector<const void *> handed_out;

    // The functions hold this, so the fake must stay alive and in place as long as the table is
    // used.
    coreaudio::Functions table() {
        coreaudio::Functions f;
        f.get_property_data_size = [this](std::uint32_t obj, const Addr *a, std::uint32_t qs,
                                          const void *qd, std::uint32_t *out) {
            EXPECT_EQ(qs, 0u);
            EXPECT_EQ(qd, nullptr);
            EXPECT_EQ(a->mElement, 0u);
            if (obj == coreaudio::K_SYSTEM_OBJECT && a->mSelector == fourcc("dev#")) {
                EXPECT_EQ(a->mScope, fourcc("glob"));
                *out = list_size ? *list_size : static_cast<std::uint32_t>(4 * devices.size());
                return list_size_status;
            }
            const Device *d = find(obj);
            // A stream configuration size is given for the input scope alone. A query with another
            // scope would fail here, and the device would drop out of the list.
            if (!d || a->mSelector != fourcc("slay") || a->mScope != fourcc("inpt"))
                return std::int32_t(-1);
            *out = static_cast<std::uint32_t>(d->config.size());
            // The size is written even when the status is an error, so the listing must go by the
            // status and not by a plausible size.
            return d->config_size_status;
        };
        f.get_property_data = [this](std::uint32_t obj, const Addr *a, std::uint32_t, const void *,
                                     std::uint32_t *io, void *buf) {
            if (obj == coreaudio::K_SYSTEM_OBJECT && a->mSelector == fourcc("dev#")) {
                ++list_data_calls;
                // Recorded ahead of the status check, so the capacity is known even for a data
                // call that fails.
                list_capacity_seen = *io;
                if (list_data_status != 0)
                    return list_data_status;
                auto *ids = static_cast<std::uint32_t *>(buf);
                // Fills no more than the caller's capacity allows: with 8 bytes and three devices
                // it writes two ids. The size handed back then covers the ids really written.
                std::size_t n = std::min<std::size_t>({*io / 4, devices.size(), ids_filled});
                for (std::size_t i = 0; i < n; ++i)
                    ids[i] = devices[i].id;
                *io = static_cast<std::uint32_t>(4 * n);
                return std::int32_t(0);
            }
            const Device *d = find(obj);
            if (!d)
                return std::int32_t(-1);
            if (a->mSelector == fourcc("slay")) {
                if (d->config_data_status != 0)
                    return d->config_data_status;
                std::memcpy(buf, d->config.data(), std::min<std::size_t>(*io, d->config.size()));
                return std::int32_t(0);
            }
            if (a->mSelector == fourcc("lnam") && a->mScope == fourcc("glob")) {
                EXPECT_EQ(*io, sizeof(void *));
                if (d->name_status != 0)
                    return d->name_status;
                // The reference is the address of the name inside devices, so that vector must not
                // change while references are in use or being compared.
                const void *ref = d->null_name ? nullptr : &d->name;
                std::memcpy(buf, &ref, sizeof(ref));
                // A null name still returns success but is not recorded, since there is nothing to
                // release.
                if (ref)
                    handed_out.push_back(ref);
                return std::int32_t(0);
            }
            return std::int32_t(-1);
        };
        f.cfstring_get_cstring = [](const void *ref, char *buf, long size, std::uint32_t enc) {
            EXPECT_EQ(enc, coreaudio::K_UTF8);
            const auto &s = *static_cast<const std::string *>(ref);
            // The terminating zero needs room too, so in a 512-byte buffer a name of 511 bytes
            // converts and one of 512 does not.
            if (static_cast<long>(s.size()) + 1 > size)
                return false;
            std::memcpy(buf, s.c_str(), s.size() + 1);
            return true;
        };
        f.cf_release = [this](const void *ref) { ++released[ref]; };
        return f;
    }

private:
    const Device *find(std::uint32_t id) const {
        // Id 0 matches no device, so a slot left at zero in the id list fails like an unknown
        // device.
        for (const auto &d : devices)
            if (d.id == id && id != 0)
                return &d;
        return nullptr;
    }
};

TEST(CoreAudio, ListsInputDevicesAndSkipsEveryFailingOne) {
    FakeCoreAudio ca;
    using D = FakeCoreAudio::Device;
    // Each device between the first and the last two has one reason to be dropped: no channels, a
    // failing status, a configuration too short for its count, a null name or a name too long. The
    // good ones at the end show that a failure does not stop the loop. Device 41 adds up its
    // buffers, 2 + 6 = 8.
    ca.devices = {
        D{.id = 41, .config = buffer_list({2, 6}), .name = "Interface 8ch"},
        D{.id = 42, .config = buffer_list({}), .name = "Speakers"},
        D{.id = 43, .config = buffer_list({0, 0}), .name = "Zero channels"},
        D{.id = 44, .config_size_status = -5, .name = "size fails"},
        D{.id = 45, .config = bytes({1}, 3), .name = "short config"},
        D{.id = 46, .config_data_status = -6, .name = "data fails"},
        D{.id = 47, .name_status = -7, .name = "name fails"},
        D{.id = 48, .null_name = true},
        D{.id = 49, .name = std::string(512, 'x')},
        D{.id = 50, .name = std::string(511, 'y')},
        D{.id = 51, .config = buffer_list({1}), .name = "マイク"},
    };
    const auto listed = coreaudio::list_input_devices(ca.table());
    const std::vector<DeviceInfo> want{
        {41, "Interface 8ch", "Core Audio", 8, 0},
        {50, std::string(511, 'y'), "Core Audio", 2, 0},
        {51, "マイク", "Core Audio", 1, 0},
    };
    EXPECT_EQ(listed, want);
    // Every name reference handed out is released exactly once, also when it did not convert.
    EXPECT_EQ(ca.handed_out.size(), 4u);
    // The four references belong to 41, 49, 50 and 51. Devices 42 to 46 would hand out a name if
    // asked, so the count also shows that they are dropped before the name query.
    EXPECT_EQ(ca.released.size(), 4u);
    for (const void *ref : ca.handed_out)
        EXPECT_EQ(ca.released[ref], 1);
    // Uses count() because indexing with null would insert the very key being looked for.
    EXPECT_EQ(ca.released.count(nullptr), 0u);
}

TEST(CoreAudio, UnfilledIdsAreSkipped) {
    FakeCoreAudio ca;
    ca.devices = {FakeCoreAudio::Device{.id = 7, .name = "a"},
                  FakeCoreAudio::Device{.id = 8, .name = "b"}};
    // The size call still reports two devices while the data call delivers one id, as if a device
    // had gone in between.
    ca.ids_filled = 1;
    const auto listed = coreaudio::list_input_devices(ca.table());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].index, 7);
}

TEST(CoreAudio, DeviceListCapacityIsTheAllocatedSize) {
    struct Case {
        std::uint32_t reported;
        std::uint32_t capacity;
    };
    // The reported size is cut down to whole 4-byte ids: 3 bytes make none and 10 make two. The
    // data call must be offered 8 bytes and not 10, or it could write past the ids allocated. With
    // no room at all it is still made once.
    for (Case c : {Case{3, 0}, Case{8, 8}, Case{10, 8}}) {
        FakeCoreAudio ca;
        ca.devices = {FakeCoreAudio::Device{.id = 7}, FakeCoreAudio::Device{.id = 8},
                      FakeCoreAudio::Device{.id = 9}};
        ca.list_size = c.reported;
        const auto listed = coreaudio::list_input_devices(ca.table());
        EXPECT_EQ(ca.list_data_calls, 1) << c.reported;
        EXPECT_EQ(ca.list_capacity_seen, c.capacity) << c.reported;
        EXPECT_EQ(listed.size(), c.capacity / 4) << c.reported;
    }
}

TEST(CoreAudio, DeviceListFailuresAreOsErrorsWithExactTexts) {
    FakeCoreAudio size_fails;
    size_fails.devices = {FakeCoreAudio::Device{.id = 7}};
    size_fails.list_size_status = -1;
    FakeCoreAudio data_fails;
    data_fails.devices = {FakeCoreAudio::Device{.id = 7}};
    data_fails.list_data_status = -2;
    const std::pair<FakeCoreAudio *, const char *> cases[] = {
        {&size_fails, "CoreAudio: デバイスの数を取得できません"},
        {&data_fails, "CoreAudio: デバイスの一覧を取得できません"},
    };
    for (auto [ca, text] : cases) {
        try {
            coreaudio::list_input_devices(ca->table());
            ADD_FAILURE() << "listed";
        } catch (const std::system_error &e) {
            EXPECT_STREQ(e.what(), text);
        }
        // The error must come before any device is asked for its name, so no reference can be left
        // unreleased.
        EXPECT_TRUE(ca->handed_out.empty());
    }
}

TEST(CoreAudio, ListingFailsWhereCoreAudioDoesNotExist) {
    // The second round shows that a failed first call does not change how the next one fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            list_input_devices_coreaudio();
            ADD_FAILURE() << "listed";
        } catch (const std::system_error &e) {
            EXPECT_EQ(e.code(), std::errc::function_not_supported);
            // Searches for a part of the text, since the what() of a system_error usually carries
            // the message of its code as well.
            EXPECT_NE(std::string(e.what()).find("CoreAudio is not available"), std::string::npos);
        }
    }
}

} // namespace
} // namespace brenvik
