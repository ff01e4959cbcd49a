/*
 * Checks the start of Wow.exe on Linux with shell scripts in place of the game and of wine. Each
 * script writes a tab-separated record into a folder named by VL_RECORDS, and the tests wait for
 * these records to learn how the process was started. GameFixture builds the folders and sets the
 * variables that the scripts inherit. Reading /proc shows whether a launch left a child process
 * behind. The environment and the working directory belong to the whole process, so small guard
 * classes restore them.
 */
#include "services/game_launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/path_text.hpp"
#include "shell/commands.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

// Stand-ins record, each into its own file: process id, working directory, argument count,
// arguments, and a variable of the launcher's environment.
constexpr const char* game_script =
    "#!/bin/sh\n"
    "printf '%s\\t%s\\t%s\\t%s\\t%s\\n' \"$$\" \"$(pwd -P)\" \"$#\" \"$*\" \"$VL_MARK\" "
    "> \"$VL_RECORDS/game.$$\"\n";
// Records the first argument alone, next to the count. A path split at its blank would show as a
// count of two and a shortened path.
constexpr const char* wine_script =
    "#!/bin/sh\n"
    "printf '%s\\t%s\\t%s\\t%s\\t%s\\n' \"$$\" \"$(pwd -P)\" \"$#\" \"$1\" \"$VL_MARK\" "
    "> \"$VL_RECORDS/wine.$$\"\n";

// The fields stand in the order in which the scripts print them.
struct Record {
  std::string pid, folder, argc, args, mark;
};

// Sets a variable for the life of the object. Guards for the same name must end in reverse order,
// as locals do, or an older value would be restored too early.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may make the pointer from getenv invalid. If
    // there was none, the destructor removes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept without a copy, so the name must outlive the guard; the string literals
  // used here do.
  const char* name_;
  std::optional<std::string> old_;
};

