/*
 * Runs install, update and repair against a test server and a temporary game folder, then checks
 * the files left on disk, the error texts, the progress reports and the requests the server saw. A
 * test publishes routes, prepares the folder, and calls a procedure with inputs() taken from the
 * shared fixture; several run it again to check that finished work is not repeated. Derived
 * fixtures publish signed manifests, for repair and for the comparison of publication times.
 * Signed runs need deployment.manifest_pubkey set to the signing key before the procedure starts.
 */
#include "sync/procedures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "crypto/minisign.hpp"
#include "crypto/sha256.hpp"
#include "platform/folder_lock.hpp"
#include "services/update_check.hpp"
#include "shell/page_json.hpp"
#include "support/temp_folder.hpp"
#include "support/test_server.hpp"
#include "sync/chunk_index.hpp"

namespace {

namespace fs = std::filesystem;

// Keeps a copy of each report in order of arrival and returns success, so the sink itself never
// stops a procedure.
struct Events : ProgressSink {
  std::vector<InstallProgress> seen;
  Outcome<void> emit(const InstallProgress& p) override {
    seen.push_back(p);
    return {};
  }
};

// The JSON is put together by hand, with an unknown field and uneven spacing, so a stored copy
// matches it only if the server's text was kept as received and not written out again from parsed
// data. Paths are not escaped, so they must hold no quotes or backslashes. The constant hash "h"
// is no SHA-256 digest, which limits this helper to unsigned deployments.
std::string manifest(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string text = "{\"_version\":\"7\",  \"files\":{";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) text += ",";
    text += "\"" + files[i].first +
            "\":{\"hash\":\"h\",\"size\":" + std::to_string(files[i].second.size()) +
            ",\"extra\":1}";
  }
  return text + "}}";
}

class Procedures : public ::testing::Test {
 protected:
  TestServer server;
  // Members are initialised in declaration order, so the server has to stay above this line.
  Deployment deployment = server.deployment();
  TempFolder folder;
  LauncherFolderLookup lookup = [this]() -> Outcome<fs::path> { return folder.path(); };
  Events events;
  // The default list must not trip the check for a running game: a wine process by itself is not
  // the game.
  ProcessListSource processes = []() -> Outcome<std::vector<std::string>> {
    return std::vector<std::string>{"bash", "/usr/bin/wine"};
  };

  // Built anew on each call, so a test can change deployment or processes first and the next
  // procedure sees it. Fields a test sets on the result, such as executable, do not come back in a
  // later call.
  ProcedureInputs inputs() { return {deployment, lookup, events, processes}; }

  // Publishes the files and one manifest text for each of the three manifests.
  void publish(const std::vector<std::pair<std::string, std::string>>& files,
               std::optional<std::string> install = {}, std::optional<std::string> remote = {}) {
    for (const auto& [path, body] : files) server.route("/repo/client/" + path, {.body = body});
    // Without overrides the install and new manifests share one text that matches the published
    // files. The required manifest is a fixed text with its own spacing and a final newline, so
    // its stored copy can be compared byte for byte.
    const std::string text = manifest(files);
    server.route("/repo/client/install-manifest.json", {.body = install.value_or(text)});
    server.route("/repo/client/new-manifest.json", {.body = remote.value_or(text)});
    server.route("/repo/client/required-manifest.json",
                 {.body = "{\"files\": {},  \"note\": 1}\n"});
  }

  // Manifests and their signatures are left out, so the count shows client file downloads alone.
  // It grows over the whole test; a check on a second run has to compare with a count taken before
  // it.
  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) {
      n += !r.target.ends_with("-manifest.json") && !r.target.ends_with("-manifest.json.minisig");
    }
    return n;
  }
};

