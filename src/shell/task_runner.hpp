// Runs long commands: one worker thread per running command, each with a task number. A worker
// that throws is reported as a failure text instead of taking the launcher down.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "shell/answer.hpp"

// "task 3 panicked with message \"boom\"" and its two siblings.
std::string panicked_text(std::uint64_t task_id, const std::string* message);
std::string cancelled_text(std::uint64_t task_id);

class TaskRunner {
 public:
  // Starts `work` on its own thread and answers through `responder` when it ends. A worker
  // failure is answered as `failure_prefix` followed by its description.
  void spawn(std::string failure_prefix, std::function<Outcome<JsonRecord>()> work,
             Responder responder);

 private:
  std::atomic<std::uint64_t> next_task_id_{1};
};
