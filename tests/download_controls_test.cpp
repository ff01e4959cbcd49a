// The player's download controls as the page reaches them: the cap kept in settings.json and
// applied to the one shared budget, and the pause.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "platform/user_files.hpp"
#include "services/player_settings.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

// Dispatches and waits in one step, for commands whose name must be known. Both checks are
// EXPECTs, because a function returning an Answer cannot use ASSERT.
Answer call(const Dispatcher& d, std::string_view name,
            nlohmann::json args = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  EXPECT_TRUE(d.dispatch(
      name, args, [promise](Answer a) { promise->set_value(std::move(a)); }, nullptr));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return answer.get();
}

// Works for failures too, since their text is also sent as a JSON string.
nlohmann::json value_of(const Answer& answer) { return nlohmann::json::parse(answer.json); }

// Stands for one start of the launcher: the stored cap is read from the settings file and applied
// to the budget before the dispatcher exists. Building a second one on the same file plays a
// restart.
struct Controls {
  explicit Controls(const fs::path& settings) {
    auto made = std::make_shared<CommandContext>();
    made->settings_file = settings;
    apply_stored_download_limit(*made);
    // The context is filled through a non-const pointer and then shared as const, so the tests and
    // the commands see the same download_control.
    context = made;
    dispatcher.emplace(launcher_commands(context), std::make_shared<TaskRunner>());
  }
  std::shared_ptr<const CommandContext> context;
  // Optional because it can be built only in the constructor's body, once the context is complete.
  std::optional<Dispatcher> dispatcher;
};

}  // namespace

TEST(PlayerSettings, AMissingOrMalformedFileOrMemberIsNoLimit) {
  TempFolder folder;
  // Zero stands for no limit, so each unusable value falls back to it: negative, fractional,
  // quoted, or in a file that is cut short or holds no object. The last case is the largest
  // unsigned 64-bit number and must come through without loss.
  const struct {
    const char* content;  // null: no file
    std::uint64_t expected;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"{\"bytesPerSecond\": 2500000", 0},
      {"[1, 2]", 0},
      {"{\"bytesPerSecond\": -5}", 0},
      {"{\"bytesPerSecond\": 1.5}", 0},
      {"{\"bytesPerSecond\": \"1000\"}", 0},
      {"{\"other\": true}", 0},
      {"{\"bytesPerSecond\": 2500000}", 2500000},
      {"{\"bytesPerSecond\": 18446744073709551615}", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    const fs::path file = folder.path() / "settings.json";
    // Each case starts without a file, so the null case finds none and no case reads what the one
    // before it left.
    fs::remove(file);
    if (c.content) folder.write("settings.json", c.content);
    EXPECT_EQ(read_player_settings(file).bytes_per_second, c.expected)
        << (c.content ? c.content : "(no file)");
  }
}

TEST(PlayerSettings, SavingCreatesTheFolderKeepsOtherMembersAndLeavesNoTemporary) {
  TempFolder folder;
  const fs::path file = folder.path() / "com.vortelund.launcher" / "settings.json";
  // The folder com.vortelund.launcher does not exist yet; the save has to create it.
  ASSERT_TRUE(save_player_settings(file, {.bytes_per_second = 1000000}));
  EXPECT_EQ(read_player_settings(file).bytes_per_second, 1000000u);

  // A member written by a later launcher survives this one's save.
  folder.write("com.vortelund.launcher/settings.json",
               R"({"bytesPerSecond": 1000000, "later": [1, "x"]})");
  ASSERT_TRUE(save_player_settings(file, {.bytes_per_second = 0}));
  const auto stored = nlohmann::json::parse(folder.read("com.vortelund.launcher/settings.json"));
  EXPECT_EQ(stored, nlohmann::json::parse(R"({"bytesPerSecond": 0, "later": [1, "x"]})"));
  std::vector<std::string> names;
  // The settings file must be the sole entry left in the folder. A temporary file left behind by
  // either save would appear in this list.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST(PlayerSettings, AFailedSaveNamesTheFileAndLeavesTheOldOne) {
  TempFolder folder;
  // The folder that should hold the file is a file: nothing can be written there.
  folder.write("blocked", "not a folder");
  const fs::path file = folder.path() / "blocked" / "settings.json";
  const auto saved = save_player_settings(file, {.bytes_per_second = 5});
  ASSERT_FALSE(saved);
  // What follows the bracket depends on the system, so the test compares the fixed beginning.
  EXPECT_TRUE(saved.error().starts_with("Enregistrement des réglages échoué (")) << saved.error();
  EXPECT_EQ(folder.read("blocked"), "not a folder");
}