// The news file is left out by its full path and not by its name: Data/news.md is installed,
// news.md at the root is not.
TEST_F(Procedures, InstallPutsEveryFileButTheRootNewsAndStoresTheServersTexts) {
  const std::vector<std::pair<std::string, std::string>> files = {{"Data/common.MPQ", "commun"},
                                                                  {"Data/news.md", "interne"},
                                                                  {"WTF/Config.wtf", "cfg"},
                                                                  {"Wow.exe", "jeu"},
                                                                  {"news.md", "nouvelles"}};
  publish(files);
  const auto installed = install_client(inputs());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(folder.read("Data/common.MPQ"), "commun");
  EXPECT_EQ(folder.read("Data/news.md"), "interne");
  EXPECT_EQ(folder.read("WTF/Config.wtf"), "cfg");
  EXPECT_FALSE(fs::exists(folder.path() / "news.md"));
  // The stored copy still lists news.md although it was not installed: the server's text is kept
  // whole, not filtered to what was written.
  EXPECT_EQ(folder.read("old-manifest.json"), manifest(files));
  EXPECT_EQ(folder.read("required-manifest.json"), "{\"files\": {},  \"note\": 1}\n");
  EXPECT_FALSE(events.seen.empty());
  EXPECT_EQ(events.seen.back().percent, 100);

  // Over a complete client nothing is fetched again, and the copies are rewritten.
  fs::remove(folder.path() / "old-manifest.json");
  // Sizes on disk now match the manifest, so the second run must add no file request and still
  // bring back the copy removed above.
  const auto before = file_requests();
  ASSERT_EQ(install_client(inputs()), Outcome<void>());
  EXPECT_EQ(file_requests(), before);
  EXPECT_TRUE(fs::exists(folder.path() / "old-manifest.json"));
}

TEST_F(Procedures, InstallRefusesAnEmptyListAndABadPathBeforeWritingAnything) {
  struct Case {
    std::string install;
    std::string text;
  } cases[] = {
      {"{\"files\":{}}", "Le manifest ne contient aucun fichier"},
      {"{\"files\":{\" NEWS.md \":{\"hash\":\"\",\"size\":1}}}",
       "Le manifest ne contient aucun fichier"},
      {"{\"files\":{\"Data/a.MPQ\":{\"hash\":\"\",\"size\":1},\"Data/../../"
       "evil\":{\"hash\":\"\",\"size\":1}}}",
       "Chemin invalide dans le manifest: Data/../../evil"},
  };
  for (const auto& c : cases) {
    publish({{"Data/a.MPQ", "a"}}, c.install);
    EXPECT_EQ(install_client(inputs()), Outcome<void>(failure(c.text))) << c.install;
  }
  // The count covers all three cases, so not one of them may have fetched a file.
  EXPECT_EQ(file_requests(), 0u);
  // Nothing but the folder lock's own file (Linux) is written.
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().filename(), fs::path(platform::folder_lock_name));
  }
}

TEST_F(Procedures, FirstInstallWithoutARemoteManifestStillSucceeds) {
  publish({{"Wow.exe", "jeu"}});
  // Both copies fail here, one with 404 and one with 500. Install works from
  // install-manifest.json, so it must succeed and leave the copies absent; an error reply must not
  // end up stored as a manifest.
  server.route("/repo/client/new-manifest.json", {.status = 404});
  server.route("/repo/client/required-manifest.json", {.status = 500});
  ASSERT_EQ(install_client(inputs()), Outcome<void>());
  EXPECT_EQ(folder.read("Wow.exe"), "jeu");
  EXPECT_FALSE(fs::exists(folder.path() / "old-manifest.json"));
  EXPECT_FALSE(fs::exists(folder.path() / "required-manifest.json"));
}

TEST_F(Procedures, UpdateDeletesDroppedArchivesFetchesChangedOnesAndLeavesTheRestAlone) {
  folder.write("Data/patch-old.MPQ", "vieux");
  folder.write("Data/common.MPQ", "v1");
  folder.write("Interface/AddOns/x.lua", "mine");
  // An untracked client file under the name Data/common.MPQ would download through.
  folder.write("Data/common.part", "installé");
  // Data/gone-already.MPQ is listed but never written to disk: deleting a file that is already
  // gone must not fail the update. Interface/AddOns/x.lua is dropped by the server too, but it is
  // untracked, so the player's copy survives.
  folder.write("old-manifest.json", manifest({{"Data/common.MPQ", "v1"},
                                              {"Data/patch-old.MPQ", "vieux"},
                                              {"Data/gone-already.MPQ", "g"},
                                              {"Interface/AddOns/x.lua", "mine"}}));
  // Data/common.MPQ goes from 2 bytes to 12, so its size makes it due.
  const std::vector<std::pair<std::string, std::string>> remote = {
      {"Data/common.MPQ", "v2 plus long"},
      {"Data/common.part", "installé"},
      {"Wow.exe", "jeu"},
      {"news.md", "n"}};
  publish(remote);
  ASSERT_EQ(update_client(inputs()), Outcome<void>());
  EXPECT_FALSE(fs::exists(folder.path() / "Data/patch-old.MPQ"));
  EXPECT_EQ(folder.read("Data/common.MPQ"), "v2 plus long");
  EXPECT_EQ(folder.read("Data/common.part"), "installé");
  EXPECT_EQ(folder.read("Wow.exe"), "jeu");
  EXPECT_EQ(folder.read("Interface/AddOns/x.lua"), "mine");
  EXPECT_EQ(folder.read("old-manifest.json"), manifest(remote));

  // Nothing left to do: no event, and the stored manifest is rewritten all the same.
  events.seen.clear();
  // Without a stored manifest no hashes can be compared, so this run goes by sizes alone, and they
  // all match.
  fs::remove(folder.path() / "old-manifest.json");
  ASSERT_EQ(update_client(inputs()), Outcome<void>());
  EXPECT_TRUE(events.seen.empty());
  EXPECT_EQ(folder.read("old-manifest.json"), manifest(remote));
}

