#pragma once
// Reading a whole file, and writing files so that a reader never sees half a file.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenvik {

// Replaces the file at path with data: writes path + ".tmp", flushes it to disk, renames it over
// path and then syncs the folder (best effort). On any failure the old file stays as it was, the
// ".tmp" file is removed and std::filesystem::filesystem_error (or std::system_error) is thrown.
// Callers that write the same path from several threads serialise those calls themselves.
void write_atomic(const std::filesystem::path &path, std::string_view data);

// A file error as a reply may show it: the file's own name (no folder, no ".tmp" of an atomic
// write) and the OS error ("show.json: Not a directory"); the OS error alone for a system error
// without a path; what() for any other error. A reply never shows where the data folder is.
std::string file_error_text(const std::exception &error);

// The whole file's bytes; throws std::filesystem::filesystem_error (a folder fails with EISDIR).
std::string read_whole_file(const std::filesystem::path &path);

} // namespace brenvik
