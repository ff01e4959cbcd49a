// How many bytes the launcher accepts from the network for each kind of response. A server, a
// mirror or a cache in front of it can send anything; these keep memory and disk bounded.
#pragma once

#include <cstdint>
#include <string>

namespace byte_limits {

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;

inline constexpr std::uint64_t manifest = 64 * MiB;
inline constexpr std::uint64_t signature = 4 * KiB;
inline constexpr std::uint64_t news = 1 * MiB;
inline constexpr std::uint64_t update_feed = 64 * KiB;
inline constexpr std::uint64_t launcher_artifact = 512 * MiB;

// "réponse trop volumineuse (plus de 64 Mio)": the failure when a response passes `limit`.
std::string too_large_text(std::uint64_t limit);

}  // namespace byte_limits
