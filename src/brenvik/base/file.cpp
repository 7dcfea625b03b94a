/*
 * Reads and replaces whole files through POSIX descriptors, with failures raised as exceptions
 * that carry the path and the OS error. In write_atomic the order write, sync, close, rename is
 * what protects the old content. file_error_text later turns such an exception into a short text.
 */
#include "brenvik/base/file.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace brenvik {

namespace {

// The error number is an argument because a close or unlink before the call may have changed
// errno.
[[noreturn]] void fail(const char *what, const std::filesystem::path &p, int err) {
    throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

void write_all(int fd, std::string_view data, const std::filesystem::path &p) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write", p, errno);
        }
        // write may accept only part of the data; the next round continues with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

void write_atomic(const std::filesystem::path &path, std::string_view data) {
    std::filesystem::path tmp = path;
    // A sibling of the target, since rename works only within one file system.
    tmp += ".tmp";
    // O_TRUNC clears what an interrupted earlier write may have left under this name.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        fail("open", tmp, errno);
    try {
        write_all(fd, data, tmp);
        // Must come before the rename, or a crash could leave the final name on incomplete data.
        if (::fsync(fd) != 0)
            fail("fsync", tmp, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Kept outside the try block so that a failing close is not followed by a second one on the
    // same descriptor.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("close", tmp, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("rename", path, err);
    }
    // The rename is only durable once the folder entry is on disk; a failure here loses nothing
    // that a crash would not.
    std::filesystem::path dir = path.parent_path();
    // A bare file name has no parent part and lies in the current folder.
    if (dir.empty())
        dir = ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

std::string file_error_text(const std::exception &error) {
    // Tested before system_error, which is its base class and would match as well, losing the file
    // name.
    if (const auto *fs = dynamic_cast<const std::filesystem::filesystem_error *>(&error)) {
        std::string name = fs->path1().filename().string();
        if (name.ends_with(".tmp"))
            name.resize(name.size() - 4);
        const std::string os = fs->code().message();
        return name.empty() ? os : name + ": " + os;
    }
    if (const auto *sys = dynamic_cast<const std::system_error *>(&error))
        return sys->code().message();
    return error.what();
}

std::string read_whole_file(const std::filesystem::path &p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("open", p, errno);
    std::string out;
    char buf[65536];
    for (;;) {
        // Reads until a zero return marks the end, so no file size has to be known beforehand.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            fail("read", p, err);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace brenvik
