/*
 * Exercises the planning of downloads and deletions, and the lowercase mapping, without a network.
 * Download cases pair real files in a temporary folder with a manifest built in memory; deletion
 * cases compare two manifests and need no folder. The helpers turn short literals into manifests
 * and results into plain strings, so a comparison covers both content and order. Table cases print
 * their first field on failure to show which row broke.
 */
#include "sync/planning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/unicode_case.hpp"
#include "support/temp_folder.hpp"

namespace {

// The hash is made from the path, so two manifests that list the same path agree on it, and a test
// can predict it: "Data/short.MPQ" gets "h-Data/short.MPQ". A path given twice keeps its last
// size, because insert_or_assign overwrites.
InstallManifest manifest(std::initializer_list<std::pair<const char*, std::uint64_t>> files) {
  InstallManifest m;
  for (const auto& [path, size] : files)
    m.files.insert_or_assign(path, ManifestFileEntry{std::string("h-") + path, size});
  return m;
}

// Order is kept, so comparing the result with a literal list also checks the order of the plan.
std::vector<std::string> texts(const std::vector<NormalisedPath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.text());
  return out;
}

std::vector<std::string> texts(const std::vector<PlannedDownload>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.path.text());
  return out;
}

}  // namespace

TEST(PlanDownloadList, ListsTrackedFilesThatAreMissingOrOfAnotherSize) {
  TempFolder folder;
  folder.write("Data/same.MPQ", std::string(100, 'a'));
  folder.write("Data/other-content.MPQ", std::string(100, 'z'));  // hash is never compared
  // One byte short of the 100 in the manifest, which is enough to make the file due.
  folder.write("Data/short.MPQ", std::string(99, 'a'));
  folder.write("Wow.exe", "1234");
  folder.write("Interface/x.MPQ", "");
  folder.write("WTF/Config.wtf", "");
  // Data/missing.MPQ is listed with size 0, so absence must be told apart from an empty file: a
  // planner that read a missing file as zero bytes long would leave it out. The readme, the
  // Interface file and the WTF file differ from the folder too, but are untracked and must not
  // appear.
  const auto remote = manifest({
      {"Data/same.MPQ", 100},
      {"Data/other-content.MPQ", 100},
      {"Data/short.MPQ", 100},
      {"Data/missing.MPQ", 0},
      {"/Data/b.MPQ", 5},  // sorts before "Data/a.MPQ" as written
      {"Data/a.MPQ", 5},
      {"Data/readme.txt", 9},
      {"Interface/x.MPQ", 9},
      {"WTF/Config.wtf", 9},
      {"Wow.exe", 4},
      {"Data/enUS/patch-enUS.mpq", 1},
  });
  auto list = plan_download_list(folder.path(), remote);
  ASSERT_TRUE(list) << list.error();
  // The order follows the manifest keys as written while the text is normalised: '/' sorts before
  // 'D', so "/Data/b.MPQ" comes first and is reported as "Data/b.MPQ".
  EXPECT_EQ(texts(*list),
            (std::vector<std::string>{"Data/b.MPQ", "Data/a.MPQ", "Data/enUS/patch-enUS.mpq",
                                      "Data/missing.MPQ", "Data/short.MPQ"}));
  EXPECT_EQ((*list)[4].hash, "h-Data/short.MPQ");
  EXPECT_EQ((*list)[4].size, 100u);
  EXPECT_FALSE((*list)[4].chunks);

  // An entry's chunk index goes with it.
  auto indexed = remote;
  // The entry is replaced under the same key and its size still differs from the 99 bytes on disk,
  // so it stays due and stays at position 4.
  indexed.files.insert_or_assign("Data/short.MPQ", {"h", 100, ManifestChunkIndex{"c", 9}});
  list = plan_download_list(folder.path(), indexed);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)[4].path.text(), "Data/short.MPQ");
  EXPECT_EQ((*list)[4].chunks, (ManifestChunkIndex{"c", 9}));
}