class WorkingDirectory {
 public:
  // The old folder is saved in the initialiser, before the body changes it.
  explicit WorkingDirectory(const fs::path& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~WorkingDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Passing false takes the execute permission away and leaves the owner reading and writing.
void make_executable(const fs::path& file, bool executable = true) {
  fs::permissions(
      file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Waits (bounded) until `count` stand-in records starting with `prefix` are complete.
std::vector<Record> wait_for_records(const fs::path& folder, const std::string& prefix,
                                     std::size_t count) {
  std::vector<Record> records;
  // At most 2000 rounds with pauses of 10 ms, so about 20 seconds. When time runs out the shorter
  // list is returned, and callers check its size.
  for (int attempt = 0; attempt < 2000 && records.size() < count; ++attempt) {
    // Each round reads all the files again, so the list starts empty to avoid counting a record
    // twice.
    records.clear();
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.path().filename().string().starts_with(prefix)) continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      // The line break is the last thing a script prints, so a file without one is still being
      // written and is left for the next round.
      if (text.empty() || text.back() != '\n') continue;
      std::istringstream fields(text.substr(0, text.size() - 1));
      Record r;
      std::getline(fields, r.pid, '\t');
      std::getline(fields, r.folder, '\t');
      std::getline(fields, r.argc, '\t');
      std::getline(fields, r.args, '\t');
      std::getline(fields, r.mark, '\t');
      records.push_back(r);
    }
    if (records.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return records;
}

// Processes whose parent is this test process, zombies included.
std::vector<std::string> own_children() {
  // The link /proc/self leads to the number of the process that reads it.
  const std::string self = fs::read_symlink("/proc/self").string();
  std::vector<std::string> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders have names made of digits alone; the other entries of /proc are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The process name stands in brackets and may itself hold blanks or brackets, so the search
    // starts from the end. From "12 (a) b) S 7" the rest is " S 7", giving state S and parent 7.
    const auto end_of_name = stat.rfind(')');
    // A process can end between the listing and the read; its text is then empty and it is
    // skipped.
    if (end_of_name == std::string::npos) continue;
    std::istringstream rest(stat.substr(end_of_name + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) children.push_back(name + " " + state);
  }
  return children;
}

// A launcher folder whose name holds a blank, and a folder for the stand-ins' records.
struct GameFixture {
  // The order of the members matters: the paths are built from root, and the variables from those
  // paths. Destruction runs the other way, so the environment is restored before the temporary
  // folder goes.
  TempFolder root{"vl-game"};
  fs::path folder = root.path() / "Jeux WoW";
  fs::path records = root.path() / "records";
  fs::path elsewhere = root.path() / "ailleurs";
  EnvVar records_var{"VL_RECORDS", records.string()};
  EnvVar mark_var{"VL_MARK", "environnement du launcher"};

  GameFixture() {
    fs::create_directories(folder);
    fs::create_directories(records);
    fs::create_directories(elsewhere);
  }
  LauncherFolderLookup lookup() const {
    // The lambda holds its own copy of the folder, so the lookup does not depend on the fixture's
    // lifetime.
    return [f = folder]() -> Outcome<fs::path> { return f; };
  }
  fs::path game() const { return folder / "Wow.exe"; }
};

}  // namespace

TEST(GameLaunch, StartsWowExeInTheLauncherFolderWithTheLaunchersEnvironmentAndNoArguments) {
  GameFixture fx;
  TempFolder::write_at(fx.game(), game_script);
  make_executable(fx.game());
  // The test moves elsewhere first, so a game that merely inherited the working directory would
  // record the wrong folder. The guard is declared after the fixture and so leaves that folder
  // before it is removed.
  const WorkingDirectory cwd(fx.elsewhere);

  ASSERT_TRUE(launch_game(fx.lookup()));
  // The answer does not wait for the game, and the game is not left as our child or zombie.
  EXPECT_EQ(own_children(), std::vector<std::string>{});

  const auto records = wait_for_records(fx.records, "game.", 1);
  ASSERT_EQ(records.size(), 1u);
  // The script prints its folder with links resolved, so the expected path is made canonical too.
  EXPECT_EQ(records[0].folder, fs::canonical(fx.folder).string());
  EXPECT_EQ(records[0].argc, "0");
  EXPECT_EQ(records[0].mark, "environnement du launcher");
}

TEST(GameLaunch, TheGameInheritsNoDescriptorOfTheLauncherButTheStandardStreams) {
  GameFixture fx;
  // A descriptor the launcher opened without close-on-exec, as a library might.
  const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 40);
  ASSERT_EQ(leaked, 40);
  // The list of descriptors is written before the game record. Once that record is complete, the
  // list can be read without another wait.
  TempFolder::write_at(
      fx.game(),
      "#!/bin/sh\n"
      "for fd in 0 1 2 40; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done "
      "> \"$VL_RECORDS/fds.$$\"\n"
      "printf '%s\\t%s\\t0\\t\\t\\n' \"$$\" \"$(pwd -P)\" > \"$VL_RECORDS/game.$$\"\n");
  make_executable(fx.game());
  ASSERT_TRUE(launch_game(fx.lookup()));
  const auto records = wait_for_records(fx.records, "game.", 1);
  ::close(leaked);
  ASSERT_EQ(records.size(), 1u);
  std::ifstream fds(fx.records / ("fds." + records[0].pid));
  std::string open_fds;
  std::getline(fds, open_fds);
  // The script prints a blank after each number, hence the one at the end. Descriptor 40 must be
  // absent.
  EXPECT_EQ(open_fds, "0 1 2 ");
}

TEST(GameLaunch, EveryCallStartsAnotherGameProcess) {
  GameFixture fx;
  TempFolder::write_at(fx.game(), game_script);
  make_executable(fx.game());
  ASSERT_TRUE(launch_game(fx.lookup()));
  ASSERT_TRUE(launch_game(fx.lookup()));
  const auto records = wait_for_records(fx.records, "game.", 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].pid, records[1].pid);
  EXPECT_EQ(own_children(), std::vector<std::string>{});
}

TEST(GameLaunch, AMissingGameIsNamedByItsFullPath) {
  GameFixture fx;
  const std::string expected =
      "Impossible de lancer le jeu: fichier introuvable (" + path_text(fx.game()) + ")";
  auto missing = launch_game(fx.lookup());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), expected);

  // A link whose target does not exist counts as a missing game and gives the same text, with the
  // path of the link and not of its target.
  fs::create_symlink(fx.folder / "nulle-part.exe", fx.game());
  auto broken_link = launch_game(fx.lookup());
  ASSERT_FALSE(broken_link);
  EXPECT_EQ(broken_link.error(), expected);
}

