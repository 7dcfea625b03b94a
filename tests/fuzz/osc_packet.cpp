// links: brenvik_osc
// Datagrams on the OSC receive port, decoded as the receiver decodes them: any bytes are either
// refused whole or give messages whose addresses start "/" and whose texts are UTF-8, read
// without touching a byte outside the datagram.
#include "brenvik/base/json.h"
#include "brenvik/osc/receiver.h"
#include "brenvik/osc/wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace brenvik;
    using namespace brenvik::osc;
    // A copy of exactly the datagram's size, so ASan sees any read past its end.
    const std::vector<char> bytes(data, data + size);
    const std::string_view datagram(bytes.data(), bytes.size());
    static std::vector<DecodedMessage> out;
    if (!decode_packet(datagram, out))
        return 0;
    if (size % 4 != 0)
        std::abort();
    for (const DecodedMessage &m : out) {
        if (m.address.empty() || m.address[0] != '/' || !is_valid_utf8(m.address))
            std::abort();
        for (const OscArg &a : m.args)
            if (const auto *s = std::get_if<std::string>(&a); s && !is_valid_utf8(*s))
                std::abort();
        const FirstArg first = first_arg(m.args);
        if (m.args.empty() && first.index() != 0)
            std::abort();
    }
    return 0;
}
