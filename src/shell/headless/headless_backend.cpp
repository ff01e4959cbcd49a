#include "shell/headless/headless_backend.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "net/thread_rules.hpp"
#include "platform/process.hpp"
#include "shell/bridge/protocol.hpp"

namespace headless {

namespace {

constexpr const char* unreadable_line_text = "Ligne d'entrée illisible (JSON attendu): ";
constexpr const char* unknown_request_text =
    "Requête inconnue: il faut \"invoke\" (texte) ou \"listen\" (texte)";

// Standard output, one whole line at a time, whatever thread writes.
class Lines {
 public:
  explicit Lines(std::FILE* out) : out_(out) {}
  bool write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::FILE* out_;
  bool closed_ = false;
};

// The page's side of the protocol: which events are listened to, which channel belongs to which
// call, and how many calls still owe an answer.
class Session final : public AppHandle {
 public:
  explicit Session(std::FILE* out) : lines_(out) {}

  Outcome<void> emit(std::string_view event, std::string payload_json) override {
    if (!nlohmann::json::accept(payload_json)) {
      return failure("payload of event " + std::string(event) + " is not JSON");
    }
    std::optional<std::string> line;
    {
      std::lock_guard lock(mutex_);
      if (const auto channel = bridge::channel_of_event(event)) {
        const auto owner = channels_.find(*channel);
        if (owner != channels_.end()) {
          line = "{\"id\":" + owner->second.dump() + ",\"channel\":" + payload_json + "}";
        }
      } else if (listened_.contains(std::string(event))) {
        line = "{\"event\":" + json_string(event) + ",\"payload\":" + payload_json + "}";
      }
    }
    if (line && !lines_.write(*line)) return failure("the window is closed");
    return {};
  }

  // Replaces each "onEvent": true of `args` by a channel of the call `id`.
  void open_channels(const nlohmann::json& id, nlohmann::json& args) {
    if (!args.is_object()) return;
    const auto found = args.find("onEvent");
    if (found == args.end() || *found != true) return;
    std::lock_guard lock(mutex_);
    const std::uint64_t channel = next_channel_++;
    channels_.emplace(channel, id);
    *found = {{"__channel", channel}};
  }

  void listen(const std::string& event) {
    std::lock_guard lock(mutex_);
    listened_.insert(event);
  }

  Responder responder(const nlohmann::json& id) {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    return [this, id](Answer answer) {
      // Answer::json is JSON text already (a string on failure): placed as it is.
      lines_.write("{\"id\":" + id.dump() + (answer.success ? ",\"ok\":" : ",\"err\":") +
                   answer.json + "}");
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) settled_.notify_all();
    };
  }

  void wait_for_answers() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return pending_ == 0; });
  }

  void write(const std::string& line) { lines_.write(line); }
  void close() { lines_.close(); }

 private:
  Lines lines_;
  std::mutex mutex_;
  std::condition_variable settled_;
  std::set<std::string> listened_;
  std::map<std::uint64_t, nlohmann::json> channels_;
  std::uint64_t next_channel_ = 1;
  std::size_t pending_ = 0;
};

// The window and process operations, without a window.
class HeadlessWindow final : public WindowHost {
 public:
  HeadlessWindow(Session& session, const Options& options)
      : session_(session), options_(options), reader_(std::this_thread::get_id()) {}

  Outcome<void> minimize() override { return {}; }
  Outcome<void> close() override {
    end(0);
    return {};
  }
  void restart() override {
    if (auto started = platform::start_again(options_.arguments); !started) {
      std::fprintf(stderr, "restart: %s\n", started.error().c_str());
    }
    end(0);
  }
  void exit(int status) override { end(status); }

  std::optional<int> ending() const {
    std::lock_guard lock(mutex_);
    return ending_;
  }

 private:
  void end(int status) {
    {
      std::lock_guard lock(mutex_);
      if (!ending_) ending_ = status;
    }
    // The reader stops after the call it is making. From a worker (a Windows self-update), the
    // reader may be waiting on input that never comes: the process ends here.
    if (std::this_thread::get_id() != reader_) {
      session_.close();
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }

  Session& session_;
  const Options& options_;
  std::thread::id reader_;
  mutable std::mutex mutex_;
  std::optional<int> ending_;
};

// One line without its end, read a byte at a time so that nothing past it is taken from the
// stream: a restarted process reads on from the next line. None at the end of input.
std::optional<std::string> read_line(std::FILE* in) {
  std::string line;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
}

void handle_line(const std::string& line, const PageCalls& calls,
                 const std::shared_ptr<Session>& session, HeadlessWindow& window) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto request = nlohmann::json::parse(line, nullptr, false);
  if (!request.is_object() || !request.contains("id") || !request["id"].is_number()) {
    std::fprintf(stderr, "%s%s\n", unreadable_line_text, line.c_str());
    return;
  }
  const nlohmann::json id = request["id"];
  if (request.contains("listen") && request["listen"].is_string()) {
    const std::string event = request["listen"].get<std::string>();
    Responder answer = session->responder(id);
    calls.handle(
        "plugin:event|listen", {{"event", event}},
        [session, event, answer](Answer a) {
          if (a.success) session->listen(event);
          answer(std::move(a));
        },
        session, window);
    return;
  }
  if (!request.contains("invoke") || !request["invoke"].is_string()) {
    session->responder(id)({false, json_string(unknown_request_text)});
    return;
  }
  nlohmann::json args = request.value("args", nlohmann::json::object());
  session->open_channels(id, args);
  calls.handle(request["invoke"].get<std::string>(), args, session->responder(id), session, window);
}

}  // namespace

int run(const PageCalls& calls, TaskRunner& pool, const Options& options, std::FILE* in,
        std::FILE* out) {
  // Unbuffered: bytes after the current line stay in the stream for a restarted process.
  std::setvbuf(in, nullptr, _IONBF, 0);
  // The reading thread stands for the window's: it must never wait on the network either.
  const net::NoNetworkOnThisThread no_network;
  auto session = std::make_shared<Session>(out);
  HeadlessWindow window(*session, options);
  while (!window.ending()) {
    auto line = read_line(in);
    if (!line) break;
    handle_line(*line, calls, session, window);
  }
  if (const auto status = window.ending()) {
    // Ending on request: no further line is written; running calls stop at their next event.
    session->close();
    pool.join();
    return *status;
  }
  session->wait_for_answers();
  pool.join();
  return 0;
}

}  // namespace headless
