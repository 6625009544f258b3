#pragma once

namespace varnel {
// Set once for all three programs by the build.
inline constexpr const char* kVersion = VARNEL_VERSION;
}  // namespace varnel