TEST(PlanDownloadList, ASameSizeFixIsDueWhenTheStoredManifestListedAnotherHash) {
  TempFolder folder;
  // All five files hold 5 bytes, the size both manifests give, so a size check alone finds nothing
  // and any due file comes from the hash comparison.
  for (const char* path : {"Data/a.MPQ", "Data/b.MPQ", "Data/c.MPQ", "Wow.exe", "WTF/x.wtf"}) {
    folder.write(path, "12345");
  }
  const auto entry = [](const char* hash) { return ManifestFileEntry{hash, 5}; };
  InstallManifest remote;
  for (const char* path : {"Data/a.MPQ", "Data/b.MPQ", "Data/c.MPQ", "Wow.exe", "WTF/x.wtf"}) {
    remote.files.insert_or_assign(path, entry("new"));
  }
  // Data/c.MPQ has no entry here. With no earlier hash to compare, its equal size is enough to
  // keep it out of the list.
  InstallManifest stored;
  stored.files.insert_or_assign("Data/a.MPQ", entry("new"));    // same hash: in place
  stored.files.insert_or_assign("Data/b.MPQ", entry("old"));    // fixed at the same size
  stored.files.insert_or_assign("Data/bb.MPQ", entry("old"));   // dropped, not downloaded
  stored.files.insert_or_assign("WOW.EXE", entry("old"));       // another path as written
  stored.files.insert_or_assign("Wow.exe", entry("old"));       // fixed at the same size
  stored.files.insert_or_assign("WTF/x.wtf", entry("old"));     // untracked: never
  struct Case {
    const char* what;
    const InstallManifest* stored;
    std::vector<std::string> due;
  } cases[] = {
      {"with the stored manifest", &stored, {"Data/b.MPQ", "Wow.exe"}},
      {"without one, sizes alone", nullptr, {}},
  };
  for (const auto& c : cases) {
    // A null stored manifest is a valid argument and turns the hash comparison off: the same
    // folder and remote then give an empty list.
    const auto list = plan_download_list(folder.path(), remote, c.stored);
    ASSERT_TRUE(list) << c.what;
    EXPECT_EQ(texts(*list), c.due) << c.what;
  }
}

// The bad entry joins two valid ones that would otherwise be due. The planner must return an error
// and no partial list. " / " has nothing left after normalising, so it gets its own text, without
// the path.
TEST(PlanDownloadList, AnyInvalidPathFailsTheWholeList) {
  TempFolder folder;
  struct Case {
    const char* bad;
    const char* text;
  } cases[] = {
      {"WTF/../../x", "Chemin invalide dans le manifest: WTF/../../x"},  // untracked still counts
      {"Data/C:/x.MPQ", "Chemin invalide dans le manifest: Data/C:/x.MPQ"},
      {" / ", "Chemin de fichier vide dans le manifest"},
  };
  for (const auto& c : cases) {
    auto remote = manifest({{"Data/a.MPQ", 1}, {"Wow.exe", 1}});
    remote.files.insert_or_assign(c.bad, {"h", 1});
    auto list = plan_download_list(folder.path(), remote);
    ASSERT_FALSE(list) << c.bad;
    EXPECT_EQ(list.error(), c.text);
  }
}

