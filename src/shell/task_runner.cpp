/*
 * Runs page calls on threads started on demand and turns each result, exception or refusal into
 * one Answer. spawn() queues a task and wakes an idle worker or starts a new one; work_loop()
 * takes tasks from the front and hands them to run(), which answers. mutex_ guards the queue, the
 * thread list, idle_ and stopping_; join() sets stopping_, and workers leave once the queue is
 * empty.
 */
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
    // Unsigned, so UTF-8 bytes from 0x80 up are not negative and taken for control characters.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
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

TaskRunner::TaskRunner(std::size_t workers) : max_workers_(workers == 0 ? 1 : workers) {}

TaskRunner::~TaskRunner() { join(); }

void TaskRunner::run(Task& task) {
  Answer answer;
  try {
    answer = encode_outcome(task.work());
  } catch (const std::exception& e) {
    const std::string message = e.what();
    const std::string text = panicked_text(task.id, &message);
    std::fprintf(stderr, "%s\n", text.c_str());
    answer = {false, json_string(task.failure_prefix + text)};
  } catch (...) {
    const std::string text = panicked_text(task.id, nullptr);
    std::fprintf(stderr, "%s\n", text.c_str());
    answer = {false, json_string(task.failure_prefix + text)};
  }
  task.responder(std::move(answer));
}

void TaskRunner::spawn(std::string failure_prefix, std::function<Outcome<JsonRecord>()> work,
                       Responder responder) {
  const std::uint64_t id = next_task_id_.fetch_add(1);
  {
    std::unique_lock lock(mutex_);
    if (!stopping_) {
      // failure_prefix is copied, not moved, because the cancelled answer below still needs it.
      queue_.push_back({id, failure_prefix, std::move(work), std::move(responder)});
      // A notified worker counts as idle until it wakes, so the queue is compared too: with one
      // idle worker and two queued tasks, another thread is needed.
      if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return;
      }
      if (threads_.size() < max_workers_) {
        try {
          threads_.emplace_back([this] { work_loop(); });
          return;
        } catch (const std::system_error&) {
          // No new thread: a running worker takes the call when it is free; with none at all,
          // the call is cancelled.
          if (!threads_.empty()) return;
          // No worker exists to take the task, so its responder is taken back before the entry
          // goes, and answers below, outside the lock.
          responder = std::move(queue_.back().responder);
          queue_.pop_back();
        }
      } else {
        return;
      }
    }
  }
  // The work never ran, which is what a cancelled task is.
  responder({false, json_string(failure_prefix + cancelled_text(id))});
}

void TaskRunner::work_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left to answer
    Task task = std::move(queue_.front());
    queue_.pop_front();
    // The task runs unlocked, so other workers and spawn() go on meanwhile.
    lock.unlock();
    run(task);
    lock.lock();
  }
}

void TaskRunner::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Swapped out so that the joins happen without the lock, which the workers need to finish; a
    // second join() finds no threads.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
}