TEST_F(Procedures, UpdateReplacesAFileFixedAtTheSameSize) {
  folder.write("Data/fix.MPQ", "v1");
  // The texts are written out here because manifest() gives all files the same hash. Both sizes
  // are 2, so the change from "old" to "new" is the one sign that the file must be replaced. With
  // no key set, neither value is checked as a digest.
  folder.write("old-manifest.json", R"({"files":{"Data/fix.MPQ":{"hash":"old","size":2}}})");
  const std::string remote = R"({"files":{"Data/fix.MPQ":{"hash":"new","size":2}}})";
  publish({{"Data/fix.MPQ", "v2"}}, remote, remote);
  ASSERT_EQ(update_client(inputs()), Outcome<void>());
  EXPECT_EQ(folder.read("Data/fix.MPQ"), "v2");
  EXPECT_EQ(folder.read("old-manifest.json"), remote);
}

// Deletions come first, then downloads, and the stored manifest is replaced last. That order
// matters after a failure: if the new text were already stored, a same-size replacement that was
// not yet downloaded would have matching hashes and be taken for installed.
TEST_F(Procedures, InterruptedUpdateKeepsTheOldStoredManifestAndTheNextOneFinishes) {
  const std::string stored = manifest({{"Data/a.MPQ", "a"}, {"Data/old.MPQ", "o"}});
  folder.write("Data/a.MPQ", "a");
  folder.write("Data/old.MPQ", "o");
  folder.write("old-manifest.json", stored);
  publish({{"Data/a.MPQ", "a"}, {"Data/b.MPQ", "bb"}, {"Data/c.MPQ", "ccc"}});
  server.route("/repo/client/Data/c.MPQ", {.status = 404});

  const auto first = update_client(inputs());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().find("Data/c.MPQ") != std::string::npos) << first.error();
  EXPECT_FALSE(fs::exists(folder.path() / "Data/old.MPQ"));  // deletions stay done
  // Files download at once: one finished before the failure stays, whole.
  if (fs::exists(folder.path() / "Data/b.MPQ")) {
    EXPECT_EQ(folder.read("Data/b.MPQ"), "bb");
  }
  // The old text still names Data/old.MPQ, which is gone by now, so the next update also has to
  // cope with a deletion that was already done.
  EXPECT_EQ(folder.read("old-manifest.json"), stored);

  server.route("/repo/client/Data/c.MPQ", {.body = "ccc"});
  ASSERT_EQ(update_client(inputs()), Outcome<void>());
  EXPECT_EQ(folder.read("Data/c.MPQ"), "ccc");
}

TEST_F(Procedures, UpdateStopsWhenADroppedArchiveCannotBeDeleted) {
  // A directory that is not empty stands where the archive should be. Removing a single path fails
  // on it, which gives a deletion error without relying on file permissions.
  fs::create_directories(folder.path() / "Data/old.MPQ/locked");
  folder.write("old-manifest.json", manifest({{"Data/old.MPQ", "o"}}));
  publish({{"Data/new.MPQ", "n"}});
  const auto result = update_client(inputs());
  ASSERT_FALSE(result);
  // Just the start is compared, because the rest of the message is the reason for the failure and
  // can differ between systems.
  EXPECT_TRUE(result.error().starts_with("Suppression de Data/old.MPQ échouée: "))
      << result.error();
  // The new archive was due as well; a failed deletion has to end the update before any download.
  EXPECT_EQ(file_requests(), 0u);
}

