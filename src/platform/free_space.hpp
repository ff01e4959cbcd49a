// Free space of a volume, for the check made before a download's first byte.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/outcome.hpp"

namespace platform {

// Bytes that this process may still write on the volume that holds `folder` (quotas and the
// space kept for the administrator excluded); the failure is the system's description.
Outcome<std::uint64_t> free_space(const std::filesystem::path& folder);

}  // namespace platform
