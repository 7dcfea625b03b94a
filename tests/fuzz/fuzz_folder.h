#pragma once
// A data folder for the fuzz targets that read and write files.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace brenvik::fuzz {

// A new folder under the temp folder (TMPDIR; run.sh points it at its own work folder, which it
// removes at the end).
inline std::filesystem::path fresh_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

} // namespace brenvik::fuzz
