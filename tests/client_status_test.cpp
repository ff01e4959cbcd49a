/*
 * Checks how a client installation is recognised from a few names in a folder, how the launcher's
 * folder is derived from its executable path, and how paths become UTF-8 text for the page.
 * check_client receives the folder lookup as a function, so a test can hand it a temporary folder
 * or a failure. The path text tests differ between Windows and other systems because native paths
 * do.
 */
#include "services/client_status.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"
#include "core/path_text.hpp"
#include "services/client_status.hpp"
#include "sync/launcher_folder.hpp"
#include "support/temp_folder.hpp"
#include "shell/page_json.hpp"

namespace fs = std::filesystem;

TEST(ClientStatus, AnyOneMarkerOfAnyKindMeansInstalled) {
  // The name alone decides, not the kind: a folder called Wow.exe counts as a marker. A link whose
  // target is missing does not count.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool installed;
  } cases[] = {
      {"empty folder", [](const fs::path&) {}, false},
      {"only WTF", [](const fs::path& p) { fs::create_directory(p / "WTF"); }, true},
      {"plain file Data", [](const fs::path& p) { TempFolder::write_at(p / "Data"); }, true},
      {"folder Wow.exe", [](const fs::path& p) { fs::create_directory(p / "Wow.exe"); }, true},
      {"folder patch.MPQ inside Data",
       [](const fs::path& p) { fs::create_directories(p / "Data" / "patch.MPQ"); }, true},
      {"only Interface", [](const fs::path& p) { fs::create_directory(p / "Interface"); }, true},
      {"unrelated files", [](const fs::path& p) { TempFolder::write_at(p / "readme.txt"); }, false},
#ifndef _WIN32
      {"broken link Wow.exe",
       [](const fs::path& p) { fs::create_symlink(p / "nowhere", p / "Wow.exe"); }, false},
#endif
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that markers from earlier rows do not add up.
    TempFolder folder;
    c.make(folder.path());
    const ClientStatus s = client_status_in(folder.path());
    EXPECT_EQ(s.installed, c.installed) << c.what;
    EXPECT_EQ(s.first_install, !c.installed) << c.what;
  }
}

TEST(ClientStatus, AnswersAnewAfterAMarkerAppearsAndKeepsMemberOrder) {
  TempFolder folder;
  const LauncherFolderLookup lookup = [&]() -> Outcome<fs::path> { return folder.path(); };
  auto before = check_client(lookup);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->installed);
  fs::create_directory(folder.path() / "Interface");
  // The same lookup now gives a different answer, so the status is worked out on each call and not
  // remembered.
  auto after = check_client(lookup);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->installed);
  // Compared as text because parsing would hide the member order. The path goes through
  // json_string, since Windows separators need escaping.
  EXPECT_EQ(json_text(to_json(*after)),
            "{\"installed\":true,\"first_install\":false,\"install_dir\":" +
                json_string(path_text(folder.path())) + "}");
}

TEST(ClientStatus, LookupFailureIsPassedOnUnchanged) {
  const LauncherFolderLookup broken = [] { return launcher_folder_of(failure("No such file")); };
  auto status = check_client(broken);
  ASSERT_FALSE(status);
  // The prefix comes from launcher_folder_of; check_client adds nothing of its own.
  EXPECT_EQ(status.error(), "current_exe: No such file");
}

TEST(LauncherFolder, IsTheExecutablesParentAsReported) {
  // Works on the path text alone, so the executable need not exist.
  EXPECT_EQ(*launcher_folder_of(fs::path("/opt/Jeux/WoW/launcher")), fs::path("/opt/Jeux/WoW"));
  EXPECT_EQ(*launcher_folder_of(fs::path("/launcher")), fs::path("/"));
  // None of these has a usable parent. The standard library gives the root itself as the parent of
  // "/", so testing for an empty parent would not be enough.
  for (const char* orphan : {"/", "launcher", ""}) {
    auto r = launcher_folder_of(fs::path(orphan));
    ASSERT_FALSE(r) << orphan;
    EXPECT_EQ(r.error(), "Impossible de déterminer le dossier du launcher");
  }
  auto real = find_launcher_folder();
  ASSERT_TRUE(real);
  EXPECT_TRUE(fs::is_directory(*real));
}

#ifdef _WIN32
TEST(PathText, KeepsSeparatorsDropsTrailingOneAndRepairsLoneSurrogates) {
  EXPECT_EQ(path_text(L"C:\\Jeux\\WoW\\"), "C:\\Jeux\\WoW");
  // A drive root keeps its separator, because "C:" alone means the current folder on that drive.
  EXPECT_EQ(path_text(L"C:\\"), "C:\\");
  EXPECT_EQ(path_text(L"C:\\Jeux/WoW"), "C:\\Jeux/WoW");
  EXPECT_EQ(path_text(L"C:\\cl\u00e9 \U0001D11E"), "C:\\cl\xC3\xA9 \xF0\x9D\x84\x9E");
  // A surrogate without its partner becomes U+FFFD, the bytes EF BF BD, whether it is a high or a
  // low one.
  EXPECT_EQ(path_text(std::wstring(L"C:\\a") + wchar_t(0xD800) + L"b"), "C:\\a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_text(std::wstring(L"C:\\a") + wchar_t(0xDC00)), "C:\\a\xEF\xBF\xBD");
}
#else
TEST(PathText, KeepsSeparatorsDropsTrailingOneAndRepairsBadBytes) {
  EXPECT_EQ(path_text("/home/joueur/Jeux/"), "/home/joueur/Jeux");
  EXPECT_EQ(path_text("/"), "/");
  EXPECT_EQ(path_text("/home/\xF0\x9D\x84\x9E clé"), "/home/\xF0\x9D\x84\x9E clé");
  // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
  EXPECT_EQ(path_text("/home/a\xFF"
                      "b"),
            "/home/a\xEF\xBF\xBD"
            "b");
}
#endif
