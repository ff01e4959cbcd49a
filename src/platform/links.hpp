// Outside links: the desktop's handler for an address.
#pragma once

#include <string>

#include "core/outcome.hpp"

namespace platform {

// Hands `url`, unaltered and as one argument, to the desktop's handler for its scheme, and returns
// once the handler has started. Opens whatever it is given: callers decide what may be opened.
// The failure is the system's description.
Outcome<void> open_with_default_handler(const std::string& url);

}  // namespace platform
