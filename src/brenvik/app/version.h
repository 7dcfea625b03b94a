#pragma once

namespace brenvik {

inline constexpr const char *APP_VERSION = "1.1.4";

} // namespace brenvik