TEST_F(Procedures, GuardsAndABusyFolderStopBothProceduresBeforeTheNetwork) {
  publish({{"Wow.exe", "jeu"}});
  // A full Windows path in capitals must still be recognised as the game, so the check goes by the
  // last path component and ignores letter case.
  processes = []() -> Outcome<std::vector<std::string>> {
    return std::vector<std::string>{"C:\\Jeux\\WOW.EXE"};
  };
  EXPECT_EQ(install_client(inputs()), Outcome<void>(failure("Veuillez fermer World of Warcraft")));
  // A process list that cannot be read stops the procedure; it is not taken to mean that the game
  // is closed.
  processes = []() -> Outcome<std::vector<std::string>> { return failure("accès refusé"); };
  EXPECT_EQ(update_client(inputs()),
            Outcome<void>(failure("Impossible de vérifier les processus: accès refusé")));

  processes = []() -> Outcome<std::vector<std::string>> { return std::vector<std::string>{}; };
  // The result has two levels: the call can fail, or succeed without getting the lock. Both are
  // asserted, since the busy texts below mean nothing unless the lock is really held. It stays
  // held until the variable goes out of scope at the end of the test.
  auto held = platform::try_lock_folder(folder.path());
  ASSERT_TRUE(held && held->has_value());
  EXPECT_EQ(install_client(inputs()), Outcome<void>(failure(procedure_busy_text)));
  EXPECT_EQ(update_client(inputs()), Outcome<void>(failure(procedure_busy_text)));
  // Manifest requests count here too, so the guards have to run before the very first fetch.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Procedures, NeitherProcedureTouchesTheLaunchersOwnExecutable) {
  auto in = inputs();
  // Set on this local copy, which the calls below reuse. The published bytes differ in size from
  // the file on disk, so without the refusal the launcher would be overwritten.
  in.executable = [this]() -> Outcome<fs::path> { return folder.path() / "vortelund-launcher"; };
  folder.write("vortelund-launcher", "launcher");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Data/a.MPQ", "a"}, {"vortelund-launcher", "other bytes"}};
  publish(files);
  EXPECT_EQ(install_client(in),
            Outcome<void>(failure("Chemin invalide dans le manifest: vortelund-launcher")));
  // An update refuses before it deletes anything, even an archive the server dropped.
  folder.write("Data/old.MPQ", "o");
  // Gives the update a deletion that would be due, so the file still being there shows that the
  // refusal came first.
  folder.write("old-manifest.json", manifest({{"Data/old.MPQ", "o"}}));
  EXPECT_EQ(update_client(in),
            Outcome<void>(failure("Chemin invalide dans le manifest: vortelund-launcher")));
  EXPECT_EQ(folder.read("vortelund-launcher"), "launcher");
  EXPECT_EQ(folder.read("Data/old.MPQ"), "o");
  EXPECT_EQ(file_requests(), 0u);
  // Only the name at the root is the launcher.
  publish({{"Data/a.MPQ", "a"}, {"Interface/vortelund-launcher", "addon"}});
  // The same file name below Interface is accepted, because the comparison is with the full path
  // of the running executable.
  const auto installed = install_client(in);
  EXPECT_TRUE(installed) << installed.error();
}

TEST_F(Procedures, SignedInstallChecksEachFilesDigestFromTheManifest) {
  // A fresh pair for each run, so no secret key has to be kept with the tests.
  const auto key = minisign::generate_key_pair();
  deployment.manifest_pubkey = minisign::public_key_line(key.public_key);
  std::string text = R"({"files":{)";
  text += R"("Data/a.MPQ":{"hash":")" + crypto::to_hex(crypto::sha256("aaaa")) + R"(","size":4},)";
  text += R"("Wow.exe":{"hash":")" + crypto::to_hex(crypto::sha256("game")) + R"(","size":4}}})";
  for (const char* name :
       {"install-manifest.json", "new-manifest.json", "required-manifest.json"}) {
    server.route(std::string("/repo/client/") + name, {.body = text});
    // The three names share one text but need three signatures, because the signed comment holds
    // the file name.
    server.route(std::string("/repo/client/") + name + ".minisig",
                 {.body = minisign::sign(text, key.secret_key, std::string("file:") + name)});
  }
  server.route("/repo/client/Data/a.MPQ", {.body = "aaaa"});
  server.route("/repo/client/Wow.exe", {.body = "evil"});  // same size, other bytes
  // Both bodies are 4 bytes long, so the size matches and the digest is what gives the file away.
  EXPECT_EQ(install_client(inputs()),
            Outcome<void>(failure("Empreinte SHA-256 incorrecte pour Wow.exe: le fichier reçu "
                                  "n'est pas celui du manifest signé, il est refusé")));
  // Files download at once, so this one may or may not have finished before the failure; if it is
  // there, it must be complete.
  if (fs::exists(folder.path() / "Data/a.MPQ")) {
    EXPECT_EQ(folder.read("Data/a.MPQ"), "aaaa");
  }
  EXPECT_FALSE(fs::exists(folder.path() / "Wow.exe"));
  // The partial download takes the name with its extension replaced, Wow.exe to Wow.part, and a
  // refused body must not be left under that name either.
  EXPECT_FALSE(fs::exists(folder.path() / "Wow.part"));

  server.route("/repo/client/Wow.exe", {.body = "game"});
  ASSERT_EQ(install_client(inputs()), Outcome<void>());
  EXPECT_EQ(folder.read("Wow.exe"), "game");
  EXPECT_EQ(folder.read("old-manifest.json"), text);
}

