#include "shell/progress_events.hpp"

#include <string>
#include <string_view>

namespace {
constexpr std::string_view emit_failed_text = "Erreur émission progression: ";
}  // namespace

Outcome<void> AppProgressSink::emit(const InstallProgress& progress) {
  auto sent = app_.emit("install-progress", json_text(to_json(progress)));
  if (!sent) return failure(std::string(emit_failed_text) + sent.error());
  return {};
}
