// Behaviour that only Windows has, run under wine: the tasklist guard, the game's process, long
// paths, code pages and the self-update hand-over. The stand-in programs are tests/windows/.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/path_text.hpp"
#include "platform/download_files.hpp"
#include "platform/folder_lock.hpp"
#include "platform/self_update.hpp"
#include "platform/sync_files.hpp"
#include "platform/system.hpp"
#include "platform/text_decoding.hpp"
#include "services/game_launch.hpp"
#include "support/temp_folder.hpp"
#include "sync/guards.hpp"

namespace fs = std::filesystem;

namespace {

// A variable of this process's environment, inherited by the programs it starts.
class EnvVar {
 public:
  // Programs started later get a copy of the environment as it stands at their start, so an EnvVar
  // must be alive when the program is launched.
  EnvVar(const wchar_t* name, const std::wstring& value) : name_(name) {
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  EnvVar(const wchar_t* name, const std::string& value)
      : EnvVar(name, std::wstring(value.begin(), value.end())) {}
  // Unsets the variable; a value it had before is not put back, so two live objects must not share
  // a name.
  ~EnvVar() { ::SetEnvironmentVariableW(name_, nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const wchar_t* name_;
};

// Binary mode keeps CR LF pairs and sizes as they are on disk. A file that cannot be opened gives
// an empty string, which wait_for_lines relies on while the log does not exist yet.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (bounded) until `file` holds `lines` complete lines.
std::vector<std::string> wait_for_lines(const fs::path& file, std::size_t lines) {
  std::vector<std::string> out;
  // 300 attempts 100 ms apart give about 30 seconds. On a timeout the lines found so far are
  // returned, so callers must check the count themselves.
  for (int attempt = 0; attempt < 300; ++attempt) {
    // Each attempt reads the file from its start again, so lines of the previous attempt would
    // otherwise be counted twice.
    out.clear();
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    if (out.size() >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

// Puts the stand-in in place of the system's tasklist.exe for one test, and the original back.
class StandInTasklist {
 public:
  StandInTasklist() {
    wchar_t folder[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
    path_ = fs::path(std::wstring(folder, n)) / L"tasklist.exe";
    saved_ = path_;
    // Appended to the name itself, without a separator: tasklist.exe.vl-saved, next to the
    // original.
    saved_ += L".vl-saved";
    if (fs::exists(path_) && !fs::exists(saved_)) fs::rename(path_, saved_);
    fs::copy_file(STAND_IN_EXE, path_, fs::copy_options::overwrite_existing);
    // Wine prefers its own tasklist to a file of that name in its system folder.
    ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", L"tasklist.exe", REG_SZ,
                      L"native", sizeof L"native");
  }
  ~StandInTasklist() {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", L"tasklist.exe");
    // The error_code overloads report a failure without throwing, since an exception leaving a
    // destructor ends the program. Removing a file that remove() already took away is no error
    // either.
    std::error_code ignored;
    fs::remove(path_, ignored);
    if (fs::exists(saved_)) fs::rename(saved_, path_, ignored);
  }
  // Lets a test see a system without tasklist.exe; the destructor still puts the original back
  // afterwards.
  void remove() { fs::remove(path_); }

 private:
  fs::path path_, saved_;
};

// Compared whole, so a refusal for another reason does not pass for the game guard's.
constexpr const char* game_text = "Veuillez fermer World of Warcraft";

}  // namespace

// One test: the stand-in replaces the system's tasklist.exe, which parallel shards share.
TEST(TasklistGuard, RunsTasklistAndLooksForTheGameAnywhereInItsOutput) {
  TempFolder folder;
  const fs::path log = folder.path() / "tasklist.log";
  EnvVar record(L"VL_RECORD", log.wstring());
  StandInTasklist stand_in;
  struct Case {
    std::string output;
    std::string status;
    bool refused;
  } cases[] = {
      {"\"Wow.exe\",\"4242\",\"Console\",\"1\",\"10 000 K\"\r\n", "0", true},
      {"\"WOW.EXE\",\"7\",\"Services\",\"0\",\"1 K\"\r\n", "0", true},
      {"some\xff\xfe bytes then wow.exe, not even a CSV line\r\n", "0", true},
      {"INFO: No tasks are running which match the specified criteria.\r\n", "0", false},
      {"", "0", false},
      // A failing tasklist lets the procedure go on, whatever it printed.
      {"\"Wow.exe\",\"4242\",\"Console\",\"1\",\"10 000 K\"\r\n", "1", false},
  };
  for (const auto& c : cases) {
    EnvVar output(L"VL_TASKLIST_OUTPUT", c.output);
    EnvVar status(L"VL_TASKLIST_STATUS", c.status);
    const auto outcome = preflight_check(folder.path());
    EXPECT_EQ(!outcome, c.refused) << c.output << " / " << c.status;
    // The error is read only when there is one; an expected refusal that did not come has already
    // been reported by the line above.
    if (c.refused && !outcome) {
      EXPECT_EQ(outcome.error(), game_text);
    }
  }
  // One line per case, the failing status included: the guard must start tasklist exactly once per
  // check.
  const auto lines = wait_for_lines(log, std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  // The five arguments, the second one quoted because of its blanks.
  EXPECT_TRUE(lines[0].ends_with("tasklist.exe\" /FI \"IMAGENAME eq Wow.exe\" /FO CSV /NH"))
      << lines[0];

  // The game guard comes before the Program Files guard.
  {
    // Both guards have a reason to refuse here, so the text returned shows which one ran first.
    // The block ends the variable's life before the next check.
    EnvVar output(L"VL_TASKLIST_OUTPUT", "\"Wow.exe\",\"1\",\"Console\",\"1\",\"1 K\"\r\n");
    const auto both = preflight_check(L"C:\\Program Files\\Jeu");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), game_text);
  }
  const auto program_files = preflight_check(L"C:\\Program Files\\Jeu");
  ASSERT_FALSE(program_files);
  EXPECT_TRUE(program_files.error().starts_with("Veuillez déplacer le launcher"));

  // A tasklist that cannot be started refuses the procedure, unlike one that starts and ends with
  // a failure status.
  stand_in.remove();
  const auto missing = preflight_check(folder.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Impossible de vérifier les processus: "))
      << missing.error();
}

TEST(GameProcess, StartsInTheLauncherFolderWithoutArgumentsAndReturnsAtOnce) {
  // The blank and the accented letter make the folder's path a harder one to hand to a new
  // process.
  TempFolder folder("vl game é");
  const fs::path log = folder.path() / "game.log";
  EnvVar record(L"VL_RECORD", log.wstring());
  fs::copy_file(STAND_IN_EXE, folder.path() / "Wow.exe");
  const auto lookup = [&]() -> Outcome<fs::path> { return folder.path(); };
  ASSERT_TRUE(launch_game(lookup));
  ASSERT_TRUE(launch_game(lookup));  // a second game, while the first may still run
  // launch_game does not wait for the game, so the records may arrive after both calls have
  // returned.
  const auto lines = wait_for_lines(log, 2);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(line.ends_with("\t0")) << line;

  // A folder of that name passes the existence test, then the system refuses to run it.
  TempFolder other;
  fs::create_directory(other.path() / "Wow.exe");
  const auto folder_game = launch_game([&]() -> Outcome<fs::path> { return other.path(); });
  ASSERT_FALSE(folder_game);
  EXPECT_TRUE(folder_game.error().starts_with("Erreur lancement Wow.exe: ")) << folder_game.error();
}

TEST(WindowsPaths, FilesPastTheClassicLengthLimitWork) {
  TempFolder folder;
  fs::path deep = folder.path();
  std::wstring extended = L"\\\\?\\" + folder.path().wstring();
  // Six pieces of 60 characters and a separator add 366 characters to the folder's path, past the
  // classic limit of 260, while each piece stays below the 255 allowed for one name.
  for (int i = 0; i < 6; ++i) {
    const std::wstring piece(60, static_cast<wchar_t>(L'a' + i));
    deep /= piece;
    extended += L"\\" + piece;
    ASSERT_TRUE(::CreateDirectoryW(extended.c_str(), nullptr));
  }
  // No "Data" folder is ever created: the path has to be reduced as text to the patch.MPQ that the
  // next checks read.
  const fs::path file = deep / "Data" / ".." / "patch.MPQ";  // the system no longer resolves ".."
  ASSERT_GT(file.native().size(), 300u);
  ASSERT_TRUE(platform::write_whole_file(file, "twelve bytes"));
  // The fallbacks of value_or differ from the expected values, so a failed call shows as a
  // mismatch.
  EXPECT_EQ(platform::read_whole_file(deep / "patch.MPQ").value_or(""), "twelve bytes");
  EXPECT_EQ(platform::metadata(deep / "patch.MPQ").value_or(platform::FileMetadata{}).size, 12u);
  EXPECT_EQ(platform::metadata_size_at((deep / "patch.MPQ").c_str()), 12u);
  EXPECT_EQ(platform::end_position_at((deep / "patch.MPQ").c_str()), 12u);
  {
    // The block destroys the output file before its size is read and the file is deleted.
    auto out = platform::OutputFile::create(deep / "x.part");
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->write_all("abc"));
    ASSERT_TRUE(out->close());
  }
  EXPECT_EQ(platform::metadata(deep / "x.part").value_or(platform::FileMetadata{}).size, 3u);
  // Checked in two steps: the attempt must give no error, and the result must then really hold a
  // lock.
  auto lock = platform::try_lock_folder(deep);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
  // The temporary folder's clean-up cannot reach this far down.
  for (const auto* name : {L"\\patch.MPQ", L"\\x.part"}) ::DeleteFileW((extended + name).c_str());
  // A folder must be empty to be removed, so this goes from the deepest one outwards, cutting one
  // piece off the path per turn. After six turns only the temporary folder's own path is left.
  for (int i = 0; i < 6; ++i) {
    ::RemoveDirectoryW(extended.c_str());
    extended.erase(extended.rfind(L'\\'));
  }
}

TEST(WindowsPaths, ExecutableAndErrorTexts) {
  const auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // The name of the test program itself: renaming the build target breaks this check.
  EXPECT_EQ(exe->filename(), "launcher_tests.exe");
  const std::string text =
      platform::error_text(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  // ERROR_FILE_NOT_FOUND is 2. The next check asks for a message in front of this suffix, whatever
  // the system's language.
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size());
  // System messages usually end with a line break, which must not stay in the middle of the text
  // before the suffix.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(WindowsTextDecoding, CodePagesOfTheWeb) {
  struct Case {
    // The UTF-16 samples contain zero bytes, so they are built with an explicit length; a plain
    // literal would stop at the first zero. In the big-endian one, D83D DE00 is a surrogate pair:
    // 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, one character. In the little-endian one, D800 has
    // no partner and becomes U+FFFD, which is EF BF BD in UTF-8.
    std::string charset, bytes, utf8;
  } cases[] = {
      {"iso-8859-2", "\xb3\xf3\xbf", "łóż"},
      {"windows-1251", "\xcf\xf0\xe8", "При"},
      {"koi8-r", "\xf0\xd2\xc9", "При"},
      {"shift_jis", "\x93\xfa\x96\x7b", "日本"},
      {"utf-16be", std::string("\x00\xe9\xd8\x3d\xde\x00", 6), "é😀"},
      {"utf-16le", std::string("\xe9\x00\x00\xd8", 4), "é\xEF\xBF\xBD"},  // lone surrogate
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::decode_to_utf8(c.bytes, c.charset).value_or("?"), c.utf8) << c.charset;
  // An unknown charset must give no value, not the bytes unchanged.
  EXPECT_FALSE(platform::decode_to_utf8("x", "x-no-such-charset"));
}

// The folder lock's named object, made first by another program of the session.
TEST(WindowsFolderLock, ALockObjectMadeByAnotherAccountIsRefused) {
  struct Case {
    const char* name;
    // "D:" is an access list without entries, which grants nothing to anyone. It differs from a
    // descriptor without a list, which would let everyone in.
    const wchar_t* descriptor;  // SDDL
  };
  const std::vector<Case> cases = {
      // Owned by the administrators' group, open to all: someone else's lock.
      {"another owner", L"O:BAD:(A;;GA;;;WD)"},
      // Nobody may use it: not even to see it is taken.
      {"denies everyone", L"D:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder("vl lock");
    // Backup semantics are required to open a folder as a file. Access 0 is enough to query its
    // identity, and full sharing keeps the handle out of the way of others.
    const HANDLE dir = ::CreateFileW(folder.path().c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(dir, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(::GetFileInformationByHandle(dir, &info));
    ::CloseHandle(dir);
    wchar_t name[96];
    // This must spell the name exactly as try_lock_folder does, from the volume's serial number
    // and the folder's file index in zero-padded hexadecimal. If the two formats drift apart, the
    // planted object is not met and the lock succeeds. The longest result, 48 characters, fits the
    // buffer.
    std::swprintf(name, 96, L"Local\\vortelund-folder-%08lx-%08lx%08lx",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        c.descriptor, SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // Count 1 of 1 leaves the semaphore free, so a refusal comes from whose object it is or who
    // may open it, not from the lock being held. The object keeps its own copy of the security
    // settings, so the descriptor can be freed right after.
    const HANDLE planted = ::CreateSemaphoreW(&attributes, 1, 1, name);
    ::LocalFree(descriptor);
    ASSERT_NE(planted, nullptr) << ::GetLastError();
    const auto lock = platform::try_lock_folder(folder.path());
    ASSERT_FALSE(lock.has_value()) << "the planted object was taken as the lock";
    EXPECT_NE(lock.error().find("autre compte"), std::string::npos) << lock.error();
    ::CloseHandle(planted);
    // Once it is gone, the folder locks as usual.
    auto mine = platform::try_lock_folder(folder.path());
    // A named object disappears with its last handle, so this also shows that the refused attempt
    // left no handle open.
    ASSERT_TRUE(mine.has_value()) << mine.error();
    EXPECT_TRUE(mine->has_value());
  }
}

// The game folder may hold DLLs of the game's: the launcher loads none from its own folder.
TEST(WindowsDllSearch, NoDllComesFromTheProgramsFolder) {
  const auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  const fs::path planted = exe->parent_path() / "vl-planted.dll";
  // A copy of a real system library, so that the load by full path below can succeed and the
  // failure by name is due to the search alone.
  fs::copy_file(fs::path(std::wstring(system, n)) / L"version.dll", planted,
                fs::copy_options::overwrite_existing);
  // A bare name goes through the DLL search order, while the full path used further down bypasses
  // it.
  HMODULE by_name = ::LoadLibraryW(L"vl-planted.dll");
  EXPECT_EQ(by_name, nullptr) << "loaded from the program's folder";
  if (by_name) ::FreeLibrary(by_name);
  // The file itself loads: it was only not looked for there.
  HMODULE by_path = ::LoadLibraryW(planted.c_str());
  EXPECT_NE(by_path, nullptr);
  if (by_path) ::FreeLibrary(by_path);
  // Only after FreeLibrary: Windows does not delete the file of a library that is still loaded.
  std::error_code ignored;
  fs::remove(planted, ignored);
}

TEST(WindowsSelfUpdate, NewVersionTakesTheLaunchersNameAndStartsFromIt) {
  TempFolder folder("vl update");
  const fs::path launcher = folder.path() / "vortelund-launcher.exe";
  fs::copy_file(STAND_IN_EXE, launcher);
  // The new version: the same program with bytes appended, so its size tells it apart.
  std::string new_bytes = read_text(STAND_IN_EXE) + std::string(4096, 'N');
  // The update and the log lie outside the launcher's folder, because the test ends by checking
  // that nothing but the launcher is left in it. The process id keeps parallel runs apart.
  const fs::path update =
      folder.path().parent_path() / ("vl-update-" + std::to_string(::GetCurrentProcessId()));
  std::ofstream(update, std::ios::binary) << new_bytes;
  const fs::path log =
      folder.path().parent_path() / ("vl-update-log-" + std::to_string(::GetCurrentProcessId()));
  fs::remove(log);
  EnvVar record(L"VL_RECORD", log.wstring());
  EnvVar from(L"VL_UPDATE_FROM", update.wstring());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // Quoted because the folder's name has a blank, and held in a string of its own because
  // CreateProcessW may write to the buffer.
  std::wstring command = L"\"" + launcher.wstring() + L"\"";
  ASSERT_TRUE(::CreateProcessW(launcher.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, folder.path().c_str(), &startup, &created));
  ::WaitForSingleObject(created.hProcess, 30'000);
  // Neither 0 nor the code of a process still running (259), so a failed query or a wait that
  // timed out cannot look like success.
  DWORD status = 99;
  ::GetExitCodeProcess(created.hProcess, &status);
  ::CloseHandle(created.hThread);
  ::CloseHandle(created.hProcess);
  EXPECT_EQ(status, 0u);  // the old launcher ends at once after the hand-over

  // The record comes from a process that this test did not start and has no handle to, so the log
  // is polled.
  const auto lines = wait_for_lines(log, 1);
  ASSERT_EQ(lines.size(), 1u);
  // The old path with the new size: the new version runs, and it does so under the launcher's
  // name.
  EXPECT_EQ(lines[0], "started " + path_text(launcher) + " " + std::to_string(new_bytes.size()));
  // Give the last process a moment to end, then only the new launcher is left.
  std::vector<std::string> names;
  // At most about 5 seconds. Windows does not delete a program's file while it runs, so leftovers
  // may vanish only after their process has ended.
  for (int attempt = 0; attempt < 50; ++attempt) {
    names.clear();
    for (const auto& entry : fs::directory_iterator(folder.path()))
      names.push_back(entry.path().filename().string());
    if (names.size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(names, std::vector<std::string>{"vortelund-launcher.exe"});
  EXPECT_EQ(fs::file_size(launcher), new_bytes.size());
  fs::remove(log);
}

// Runs `program` with `arguments` from its folder and returns its exit status.
DWORD run_and_wait(const fs::path& program, const std::wstring& arguments) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  std::wstring command = L"\"" + program.wstring() + L"\" " + arguments;
  // 98 and 99 are statuses the tests never expect, so a program that did not start is not mistaken
  // for one that refused with 1 or succeeded with 0.
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        program.parent_path().c_str(), &startup, &created))
    return 98;
  ::WaitForSingleObject(created.hProcess, 30'000);
  DWORD status = 99;
  ::GetExitCodeProcess(created.hProcess, &status);
  ::CloseHandle(created.hThread);
  ::CloseHandle(created.hProcess);
  return status;
}

// The id of a process that has already ended.
DWORD ended_process_id() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // An array and not a pointer to a literal, because CreateProcessW may modify the command line in
  // place.
  wchar_t command[] = L"cmd.exe /c exit";
  if (!::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &created))
    return 0;
  ::WaitForSingleObject(created.hProcess, 30'000);
  ::CloseHandle(created.hThread);
  ::CloseHandle(created.hProcess);
  // 0 is never the id of a created process, so callers can use it to recognise a failed start.
  return created.dwProcessId;
}

TEST(WindowsSelfUpdate, OnlyTheStagedNewVersionMayTakeTheLaunchersPlace) {
  const DWORD pid = ended_process_id();
  ASSERT_NE(pid, 0u);
  const std::wstring id = std::to_wstring(pid);
  struct Case {
    const char* name;
    std::wstring running;  // the name the finishing program runs under
    std::wstring target;   // the file it is asked to replace
  };
  // The accepted form is the target's name with ".update-<id>" before ".exe", where the id is the
  // one on the command line. Each case departs from it: with id 4242, the third runs as
  // victim.update-14242.exe, which a mere search for the digits would accept.
  const std::vector<Case> cases = {
      {"the launcher itself, asked to replace another file", L"vortelund-launcher.exe",
       L"victim.exe"},
      {"a staged name for another launcher", L"vortelund-launcher.update-" + id + L".exe",
       L"victim.exe"},
      {"a staged name of another process", L"victim.update-1" + id + L".exe", L"victim.exe"},
      {"a target that is no program", L"victim.update-" + id + L".exe", L"victim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder("vl finish");
    const fs::path program = folder.path() / c.running;
    fs::copy_file(STAND_IN_EXE, program);
    const fs::path target = folder.write(fs::path(c.target), "the player's file");
    const fs::path log = folder.path() / "log";
    EnvVar record(L"VL_RECORD", log.wstring());
    EXPECT_EQ(run_and_wait(program, L"--finish-update \"" + target.wstring() + L"\" " + id), 1u);
    EXPECT_EQ(read_text(target), "the player's file");
    EXPECT_TRUE(fs::exists(program));
    EXPECT_FALSE(fs::exists(log)) << "something was started";
  }
}

// The staged file is started directly with the hand-over arguments, as the second half of an
// update, for a launcher that has already ended.
TEST(WindowsSelfUpdate, HandOverWaitsForAScannerHoldingTheNewFile) {
  const DWORD pid = ended_process_id();
  ASSERT_NE(pid, 0u);
  TempFolder folder("vl scanned");
  const fs::path launcher = folder.path() / "vortelund-launcher.exe";
  fs::copy_file(STAND_IN_EXE, launcher);
  const fs::path staged = folder.path() / ("vortelund-launcher.update-" + std::to_string(pid) + ".exe");
  const std::string new_bytes = read_text(STAND_IN_EXE) + std::string(2048, 'N');
  // The temporary stream closes at the end of this statement. The scanner's open below shares
  // reading only and would fail while a writer still had the file.
  std::ofstream(staged, std::ios::binary) << new_bytes;
  // A scanner reads the new file and lets no one rename it for a while.
  const HANDLE scanner = ::CreateFileW(staged.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  // The handle belongs to this thread from here on. No ASSERT may stand between here and join():
  // it would return early and destroy a joinable thread, which ends the whole test program.
  std::thread release([scanner] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::CloseHandle(scanner);
  });
  const fs::path log = folder.path() / "log";
  EnvVar record(L"VL_RECORD", log.wstring());
  // Started while the scanner still holds the file: sharing for reading lets it run but not be
  // renamed, so the hand-over has to keep trying for about 1.5 seconds.
  const DWORD status =
      run_and_wait(staged, L"--finish-update \"" + launcher.wstring() + L"\" " + std::to_wstring(pid));
  release.join();
  EXPECT_EQ(status, 0u);
  const auto lines = wait_for_lines(log, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "started " + path_text(launcher) + " " + std::to_string(new_bytes.size()));
}

// The launcher being updated here is the running test program itself, so the checks look at its
// own folder and file.
TEST(WindowsSelfUpdate, AnUpdateThatCannotStartLeavesNothingBehind) {
  const auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  const auto before = fs::file_size(*exe);
  // These bytes are no valid program, so the failure expected is that of starting the new version,
  // after it was written out.
  const auto handed = platform::install_launcher_update("not a program", "update.exe");
  ASSERT_FALSE(handed);
  EXPECT_TRUE(handed.error().starts_with("Lancement de la nouvelle version échoué"))
      << handed.error();
  // Staged files carry ".update-" in their name; a failed start must remove the one it made.
  for (const auto& entry : fs::directory_iterator(exe->parent_path()))
    EXPECT_EQ(entry.path().filename().wstring().find(L".update-"), std::wstring::npos)
        << entry.path().string();
  // The running program's file must not have been replaced by the 13 bytes of the false update.
  EXPECT_EQ(fs::file_size(*exe), before);
}
#endif
