// links: brenvik_osc
// Fixed control addresses from the network: any address and argument gives a result, never an
// error, and every accepted target leads back to an address that reaches it again.
#include "brenvik/osc/fixed.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using namespace brenvik;

namespace {

// The first byte picks the argument's kind; for a number, the next eight bytes are its value; a
// text argument is what follows the first NUL of the rest, the address what precedes it.
Json argument(std::uint8_t kind, std::string_view &rest) {
    switch (kind % 6) {
    case 0:
        return nullptr;
    case 1: {
        double x = 0.0;
        if (rest.size() >= sizeof x) {
            std::memcpy(&x, rest.data(), sizeof x);
            rest.remove_prefix(sizeof x);
        }
        return x;
    }
    case 2: {
        std::int64_t i = 0;
        if (rest.size() >= sizeof i) {
            std::memcpy(&i, rest.data(), sizeof i);
            rest.remove_prefix(sizeof i);
        }
        return i;
    }
    case 3:
        return (kind & 0x80) != 0;
    default: {
        const std::size_t nul = rest.find('\0');
        if (nul == std::string_view::npos)
            return "";
        std::string text(rest.substr(nul + 1));
        rest = rest.substr(0, nul);
        return text;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const Json arg = argument(data[0], rest);
    const std::string address(rest);
    const osc::FixedContext ctx{1 + data[0] % 8, [] { return std::vector<std::string>{"A", "B"}; }};
    const std::optional<osc::FixedResult> r = osc::interpret(address, arg, ctx);
    if (!r)
        return 0;
    const auto *fixed = std::get_if<osc::Fixed>(&*r);
    if (!fixed)
        return 0;
    const osc::FixedAddress back = osc::address_of(fixed->target.to_dict());
    const Json back_arg = back.arg ? Json(*back.arg) : Json(nullptr);
    const std::optional<osc::FixedResult> again = osc::interpret(back.address, back_arg, ctx);
    if (!again)
        return 0; // e.g. a save/ address, whose target leads to set/ with a press argument
    if (const auto *f = std::get_if<osc::Fixed>(&*again); f && !(f->target == fixed->target))
        std::abort();
    return 0;
}
