// Every operation that can fail gives a value or one French failure text.
#pragma once

#include <expected>
#include <string>
#include <utility>

template <class T>
using Outcome = std::expected<T, std::string>;

inline std::unexpected<std::string> failure(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}
