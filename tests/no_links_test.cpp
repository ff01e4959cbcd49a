// Links planted in the launcher folder: nothing outside it is written, renamed or deleted.
#include "crypto/sha256.hpp"
#include "platform/download_files.hpp"
#include "platform/no_links.hpp"

#include <gtest/gtest.h>

#include "core/path_text.hpp"
#include "support/temp_folder.hpp"
#include "support/test_server.hpp"
#include "sync/list_download.hpp"
#include "sync/manifest.hpp"
#include "sync/procedures.hpp"

namespace {

namespace fs = std::filesystem;

struct NoEvents : ProgressSink {
  Outcome<void> emit(const InstallProgress&) override { return {}; }
};

class PlantedLinks : public ::testing::Test {
 protected:
  TestServer server;
  Deployment deployment = server.deployment();
  TempFolder launcher{"vl-launcher"};
  TempFolder outside{"vl-outside"};
  NoEvents events;
  LauncherFolderLookup lookup = [this]() -> Outcome<fs::path> { return launcher.path(); };
  ProcessListSource processes = []() -> Outcome<std::vector<std::string>> {
    return std::vector<std::string>{};
  };

  ProcedureInputs inputs() { return {deployment, lookup, events, processes}; }
  Outcome<void> download(const std::string& path, const std::string& body) {
    server.route("/repo/client/" + path, {.body = body});
    const std::vector<DownloadItem> items = {{*normalise_manifest_path(path), body.size()}};
    return download_list(deployment, launcher.path(), items, events);
  }
};

// A leftover temporary file that is a second name of a file outside the folder: continuing it
// would append the server's bytes out there. It is refused and the file starts over.
TEST_F(PlantedLinks, AFileWithASecondNameIsNeverWrittenThrough) {
  const std::string body = "outside, then the rest of the client file";
  const fs::path target = outside.write("target", "outside");
  fs::create_directories(launcher.path() / "Data");
  fs::create_hard_link(target, launcher.path() / "Data/x.part");

  const auto opened = platform::OutputFile::open_existing_below(
      launcher.path(), launcher.path() / "Data/x.part");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "fichier à plusieurs liens refusé dans le dossier du launcher (" +
                path_text(fs::path("Data") / "x.part") + ")");

  // The leftover's bytes begin the file, so a download with a digest would continue it.
  server.route("/repo/client/Data/x.MPQ", {.body = body, .ranges = true});
  const std::vector<DownloadItem> items = {
      {*normalise_manifest_path("Data/x.MPQ"), body.size(), crypto::sha256(body)}};
  ASSERT_EQ(download_list(deployment, launcher.path(), items, events), Outcome<void>());
  EXPECT_EQ(launcher.read("Data/x.MPQ"), body);
  EXPECT_EQ(outside.read("target"), "outside");
}

// wine cannot create symbolic links or junctions ("Function not implemented"), so these run on
// Linux only; the Windows side of the same rules is not tested here yet.
#ifndef _WIN32
TEST_F(PlantedLinks, AFolderLinkStopsWritesAndDeletesBeforeTheyLeaveTheFolder) {
  fs::create_directory_symlink(outside.path(), launcher.path() / "Data");
  outside.write("old.MPQ", "outside, must stay");
  const std::string refused =
      "lien symbolique ou jonction refusé dans le dossier du launcher (Data)";

  // A download below the link: no folder, no temporary file, no file outside.
  EXPECT_EQ(download("Data/new.MPQ", "nouveau"),
            Outcome<void>(failure("Création dossier échouée pour " +
                                  path_text(launcher.path() / "Data") + ": " + refused)));
  // Deeper: the folder below the link is never created either.
  EXPECT_FALSE(download("Data/sub/x.MPQ", "x"));
  EXPECT_FALSE(fs::exists(outside.path() / "sub"));

  // An update that drops Data/old.MPQ deletes nothing outside.
  const std::string stored = R"({"files":{"Data/old.MPQ":{"hash":"h","size":18}}})";
  launcher.write("old-manifest.json", stored);
  server.route("/repo/client/new-manifest.json", {.body = R"({"files":{}})"});
  EXPECT_EQ(update_client(inputs()),
            Outcome<void>(failure("Suppression de Data/old.MPQ échouée: " + refused)));
  EXPECT_EQ(outside.read("old.MPQ"), "outside, must stay");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

TEST_F(PlantedLinks, LinksUnderTheLastNameAreReplacedNotWrittenThrough) {
  const fs::path target = outside.write("target", "outside, must stay");
  struct Case {
    const char* planted;  // a link to `target` under this name
    const char* download;
  } cases[] = {
      {"Data/x.part", "Data/x.MPQ"},  // the temporary file
      {"Data/y.MPQ", "Data/y.MPQ"},   // the destination itself
  };
  for (const auto& c : cases) {
    fs::create_directories((launcher.path() / c.planted).parent_path());
    fs::create_symlink(target, launcher.path() / c.planted);
    // The planted link has another size than the file, so the download runs.
    ASSERT_EQ(download(c.download, "client file"), Outcome<void>()) << c.planted;
    EXPECT_EQ(launcher.read(c.download), "client file");
    EXPECT_FALSE(fs::is_symlink(launcher.path() / c.download)) << c.planted;
    EXPECT_EQ(outside.read("target"), "outside, must stay") << c.planted;
  }

  // The stored manifests too: a new file replaces the link.
  fs::create_symlink(target, launcher.path() / "old-manifest.json");
  ASSERT_EQ(write_stored_copy(launcher.path(), "old-manifest.json", "{}"), Outcome<void>());
  EXPECT_FALSE(fs::is_symlink(launcher.path() / "old-manifest.json"));
  EXPECT_EQ(launcher.read("old-manifest.json"), "{}");
  EXPECT_EQ(outside.read("target"), "outside, must stay");
  EXPECT_FALSE(fs::exists(launcher.path() / ".old-manifest.json.tmp"));
}

#endif

}  // namespace