TEST(UserFiles, ReplacingAFileSwapsItsWholeContent) {
  TempFolder folder;
  // The old content is far longer than the new one. Writing over it in place without shortening
  // the file would leave a tail of the letter a after the word.
  const fs::path file = folder.write("settings.json", std::string(10000, 'a'));
  ASSERT_TRUE(platform::replace_file_durably(file, "short"));
  EXPECT_EQ(folder.read("settings.json"), "short");
  // Counts the folder's entries: one means that no temporary file stayed beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

#ifdef _WIN32
TEST(UserFiles, ThePerUserFolderIsTheLocalApplicationDataOne) {
  const auto folder = platform::user_data_folder("com.vortelund.launcher");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->filename(), "com.vortelund.launcher");
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_NE(local, nullptr);
  // Compares what the two paths lead to, not their spelling, so a different letter case or
  // separator does not matter.
  EXPECT_TRUE(fs::equivalent(folder->parent_path(), local));
}
#else
TEST(UserFiles, ThePerUserFolderFollowsTheDataHomeAsTheWebviewDoes) {
  // Copies the value, because the pointer from getenv may stop being valid after a later setenv.
  // An empty optional keeps a variable that was not set apart from one that was set to nothing.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto home = saved("HOME");
  const auto data = saved("XDG_DATA_HOME");
  ::setenv("HOME", "/home/joueur", 1);
  ::setenv("XDG_DATA_HOME", "/data/joueur", 1);
  const auto with_data_home = platform::user_data_folder("com.vortelund.launcher");
  ::setenv("XDG_DATA_HOME", "", 1);
  const auto empty_data_home = platform::user_data_folder("com.vortelund.launcher");
  ::unsetenv("XDG_DATA_HOME");
  const auto without = platform::user_data_folder("com.vortelund.launcher");
  ::unsetenv("HOME");
  const auto nothing = platform::user_data_folder("com.vortelund.launcher");
  // The environment belongs to the whole process, so it is put back before the results are
  // checked. A variable that was not set before is removed again instead of being left empty.
  for (const auto& [name, value] : {std::pair{"HOME", home}, std::pair{"XDG_DATA_HOME", data}}) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  EXPECT_EQ(with_data_home.value_or(""), fs::path("/data/joueur/com.vortelund.launcher"));
  // An empty XDG_DATA_HOME counts as not set: both cases fall back to .local/share under HOME.
  EXPECT_EQ(empty_data_home.value_or(""),
            fs::path("/home/joueur/.local/share/com.vortelund.launcher"));
  EXPECT_EQ(without.value_or(""), fs::path("/home/joueur/.local/share/com.vortelund.launcher"));
  // With neither variable there is no base for the folder, and the function reports a failure
  // instead of a relative path.
  EXPECT_FALSE(nothing);
}
#endif

