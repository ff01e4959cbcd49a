// A broken property stops the fuzzer with the inputs that show it, like a crash would.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

inline void fuzz_check(bool holds, const char* what, std::string_view first = {},
                       std::string_view second = {}) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n  [%.*s]\n  [%.*s]\n", what,
               static_cast<int>(first.size()), first.data(), static_cast<int>(second.size()),
               second.data());
  std::abort();
}
