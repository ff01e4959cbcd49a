// How progress reaches the page: the install-progress event of install, update and repair, and the
// channel messages of the launcher's own update. Both are paced by the one ProgressReporter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/progress.hpp"
#include "shell/app_handle.hpp"
#include "update/updater.hpp"

// Sends each progress as the page's install-progress event.
class AppProgressSink final : public ProgressSink {
 public:
  explicit AppProgressSink(AppHandle& app) : app_(app) {}
  // Fails with "Erreur émission progression: {error}" when the shell refuses the event.
  Outcome<void> emit(const InstallProgress& progress) override;

 private:
  AppHandle& app_;
};

// The launcher's own update download, told to the page's callback on the event "__channel:N":
// one Started, Progress messages paced by the progress reporter (each carrying the bytes received
// since the one before, so that their sum is the whole download), and one Finished after the last
// bytes have been told.
class UpdateChannelEvents final : public DownloadEvents, private ProgressSink {
 public:
  UpdateChannelEvents(std::shared_ptr<AppHandle> app, std::uint64_t channel,
                      MonotonicClock clock = monotonic_now);
  Outcome<void> started(std::optional<std::uint64_t> content_length) override;
  Outcome<void> progress(std::uint64_t chunk_length) override;
  Outcome<void> finished() override;

 private:
  Outcome<void> emit(const InstallProgress& progress) override;
  Outcome<void> send(const JsonRecord& message);

  std::shared_ptr<AppHandle> app_;
  std::string event_;
  MonotonicClock clock_;
  std::optional<ProgressReporter> reporter_;
  std::uint64_t received_ = 0;
  std::uint64_t told_ = 0;
};
