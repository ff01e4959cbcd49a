#include "shell/builtin_operations.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/permissions.hpp"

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
  std::optional<std::string> verified_bytes;
};

}  // namespace

struct BuiltinState {
  std::atomic<std::uint64_t> next_listener{1};

  std::uint64_t add(UpdateOffer offer) {
    auto resource = std::make_shared<UpdateResource>();
    resource->offer = std::move(offer);
    std::lock_guard lock(mutex_);
    const std::uint64_t rid = next_rid_++;
    resources_.emplace(rid, std::move(resource));
    return rid;
  }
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

bool is_non_negative_integer(const nlohmann::json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::string args_prefix(std::string_view key, std::string_view operation) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(operation) + "`: ";
}

Outcome<std::uint64_t> unsigned_argument(const nlohmann::json& args, std::string_view key,
                                         std::string_view operation) {
  if (!args.is_object() || !args.contains(key)) {
    return failure(args_prefix(key, operation) + "command " + std::string(operation) +
                   " missing required key " + std::string(key));
  }
  const auto& value = args.at(std::string(key));
  if (!is_non_negative_integer(value)) {
    return failure(args_prefix(key, operation) + "invalid type: " + value.dump() +
                   ", expected a non-negative integer");
  }
  return value.get<std::uint64_t>();
}

// The page's callback, turned by the bridge into {"__channel": N}.
Outcome<std::uint64_t> channel_argument(const nlohmann::json& args, std::string_view operation) {
  const std::string key = "onEvent";
  if (!args.is_object() || !args.contains(key)) {
    return failure(args_prefix(key, operation) + "command " + std::string(operation) +
                   " missing required key " + key);
  }
  const auto& value = args.at(key);
  if (!value.is_object() || !value.contains("__channel") ||
      !is_non_negative_integer(value.at("__channel"))) {
    return failure(args_prefix(key, operation) + "invalid type: " + value.dump() +
                   ", expected a channel");
  }
  return value.at("__channel").get<std::uint64_t>();
}

class ChannelEvents final : public DownloadEvents {
 public:
  ChannelEvents(std::shared_ptr<AppHandle> app, std::uint64_t channel)
      : app_(std::move(app)), event_("__channel:" + std::to_string(channel)) {}
  Outcome<void> started(std::optional<std::uint64_t> length) override {
    return send(started_event(length));
  }
  Outcome<void> progress(std::uint64_t length) override { return send(progress_event(length)); }
  Outcome<void> finished() override { return send(finished_event()); }

