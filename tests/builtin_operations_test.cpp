/*
 * Drives the shell's built-in operations through call_builtin the way a page request arrives, with
 * fakes in place of the window, the app handle, the update transport and the installer. Harness
 * owns these fakes and ties the update ones into a shared BuiltinContext; its call() turns the
 * callback answer into a blocking result. An update test publishes a signed release, runs the
 * check to obtain a resource id, then downloads and installs with that id, and last reads what the
 * fakes recorded. The permission test and the table test need no harness and inspect the granted
 * names directly.
 */
#include "shell/builtin_operations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "crypto/minisign.hpp"
#include "shell/permissions.hpp"

namespace {

// Keeps window requests as text in the order they arrive. Some operations are marked for a worker
// thread, so writing and seen() share one mutex.
class FakeWindow final : public WindowHost {
 public:
  std::vector<std::string> calls;
  Outcome<void> minimize() override { return note("minimize"); }
  Outcome<void> close() override { return note("close"); }
  void restart() override { note("restart"); }
  void exit(int status) override { note("exit " + std::to_string(status)); }

  // Returns a copy made under the lock, so a test compares a stable snapshot even if another
  // request is recorded meanwhile.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return calls;
  }

 private:
  // Reports success for whatever it records, so a failed answer in these tests comes from the
  // operation layer and not from the window.
  Outcome<void> note(std::string what) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(what));
    return {};
  }
  std::mutex mutex_;
};

class RecordingApp final : public AppHandle {
 public:
  Outcome<void> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), std::move(payload));
    return {};
  }
  // Tests read this directly, without the mutex, and so only after call() has returned the answer.
  std::vector<std::pair<std::string, std::string>> events;

 private:
  std::mutex mutex_;
};

// Serves the feed and the artifact from memory and ignores the requested address, so the update
// tests touch no network.
class ServedUpdate final : public UpdateTransport {
 public:
  std::string feed_body;
  std::string artifact;
  // Raised before on_start runs, so a count of zero proves that an operation was refused before it
  // reached the transport.
  int downloads = 0;
  Outcome<FeedResponse> fetch_feed(const std::string&) override {
    return FeedResponse{200, feed_body};
  }
  Outcome<void> download(const std::string&,
                         const std::function<Outcome<void>(std::optional<std::uint64_t>)>& on_start,
                         const std::function<Outcome<void>(std::string_view)>& on_chunk) override {
    ++downloads;
    // No length is announced, and the Started event expected below carries empty data. A failure
    // from on_start ends the download before any byte is passed on.
    if (auto ok = on_start(std::nullopt); !ok) return ok;
    // The whole artifact goes out as one chunk: 100000 bytes give a single Progress event with
    // chunkLength 100000.
    return on_chunk(artifact);
  }
};

struct Installed {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;  // bytes, artifact name
};

struct Harness {
  std::shared_ptr<BuiltinContext> context = std::make_shared<BuiltinContext>();
  std::shared_ptr<ServedUpdate> served = std::make_shared<ServedUpdate>();
  std::shared_ptr<Installed> installed = std::make_shared<Installed>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  FakeWindow window;
  minisign::KeyPair key = minisign::generate_key_pair();
  // Read by the installer callback at the moment of the install, so a test may change it after the
  // harness is built.
  platform::UpdateHandOff hand_off = platform::UpdateHandOff::restart;

  Harness() {
    context->current_version = "1.0.0";
    context->deployment.server_url = "https://127.0.0.1:1";
    // The key pair is generated for each harness, so a release signed by one harness does not
    // verify in another.
    context->deployment.updater_pubkey = minisign::public_key_file(key.public_key);
    context->update_transport = served;
    // Captures this to read hand_off, so the harness must stay at its address and outlive the
    // calls made through the context.
    context->update_installer = [installed = installed, this](
                                    std::string_view bytes,
                                    std::string_view name) -> Outcome<platform::UpdateHandOff> {
      std::lock_guard lock(installed->mutex);
      installed->calls.emplace_back(std::string(bytes), std::string(name));
      return hand_off;
    };
  }

