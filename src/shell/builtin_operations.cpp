/*
 * Carries out the "plugin:" operations and lists them in one table. Window, process, event and app
 * entries answer at once from the call or the context. The updater entries share the state's
 * resource table: a check stores an offer and gives the page its rid, and later downloads,
 * installs and closes name that rid. Downloaded bytes stay with their offer between calls, so an
 * install on its own needs an earlier successful download of the same rid.
 */
#include "shell/builtin_operations.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/page_calls.hpp"
#include "shell/page_json.hpp"
#include "shell/permissions.hpp"
#include "shell/progress_events.hpp"

namespace {

namespace text {
const char* const unavailable_prefix = "Opération ";
const char* const unavailable_suffix = " non disponible dans ce launcher";
const char* const unknown_resource = "Ressource inconnue: ";
const char* const not_downloaded = "Mise à jour du launcher pas encore téléchargée";
const char* const worker_prefix = "Erreur thread mise à jour du launcher: ";
}  // namespace text

struct UpdateResource {
  UpdateOffer offer;
  std::mutex busy;  // one download or install of one update at a time
  // Empty until a download succeeds; written and read only while busy is held.
  std::optional<std::string> verified_bytes;
};

}  // namespace

// The mutex guards the map and the rid counter and is held just for the lookup or change itself,
// so a long download never blocks another rid. The listener counter is atomic and needs no lock.
struct BuiltinState {
  std::atomic<std::uint64_t> next_listener{1};