// Bad paths are treated differently here than in the download plan: they are skipped, not
// reported. A bad stored path must never become a deletion, and a bad remote path protects
// nothing: "Data/y.MPQ/../y.MPQ" is not resolved to Data/y.MPQ, so that file is still deleted.
// Letter case is ignored for matching, but the result keeps the stored spelling.
TEST(PlanDeleteList, ListsTrackedFilesTheServerDroppedUnderEveryLetterCase) {
  struct Case {
    const char* what;
    InstallManifest stored;
    InstallManifest remote;
    std::vector<std::string> deleted;
  } cases[] = {
      {"dropped archive",
       manifest({{"Data/patch-5.MPQ", 1}, {"Data/keep.MPQ", 1}}),
       manifest({{"Data/keep.MPQ", 1}}),
       {"Data/patch-5.MPQ"}},
      {"other letter case",
       manifest({{"Data/Patch-5.MPQ", 1}}),
       manifest({{"data/patch-5.mpq", 1}}),
       {}},
      {"other slashes", manifest({{"\\Data\\x.MPQ", 1}}), manifest({{"Data/x.MPQ", 1}}), {}},
      {"dropped Wow.exe", manifest({{"Wow.exe", 1}}), manifest({}), {"Wow.exe"}},
      {"untracked",
       manifest({{"WTF/Config.wtf", 1}, {"Data/x.txt", 1}, {"Interface/a.MPQ", 1}}),
       manifest({}),
       {}},
      {"invalid stored paths are passed over",
       manifest({{"../Data/x.MPQ", 1}, {"Data/y.MPQ", 1}}),
       manifest({}),
       {"Data/y.MPQ"}},
      {"invalid remote paths are no keys",
       manifest({{"Data/y.MPQ", 1}}),
       manifest({{"Data/y.MPQ/../y.MPQ", 1}, {"C:/Data/y.MPQ", 1}}),
       {"Data/y.MPQ"}},
      {"stored order and own case",
       manifest({{"Wow.exe", 1}, {"Data/B.MPQ", 1}, {"Data/a.MPQ", 1}}),
       manifest({}),
       {"Data/B.MPQ", "Data/a.MPQ", "Wow.exe"}},
      {"beyond ASCII",
       manifest(
           {{"Data/\xC3\x89T\xC3\x89.MPQ", 1}, {"Data/\xD0\x96.MPQ", 1}, {"Data/\xCE\xA3.MPQ", 1}}),
       manifest(
           {{"Data/\xC3\xA9t\xC3\xA9.mpq", 1}, {"Data/\xD0\xB6.MPQ", 1}, {"Data/\xCF\x83.MPQ", 1}}),
       {}},
      {"different letters stay different",
       manifest({{"Data/\xC3\x89.MPQ", 1}}),
       manifest({{"Data/\xC3\xA8.MPQ", 1}}),
       {"Data/\xC3\x89.MPQ"}},
  };
  // The plan comes from the manifests alone, so it can name a file that is no longer on disk;
  // whoever carries it out has to accept that.
  for (const auto& c : cases)
    EXPECT_EQ(texts(plan_delete_list(c.stored, c.remote)), c.deleted) << c.what;
}

// The byte length can change, so a caller cannot lower text in place: İ grows from 2 bytes to 3,
// and the Kelvin sign shrinks from 3 to 1. Sigma depends on its neighbours: the full stop in
// "ΟΣ.MPQ" is passed over and the M after it makes the sigma non-final, while a space ends the
// word.
TEST(UnicodeLower, MapsFullyAndTheSameEverywhere) {
  struct Case {
    const char* text;
    const char* lower;
  } cases[] = {
      {"Data/PATCH.MPQ", "data/patch.mpq"},
      {"\xC3\x80\xC3\x9E\xC3\x9F", "\xC3\xA0\xC3\xBE\xC3\x9F"},      // ÀÞß -> àþß
      {"\xC4\xB0", "i\xCC\x87"},                                     // İ -> i + combining dot
      {"\xC5\x81\xC7\x85\xC8\xBA", "\xC5\x82\xC7\x86\xE2\xB1\xA5"},  // Ł ǅ Ⱥ -> ł ǆ ⱥ
      {"\xD0\x81\xD0\xAF\xD2\x90", "\xD1\x91\xD1\x8F\xD2\x91"},      // ЁЯҐ
      {"\xCE\x86\xCE\xA9", "\xCE\xAC\xCF\x89"},                      // ΆΩ
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                      // ΟΣ: final sigma
      {"\xCE\x9F\xCE\xA3.MPQ", "\xCE\xBF\xCF\x83.mpq"},              // not final: a letter follows
      {"\xCE\xA3", "\xCF\x83"},                                      // alone: not final
      {"\xCE\x9F\xCE\xA3 x", "\xCE\xBF\xCF\x82 x"},
      {"\xEF\xBC\xA1\xF0\x90\x90\x80", "\xEF\xBD\x81\xF0\x90\x90\xA8"},  // fullwidth A, Deseret
      {"\xE2\x84\xAA", "k"},                                             // Kelvin sign
      {"a\xFF\xC3", "a\xFF\xC3"},                                        // broken bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}