  // Offers a release to the next check, replacing the one before. The artifact is what the
  // transport delivers and signed_bytes is what the signature covers: equal for a good release,
  // different to imitate a tampered download.
  void publish(const std::string& version, const std::string& artifact,
               const std::string& signed_bytes) {
    served->artifact = artifact;
    // The text signed along with the bytes repeats the version and target that the feed declares,
    // so both descriptions of the release agree. A minisign signature spans several lines; base64
    // turns it into something that fits in a JSON string.
    const std::string signature = minisign::base64_encode(
        minisign::sign(signed_bytes, key.secret_key,
                       "timestamp:1\tfile:vortelund-launcher\tversion:" + version +
                           "\ttarget:" + update_target()));
    // The JSON is pasted together without escaping, so version must hold no quote or backslash.
    // The platform key comes from update_target(), which lets the entry match the machine that
    // runs the test.
    served->feed_body =
        R"({"version":")" + version + R"(","notes":"n","pub_date":"2025-01-01T00:00:00Z",)" +
        R"("platforms":{")" + update_target() +
        R"(":{"url":"https://127.0.0.1:1/repo/launcher/vortelund-launcher","signature":")" +
        signature + R"("}}})";
  }

  // Waits for the answer through a promise shared with the callback. The callback may answer only
  // once, since a second set_value would throw. An answer slower than 20 seconds is recorded as a
  // failure under the operation's name.
  Answer call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    call_builtin(
        name, args, [promise](Answer a) { promise->set_value(std::move(a)); }, app, window,
        context);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return future.get();
  }
};

// Unwraps an answer that is a JSON string, as the refusals are. It throws for null or an object,
// so those answers are compared through json instead.
std::string text_of(const Answer& a) { return nlohmann::json::parse(a.json).get<std::string>(); }

}  // namespace

TEST(Permissions, GrantsExactlyNinetyFiveOperationsToTheMainWindow) {
  const auto& granted = granted_builtin_operations();
  EXPECT_EQ(granted.size(), 95u);
  std::map<std::string, int> per_component;
  // The result of the split is dereferenced unchecked, so each granted name has to have the
  // plugin:component|operation form.
  for (const auto& name : granted)
    ++per_component[std::string(split_builtin_name(name)->component)];
  // These counts add up to the 95 above. They also catch a name that moves from one component to
  // another, which leaves the total unchanged.
  EXPECT_EQ(per_component, (std::map<std::string, int>{{"app", 6},
                                                       {"event", 4},
                                                       {"image", 5},
                                                       {"menu", 20},
                                                       {"path", 8},
                                                       {"process", 2},
                                                       {"resources", 1},
                                                       {"tray", 10},
                                                       {"updater", 4},
                                                       {"webview", 4},
                                                       {"window", 31}}));
  // Both parts of the caller have to match: another label with true is refused, and so is main
  // with false. Without a caller argument the check passes for these names.
  for (const char* used :
       {"plugin:window|minimize", "plugin:window|close", "plugin:event|listen",
        "plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart",
        "plugin:updater|install", "plugin:window|unminimize"}) {
    EXPECT_TRUE(builtin_allowed(used)) << used;
    EXPECT_FALSE(builtin_allowed(used, {"second", true})) << used;
    EXPECT_FALSE(builtin_allowed(used, {"main", false})) << used;
  }
  // Covers operations left out of granted components, components that are not granted at all, a
  // changed letter case, a trailing space, missing parts and a command without the plugin prefix.
  // A name is granted only on an exact match.
  for (const char* refused : {"plugin:window|start_dragging",
                              "plugin:window|maximize",
                              "plugin:window|toggle_maximize",
                              "plugin:window|set_size",
                              "plugin:window|set_title",
                              "plugin:window|set_decorations",
                              "plugin:app|app_hide",
                              "plugin:event|emit_all",
                              "plugin:image|to_file",
                              "plugin:menu|new",
                              "plugin:path|temp_dir",
                              "plugin:process|kill",
                              "plugin:resources|open",
                              "plugin:tray|new",
                              "plugin:updater|uninstall",
                              "plugin:webview|create_webview",
                              "plugin:fs|read_file",
                              "plugin:shell|open",
                              "plugin:Window|minimize",
                              "plugin:window|Minimize",
                              "plugin:window|minimize ",
                              "plugin:window",
                              "window|minimize",
                              "plugin:|",
                              "check_client"}) {
    EXPECT_FALSE(builtin_allowed(refused)) << refused;
  }
}

