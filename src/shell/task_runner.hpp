// Runs long commands on a bounded pool of worker threads, each call with a task number. A worker
// that throws is reported as a failure text instead of taking the launcher down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "shell/answer.hpp"

// "task 3 panicked with message \"boom\"" and its two siblings.
std::string panicked_text(std::uint64_t task_id, const std::string* message);
std::string cancelled_text(std::uint64_t task_id);

// The one pool of workers that owns every long page call. At most `workers` threads run at once;
// further calls wait their turn in order. The pool is joined, never left behind: join() (or the
// destructor) lets every call already handed over run and answer, then ends the threads.
class TaskRunner {
 public:
  static constexpr std::size_t default_workers = 8;

  explicit TaskRunner(std::size_t workers = default_workers);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues `work` and answers through `responder` when it ends. A worker failure is answered as
  // `failure_prefix` followed by its description; a call handed over after join() began, or when
  // no thread can be had, is answered as cancelled.
  void spawn(std::string failure_prefix, std::function<Outcome<JsonRecord>()> work,
             Responder responder);

  // Waits for every call handed over so far to answer, then ends the threads. Not from a worker.
  void join();

 private:
  struct Task {
    std::uint64_t id = 0;
    std::string failure_prefix;
    std::function<Outcome<JsonRecord>()> work;
    Responder responder;
  };
  void work_loop();
  static void run(Task& task);

  const std::size_t max_workers_;
  std::atomic<std::uint64_t> next_task_id_{1};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};