TEST(DownloadLimitCommands, TheCapIsAppliedAtOnceKeptAndReadBackAtTheNextStart) {
  TempFolder folder;
  const fs::path file = folder.path() / "user" / "settings.json";
  {
    // The block destroys the first set of controls before the second is built, so the cap found
    // afterwards can have come only from the file.
    Controls first(file);
    EXPECT_EQ(value_of(call(*first.dispatcher, "get_download_limit")), 0);
    const Answer set = call(*first.dispatcher, "set_download_limit", {{"bytesPerSecond", 2500000}});
    EXPECT_TRUE(set.success) << set.json;
    EXPECT_EQ(value_of(set), nullptr);
    EXPECT_EQ(first.context->download_control->budget().rate(), 2500000u);
    EXPECT_EQ(value_of(call(*first.dispatcher, "get_download_limit")), 2500000);
  }
  Controls second(file);
  EXPECT_EQ(second.context->download_control->budget().rate(), 2500000u);
  EXPECT_EQ(value_of(call(*second.dispatcher, "get_download_limit")), 2500000);
  // Zero is a valid cap that lifts the limit. It is stored as well, as the third start below shows
  // by reading it back.
  EXPECT_TRUE(call(*second.dispatcher, "set_download_limit", {{"bytesPerSecond", 0}}).success);
  EXPECT_EQ(Controls(file).context->download_control->budget().rate(), 0u);
}

TEST(DownloadLimitCommands, BadInputIsRefusedInFrenchAndChangesNothing) {
  TempFolder folder;
  const fs::path file = folder.path() / "settings.json";
  Controls controls(file);
  // A cap is set first, so that a refused call which reset it to zero would be noticed.
  ASSERT_TRUE(call(*controls.dispatcher, "set_download_limit", {{"bytesPerSecond", 1000}}).success);
  const nlohmann::json cases[] = {
      nlohmann::json::object(),
      {{"bytesPerSecond", -1}},
      {{"bytesPerSecond", 1.5}},
      {{"bytesPerSecond", "1000"}},
      {{"bytesPerSecond", nullptr}},
      // Past 64 bits the number is no longer an integer.
      nlohmann::json::parse(R"({"bytesPerSecond": 18446744073709551616})"),
  };
  for (const auto& args : cases) {
    const Answer answer = call(*controls.dispatcher, "set_download_limit", args);
    EXPECT_FALSE(answer.success) << args;
    EXPECT_EQ(value_of(answer), download_limit_invalid_text) << args;
  }
  // Both places are checked, the budget in use and the file, as either could have changed alone.
  EXPECT_EQ(controls.context->download_control->budget().rate(), 1000u);
  EXPECT_EQ(read_player_settings(file).bytes_per_second, 1000u);
}

TEST(DownloadLimitCommands, ACapThatCannotBeKeptStillHoldsAndTheFailureSaysSo) {
  TempFolder folder;
  folder.write("blocked", "not a folder");
  // The parent of the settings file is itself a file, so reading finds no limit and saving must
  // fail.
  Controls controls(folder.path() / "blocked" / "settings.json");
  const Answer answer =
      call(*controls.dispatcher, "set_download_limit", {{"bytesPerSecond", 300000}});
  EXPECT_FALSE(answer.success);
  EXPECT_TRUE(value_of(answer).get<std::string>().starts_with("Enregistrement des réglages échoué"))
      << answer.json;
  // The cap is in force for this run although the command answered with a failure: 300000 reached
  // the budget, not the disk.
  EXPECT_EQ(value_of(call(*controls.dispatcher, "get_download_limit")), 300000);
}

TEST(PauseCommand, AnswersWhetherADownloadWasRunningAndAsksOnlyThatOne) {
  TempFolder folder;
  Controls controls(folder.path() / "settings.json");
  DownloadControl& control = *controls.context->download_control;
  EXPECT_EQ(value_of(call(*controls.dispatcher, "pause_download")), false);
  {
    // A download counts as running for the lifetime of this object. The closing brace ends it,
    // which makes room for the next one.
    DownloadControl::Running download(control);
    EXPECT_FALSE(control.pause_requested());
    // The answer true says that the request reached a running download. The command sets a flag
    // that the download can look at through pause_requested.
    EXPECT_EQ(value_of(call(*controls.dispatcher, "pause_download", {{"ignored", 1}})), true);
    EXPECT_TRUE(control.pause_requested());
  }
  // The next download (the same command again) is not stopped by the old request.
  DownloadControl::Running resumed(control);
  EXPECT_FALSE(control.pause_requested());
}