TEST(BuiltinOperations, RefusedCallsAnswerTheAclTextAndTouchNothing) {
  Harness h;
  // The last name has no bar and so cannot be split, yet it gets the same refusal, quoted exactly
  // as it was sent.
  for (const char* name :
       {"plugin:window|start_dragging", "plugin:window|maximize", "plugin:process|kill",
        "plugin:unknown|minimize", "plugin:window-minimize"}) {
    const Answer a = h.call(name);
    EXPECT_FALSE(a.success);
    EXPECT_EQ(text_of(a), std::string("Command ") + name + " not allowed by ACL");
  }
  EXPECT_TRUE(h.window.seen().empty());
  EXPECT_TRUE(h.app->events.empty());
  EXPECT_TRUE(is_builtin_call("plugin:window|close"));
  EXPECT_FALSE(is_builtin_call("check_client"));
}

TEST(BuiltinOperations, WindowProcessEventAndAppOperations) {
  Harness h;
  // An operation that succeeds without a value answers the JSON text null, not an empty string.
  EXPECT_EQ(h.call("plugin:window|minimize", {{"label", "main"}}).json, "null");
  EXPECT_EQ(h.call("plugin:window|close", {{"label", "main"}}).json, "null");
  EXPECT_EQ(h.call("plugin:process|exit", {{"code", 3}}).json, "null");
  EXPECT_EQ(h.call("plugin:process|restart").json, "null");
  const Answer bad_code = h.call("plugin:process|exit", {{"code", "x"}});
  EXPECT_FALSE(bad_code.success);
  // The exact list also proves that the exit with a text code was stopped before the window: only
  // exit 3 appears.
  EXPECT_EQ(h.window.seen(), (std::vector<std::string>{"minimize", "close", "exit 3", "restart"}));

  const Answer first =
      h.call("plugin:event|listen",
             {{"event", "install-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 4}});
  const Answer second =
      h.call("plugin:event|listen", {{"event", "install-progress"}, {"handler", 5}});
  ASSERT_TRUE(first.success && second.success);
  // Two listeners on the same event get different ids. The second call leaves out target, which is
  // therefore optional.
  EXPECT_NE(first.json, second.json);
  EXPECT_EQ(h.call("plugin:event|unlisten", {{"event", "install-progress"}, {"eventId", 1}}).json,
            "null");
  EXPECT_EQ(h.call("plugin:app|version").json, "\"1.0.0\"");
  EXPECT_EQ(h.call("plugin:app|identifier").json, "\"com.vortelund.launcher\"");

  // Granted, yet meaningless here: a clear failure, never a pretended success.
  const Answer tray = h.call("plugin:tray|set_tooltip", {{"rid", 1}, {"value", "x"}});
  EXPECT_FALSE(tray.success);
  EXPECT_EQ(text_of(tray), "Opération plugin:tray|set_tooltip non disponible dans ce launcher");
}

TEST(BuiltinOperations, ArgumentRulesAnswerBeforeAnythingRuns) {
  Harness h;
  const std::string prefix = "invalid args ";
  // Each row breaks one argument. The expected text names the key, then the command without its
  // component, then the reason.
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string text;
  };
  // No check has run in this harness, so rid 1 names nothing, yet the missing onEvent is what gets
  // reported: arguments are read before the resource is looked up. The exit code 2147483648 is one
  // above the largest i32, and a channel id given as the text "7" is refused where the number 7 is
  // accepted.
  const std::vector<Case> cases = {
      {"plugin:resources|close", nlohmann::json::object(),
       "`rid` for command `close`: command close missing required key rid"},
      {"plugin:updater|install", {{"rid", -1}},
       "`rid` for command `install`: invalid type: -1, expected a non-negative integer"},
      {"plugin:updater|download", {{"rid", 1}},
       "`onEvent` for command `download`: command download missing required key onEvent"},
      {"plugin:updater|download_and_install", {{"rid", 1}, {"onEvent", {{"__channel", "7"}}}},
       R"(`onEvent` for command `download_and_install`: invalid type: {"__channel":"7"}, )"
       "expected a channel"},
      {"plugin:process|exit", {{"code", 2147483648LL}},
       "`code` for command `exit`: invalid type: 2147483648, expected i32"},
      {"plugin:event|listen", {{"handler", 1}},
       "`event` for command `listen`: command listen missing required key event"},
  };
  for (const auto& c : cases) {
    const Answer a = h.call(c.name, c.args);
    EXPECT_FALSE(a.success) << c.name;
    EXPECT_EQ(text_of(a), prefix + c.text) << c.name;
  }
  EXPECT_TRUE(h.window.seen().empty());
  EXPECT_EQ(h.served->downloads, 0);
  // The lowest i32 is still accepted, so the range check includes its lower end.
  EXPECT_EQ(h.call("plugin:process|exit", {{"code", -2147483648LL}}).json, "null");
}

TEST(BuiltinOperations, EveryEntryIsGrantedAndTheNetworkStaysOffTheWindowThread) {
  const auto table = builtin_operations(std::make_shared<BuiltinContext>());
  const auto& granted = granted_builtin_operations();
  // The comparison goes one way: a granted name without an entry in the table passes here.
  for (const auto& entry : table) {
    // An entry the permission set does not grant could never be reached.
    EXPECT_NE(std::find(granted.begin(), granted.end(), entry.name), granted.end()) << entry.name;
    if (entry.network) {
      // A network operation run on the window thread would block the window for as long as the
      // server takes.
      EXPECT_EQ(entry.thread, CommandThread::worker) << entry.name;
    }
  }
  EXPECT_TRUE(check_command_table(table));
}

TEST(BuiltinOperations, CheckThenDownloadAndInstallThroughTheChannel) {
  Harness h;
  const std::string artifact(100000, 'L');
  h.publish("1.3.0", artifact, artifact);

  const Answer check = h.call("plugin:updater|check");
  ASSERT_TRUE(check.success) << check.json;
  const auto description = nlohmann::json::parse(check.json);
  EXPECT_EQ(description.at("version"), "1.3.0");
  EXPECT_EQ(description.at("currentVersion"), "1.0.0");
  // The later operations find the update through this id, so it has to come from the check's
  // answer and cannot be a fixed number.
  const auto rid = description.at("rid").get<std::uint64_t>();

  const Answer done = h.call("plugin:updater|download_and_install",
                             {{"rid", rid}, {"onEvent", {{"__channel", 7}}}});
  ASSERT_TRUE(done.success) << done.json;
  EXPECT_EQ(done.json, "null");
  // One event each for the start, the single chunk and the end, in that order. Channel id 7
  // becomes the event name __channel:7.
  ASSERT_EQ(h.app->events.size(), 3u);
  for (const auto& [event, payload] : h.app->events) EXPECT_EQ(event, "__channel:7");
  EXPECT_EQ(h.app->events[0].second, R"({"event":"Started","data":{}})");
  EXPECT_EQ(h.app->events[1].second, R"({"event":"Progress","data":{"chunkLength":100000}})");
  // Finished has no data member, while Started carries an empty object. The texts are compared
  // whole, so member order counts too.
  EXPECT_EQ(h.app->events[2].second, R"({"event":"Finished"})");
  ASSERT_EQ(h.installed->calls.size(), 1u);
  EXPECT_EQ(h.installed->calls[0].first, artifact);
  EXPECT_EQ(h.installed->calls[0].second, "vortelund-launcher");
  EXPECT_TRUE(h.window.seen().empty()) << "on Linux the page restarts the launcher itself";

  // The resource lives until closed; afterwards its id is unknown.
  EXPECT_EQ(h.call("plugin:resources|close", {{"rid", rid}}).json, "null");
  const Answer closed = h.call("plugin:updater|install", {{"rid", rid}});
  EXPECT_FALSE(closed.success);
  EXPECT_EQ(text_of(closed), "Ressource inconnue: " + std::to_string(rid));
}

TEST(BuiltinOperations, ABadSignatureNeverReachesTheInstaller) {
  Harness h;
  // The signature is genuine but covers other bytes, so the mismatch can only show once the
  // artifact has been downloaded. The check before it still succeeds.
  h.publish("2.0.0", "tampered launcher", "signed launcher");
  const auto rid = nlohmann::json::parse(h.call("plugin:updater|check").json).at("rid");
  const Answer a = h.call("plugin:updater|download_and_install",
                          {{"rid", rid}, {"onEvent", {{"__channel", 1}}}});
  EXPECT_FALSE(a.success);
  EXPECT_TRUE(text_of(a).starts_with("Signature de la mise à jour invalide")) << text_of(a);
  EXPECT_TRUE(h.installed->calls.empty());
  // Nothing verified was kept, so a separate install has nothing to install.
  const Answer install = h.call("plugin:updater|install", {{"rid", rid}});
  // The text differs from the one for an unknown resource: the failed download leaves the id
  // valid, only without bytes to install.
  EXPECT_EQ(text_of(install), "Mise à jour du launcher pas encore téléchargée");
  EXPECT_TRUE(h.installed->calls.empty());
}

TEST(BuiltinOperations, UpdaterEdgeCases) {
  Harness h;
  h.publish("1.0.0", "same", "same");
  // A feed offering the running version answers null and no resource id, so there is nothing to
  // close afterwards.
  EXPECT_EQ(h.call("plugin:updater|check").json, "null");

  h.publish("1.1.0", "x", "x");
  const auto rid = nlohmann::json::parse(h.call("plugin:updater|check").json).at("rid");
  const Answer no_channel = h.call("plugin:updater|download_and_install", {{"rid", rid}});
  EXPECT_FALSE(no_channel.success);
  // The missing channel is reported before the transport is used.
  EXPECT_EQ(h.served->downloads, 0);
  const Answer bad_rid =
      h.call("plugin:updater|download", {{"rid", "1"}, {"onEvent", {{"__channel", 1}}}});
  EXPECT_FALSE(bad_rid.success);

  // download then install, the two-step form; on Windows the installer's start ends the process.
  h.hand_off = platform::UpdateHandOff::process_must_exit;
  EXPECT_EQ(h.call("plugin:updater|download", {{"rid", rid}, {"onEvent", {{"__channel", 2}}}}).json,
            "null");
  // The first step only keeps the downloaded bytes with the resource; the installer runs when
  // install is called with the same id.
  EXPECT_TRUE(h.installed->calls.empty());
  EXPECT_EQ(h.call("plugin:updater|install", {{"rid", rid}}).json, "null");
  EXPECT_EQ(h.installed->calls.size(), 1u);
  // process_must_exit makes the operation ask the window host for exit 0. With the restart
  // hand-off, the window saw no request at all.
  EXPECT_EQ(h.window.seen(), std::vector<std::string>{"exit 0"});

  // No key configured: the check still answers, nothing can be installed.
  Harness keyless;
  keyless.publish("1.1.0", "x", "x");
  keyless.context->deployment.updater_pubkey = "";
  const auto keyless_rid =
      nlohmann::json::parse(keyless.call("plugin:updater|check").json).at("rid");
  const Answer refused = keyless.call("plugin:updater|download_and_install",
                                      {{"rid", keyless_rid}, {"onEvent", {{"__channel", 1}}}});
  EXPECT_EQ(text_of(refused),
            "Clé publique de mise à jour absente : aucune mise à jour du launcher ne peut être "
            "installée");
  // The refusal comes before the artifact is requested, unlike a bad signature, which needs the
  // download first.
  EXPECT_EQ(keyless.served->downloads, 0);
  EXPECT_TRUE(keyless.installed->calls.empty());
}
