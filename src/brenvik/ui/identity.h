// Who answers at the page's address: a random id of this run and an id of its data folder, so
// that a page can tell a restart, or another program on the same port, from a dropped stream.
#pragma once

#include <filesystem>
#include <string>

namespace brenvik::ui {

// The reply header that carries the identity on every reply of the server.
inline constexpr const char *IDENTITY_HEADER = "X-Quorvel-Instance";

// "run=<16 hex>; data=<16 hex>": a fresh random run id, and a stable hash of the data folder's
// real path (the path itself never leaves the machine's file system). Any thread; throws nothing.
std::string make_identity(const std::filesystem::path &data_dir);

} // namespace brenvik::ui
