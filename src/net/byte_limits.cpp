/*
 * Words the size-limit failure in the largest unit that divides the limit exactly: 65536 gives "64
 * ko", 1500 gives "1500 octets".
 */
#include "net/byte_limits.hpp"

namespace byte_limits {

std::string too_large_text(std::uint64_t limit) {
  std::string amount;
  if (limit % MiB == 0) {
    amount = std::to_string(limit / MiB) + " Mo";
  } else if (limit % KiB == 0) {
    amount = std::to_string(limit / KiB) + " ko";
  } else {
    amount = std::to_string(limit) + " octets";
  }
  return "réponse trop volumineuse (plus de " + amount + ")";
}

}  // namespace byte_limits
