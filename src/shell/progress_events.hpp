// The install-progress event: how the download's progress reaches the page.
#pragma once

#include "shell/app_handle.hpp"
#include "sync/progress.hpp"

// Sends each progress as the page's install-progress event.
class AppProgressSink final : public ProgressSink {
 public:
  explicit AppProgressSink(AppHandle& app) : app_(app) {}
  // Fails with "Erreur émission progression: {error}" when the shell refuses the event.
  Outcome<void> emit(const InstallProgress& progress) override;

 private:
  AppHandle& app_;
};
