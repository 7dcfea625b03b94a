#pragma once
// Reading a whole file, and writing files so that a reader never sees half a file.
#include <filesystem>
#include <string>
#include <string_view>

namespace brenvik {

// Replaces the file at path with data: writes path + ".tmp", flushes it to disk, renames it over
// path and then syncs the folder (best effort). On any failure the old file stays as it was, the
// ".tmp" file is removed and std::filesystem::filesystem_error (or std::system_error) is thrown.
// Callers that write the same path from several threads serialise those calls themselves.
void write_atomic(const std::filesystem::path &path, std::string_view data);

// The whole file's bytes; throws std::filesystem::filesystem_error (a folder fails with EISDIR).
std::string read_whole_file(const std::filesystem::path &path);

} // namespace brenvik
