// The answer to one page call, and the responder that carries it back.
#pragma once

#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/outcome.hpp"

// A JSON value on success, a JSON string (the failure text) on failure.
struct Answer {
  bool success = false;
  std::string json;
};

// Resolves one pending page call. Called exactly once, from any thread.
using Responder = std::function<void(Answer)>;

Answer encode_outcome(const Outcome<JsonRecord>& outcome);
