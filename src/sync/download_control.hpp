// What the player controls while the client downloads, shared by the page's commands and the
// running procedure: the one rate budget of every transfer (the player's cap) and a pause.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/rate_budget.hpp"

inline constexpr const char* download_paused_text = "Téléchargement mis en pause";

class DownloadControl {
 public:
  net::RateBudget& budget() { return budget_; }

  // Asks the running download to stop; false (and nothing asked) when none runs.
  bool request_pause() {
    if (running_.load() == 0) return false;
    pause_.store(true);
    return true;
  }
  bool pause_requested() const { return pause_.load(); }

  // Held by a download while it runs: a pause asked before it started does not stop it.
  class Running {
   public:
    explicit Running(DownloadControl& control) : control_(control) {
      control_.pause_.store(false);
      ++control_.running_;
    }
    ~Running() {
      if (--control_.running_ == 0) control_.pause_.store(false);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    DownloadControl& control_;
  };

 private:
  net::RateBudget budget_;
  std::atomic<bool> pause_{false};
  std::atomic<int> running_{0};
};
