/*
 * Exercises the checks that refuse work while the game runs or when the chosen folder lies under
 * Program Files. The process list is passed in as a function, so tests can supply fixed names or a
 * failure, and one test uses the platform's real list against a child process. Refusals are
 * compared by their full text, since that is how a caller tells them apart here.
 */
#include "sync/guards.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace {

const std::string game_text = "Veuillez fermer World of Warcraft";
const std::string move_text =
    "Veuillez déplacer le launcher hors de C:\\Program Files (ex. C:\\Games ou votre dossier "
    "utilisateur). "
    "L\u2019installation et les mises à jour y sont bloquées.";

// The names are copied into the lambda, so the source stays usable after the argument is gone.
ProcessListSource listing(std::vector<std::string> names) {
  return [names] { return Outcome<std::vector<std::string>>(names); };
}

}  // namespace

TEST(GameRunningGuard, RefusesWhenAnyListedNameIsTheGame) {
  struct Case {
    std::vector<std::string> names;
    bool refused;
  } cases[] = {
      {{}, false},
      {{"bash", "WOW.EXE"}, true},
      {{"wow.exe"}, true},
      {{"C:\\Games\\Vortelund\\Wow.exe"}, true},  // a wine-run game's first argument
      {{"/home/j/jeu/Wow.exe"}, true},
      {{"NotWow.exe", "Wow.exe.bak", "wow", "Wow.exe-helper", "launcher"}, false},
  };
  // Only the last path component counts, compared whole and without regard to case:
  // "C:\Games\...\Wow.exe" matches, "Wow.exe.bak" and "NotWow.exe" do not.
  for (const auto& c : cases) {
    const auto outcome = game_running_guard(listing(c.names));
    EXPECT_EQ(!outcome, c.refused) << testing::PrintToString(c.names);
    if (!outcome) {
      EXPECT_EQ(outcome.error(), game_text);
    }
  }
}

TEST(GameRunningGuard, AnUnreadableListIsAFailureNotAPass) {
  const auto outcome = game_running_guard(
      [] { return Outcome<std::vector<std::string>>(failure("Permission denied (os error 13)")); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "Impossible de vérifier les processus: Permission denied (os error 13)");
}

#ifndef _WIN32
TEST(GameRunningGuard, SeesAGameStartedTheWayWineStartsIt) {
  // A process whose first argument is the Windows path of the game, as wine shows it.
  const pid_t child = ::fork();
  // Must stop here on failure: fork() then gives -1, and kill(-1, SIGKILL) below would signal
  // every process this user may signal.
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "C:\\Jeux\\WOW.EXE", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Outcome<void> outcome;
  // Polls at most 200 times with 10 ms pauses, about two seconds plus the checks, and ends at the
  // first refusal.
  for (int i = 0; i < 200 && outcome; ++i) {  // until the child has replaced its image
    outcome = game_running_guard(platform::running_process_names);
    if (outcome) ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Asserted only after the child is killed and reaped, so a failure leaves no process behind.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), game_text);
}
#endif

TEST(ProgramFilesGuard, RefusesTheFolderAndEverythingBelowOnDriveC) {
  struct Case {
    const char* folder;
    bool refused;
  } cases[] = {
      {"C:\\Program Files\\Jeu", true},     {"C:\\PROGRAM FILES (X86)\\Jeu", true},
      {"c:\\program files\\a\\b", true},    {"C:\\Program Files", true},
      {"C:\\Program Files (x86)", true},    {"D:\\Program Files\\Jeu", false},
      {"C:\\Program Files Jeux\\x", false}, {"C:\\Games", false},
      {"/opt/Program Files/Jeu", false},    {"C:/Program Files/Jeu", false},
  };
  // The folder name must match as a whole component, so "C:\Program Files Jeux" passes, and only
  // backslash paths on drive C are matched.
  for (const auto& c : cases) EXPECT_EQ(is_under_program_files(c.folder), c.refused) << c.folder;
}

TEST(PreflightCheck, GameGuardComesFirstThenProgramFiles) {
  TempFolder folder;
  EXPECT_TRUE(preflight_check(folder.path(), listing({"bash"})));
  const std::filesystem::path windows_folder = "C:\\Program Files\\Jeu";  // a plain name here
  struct Case {
    std::filesystem::path folder;
    std::vector<std::string> names;
    std::string text;
  } cases[] = {
      {folder.path(), {"Wow.exe"}, game_text},
      {windows_folder, {"Wow.exe"}, game_text},
      {windows_folder, {"bash"}, move_text},
  };
  // The second row breaks both rules and expects the game's text, which fixes the order; the third
  // drops the game so the folder's refusal shows.
  for (const auto& c : cases) {
    const auto refused = preflight_check(c.folder, listing(c.names));
    ASSERT_FALSE(refused) << c.folder;
    EXPECT_EQ(refused.error(), c.text) << c.folder;
  }
}
