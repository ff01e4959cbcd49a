/*
 * Checks how a path written in a manifest becomes text that can be joined to the game folder, or
 * is refused with a message. Tables of expected results run through one helper, with some
 * expectations depending on the platform. Accepted paths are then joined to a folder and either
 * compared with real files and their sizes or, for thousands of random texts, examined purely as
 * text to show that they stay inside. The last tests cover the rules that pick out tracked files
 * and the news file, which take the path as plain text.
 */
#include "sync/manifest_paths.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* empty_text = "Chemin de fichier vide dans le manifest";

// The message quotes the path as it was written, before trimming and with its backslashes, even
// when it contains a NUL.
std::string invalid_text(const std::string& written) {
  return "Chemin invalide dans le manifest: " + written;
}

// An empty normalised text can stand for failure because an accepted path is never empty: one with
// nothing left is refused with empty_text.
struct Case {
  std::string written;
  std::string normalised;  // empty: the failure below
  std::string failure_text;
};

// Valid on Linux; refused on Windows, whose file systems would not keep the piece as written (a
// device name, a ':' naming a data stream, a trailing dot or blank that the system drops).
Case valid_on_posix(const std::string& written, [[maybe_unused]] const std::string& normalised) {
#ifdef _WIN32
  return {written, "", invalid_text(written)};
#else
  return {written, normalised, ""};
#endif
}

// A failed ASSERT leaves only this function, so the loop over the table goes on to the next case.
void check(const Case& c) {
  auto n = normalise_manifest_path(c.written);
  if (c.normalised.empty()) {
    ASSERT_FALSE(n) << c.written << " gave " << n->text();
    EXPECT_EQ(n.error(), c.failure_text) << c.written;
  } else {
    ASSERT_TRUE(n) << c.written << ": " << n.error();
    EXPECT_EQ(n->text(), c.normalised) << c.written;
    EXPECT_EQ(n->view().text(), c.normalised) << c.written;
  }
}

}  // namespace

// Blanks are trimmed at both ends first, then backslashes become slashes and leading slashes go.
// Nothing is trimmed again: " \/ /" becomes "\/ /", then "// /", then " /". For the same reason a
// result must not be normalised twice: "/ /./x" gives " /./x", which a second pass would cut to
// "./x" and refuse.
TEST(PathNormalisation, GivesTheTrimmedSlashedTextOrTheFailure) {
  // A piece made only of dots and blanks is refused once it has two dots ("..", ". .", "..."),
  // while "..x" is an ordinary name. A piece starting with an ASCII letter and a colon is refused
  // everywhere, wherever it stands. The literal with multi-byte blanks is split before "Data"
  // because D and a are hex digits and would join the escape. The explicit lengths 19 and 11 keep
  // the text after the NUL.
  const Case cases[] = {
      {"Data\\patch.MPQ", "Data/patch.MPQ", ""},
      {"  \t//\\Data\\patch.MPQ \n", "Data/patch.MPQ", ""},
      {"\xC2\xA0\xE3\x80\x80"
       "Data/patch.MPQ\xE2\x80\xA8",
       "Data/patch.MPQ", ""},
      {"//Data//x.MPQ", "Data//x.MPQ", ""},
      {"Data/./x.MPQ", "Data/./x.MPQ", ""},
      {"Data/x.MPQ/", "Data/x.MPQ/", ""},
      {"Data/ .. /x", "", invalid_text("Data/ .. /x")},
      valid_on_posix("Data/..x/x..", "Data/..x/x.."),
      valid_on_posix("Data/ab:y/1:/\xC3\x89:", "Data/ab:y/1:/\xC3\x89:"),
      {"Data/x:y", "", invalid_text("Data/x:y")},
      {"/", "", empty_text},
      {"\\", "", empty_text},
      {"   ", "", empty_text},
      {"", "", empty_text},
      valid_on_posix(" \\/ /", " /"),
      valid_on_posix("/ /./x", " /./x"),  // passes once, but would not pass again
      valid_on_posix("Data/. /x", "Data/. /x"),
      {"../Wow.exe", "", invalid_text("../Wow.exe")},
      {"Data/../../x", "", invalid_text("Data/../../x")},
      {"Data\\..\\..\\x", "", invalid_text("Data\\..\\..\\x")},
      {"./Data/x.MPQ", "", invalid_text("./Data/x.MPQ")},
      {" /./x", "", invalid_text(" /./x")},
      {"C:/Windows/x", "", invalid_text("C:/Windows/x")},
      {"c:x", "", invalid_text("c:x")},
      {"Data/C:/x.MPQ", "", invalid_text("Data/C:/x.MPQ")},
      {"\\\\?\\C:\\x", "", invalid_text("\\\\?\\C:\\x")},
      {"Data/..", "", invalid_text("Data/..")},
      {"Data/x.MPQ  ", "Data/x.MPQ", ""},
      {"  ..  ", "", invalid_text("  ..  ")},  // quoted untrimmed
      {"Data/.. /x", "", invalid_text("Data/.. /x")},
      {"Data/.../x", "", invalid_text("Data/.../x")},
      {"Data/. ./x", "", invalid_text("Data/. ./x")},
      valid_on_posix("Data/ .", "Data/ ."),
      {"..\\x", "", invalid_text("..\\x")},
      {std::string("Data/x.MPQ\0/../../y", 19), "",
       invalid_text(std::string("Data/x.MPQ\0/../../y", 19))},
      {std::string("Data/x\0.MPQ", 11), "", invalid_text(std::string("Data/x\0.MPQ", 11))},
  };
  for (const auto& c : cases) check(c);
}

