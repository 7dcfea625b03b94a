#pragma once
// Puts an environment variable back as it was at scope end; optionally sets or clears it first.
#include <cstdlib>
#include <optional>
#include <string>

namespace brenvik::test {

class ScopedEnv {
public:
    explicit ScopedEnv(const char *name) : _name(name) {
        if (const char *old = std::getenv(name))
            _old = old;
    }
    // A null value clears the variable.
    ScopedEnv(const char *name, const char *value) : ScopedEnv(name) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (_old)
            ::setenv(_name, _old->c_str(), 1);
        else
            ::unsetenv(_name);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *_name;
    std::optional<std::string> _old;
};

} // namespace brenvik::test
