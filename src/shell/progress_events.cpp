/*
 * Turns install progress and the launcher's own update download into events for the page. Install
 * progress goes out whole, one event per call. Update chunks are summed in received_, paced by a
 * ProgressReporter that calls back into emit(), and sent as differences against told_. started()
 * has to come first for pacing; without it each chunk is sent at once.
 */
#include "shell/progress_events.hpp"

#include <string_view>
#include <utility>

#include "shell/page_json.hpp"

namespace {
constexpr std::string_view emit_failed_text = "Erreur émission progression: ";
}  // namespace

Outcome<void> AppProgressSink::emit(const InstallProgress& progress) {
  auto sent = app_.emit("install-progress", json_text(to_json(progress)));
  if (!sent) return failure(std::string(emit_failed_text) + sent.error());
  return {};
}

UpdateChannelEvents::UpdateChannelEvents(std::shared_ptr<AppHandle> app, std::uint64_t channel,
                                         MonotonicClock clock)
    : app_(std::move(app)),
      event_("__channel:" + std::to_string(channel)),
      clock_(std::move(clock)) {}

Outcome<void> UpdateChannelEvents::started(std::optional<std::uint64_t> content_length) {
  // The cast is made here because the ProgressSink base is private and std::optional could not
  // convert to it. An unknown length becomes a total of 0.
  reporter_.emplace(static_cast<ProgressSink&>(*this),
                    std::vector<ProgressReporter::File>{{"", content_length.value_or(0)}}, clock_);
  return send(started_event(content_length));
}

Outcome<void> UpdateChannelEvents::progress(std::uint64_t chunk_length) {
  received_ = saturating_add(received_, chunk_length);
  if (!reporter_) {
    told_ = received_;
    return send(progress_event(chunk_length));
  }
  return reporter_->advance(0, received_);
}

Outcome<void> UpdateChannelEvents::finished() {
  if (reporter_) {
    if (auto told = reporter_->complete(0, received_); !told) return told;
  }
  return send(finished_event());
}

Outcome<void> UpdateChannelEvents::emit(const InstallProgress& progress) {
  // The page adds the pieces up against the announced size: only new bytes are told.
  if (progress.bytes_done <= told_) return {};
  // With 300 bytes told and 1000 done, the piece is 700.
  const std::uint64_t piece = progress.bytes_done - told_;
  told_ = progress.bytes_done;
  return send(progress_event(piece));
}

Outcome<void> UpdateChannelEvents::send(const JsonRecord& message) {
  if (!app_) return {};
  return app_->emit(event_, json_text(message));
}