// A device name is compared without regard to case, up to the first dot and without the blanks
// before it, so "aux .log.MPQ" counts as AUX. A short name is recognised by a tilde followed by a
// digit: "Data~12" is one, "x~a1" and "backup~" are not.
TEST(PathNormalisation, NamesWindowsWouldNotKeepAsWritten) {
  const Case cases[] = {
      valid_on_posix("CON", "CON"),
      valid_on_posix("Data/nul.MPQ", "Data/nul.MPQ"),
      valid_on_posix("Data/Com1.MPQ", "Data/Com1.MPQ"),
      valid_on_posix("LPT9/x", "LPT9/x"),
      valid_on_posix("Data/aux .log.MPQ", "Data/aux .log.MPQ"),
      valid_on_posix("PRN", "PRN"),
      valid_on_posix("Data/x.MPQ:stream", "Data/x.MPQ:stream"),
      valid_on_posix("Data/x.MPQ.", "Data/x.MPQ."),
      valid_on_posix("Data /x.MPQ", "Data /x.MPQ"),
      valid_on_posix("Interface./x", "Interface./x"),
      // Short names: another spelling of some other file.
      valid_on_posix("VORTEL~1.EXE", "VORTEL~1.EXE"),
      valid_on_posix("Data~12/x.MPQ", "Data~12/x.MPQ"),
      // Names that only look like devices stay valid everywhere.
      {"Data/CONSOLE.MPQ", "Data/CONSOLE.MPQ", ""},
      {"Data/COM0.MPQ", "Data/COM0.MPQ", ""},
      {"Data/com10.mpq", "Data/com10.mpq", ""},
      {"Data/nul-x.MPQ", "Data/nul-x.MPQ", ""},
      {"Data/.hidden.MPQ", "Data/.hidden.MPQ", ""},
      {"Data/backup~.MPQ", "Data/backup~.MPQ", ""},
      {"Data/x~a1.MPQ", "Data/x~a1.MPQ", ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(PathNormalisation, LocalPathNamesTheSameFileWhateverTheSlashes) {
  TempFolder folder;
  const auto file = folder.write("Data/x.MPQ", "abc");
  for (const char* written :
       {"Data/x.MPQ", "//Data//x.MPQ", "Data\\.\\x.MPQ", "\\Data/./\\x.MPQ"}) {
    const auto local = local_path(folder.path(), *normalise_manifest_path(written));
    EXPECT_TRUE(fs::equivalent(local, file)) << written << " -> " << local;
    EXPECT_EQ(probed_size(local), 3u) << written;
    EXPECT_EQ(metadata_size(local), 3u) << written;
  }
  // Paths compare element by element, so this holds whether or not the doubled slash survives.
  EXPECT_EQ(local_path("/jeu", *normalise_manifest_path("Data//x.MPQ")),
            fs::path("/jeu/Data//x.MPQ"));
  EXPECT_EQ(local_path("/", *normalise_manifest_path("Wow.exe")), fs::path("/Wow.exe"));
}

// Written for POSIX (its links, permissions, paths and error texts); not yet ported.
#ifndef _WIN32
TEST(PathNormalisation, FilesThatCannotBeSizedHaveNoSize) {
  TempFolder folder;
  EXPECT_EQ(probed_size(folder.path() / "missing"), std::nullopt);
  EXPECT_EQ(metadata_size(folder.path() / "missing"), std::nullopt);
  // The link itself exists, but following it leads to nothing, so there is no size to give.
  fs::create_symlink(folder.path() / "nowhere", folder.path() / "dangling");
  EXPECT_EQ(probed_size(folder.path() / "dangling"), std::nullopt);
  folder.write("target", "12345");
  fs::create_symlink(folder.path() / "target", folder.path() / "link");
  EXPECT_EQ(probed_size(folder.path() / "link"), 5u);  // links are followed
}
#endif

// Every path that normalisation accepts, however hostile, lands strictly inside the folder.
// Written for POSIX (its links, permissions, paths and error texts); not yet ported.
#ifndef _WIN32
TEST(PathNormalisation, NoAcceptedPathLeavesTheFolder) {
  // Fragments are joined without a separator, so new pieces arise across the joints: "." next to
  // "." makes "..".
  const std::string fragments[] = {
      "..",
      ".",
      "",
      " ",
      "/",
      "\\",
      "//",
      "\\\\",
      "C:",
      "c:",
      "Z:",
      "1:",
      ":",
      "\0",
      "...",
      ".. ",
      " ..",
      "\xC2\xA0",
      "\xE2\x80\x83",
      "\t",
      "\n",
      "Data",
      "x.MPQ",
      "Wow.exe",
      "~",
      "$HOME",
      "?",
      "*",
      "\xEF\xBC\x8E\xEF\xBC\x8E",
      "CON",
      "\xFF",
      "\xC3",
      std::string(300, 'a'),
      "%2e%2e",
      "\\\\?\\",
      "UNC",
      "a:",
      ".x",
      "x.",
      "\x7F",
      "\x1F",
  };
  // The folder need not exist, since the checks below work on the text of the paths alone.
  const fs::path folder = "/srv/jeu/launcher";
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
  std::uniform_int_distribution<int> length(1, 12);
  std::size_t accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string written;
    for (int k = length(random); k > 0; --k) written += fragments[pick(random)];
    const auto n = normalise_manifest_path(written);
    // A leading blank forces the full rule and must change nothing else.
    const auto slow = normalise_manifest_path(" " + written);
    ASSERT_EQ(n.has_value(), slow.has_value()) << written;
    if (!n) continue;
    ASSERT_EQ(n->text(), slow->text()) << written;
    ++accepted;
    const std::string& text = n->text();
    ASSERT_FALSE(text.empty());
    ASSERT_NE(text.front(), '/') << written;
    ASSERT_EQ(text.find('\\'), std::string::npos) << written;
    ASSERT_EQ(text.find('\0'), std::string::npos) << written;
    const fs::path local = local_path(folder, *n).lexically_normal();
    // Walks both paths until they differ. Reaching the end of folder means that all its elements
    // begin the local path, and local_at is then the first element below it; if there is none, the
    // path is the folder itself, which is refused too.
    const auto [folder_end, local_at] =
        std::mismatch(folder.begin(), folder.end(), local.begin(), local.end());
    ASSERT_TRUE(folder_end == folder.end()) << written << " -> " << local;
    ASSERT_TRUE(local_at != local.end()) << written << " -> " << local;
    ASSERT_NE(*local_at, "..") << written;
    // A second view of the same rule: relative to the folder, a path outside it would begin with
    // "..".
    ASSERT_NE(local_path(folder, *n).lexically_relative(folder).begin()->string(), "..") << written;
  }
  EXPECT_GT(accepted, 5000u);  // the generator must also produce accepted paths
}
#endif

// Case is ignored. An archive must lie below Data, at any depth, and end in ".mpq"; Wow.exe must
// be the whole path, so "Data/Wow.exe" and "Wow.exe/" do not count.
TEST(TrackedFiles, AreDataArchivesAndWowExeAtTheRoot) {
  struct Case {
    const char* path;
    bool tracked;
  } cases[] = {
      {"DATA/PATCH.MPQ", true},
      {"Data/patch.mpq", true},
      {"WOW.EXE", true},
      {"Wow.exe", true},
      {"Data/enUS/patch-enUS.MPQ", true},
      {"data//x.mpq", true},
      {"Data/patch.MPQ.bak", false},
      {"Data/Wow.exe", false},
      {"Interface/AddOns/x.MPQ", false},
      {"WTF/Config.wtf", false},
      {"Data.MPQ", false},
      {"Wow.exe/", false},
      {"Data/\xC3\x89.MPQ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tracked_file(c.path), c.tracked) << c.path;
}

// The whole text is compared, ignoring case but without trimming, which is why " news.md" is not
// the news file.
TEST(NewsFile, IsOnlyNewsMdAtTheRoot) {
  for (const char* excluded : {"news.md", "News.MD", "NEWS.md"})
    EXPECT_TRUE(is_news_file(excluded)) << excluded;
  for (const char* kept : {"Data/news.md", "news.md.bak", " news.md", "news"})
    EXPECT_FALSE(is_news_file(kept)) << kept;
}
