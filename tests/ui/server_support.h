#pragma once
// Shared pieces of the web server tests: free ports, a temporary static folder, waiting for a
// condition with a time-out.
#include "brenvik/ui/http.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace brenvik::test {

// A port that the OS just handed out and that is free again.
inline int free_port() {
    ui::HttpServer s("127.0.0.1", 0, {});
    return s.port();
}

template <class F> bool eventually(F f, double timeout_s = 5.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::yield();
    }
    return f();
}

// A folder under the system's temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        _path = std::filesystem::temp_directory_path() /
                ("brenvik-ui-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(_path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return _path; }
    void write(const std::string &rel, const std::string &data) const {
        auto p = _path / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }

private:
    std::filesystem::path _path;
};

} // namespace brenvik::test