  std::uint64_t add(UpdateOffer offer) {
    auto resource = std::make_shared<UpdateResource>();
    resource->offer = std::move(offer);
    std::lock_guard lock(mutex_);
    // Rids start at 1 and only go up, so a closed rid is not handed out again and a late call with
    // it finds nothing.
    const std::uint64_t rid = next_rid_++;
    resources_.emplace(rid, std::move(resource));
    return rid;
  }
  // Returns shared ownership: a close during a download removes the entry from the map, yet the
  // running operation keeps its resource until it ends.
  std::shared_ptr<UpdateResource> find(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    const auto it = resources_.find(rid);
    return it == resources_.end() ? nullptr : it->second;
  }
  bool close(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    return resources_.erase(rid) == 1;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<UpdateResource>> resources_;
  std::uint64_t next_rid_ = 1;
};

std::shared_ptr<BuiltinState> new_builtin_state() { return std::make_shared<BuiltinState>(); }

bool is_builtin_call(std::string_view name) { return name.starts_with("plugin:"); }

namespace {

UpdaterSettings settings_of(const BuiltinContext& c) {
  return updater_settings(c.deployment, c.current_version);
}

std::shared_ptr<UpdateTransport> transport_of(const BuiltinContext& c) {
  return c.update_transport ? c.update_transport
                            : https_update_transport(c.deployment, c.download_budget);
}

// The argument rules have held: the values are there and of their kind.
std::uint64_t rid_of(const PageCall& call) { return call.args.at("rid").get<std::uint64_t>(); }
// Needs the onEvent argument, which only the two downloading entries require; a plain install must
// not get here, since at() throws on a missing member.
std::uint64_t channel_of(const PageCall& call) {
  return call.args.at("onEvent").at("__channel").get<std::uint64_t>();
}

// Three results: a failure when the check fails, null when there is no update, or the description
// of the offer with its rid.
Outcome<JsonRecord> run_check(const BuiltinContext& c) {
  auto transport = transport_of(c);
  auto offer = check_for_update(settings_of(c), *transport);
  if (!offer) return failure(offer.error());
  if (!*offer) return JsonRecord(nullptr);
  // The description is made first, with 0 as a placeholder, because add() moves the offer away.
  // The real rid then replaces the 0: 1 for the first offer stored, 2 for the next.
  JsonRecord description = update_description(0, **offer, c.current_version);
  description["rid"] = c.state->add(std::move(**offer));
  return description;
}

Outcome<void> download_into(const BuiltinContext& c, const PageCall& call,
                            UpdateResource& resource) {
  UpdateChannelEvents events(call.app, channel_of(call));
  auto transport = transport_of(c);
  auto bytes = download_update(resource.offer, settings_of(c), *transport, events);
  if (!bytes) return failure(bytes.error());
  // Reached only after success, so a failed repeat download leaves earlier bytes in place.
  resource.verified_bytes = std::move(*bytes);
  return {};
}

Outcome<JsonRecord> install_from(const BuiltinContext& c, const PageCall& call,
                                 UpdateResource& resource) {
  if (!resource.verified_bytes) return failure(text::not_downloaded);
  const UpdateInstaller installer =
      c.update_installer ? c.update_installer : system_update_installer();
  auto handed = install_update(resource.offer, *resource.verified_bytes, installer);
  if (!handed) return failure(handed.error());
  // When the hand-off requires it, the window is asked to exit with status 0; other results leave
  // the launcher running. Without a window nothing is asked, and the answer is null either way.
  if (*handed == platform::UpdateHandOff::process_must_exit && call.window) call.window->exit(0);
  return JsonRecord(nullptr);
}

enum class UpdaterSteps { download, install, download_and_install };

// Finds the resource, then holds its busy lock through all the steps. An install that arrives
// while the same rid is downloading waits here and then sees the stored bytes; another rid has its
// own lock and goes on.
Outcome<JsonRecord> run_updater(const BuiltinContext& c, const PageCall& call, UpdaterSteps steps) {
  const std::uint64_t rid = rid_of(call);
  auto resource = c.state->find(rid);
  if (!resource) return failure(text::unknown_resource + std::to_string(rid));
  std::lock_guard lock(resource->busy);
  // A plain install skips this block, a plain download ends inside it, and the combined operation
  // falls through to the install under the same lock, so nothing can replace the bytes in between.
  if (steps != UpdaterSteps::install) {
    if (auto done = download_into(c, call, *resource); !done) return failure(done.error());
    if (steps == UpdaterSteps::download) return JsonRecord(nullptr);
  }
  return install_from(c, call, *resource);
}

// Takes the WindowHost method as a member pointer, so minimize and close share the missing-window
// check and the change of an empty success into null.
Outcome<JsonRecord> window_action(const PageCall& call, Outcome<void> (WindowHost::*action)()) {
  if (!call.window) return failure("Fenêtre du launcher indisponible");
  auto done = (call.window->*action)();
  if (!done) return failure(done.error());
  return JsonRecord(nullptr);
}

}  // namespace

CommandTable builtin_operations(std::shared_ptr<const BuiltinContext> context) {
  using Call = const PageCall&;
  using enum ArgumentKind;
  const auto window = CommandThread::window;
  const auto worker = CommandThread::worker;
  const bool network = true;
  const auto& c = context;
  const std::string updater_failure = text::worker_prefix;
  // Makes one handler per choice of steps. Capturing c copies the shared pointer, so the context,
  // and the state in it, lives as long as the table's handlers.
  const auto updater = [c](UpdaterSteps steps) {
    return [c, steps](Call call) { return run_updater(*c, call, steps); };
  };
  // The answer is fixed when the table is built, so these entries return the same value for each
  // call.
  const auto value = [](JsonRecord answer) {
    return [answer](Call) -> Outcome<JsonRecord> { return answer; };
  };
  return {
      {"plugin:window|minimize", window, "",
       [](Call call) { return window_action(call, &WindowHost::minimize); }},
      {"plugin:window|close", window, "",
       [](Call call) { return window_action(call, &WindowHost::close); }},
      {"plugin:process|restart",
       window,
       "",
       [](Call call) -> Outcome<JsonRecord> {
         if (call.window) call.window->restart();
         return JsonRecord(nullptr);
       },
       !network,
       {},
       true},
      {"plugin:process|exit",
       window,
       "",
       [](Call call) -> Outcome<JsonRecord> {
         // Arguments without "code" mean status 0; {"code": 3} exits with 3.
         const int status = call.args.is_object() && call.args.contains("code")
                                ? call.args.at("code").get<int>()
                                : 0;
         if (call.window) call.window->exit(status);
         return JsonRecord(nullptr);
       },
       !network,
       {{"code", optional_int32}},
       true},
      // The bridge keeps the page's handlers; the back end only hands out the id that unlisten
      // will name.
      {"plugin:event|listen",
       window,
       "",
       [c](Call) -> Outcome<JsonRecord> {
         // fetch_add returns the value before the increment, so the first listener gets 1.
         return JsonRecord(c->state->next_listener.fetch_add(1));
       },
       !network,
       {"event"}},
      {"plugin:event|unlisten", window, "", value(nullptr)},
      {"plugin:app|version", window, "", value(c->current_version)},
      {"plugin:app|shell_version", window, "", value(c->current_version)},
      {"plugin:app|identifier", window, "", value(c->identifier)},
      {"plugin:resources|close",
       window,
       "",
       [c](Call call) -> Outcome<JsonRecord> {
         const std::uint64_t rid = rid_of(call);
         // Closing the same rid twice fails the second time, with the number at the end of the
         // text, as in "Ressource inconnue: 3".
         if (!c->state->close(rid)) return failure(text::unknown_resource + std::to_string(rid));
         return JsonRecord(nullptr);
       },
       !network,
       {{"rid", unsigned_integer}}},
      {"plugin:updater|check", worker, updater_failure, [c](Call) { return run_check(*c); },
       network},
      {"plugin:updater|download",
       worker,
       updater_failure,
       updater(UpdaterSteps::download),
       network,
       {{"rid", unsigned_integer}, {"onEvent", channel}}},
      {"plugin:updater|download_and_install",
       worker,
       updater_failure,
       updater(UpdaterSteps::download_and_install),
       network,
       {{"rid", unsigned_integer}, {"onEvent", channel}}},
      // Hands verified bytes to the system: no request, yet long enough to keep off the window.
      {"plugin:updater|install",
       worker,
       updater_failure,
       updater(UpdaterSteps::install),
       !network,
       {{"rid", unsigned_integer}}},
  };
}

std::string unavailable_operation_text(std::string_view name) {
  return text::unavailable_prefix + std::string(name) + text::unavailable_suffix;
}

void call_builtin(std::string_view name, const nlohmann::json& args, Responder responder,
                  std::shared_ptr<AppHandle> app, WindowHost& window,
                  std::shared_ptr<const BuiltinContext> context) {
  if (!is_builtin_call(name)) {
    // Names without the prefix are refused before any table is built, with the text as a JSON
    // string.
    responder({false, json_string(not_allowed_text(name))});
    return;
  }
  // The dispatcher gets no launcher commands, just the context's pool. Rids outlast this temporary
  // object because they live in the context's state: a check and a later download work together
  // when both calls pass the same context.
  const PageCalls calls(Dispatcher({}, context->runner), context);
  calls.handle(name, args, std::move(responder), app, window);
}
