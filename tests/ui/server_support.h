#pragma once
// Shared pieces of the web server tests: free ports and waiting for a condition with a time-out.
#include "brenvik/ui/http.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace brenvik::test {

// A port that the OS just handed out and that is free again.
inline int free_port() {
    ui::HttpServer s("127.0.0.1", 0, {});
    return s.port();
}

} // namespace brenvik::test