TEST(GameLaunch, AFolderNamedWowExeExistsButCannotBeStarted) {
  GameFixture fx;
  fs::create_directory(fx.game());
  auto launched = launch_game(fx.lookup());
  ASSERT_FALSE(launched);
  // The folder passes the check for existence, so the failure comes from the start itself and
  // carries the system's error.
  EXPECT_EQ(launched.error(), "Erreur lancement Wow.exe: Is a directory (os error 21)");
  EXPECT_EQ(own_children(), std::vector<std::string>{});
}

TEST(GameLaunch, LookupFailureIsPassedOnUnchanged) {
  // The prefix "current_exe: " is added by launcher_folder_of; launch_game must not put another
  // one before it.
  const LauncherFolderLookup broken = [] { return launcher_folder_of(failure("No such file")); };
  auto launched = launch_game(broken);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "current_exe: No such file");
}

// A Windows program that this system cannot execute by itself goes through wine from PATH.
TEST(GameLaunch, AProgramTheSystemCannotRunGoesThroughWineWithItsPathAsOneArgument) {
  const struct {
    const char* what;
    // Two ways for the system to refuse the file: it may not be executed, or it may but has no
    // known format, as the text has no #! line.
    bool executable;
  } cases[] = {{"no exec permission", false}, {"exec permission, foreign format", true}};
  for (const auto& c : cases) {
    GameFixture fx;
    TempFolder::write_at(fx.game(), "pas un programme que ce système sait lancer\n");
    make_executable(fx.game(), c.executable);
    const fs::path bin = fx.root.path() / "bin";
    TempFolder::write_at(bin / "wine", wine_script);
    make_executable(bin / "wine");
    const EnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));
    const WorkingDirectory cwd(fx.elsewhere);

    ASSERT_TRUE(launch_game(fx.lookup())) << c.what;
    const auto records = wait_for_records(fx.records, "wine.", 1);
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].folder, fs::canonical(fx.folder).string()) << c.what;
    EXPECT_EQ(records[0].argc, "1") << c.what;
    EXPECT_EQ(records[0].args, fx.game().string()) << c.what;
    EXPECT_EQ(records[0].mark, "environnement du launcher") << c.what;
    EXPECT_EQ(own_children(), std::vector<std::string>{}) << c.what;
  }
}

TEST(GameLaunch, WithoutWineTheFailureTellsThePlayerToInstallIt) {
  GameFixture fx;
  TempFolder::write_at(fx.game(), "pas un programme\n");
  make_executable(fx.game(), false);
  // This folder is not created, so the search for wine finds nothing, whatever the machine has
  // installed.
  const EnvVar path("PATH", (fx.root.path() / "vide").string());
  auto launched = launch_game(fx.lookup());
  ASSERT_FALSE(launched);
  // The text keeps both causes: the system's refusal of the file, then the missing wine with what
  // to install.
  EXPECT_EQ(launched.error(),
            "Erreur lancement Wow.exe: Permission denied (os error 13); wine introuvable dans le "
            "PATH: installez wine pour lancer le jeu");
  EXPECT_EQ(own_children(), std::vector<std::string>{});
}

TEST(GameLaunch, TheCommandAnswersNullAndIgnoresExtraArguments) {
  GameFixture fx;
  TempFolder::write_at(fx.game(), game_script);
  make_executable(fx.game());
  auto ctx = std::make_shared<CommandContext>();
  ctx->launcher_folder = fx.lookup();
  const Dispatcher d(launcher_commands(ctx), std::make_shared<TaskRunner>());
  // A promise on the stack is enough, since launch_game is a window command and answers before
  // dispatch returns.
  std::promise<Answer> answer;
  ASSERT_TRUE(d.dispatch(
      "launch_game", {{"x", 1}}, [&](Answer a) { answer.set_value(a); }, nullptr));
  const Answer a = answer.get_future().get();
  EXPECT_TRUE(a.success);
  EXPECT_EQ(a.json, "null");
  // The answer does not show that the game ran; the record does. Waiting for it also keeps the
  // records folder in place until the script has written.
  EXPECT_EQ(wait_for_records(fx.records, "game.", 1).size(), 1u);
}