// A delta trusts the chunks it copies only through the signed digest: the chunk index reaches the
// download items of the install list, of the update plan and of repair's damaged files only with
// a manifest key, and never when it is larger than the file's index can be.
TEST_F(Procedures, SignedEntriesBringTheirChunkIndexToTheDownloadItemsOfEveryPath) {
  // 64 shifted left by 20 is 67,108,864 bytes. The size matters because the largest index accepted
  // is worked out from it.
  const std::uint64_t size = 64ull << 20;
  const std::string digest = crypto::to_hex(crypto::sha256("file"));
  const std::string index_digest = crypto::to_hex(crypto::sha256("index"));
  const std::uint64_t largest = chunks::max_index_size(size);
  InstallManifest manifest;
  manifest.files.insert_or_assign("Data/indexed.MPQ",
                                  {digest, size, ManifestChunkIndex{index_digest, 4242}});
  manifest.files.insert_or_assign("Data/largest.MPQ",
                                  {digest, size, ManifestChunkIndex{index_digest, largest}});
  // One byte over the limit. The entry is not refused: it loses its index and stays in the list as
  // a whole-file download, while an index of exactly the limit is kept.
  manifest.files.insert_or_assign("Data/oversized.MPQ",
                                  {digest, size, ManifestChunkIndex{index_digest, largest + 1}});
  manifest.files.insert_or_assign("Data/whole.MPQ", {digest, size});
  // Must not reach the items. If it did, its size of 3 would fail the size check in indexes_of as
  // well as the comparison of the maps.
  manifest.files.insert_or_assign("news.md", {digest, 3});
  using Index = std::optional<std::pair<std::string, std::uint64_t>>;
  const std::map<std::string, Index> signed_indexes = {
      {"Data/indexed.MPQ", {{index_digest, 4242}}},
      {"Data/largest.MPQ", {{index_digest, largest}}},
      {"Data/oversized.MPQ", std::nullopt},
      {"Data/whole.MPQ", std::nullopt}};
  // Digests are turned back into hex so that items compare with the manifest's strings. The result
  // is a map, so this test says nothing about the order of the items.
  const auto indexes_of = [&](const std::vector<DownloadItem>& items) {
    std::map<std::string, Index> out;
    for (const auto& item : items) {
      EXPECT_EQ(item.size, size) << item.path.text();
      out[item.path.text()] =
          item.chunks ? Index({crypto::to_hex(item.chunks->digest), item.chunks->size}) : Index();
    }
    return out;
  };
  const auto key = minisign::generate_key_pair();
  for (const bool signed_manifests : {true, false}) {
    SCOPED_TRACE(signed_manifests ? "signed" : "unsigned");
    deployment.manifest_pubkey =
        signed_manifests ? minisign::public_key_line(key.public_key) : std::string();
    std::map<std::string, Index> expected = signed_indexes;
    if (!signed_manifests) {
      for (auto& [path, index] : expected) index.reset();
    }

    const auto installed = install_items(inputs(), manifest);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(indexes_of(*installed), expected);
    // The digest follows the same rule as the index: items have one when the manifests are signed
    // and none when they are not.
    for (const auto& item : *installed) EXPECT_EQ(item.digest.has_value(), signed_manifests);

    auto planned = plan_download_list(folder.path(), manifest);
    ASSERT_TRUE(planned) << planned.error();
    // The plan is made without knowing the deployment, so update_items is the step that can drop
    // the index when there is no key.
    EXPECT_EQ(indexes_of(update_items(deployment, std::move(*planned))), expected);

    // Nothing is on disk: every file is damaged and keeps its index.
    auto damaged = find_damaged_files(folder.path(), *installed, events);
    ASSERT_TRUE(damaged) << damaged.error();
    EXPECT_EQ(indexes_of(*damaged), expected);
  }
}

}  // namespace

