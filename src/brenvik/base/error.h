#pragma once
// Error kinds shared by every layer. what() is the user text exactly as it is shown.
#include <stdexcept>
#include <string>

namespace brenvik {

// Bad input: a value of the wrong kind or out of range.
class ValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A named thing is not there.
class LookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class KeyError : public LookupError {
public:
    using LookupError::LookupError;
};

class IndexError : public LookupError {
public:
    using LookupError::LookupError;
};

// A number too large for where it has to go.
class OverflowError : public std::range_error {
public:
    using std::range_error::range_error;
};

} // namespace brenvik