 private:
  Outcome<void> send(const JsonRecord& message) {
    if (!app_) return {};
    return app_->emit(event_, json_text(message));
  }
  std::shared_ptr<AppHandle> app_;
  std::string event_;
};

struct Call {
  std::string name;
  std::string operation;
  nlohmann::json args;
  std::shared_ptr<AppHandle> app;
  WindowHost* window;
  std::shared_ptr<const BuiltinContext> context;
};

UpdaterSettings settings_of(const BuiltinContext& c) {
  return updater_settings(c.deployment, c.current_version);
}

std::shared_ptr<UpdateTransport> transport_of(const BuiltinContext& c) {
  return c.update_transport ? c.update_transport : https_update_transport(c.deployment);
}

Outcome<std::shared_ptr<UpdateResource>> resource_argument(const Call& call) {
  auto rid = unsigned_argument(call.args, "rid", call.operation);
  if (!rid) return failure(rid.error());
  auto resource = call.context->state->find(*rid);
  if (!resource) return failure(text::unknown_resource + std::to_string(*rid));
  return resource;
}

Outcome<JsonRecord> run_check(const Call& call) {
  const BuiltinContext& c = *call.context;
  auto transport = transport_of(c);
  auto offer = check_for_update(settings_of(c), *transport);
  if (!offer) return failure(offer.error());
  if (!*offer) return JsonRecord(nullptr);
  JsonRecord description = update_description(0, **offer, c.current_version);
  description["rid"] = c.state->add(std::move(**offer));
  return description;
}

Outcome<void> download_into(const Call& call, UpdateResource& resource) {
  auto channel = channel_argument(call.args, call.operation);
  if (!channel) return failure(channel.error());
  const BuiltinContext& c = *call.context;
  ChannelEvents events(call.app, *channel);
  auto transport = transport_of(c);
  auto bytes = download_update(resource.offer, settings_of(c), *transport, events);
  if (!bytes) return failure(bytes.error());
  resource.verified_bytes = std::move(*bytes);
  return {};
}

Outcome<JsonRecord> install_from(const Call& call, UpdateResource& resource) {
  if (!resource.verified_bytes) return failure(text::not_downloaded);
  const BuiltinContext& c = *call.context;
  const UpdateInstaller installer =
      c.update_installer ? c.update_installer : system_update_installer();
  auto handed = install_update(resource.offer, *resource.verified_bytes, installer);
  if (!handed) return failure(handed.error());
  if (*handed == platform::UpdateHandOff::process_must_exit) call.window->exit(0);
  return JsonRecord(nullptr);
}

Outcome<JsonRecord> run_updater(const Call& call) {
  if (call.operation == "check") return run_check(call);
  auto resource = resource_argument(call);
  if (!resource) return failure(resource.error());
  std::lock_guard lock((*resource)->busy);
  if (call.operation == "download" || call.operation == "download_and_install") {
    if (auto done = download_into(call, **resource); !done) return failure(done.error());
    if (call.operation == "download") return JsonRecord(nullptr);
  }
  return install_from(call, **resource);
}

Outcome<JsonRecord> run_now(const Call& call, const BuiltinName& name, Responder& responder) {
  const BuiltinContext& c = *call.context;
  const std::string_view component = name.component;
  const std::string_view op = name.operation;
  if (component == "window") {
    if (op == "minimize" || op == "close") {
      auto done = op == "minimize" ? call.window->minimize() : call.window->close();
      if (!done) return failure(done.error());
      return JsonRecord(nullptr);
    }
  } else if (component == "process") {
    if (op == "restart") {
      responder(encode_outcome(JsonRecord(nullptr)));
      call.window->restart();
      return JsonRecord(nullptr);
    }
    if (op == "exit") {
      int status = 0;
      if (call.args.is_object() && call.args.contains("code")) {
        const auto& code = call.args.at("code");
        const bool fits =
            code.is_number_unsigned()
                ? code.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<int>::max()}
                : code.is_number_integer() &&
                      code.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                      code.get<std::int64_t>() <= std::numeric_limits<int>::max();
        if (!fits) {
          return failure(args_prefix("code", op) + "invalid type: " + code.dump() +
                         ", expected i32");
        }
        status = code.get<int>();
      }
      responder(encode_outcome(JsonRecord(nullptr)));
      call.window->exit(status);
      return JsonRecord(nullptr);
    }
  } else if (component == "event") {
    // The bridge keeps the page's handlers; the back end only hands out the id that unlisten
    // will name.
    if (op == "listen") {
      if (!call.args.is_object() || !call.args.contains("event") ||
          !call.args.at("event").is_string()) {
        return failure(args_prefix("event", op) + "command listen missing required key event");
      }
      return JsonRecord(c.state->next_listener.fetch_add(1));
    }
    if (op == "unlisten") return JsonRecord(nullptr);
  } else if (component == "app") {
    if (op == "version" || op == "shell_version") return JsonRecord(c.current_version);
    if (op == "identifier") return JsonRecord(c.identifier);
  } else if (component == "resources" && op == "close") {
    auto rid = unsigned_argument(call.args, "rid", op);
    if (!rid) return failure(rid.error());
    if (!c.state->close(*rid)) return failure(text::unknown_resource + std::to_string(*rid));
    return JsonRecord(nullptr);
  }
  return failure(text::unavailable_prefix + call.name + text::unavailable_suffix);
}

}  // namespace

void call_builtin(std::string_view name, const nlohmann::json& args, Responder responder,
                  std::shared_ptr<AppHandle> app, WindowHost& window,
                  std::shared_ptr<const BuiltinContext> context) {
  const auto parts = split_builtin_name(name);
  if (!parts || !builtin_allowed(name)) {
    responder({false, json_string(not_allowed_text(name))});
    return;
  }
  Call call{std::string(name), std::string(parts->operation), args, std::move(app), &window,
            std::move(context)};
  if (parts->component == "updater") {
    auto runner = call.context->runner;
    runner->spawn(
        text::worker_prefix, [call = std::move(call)] { return run_updater(call); },
        std::move(responder));
    return;
  }
  // Operations that end the process answer before they act; the others answer here.
  bool answered = false;
  Responder once = [&answered, &responder](Answer a) {
    answered = true;
    responder(std::move(a));
  };
  auto outcome = run_now(call, *parts, once);
  if (!answered) responder(encode_outcome(outcome));
}