namespace {

// A deployment whose three manifests are signed and list `files` with their digests.
class Repair : public Procedures {
 protected:
  using Files = std::vector<std::pair<std::string, std::string>>;

  // Makes a new key pair on each call and puts its public half in the deployment, so signatures
  // from an earlier call no longer match. Unlike manifest(), it lists real digests, which repair
  // needs to judge the files on disk.
  void publish_signed(const Files& files) {
    const auto key = minisign::generate_key_pair();
    deployment.manifest_pubkey = minisign::public_key_line(key.public_key);
    std::string text = R"({"_version":"3","files":{)";
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& [path, body] = files[i];
      if (i) text += ",";
      text += "\"" + path + R"(":{"hash":")" + crypto::to_hex(crypto::sha256(body)) +
              R"(","size":)" + std::to_string(body.size()) + "}";
      // Range requests are enabled for these files, unlike those from publish().
      server.route("/repo/client/" + path, {.body = body, .ranges = true});
    }
    text += "}}";
    for (const char* name :
         {"install-manifest.json", "new-manifest.json", "required-manifest.json"}) {
      server.route(std::string("/repo/client/") + name, {.body = text});
      // Signed once the text is complete, since a signature covers the exact bytes and any later
      // change would break it.
      server.route(std::string("/repo/client/") + name + ".minisig",
                   {.body = minisign::sign(text, key.secret_key, std::string("file:") + name)});
    }
    published = text;
  }

  // The text last published, kept so that tests can compare the stored copies with it.
  std::string published;
};

