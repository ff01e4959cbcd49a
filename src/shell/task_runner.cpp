#include "shell/task_runner.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "core/utf8.hpp"

namespace {

// The message as a double-quoted literal with escapes, so a multi-line or quoted text stays one
// readable line.
std::string quoted(const std::string& message) {
  std::string out = "\"";
  for (const char c : utf8_sanitize(message)) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (u >= 0x10) out += hex[u >> 4];
          out += hex[u & 0xF];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

Answer encode_outcome(const Outcome<JsonRecord>& outcome) {
  if (outcome) return {true, json_text(*outcome)};
  return {false, json_string(outcome.error())};
}

std::string panicked_text(std::uint64_t task_id, const std::string* message) {
  std::string text = "task " + std::to_string(task_id) + " panicked";
  if (message) text += " with message " + quoted(*message);
  return text;
}

std::string cancelled_text(std::uint64_t task_id) {
  return "task " + std::to_string(task_id) + " was cancelled";
}

void TaskRunner::spawn(std::string failure_prefix, std::function<Outcome<JsonRecord>()> work,
                       Responder responder) {
  const std::uint64_t id = next_task_id_.fetch_add(1);
  auto shared_responder = std::make_shared<Responder>(std::move(responder));
  auto body = [id, prefix = failure_prefix, work = std::move(work), shared_responder]() {
    Answer answer;
    try {
      answer = encode_outcome(work());
    } catch (const std::exception& e) {
      const std::string message = e.what();
      const std::string text = panicked_text(id, &message);
      std::fprintf(stderr, "%s\n", text.c_str());
      answer = {false, json_string(prefix + text)};
    } catch (...) {
      const std::string text = panicked_text(id, nullptr);
      std::fprintf(stderr, "%s\n", text.c_str());
      answer = {false, json_string(prefix + text)};
    }
    (*shared_responder)(std::move(answer));
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // No thread could be had: the work never ran, which is what a cancelled task is.
    (*shared_responder)({false, json_string(failure_prefix + cancelled_text(id))});
  }
}
