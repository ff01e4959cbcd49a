/*
 * Runs check_updates, get_update_details and get_manifest_debug against a test server and a
 * temporary folder. A test writes client files and stored manifests into the folder, serves a
 * remote manifest on the route the client asks for, then compares the JSON or the failure text
 * that comes back. Server and folder belong to the fixture, so they last for one test, and later
 * runs within it see what was changed in between. The commands react differently to the same bad
 * manifest, and the tests hold them to those differences.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/path_text.hpp"
#include "shell/commands.hpp"
#include "support/temp_folder.hpp"
#include "support/test_server.hpp"

namespace {

const std::string manifest_target = "/repo/client/new-manifest.json";

// The three commands as the page reaches them, against a folder and a server.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // Each call builds its own context, so a second command does not inherit state kept in the first
  // one's. The command is looked up by name in the launcher's list; an unknown name comes back as
  // a failure, not as a crash.
  Outcome<JsonRecord> run(const std::string& name, const Deployment& deployment) {
    auto ctx = std::make_shared<CommandContext>();
    ctx->deployment = deployment;
    ctx->launcher_folder = [this]() -> Outcome<std::filesystem::path> { return folder.path(); };
    for (const auto& command : launcher_commands(ctx))
      if (command.name == name) return command.run(nlohmann::json::object(), nullptr);
    return failure("no command " + name);
  }
  Outcome<JsonRecord> run(const std::string& name) { return run(name, server.deployment()); }

  // The body argument replaces any body the route already holds; the route parameter is there for
  // its other fields, such as content_type.
  void serve_manifest(const std::string& body, TestRoute route = {}) {
    route.body = body;
    server.route(manifest_target, route);
  }
  std::string local(const std::string& relative) { return path_text(folder.path() / relative); }

  TestServer server;
  TempFolder folder;
};

}  // namespace

TEST_F(UpdateCheckTest, UpToDateClientNeedsNoUpdateAndEachDifferenceMakesOne) {
  folder.write("Data/common.MPQ", "12345");
  folder.write("Wow.exe", "exe");
  folder.write("WTF/Config.wtf", "other size than listed");
  // The listed hashes are single letters that match no file content, yet no update is due: at
  // equal size the hash does not ask for a download. Config.wtf has 22 bytes against a listed 1
  // and Interface/x.MPQ does not exist, and neither is asked for.
  serve_manifest(
      R"({"files":{"Data/common.MPQ":{"hash":"a","size":5},"Wow.exe":{"hash":"b","size":3},)"
      R"("WTF/Config.wtf":{"hash":"c","size":1},"Interface/x.MPQ":{"hash":"d","size":1}}})");
  // Neither entry may lead to a deletion: wow.EXE differs from the served Wow.exe only in case,
  // and WTF/Old.wtf stays off the list although the server no longer names it.
  folder.write("old-manifest.json",
               R"({"files":{"wow.EXE":{"hash":"","size":1},"WTF/Old.wtf":{"hash":"","size":1}}})");
  EXPECT_EQ(run("check_updates"), JsonRecord(false));
  EXPECT_EQ(json_text(*run("get_update_details")), R"({"exe_dir":)" +
                                                       json_string(path_text(folder.path())) +
                                                       R"(,"to_download":[],"to_delete":[]})");

  // A tracked file the server dropped is due for deletion even with nothing to download.
  folder.write("old-manifest.json", R"({"files":{"Data/patch-5.MPQ":{"hash":"","size":1}}})");
  // patch-5.MPQ was never written to the folder, so the deletion list follows from the two
  // manifests and not from what is on disk.
  EXPECT_EQ(run("check_updates"), JsonRecord(true));
  EXPECT_EQ(run("get_update_details")->at("to_delete"), JsonRecord({"Data/patch-5.MPQ"}));

  // A stored manifest that cannot be read counts as none.
  folder.write("old-manifest.json", R"({"files":{"Data/patch-5.MPQ":{"hash":null,"size":1}}})");
  EXPECT_EQ(run("check_updates"), JsonRecord(false));

  // Four bytes against the listed five make the file due again.
  folder.write("Data/common.MPQ", "1234");
  EXPECT_EQ(run("check_updates"), JsonRecord(true));
  EXPECT_EQ(run("get_update_details")->at("to_download"), JsonRecord({"Data/common.MPQ"}));
}

TEST_F(UpdateCheckTest, ServerFailuresFailTheCheckAndEmptyTheDiagnostics) {
  const std::string url = server.url(manifest_target);
  struct Case {
    const char* what;
    TestRoute route;
    // Compared in full, so wording and position both count. In the second case 38 characters come
    // before 12.0, the last being the colon after "size", which gives column 39. In the first, the
    // status decides although the body would parse.
    std::string error;
  } cases[] = {
      {"404 with a valid manifest",
       {.status = 404, .body = R"({"files":{}})"},
       "Téléchargement manifest échoué (" + url +
           "): le serveur a répondu 404 (fichier introuvable)"},
      {"size with a fraction",
       {.body = R"({"files":{"Wow.exe":{"hash":"","size":12.0}}})"},
       "Manifest invalide (" + url +
           "): invalid type: floating point `12.0`, expected u64 (files: \"Wow.exe\") at line 1 "
           "column 39"},
  };
  for (const auto& c : cases) {
    server.route(manifest_target, c.route);
    EXPECT_EQ(run("check_updates"), failure(c.error)) << c.what;
    // The details command succeeds with an empty list where check_updates fails.
    EXPECT_EQ(run("get_update_details")->at("to_download"), JsonRecord::array()) << c.what;
    const auto debug = run("get_manifest_debug");
    ASSERT_TRUE(debug) << c.what;
    EXPECT_EQ(debug->at("remote_ok"), false);
    EXPECT_EQ(debug->at("remote_error"), c.error);
    EXPECT_EQ(debug->at("first_checks"), JsonRecord::array());
  }

  Deployment unreachable = server.deployment();
  // Nothing is expected to listen on this port, so the attempt fails before there is a status or a
  // body.
  unreachable.server_url = "https://127.0.0.1:1";
  const std::string refused_prefix =
      "Téléchargement manifest échoué (https://127.0.0.1:1" + manifest_target + "): ";
  const auto refused = run("check_updates", unreachable);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(refused_prefix)) << refused.error();
  EXPECT_EQ(json_text(*run("get_update_details", unreachable)),
            R"({"exe_dir":)" + json_string(path_text(folder.path())) +
                R"(,"to_download":[],"to_delete":[]})");
  auto debug = run("get_manifest_debug", unreachable);
  ASSERT_TRUE(debug);
  // libcurl's description of a refused connection names the milliseconds the attempt took, so
  // two attempts differ there: only the step is compared.
  EXPECT_TRUE(debug->at("remote_error").get<std::string>().starts_with(refused_prefix))
      << debug->at("remote_error");
  (*debug)["remote_error"] = "";
  // With remote_error emptied, the rest can be compared as one text, which also fixes the order of
  // the members. The local path is reported even though no file is there.
  EXPECT_EQ(json_text(*debug), R"({"remote_ok":false,"remote_error":"","local_ok":false,)"
                               R"("local_error":"Fichier local absent","local_path_tried":)" +
                                   json_string(local("required-manifest.json")) +
                                   R"(,"first_checks":[]})");
}

TEST_F(UpdateCheckTest, BodyIsDecodedByItsCharset) {
  // 0xC9 is É in ISO-8859-1 but is not valid UTF-8 before a "p", so the expected bytes C3 89 come
  // from converting the body by the charset of its content type.
  serve_manifest("{\"files\":{\"Data/\xC9pique.MPQ\":{\"hash\":\"\",\"size\":1}}}",
                 {.content_type = "application/json; charset=ISO-8859-1"});
  EXPECT_EQ(run("get_update_details")->at("to_download"), JsonRecord({"Data/\xC3\x89pique.MPQ"}));
}

TEST_F(UpdateCheckTest, InvalidRemotePathFailsTheCheckButNotTheDiagnostics) {
  serve_manifest(R"({"files":{"../Wow.exe":{"hash":"","size":1},"Wow.exe":{"hash":"","size":3}}})");
  const auto text = failure(std::string("Chemin invalide dans le manifest: ../Wow.exe"));
  EXPECT_EQ(run("check_updates"), text);
  EXPECT_EQ(run("get_update_details"), text);
  const auto debug = run("get_manifest_debug");
  ASSERT_TRUE(debug);
  // Two entries were served and one check is expected: a bad path costs its own check, not the
  // whole command.
  EXPECT_EQ(debug->at("first_checks").size(), 1u);
}

TEST_F(UpdateCheckTest, DiagnosticsExamineTheFirstTenEntriesInPathOrder) {
  // local_ok is still expected to be true, so the diagnostics do not need this file to parse.
  folder.write("required-manifest.json", "not even JSON");
  folder.write("Data/a.MPQ", "1234567");
  // Sorted by bytes: "/Data/b.MPQ" first, then nine entries under "Data/0...", "Data/a.MPQ" is
  // the eleventh and is not examined.
  std::string files = R"("Data/a.MPQ":{"hash":"","size":7},"/Data/b.MPQ":{"hash":"","size":9},)";
  // Gives Data/00.txt to Data/07.txt. With /Data/b.MPQ and Data/09/../x.MPQ that makes ten
  // entries; nine of them use up a place without producing a check, and b.MPQ is reported without
  // its leading slash.
  for (int i = 0; i < 8; ++i)
    files += R"("Data/0)" + std::to_string(i) + R"(.txt":{"hash":"","size":1},)";
  files += R"("Data/09/../x.MPQ":{"hash":"","size":1})";
  serve_manifest("{\"files\":{" + files + "}}");
  const auto debug = run("get_manifest_debug");
  ASSERT_TRUE(debug);
  EXPECT_EQ(json_text(*debug),
            R"({"remote_ok":true,"remote_error":null,"local_ok":true,"local_error":null,)"
            R"("local_path_tried":)" +
                json_string(local("required-manifest.json")) +
                R"(,"first_checks":[{"actual_size":null,"expected_size":9,"found":false,)"
                R"("path":"Data/b.MPQ","tried":[)" +
                json_string(local("Data/b.MPQ")) + "]}]}");

  // Without it, "Data/a.MPQ" is the tenth entry.
  const std::string b_entry = R"("/Data/b.MPQ":{"hash":"","size":9},)";
  // The removed text includes its trailing comma, so the remaining list is still valid JSON. The
  // replacement changes files itself, and it would throw if b_entry no longer matched the text
  // built above.
  serve_manifest("{\"files\":{" + files.replace(files.find(b_entry), b_entry.size(), "") + "}}");
  const auto without_b = run("get_manifest_debug");
  ASSERT_TRUE(without_b);
  ASSERT_EQ(without_b->at("first_checks").size(), 1u);
  EXPECT_EQ(json_text(without_b->at("first_checks")[0]),
            R"({"actual_size":7,"expected_size":7,"found":true,"path":"Data/a.MPQ","tried":[)" +
                json_string(local("Data/a.MPQ")) + "]}");
}