TEST_F(Repair, DownloadsExactlyTheDamagedMissingAndResizedFilesInManifestOrder) {
  const std::string archive(200'000, 'a');
  std::string damaged = archive;
  // The length stays at 200,000 bytes, so a size check passes, and the changed byte lies far
  // enough in that reading just the beginning would miss it.
  damaged[150'000] = 'b';  // same size, other bytes
  const Files files = {{"Data/common.MPQ", archive},
                       {"Data/intact.MPQ", "intact"},
                       {"Data/missing.MPQ", "absent"},
                       {"Data/readme.txt", "lisez"},
                       {"Interface/AddOns/a.lua", "addon"},
                       {"WTF/Config.wtf", "SET x 1"},
                       {"Wow.exe", "game"},
                       {"news.md", "nouvelles"}};
  publish_signed(files);
  folder.write("Data/common.MPQ", damaged);
  folder.write("Data/intact.MPQ", "intact");
  // The player's own changes to untracked files stay; a missing one is brought back.
  const std::map<std::string, std::string> players = {{"Data/readme.txt", "notes à moi"},
                                                      {"WTF/Config.wtf", "SET x 1 plus"}};
  for (const auto& [path, body] : players) folder.write(path, body);
  folder.write("Wow.exe", "game");

  const auto repaired = repair_client(inputs());
  ASSERT_TRUE(repaired) << repaired.error();
  // Eight files are published and the root news.md does not count, which leaves 7 checked. The
  // files the player changed are among them but not among the repaired. Comparing the JSON text
  // also fixes the names and order of the fields the page receives.
  EXPECT_EQ(json_text(to_json(*repaired)),
            R"({"checked":7,"repaired":["Data/common.MPQ","Data/missing.MPQ",)"
            R"("Interface/AddOns/a.lua"]})");
  for (const auto& [path, body] : files) {
    if (path != "news.md") {
      const auto kept = players.find(path);
      // Comparing inside EXPECT_TRUE means a failure prints the path and not two strings of
      // 200,000 bytes.
      EXPECT_TRUE(folder.read(path) == (kept == players.end() ? body : kept->second)) << path;
    }
  }
  EXPECT_FALSE(fs::exists(folder.path() / "news.md"));
  // One request for each repaired file: the flipped byte, the missing archive and the missing
  // addon.
  EXPECT_EQ(file_requests(), 3u);
  EXPECT_EQ(folder.read("old-manifest.json"), published);
  EXPECT_EQ(folder.read("required-manifest.json"), published);
  // A checking phase over the whole list, then the download phase of the three damaged files.
  const auto checking = [](const InstallProgress& p) { return p.speed == checking_files_text; };
  const auto first_download = std::find_if_not(events.seen.begin(), events.seen.end(), checking);
  // Both assertions are needed before the next step: they prove that there is a report before
  // first_download to step back to, and one at it to read.
  ASSERT_NE(first_download, events.seen.begin());
  ASSERT_NE(first_download, events.seen.end());
  const InstallProgress& checked = *(first_download - 1);
  EXPECT_EQ(json_text(to_json(checked)),
            R"({"percent":100,"file_percent":100,"current":7,"total":7,"current_file":"Wow.exe",)"
            R"("speed":"Vérification des fichiers","eta":""})");
  for (auto it = events.seen.begin(); it != first_download; ++it) EXPECT_EQ(it->eta, "");
  // From here on no checking report may follow, so the phases do not overlap, and the total has
  // gone from the 7 files checked to the 3 being fetched.
  for (auto it = first_download; it != events.seen.end(); ++it) {
    EXPECT_FALSE(checking(*it));
    EXPECT_TRUE(it->speed.ends_with("B/s")) << it->speed;
    EXPECT_TRUE(it->eta.starts_with("ETA: ")) << it->eta;
    EXPECT_EQ(it->total, 3u);
  }
  // The files come at once: the last report names whichever of them finished last.
  EXPECT_TRUE(std::set<std::string>({"Data/common.MPQ", "Data/missing.MPQ",
                                     "Interface/AddOns/a.lua"})
                  .contains(events.seen.back().current_file))
      << events.seen.back().current_file;
  EXPECT_EQ(events.seen.back().percent, 100);

  // Once repaired, the client is clean: everything is checked, nothing is fetched.
  events.seen.clear();
  const std::size_t before = file_requests();
  const auto again = repair_client(inputs());
  ASSERT_TRUE(again) << again.error();
  // The player's two changed files are still different, yet they do not make a second repair
  // report anything.
  EXPECT_EQ(json_text(to_json(*again)), R"({"checked":7,"repaired":[]})");
  EXPECT_EQ(file_requests(), before);
  ASSERT_FALSE(events.seen.empty());
  EXPECT_EQ(events.seen.back().current, 7u);
  EXPECT_EQ(events.seen.back().current_file, "Wow.exe");
}

TEST_F(Repair, RefusesBeforeTouchingAnything) {
  struct Case {
    const char* name;
    bool signed_manifests;
    std::vector<std::string> processes;
    std::string text;
  };
  const Case cases[] = {
      {"unsigned deployment", false, {}, repair_needs_signed_manifests_text},
      {"game running", true, {"Wow.exe"}, "Veuillez fermer World of Warcraft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Publishing in each case also sets the key again, which the unsigned case clears; otherwise
    // the second case would be refused for the wrong reason.
    publish_signed({{"Wow.exe", "game"}});
    // The server still offers signed manifests, so the refusal has to come from the deployment
    // alone.
    if (!c.signed_manifests) deployment.manifest_pubkey.clear();
    // Differs from the published file, so a repair that went ahead would replace it and be
    // noticed.
    folder.write("Wow.exe", "damaged");
    auto in = inputs();
    in.processes = [names = c.processes]() -> Outcome<std::vector<std::string>> { return names; };
    // Requests add up over the cases, so the number is taken just before the call and must not
    // move, not even for a manifest.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(repair_client(in), Outcome<RepairReport>(failure(c.text)));
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(folder.read("Wow.exe"), "damaged");
  }
}

}  // namespace

namespace {

// A client installed from a publication signed at one time, and a server that offers another.
class Freshness : public Procedures {
 protected:
  // One pair serves the stored and the offered manifest in all cases, so both signatures match the
  // key and the time in the comment is what differs.
  minisign::KeyPair key = minisign::generate_key_pair();

  void SetUp() override { deployment.manifest_pubkey = minisign::public_key_line(key.public_key); }

  // Builds the text alone, despite the name; signature() signs it separately, so one text can be
  // signed with different times.
  static std::string signed_text(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string text = R"({"files":{)";
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The parentheses build a std::string first; without them the comma and the quote would be
      // two character pointers, which cannot be added.
      text += (i ? "," : "") + ("\"" + files[i].first + R"(":{"hash":")") +
              crypto::to_hex(crypto::sha256(files[i].second)) + R"(","size":)" +
              std::to_string(files[i].second.size()) + "}";
    }
    return text + "}}";
  }
  // The comment is covered by the signature along with the text, so the time written in it cannot
  // be changed without the secret key.
  std::string signature(const std::string& text, const std::string& comment) const {
    return minisign::sign(text, key.secret_key, comment);
  }
};

TEST_F(Freshness, AnOlderSignedPublicationIsRefusedAndChangesNothing) {
  // The offer drops one archive and changes the size of Wow.exe, so an accepted update has to both
  // delete and download, and a refused one leaves two files that prove it did nothing.
  const std::vector<std::pair<std::string, std::string>> installed = {
      {"Data/old.MPQ", "dropped later"}, {"Wow.exe", "new game"}};
  const std::vector<std::pair<std::string, std::string>> offered = {{"Wow.exe", "old"}};
  const std::string stored_text = signed_text(installed);
  const std::string remote_text = signed_text(offered);
  struct Case {
    const char* name;
    std::optional<std::string> stored_comment;  // none: no signature beside old-manifest.json
    std::string remote_comment;
    bool accepted;
  };
  // Just a strictly older time is refused: 100 after 200 fails, and so does a missing time, since
  // 0 is less than 200. An equal 200 passes although the texts differ. With no stored signature
  // there is no time to compare with, so 100 is accepted.
  const Case cases[] = {
      {"older", "timestamp:200\tfile:new-manifest.json", "timestamp:100\tfile:new-manifest.json",
       false},
      {"no timestamp counts as 0", "timestamp:200\tfile:new-manifest.json",
       "file:new-manifest.json", false},
      {"the same publication", "timestamp:200\tfile:new-manifest.json",
       "timestamp:200\tfile:new-manifest.json", true},
      {"newer", "timestamp:200\tfile:new-manifest.json", "timestamp:300\tfile:new-manifest.json",
       true},
      {"stored manifest without its proof", std::nullopt,
       "timestamp:100\tfile:new-manifest.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case changes the folder, so each one starts again from an empty folder and the
    // same installed client.
    for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
    for (const auto& [path, body] : installed) folder.write(path, body);
    folder.write("old-manifest.json", stored_text);
    if (c.stored_comment) {
      folder.write("old-manifest.json.minisig", signature(stored_text, *c.stored_comment));
    }
    const std::string remote_signature = signature(remote_text, c.remote_comment);
    server.route("/repo/client/new-manifest.json", {.body = remote_text});
    server.route("/repo/client/new-manifest.json.minisig", {.body = remote_signature});
    server.route("/repo/client/Wow.exe", {.body = "old"});

    // An older offer is reported as no update, not as an error. This has to run before
    // update_client, which replaces the stored manifest it compares with. True is expected in the
    // accepted cases because the offer really differs from the client.
    EXPECT_EQ(check_updates(lookup, deployment), Outcome<bool>(c.accepted));
    const auto updated = update_client(inputs());
    if (c.accepted) {
      ASSERT_TRUE(updated) << updated.error();
      EXPECT_EQ(folder.read("Wow.exe"), "old");
      EXPECT_FALSE(fs::exists(folder.path() / "Data/old.MPQ"));
      EXPECT_EQ(folder.read("old-manifest.json"), remote_text);
      // The signature is stored beside the manifest because its time is what the next offer will
      // be measured against.
      EXPECT_EQ(folder.read("old-manifest.json.minisig"), remote_signature);
    } else {
      ASSERT_FALSE(updated);
      EXPECT_TRUE(updated.error().starts_with("Manifest plus ancien que le client installé"))
          << updated.error();
      EXPECT_EQ(folder.read("Wow.exe"), "new game");
      EXPECT_EQ(folder.read("Data/old.MPQ"), "dropped later");
      EXPECT_EQ(folder.read("old-manifest.json"), stored_text);
      // Signs the same text again to get the expected value, so signing has to give the same
      // result each time. Both refused cases have a stored comment, which keeps the dereference
      // valid.
      EXPECT_EQ(folder.read("old-manifest.json.minisig"), signature(stored_text,
                                                                      *c.stored_comment));
    }
  }
  // A first install stores the manifest and its proof, whatever its time.
  for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
  // Signed for its own file name, while the offered new-manifest.json gets a separate signature
  // below. The two differ, so the last check can tell which one was stored.
  const std::string install_signature = signature(remote_text, "timestamp:1\tfile:install-manifest.json");
  server.route("/repo/client/install-manifest.json", {.body = remote_text});
  server.route("/repo/client/install-manifest.json.minisig", {.body = install_signature});
  server.route("/repo/client/new-manifest.json.minisig",
               {.body = signature(remote_text, "timestamp:1\tfile:new-manifest.json")});
  ASSERT_EQ(install_client(inputs()), Outcome<void>());
  EXPECT_EQ(folder.read("old-manifest.json"), remote_text);
  // The stored proof is the one for new-manifest.json, because old-manifest.json is a copy of that
  // file and not of the install manifest.
  EXPECT_EQ(folder.read("old-manifest.json.minisig"),
            signature(remote_text, "timestamp:1\tfile:new-manifest.json"));
}

}  // namespace
