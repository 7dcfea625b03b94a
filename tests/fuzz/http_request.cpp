// links: brenvik_ui
// The HTTP layer's request frame: request line, header lines and their limits, the declared body
// length and the body read, for any bytes a client may send.
#include "brenvik/ui/server.h"
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdlib>

using namespace brenvik;

namespace {

void answer(ui::HttpExchange &ex) {
    const long long n = ui::parse_content_length(ex.header("Content-Length"));
    if (n < 0)
        std::abort();
    std::string body = ex.read_exact(static_cast<std::size_t>(std::min<long long>(n, 1 << 16)));
    std::string text = ex.method() + " " + ex.target() + " " + std::to_string(body.size());
    for (const auto &h : ex.request().headers.all())
        text += "\n" + h.name + ": " + h.value;
    ex.reply(200, "text/plain", text, {}, ex.method() == "HEAD");
}

const ui::HttpRoutes &routes() {
    static const ui::HttpRoutes r{answer, answer, answer, answer};
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 200000)
        return -1;
    const std::string reply =
        fuzz::serve_once(std::string_view(reinterpret_cast<const char *>(data), size), routes());
    // Whatever came in, anything answered is one whole HTTP/1.0 reply.
    if (!reply.empty() && !reply.starts_with("HTTP/1.0 "))
        std::abort();
    return 0;
}
