/*
 * Runs the publishing command-line tool in a temporary folder and checks that its readers accept
 * what it writes: the launcher's update, manifest, chunk-index and signature code, and the
 * minisign command. The tests are built when PUBLISH_TOOL, a string literal with the tool's path,
 * is defined. The helper run executes one shell line and overwrites out.txt and status.txt, so a
 * test must read the output before its next run. The PublishTool fixture gives each test its own
 * folder with a key pair, k.pub and k.key, already made.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <span>

#include "crypto/minisign.hpp"
#include "crypto/sha256.hpp"
#include "support/temp_folder.hpp"
#include "sync/chunk_index.hpp"
#include "sync/manifest.hpp"
#include "update/updater.hpp"

#ifdef PUBLISH_TOOL

namespace {

// Runs a command line in `folder` and gives its exit status; its output goes to out.txt.
int run(const TempFolder& folder, const std::string& command) {
  // The line ends with the echo, so std::system reports on the shell and not on the command, whose
  // own status is read back from status.txt. A result of -1 means the shell line itself did not
  // work. The parentheses let a compound command share one redirection.
  const std::string line =
      "cd '" + folder.path().string() + "' && (" + command + ") >out.txt 2>&1; echo $? >status.txt";
  if (std::system(line.c_str()) != 0) return -1;
  return std::stoi(folder.read("status.txt"));
}

std::string tool() { return std::string("'") + PUBLISH_TOOL + "'"; }

// Accepts the events and, despite its name, keeps none: download_update needs a listener, and here
// its result is what counts.
struct RecordingEvents final : DownloadEvents {
  Outcome<void> started(std::optional<std::uint64_t>) override { return {}; }
  Outcome<void> progress(std::uint64_t) override { return {}; }
  Outcome<void> finished() override { return {}; }
};

class PublishTool : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so tests can rely on k.pub and
  // k.key.
  void SetUp() override {
    ASSERT_EQ(run(folder, tool() + " keygen --for releases --public-key k.pub --secret-key k.key"), 0)
        << folder.read("out.txt");
  }
  TempFolder folder{"publish"};
};

}  // namespace

TEST_F(PublishTool, KeygenSignAndTheMinisignCommandAgree) {
  namespace fs = std::filesystem;
  // The modes are compared for equality, so an extra right for the group or others fails the test
  // as well.
  EXPECT_EQ(fs::status(folder.path() / "k.key").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run(folder, tool() + " keygen --for releases --public-key k.pub --secret-key k.key"), 1)
      << "never replaces a key silently";
  EXPECT_TRUE(minisign::parse_public_key(folder.read("k.pub")));

  folder.write("launcher", std::string(200000, 'v') + "fin");
  ASSERT_EQ(run(folder, tool() + " sign --secret-key k.key launcher"), 0) << folder.read("out.txt");
  EXPECT_EQ(run(folder, "minisign -V -p k.pub -m launcher"), 0) << folder.read("out.txt");
  EXPECT_NE(folder.read("out.txt").find("file:launcher"), std::string::npos);
  const std::string signature = folder.read("launcher.minisig");
  // The signature line is base64 of bytes that start with two algorithm letters: ED, for a file
  // hashed first, begins with RU, while the plain Ed form begins with RW.
  EXPECT_NE(signature.find("\nRU"), std::string::npos) << "prehashed form";

  // minisign's own secret key works with the tool, and a changed file no longer verifies.
  ASSERT_EQ(run(folder, "minisign -G -W -p m.pub -s m.key"), 0);
  // A separate --output keeps launcher.minisig, made with k.key, in place for the last check.
  ASSERT_EQ(run(folder, tool() + " sign --secret-key m.key --output by-m.minisig launcher"), 0)
      << folder.read("out.txt");
  EXPECT_EQ(run(folder, "minisign -V -p m.pub -m launcher -x by-m.minisig"), 0);
  // Same length, other last three bytes: the signature has to cover the content to its end.
  folder.write("launcher", std::string(200000, 'v') + "FIN");
  EXPECT_NE(run(folder, "minisign -V -p k.pub -m launcher"), 0);
}

TEST_F(PublishTool, FeedIsWhatTheUpdaterAcceptsAndRefusesBadInput) {
  const std::string artifact = std::string(50000, 'a') + "launcher 1.0.1";
  folder.write("vortelund-launcher", artifact);
  // Version and platform are put under the signature here. Two refused cases below depend on it,
  // since they ask for 1.0.2 or windows-x86_64 with this same signature.
  ASSERT_EQ(run(folder, tool() + " sign --secret-key k.key --version 1.0.1 --platform linux-x86_64"
                                 " vortelund-launcher"),
            0);
  ASSERT_EQ(
      run(folder,
          tool() +
              " feed --version 1.0.1 --notes 'Corrections é' --public-key k.pub"
              " --pub-date 2025-03-01T10:00:00Z --platform linux-x86_64"
              " --url https://127.0.0.1:8443/repo/launcher/vortelund-launcher vortelund-launcher"),
      0)
      << folder.read("out.txt");

  // Nothing is fetched: decide_update gets the feed text as a ready answer with status 200. The
  // current version 1.0.0 is below 1.0.1, so an offer is due.
  UpdaterSettings settings;
  settings.endpoint = "https://127.0.0.1:8443/repo/launcher/latest.json";
  settings.public_key = folder.read("k.pub");
  settings.current_version = "1.0.0";
  settings.target = "linux-x86_64";
  const auto offer = decide_update({200, folder.read("latest.json")}, settings);
  // There are two levels to test: the call can fail, or succeed without an offer.
  ASSERT_TRUE(offer && *offer) << (offer ? "" : offer.error());
  EXPECT_EQ((*offer)->version, "1.0.1");
  EXPECT_EQ((*offer)->notes, "Corrections é");
  EXPECT_EQ((*offer)->pub_date, "2025-03-01T10:00:00Z");
  EXPECT_TRUE(minisign::verify_update(artifact, (*offer)->signature, settings.public_key));
  EXPECT_FALSE(minisign::verify_update(artifact + "x", (*offer)->signature, settings.public_key));
  RecordingEvents events;
  // Serves the artifact from memory as one chunk after announcing its size; a refusal from start
  // ends the transfer. fetch_feed has nothing to do because the offer is already decided.
  struct Served final : UpdateTransport {
    std::string bytes;
    Outcome<FeedResponse> fetch_feed(const std::string&) override { return FeedResponse{}; }
    Outcome<void> download(const std::string&,
                           const std::function<Outcome<void>(std::optional<std::uint64_t>)>& start,
                           const std::function<Outcome<void>(std::string_view)>& chunk) override {
      if (auto ok = start(bytes.size()); !ok) return ok;
      return chunk(bytes);
    }
  } served;
  served.bytes = artifact;
  EXPECT_TRUE(download_update(**offer, settings, served, events)) << "version and target bound";

  // Status 2 marks a command line that is wrong in itself; status 1 marks well-formed options that
  // the artifact's signature does not match.
  struct Case {
    const char* what;
    std::string options;
    int status;
  } cases[] = {
      {"plain http", "--version 1.0.1 --notes n --url http://h/x", 2},
      {"not SemVer", "--version 1.0 --notes n --url https://h/x", 2},
      {"no notes", "--version 1.0.1 --url https://h/x", 2},
      {"bad date", "--version 1.0.1 --notes n --pub-date 2025-13-01 --url https://h/x", 2},
      {"unknown platform", "--version 1.0.1 --notes n --platform amiga --url https://h/x", 2},
      {"unknown option", "--version 1.0.1 --notes n --url https://h/x --colour", 2},
      {"signature by another key", "--version 1.0.1 --notes n --url https://h/x --public-key m.pub",
       1},
      {"signature of another version", "--version 1.0.2 --notes n --url https://h/x", 1},
      {"signature for another system",
       "--version 1.0.1 --notes n --platform windows-x86_64 --url https://h/x", 1},
  };
  // Must come before the loop, as one case names m.pub. -W makes a key without a password, so
  // minisign does not wait for one.
  ASSERT_EQ(run(folder, "minisign -G -W -p m.pub -s m.key"), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(
        run(folder, tool() + " feed --output refused.json " + c.options + " vortelund-launcher"),
        c.status)
        << c.what << ": " << folder.read("out.txt");
    // No successful run uses the name refused.json, so its absence shows that the refusal wrote
    // nothing there.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "refused.json")) << c.what;
  }
}

TEST_F(PublishTool, ManifestListsEveryFileWithSizeAndSha256) {
  folder.write("client/Data/common.MPQ", "abc");
  folder.write("client/Data/frFR/locale-frFR.MPQ", std::string(3 << 20, 'x'));
  // An empty file is still listed, with the SHA-256 of empty input as its hash.
  folder.write("client/Wow.exe", "");
  ASSERT_EQ(run(folder, tool() + " manifest --version 7 --last-update hier client"), 0)
      << folder.read("out.txt");

  const std::string text = folder.read("client/install-manifest.json");
  EXPECT_EQ(folder.read("client/new-manifest.json"), text);
  EXPECT_EQ(folder.read("client/required-manifest.json"), text);
  // ordered_json keeps the keys in file order, so the path comparison below also checks the order
  // written; plain json would sort them and hide a difference.
  const auto m = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(m.at("_version"), "7");
  EXPECT_EQ(m.at("lastUpdate"), "hier");
  std::vector<std::string> paths;
  for (const auto& [path, entry] : m.at("files").items()) paths.push_back(path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"Data/common.MPQ", "Data/frFR/locale-frFR.MPQ", "Wow.exe"}));
  EXPECT_EQ(m.at("files").at("Data/common.MPQ").at("hash"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(m.at("files").at("Data/common.MPQ").at("size"), 3);
  EXPECT_EQ(m.at("files").at("Data/frFR/locale-frFR.MPQ").at("size"), 3 << 20);
  EXPECT_EQ(m.at("files").at("Wow.exe").at("hash"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A second run lists the same files, not its own manifests.
  ASSERT_EQ(run(folder, tool() + " manifest --version 7 --last-update hier client"), 0);
  EXPECT_EQ(folder.read("client/new-manifest.json"), text);
}

TEST_F(PublishTool, SignedManifestsAreWhatTheLauncherAndMinisignAccept) {
  folder.write("client/Data/common.MPQ", "abc");
  ASSERT_EQ(run(folder, tool() + " manifest --secret-key k.key client"), 0)
      << folder.read("out.txt");
  const std::string key = folder.read("k.pub");
  const std::string names[] = {"install-manifest.json", "new-manifest.json",
                               "required-manifest.json"};
  for (const std::string& name : names) {
    const std::string text = folder.read("client/" + name);
    const std::string url = "https://h/repo/client/" + name;
    // The URL takes part in the check because the signature names the manifest it was made for.
    EXPECT_EQ(check_manifest_signature(text, folder.read("client/" + name + ".minisig"), key, url),
              Outcome<void>())
        << name;
    EXPECT_EQ(run(folder, "minisign -V -p k.pub -m client/" + name), 0) << folder.read("out.txt");
    EXPECT_NE(folder.read("out.txt").find("file:" + name), std::string::npos);
  }
  // Each signature names its own manifest only.
  const std::string url = "https://h/repo/client/new-manifest.json";
  // One run writes the same text under the three names, so the content fits this signature and the
  // refusal comes from the name alone.
  EXPECT_FALSE(check_manifest_signature(folder.read("client/new-manifest.json"),
                                        folder.read("client/install-manifest.json.minisig"), key,
                                        url));
  // A second run lists neither the manifests nor their signatures, and leaves no temporary file.
  ASSERT_EQ(run(folder, tool() + " manifest --secret-key k.key client"), 0);
  EXPECT_EQ(nlohmann::json::parse(folder.read("client/new-manifest.json")).at("files").size(), 1u);
  std::size_t entries = 0;
  // The iterator also yields folders and dot files, so a leftover temporary file would raise the
  // count to nine.
  for ([[maybe_unused]] const auto& e :
       std::filesystem::recursive_directory_iterator(folder.path() / "client")) {
    ++entries;
  }
  EXPECT_EQ(entries, 8u);  // Data, Data/common.MPQ, three manifests, three signatures
}

namespace {

// Gives the same bytes for the same seed on every platform, as the standard fixes the generator's
// sequence. Each byte is the top 8 bits of one 64-bit draw.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() >> 56);
  return out;
}

// Indexes data held in memory through the library's stream reader. The callback copies as much as
// fits and moves its position forward; at the end of the data it returns 0, which tells the reader
// to stop. A failure is recorded and gives an empty index, so the caller does not read through a
// failed result.
chunks::ChunkIndex index_of(std::string_view data) {
  std::size_t at = 0;
  auto index = chunks::index_stream([&](std::span<char> buffer) -> Outcome<std::size_t> {
    const std::size_t n = std::min(buffer.size(), data.size() - at);
    std::memcpy(buffer.data(), data.data() + at, n);
    at += n;
    return n;
  });
  EXPECT_TRUE(index) << index.error();
  return index ? *index : chunks::ChunkIndex{};
}

}  // namespace

TEST_F(PublishTool, ManifestWritesASignedChunkIndexBesideEveryLargeFile) {
  namespace fs = std::filesystem;
  // The limit is inclusive: a file of exactly indexed_file_size bytes gets an index, one a byte
  // shorter gets none.
  const std::string big = random_bytes(chunks::indexed_file_size, 1);
  folder.write("client/Data/big.MPQ", big);
  folder.write("client/Data/small.MPQ", random_bytes(chunks::indexed_file_size - 1, 2));
  // A stale index of a file no longer published, and a client file that only ends like one.
  folder.write("client/Data/gone.MPQ.chunks", chunks::encode_index(index_of("gone")));
  // Its content is not an index, so the file counts as client content and is listed;
  // gone.MPQ.chunks holds a real index and is left out with a warning.
  folder.write("client/Data/notes.chunks", "pas un index");
  folder.write("client/Data/.big.MPQ.chunks.tmp-42", "left by a stopped run");
  // Version and date are fixed so that manifests of separate runs can be compared byte for byte.
  const std::string run_manifest = tool() + " manifest --version 1 --last-update hier";
  ASSERT_EQ(run(folder, run_manifest + " --secret-key k.key client"), 0) << folder.read("out.txt");
  const std::string out = folder.read("out.txt");
  EXPECT_NE(out.find("Data/gone.MPQ.chunks: index de découpage d'aucun fichier"), std::string::npos)
      << out;

  const std::string index_text = folder.read("client/Data/big.MPQ.chunks");
  const auto decoded = chunks::decode_index(index_text, big.size());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, index_of(big));
  EXPECT_FALSE(fs::exists(folder.path() / "client/Data/small.MPQ.chunks"));
  EXPECT_TRUE(fs::exists(folder.path() / "client/Data/gone.MPQ.chunks")) << "never deleted";

  const std::string text = folder.read("client/new-manifest.json");
  const auto m = parse_manifest(text);
  ASSERT_TRUE(m) << m.error();
  std::vector<std::string> paths;
  for (const auto& [path, entry] : m->files) paths.emplace_back(path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"Data/big.MPQ", "Data/notes.chunks", "Data/small.MPQ"}));
  // The manifest records the hash and size of the encoded index file, not of big.MPQ. As the
  // manifest is signed, its signature covers the index through this hash.
  EXPECT_EQ(m->files.find("Data/big.MPQ")->chunks,
            (ManifestChunkIndex{crypto::to_hex(crypto::sha256(index_text)), index_text.size()}));
  EXPECT_FALSE(m->files.find("Data/small.MPQ")->chunks);
  EXPECT_FALSE(m->files.find("Data/notes.chunks")->chunks);
  EXPECT_TRUE(check_manifest_digests(*m, "https://h/repo/client/new-manifest.json"));
  EXPECT_EQ(
      check_manifest_signature(text, folder.read("client/new-manifest.json.minisig"),
                               folder.read("k.pub"), "https://h/repo/client/new-manifest.json"),
      Outcome<void>());

  // Again: the index is this file's, rewritten and not listed; under --output-dir it goes there.
  ASSERT_EQ(run(folder, run_manifest + " client"), 0) << folder.read("out.txt");
  // This run had no secret key: the manifest text does not depend on signing.
  EXPECT_EQ(folder.read("client/new-manifest.json"), text);
  ASSERT_EQ(run(folder, run_manifest + " --output-dir out client"), 0) << folder.read("out.txt");
  EXPECT_EQ(folder.read("out/new-manifest.json"), text);
  EXPECT_EQ(folder.read("out/Data/big.MPQ.chunks"), index_text);

  // A client file under the index's name would be overwritten: nothing is written.
  folder.write("client/Data/big.MPQ.chunks", "un fichier du client");
  // Removes the earlier output, so that a missing out folder proves this run wrote nothing.
  fs::remove_all(folder.path() / "out");
  EXPECT_EQ(run(folder, run_manifest + " --output-dir out client"), 1);
  EXPECT_NE(folder.read("out.txt").find("Data/big.MPQ.chunks: porte le nom de l'index de "
                                        "découpage de Data/big.MPQ"),
            std::string::npos)
      << folder.read("out.txt");
  EXPECT_FALSE(fs::exists(folder.path() / "out"));
  EXPECT_EQ(folder.read("client/Data/big.MPQ.chunks"), "un fichier du client");
}

TEST_F(PublishTool, ManifestRefusesNamesThePlayersDiskCannotHoldAndWritesNothing) {
  // Each refusal names the rule the operator broke, not only the file.
  const std::pair<const char*, const char*> cases[] = {
      {"client/Data/a:b.MPQ", "Data/a:b.MPQ: character ':' (forbidden under Windows)"},
      {"client/Data/x.MPQ ", "Data/x.MPQ : blank at the start or end of a name"},
      {"client/CON.txt", "CON.txt: \"CON\" is a device name reserved by Windows"},
      {"client/WTF/back\\slash", "character '\\' (forbidden under Windows)"},
      {"client/Data/ends.", "Data/ends.: name ending with \".\" (forbidden under Windows"},
      {"client/data/Patch.MPQ", "once letter case is ignored, as a Windows disk does"},
  };
  for (const auto& [bad, rule] : cases) {
    // Written anew each round because the client folder is removed at the end, which keeps one bad
    // name from spoiling the next case. It is also the file the last case collides with:
    // Data/Patch.MPQ and data/Patch.MPQ differ in letter case alone.
    folder.write("client/Data/Patch.MPQ", "p");
    folder.write(bad, "x");
    EXPECT_EQ(run(folder, tool() + " manifest --output-dir out client"), 1) << bad;
    EXPECT_NE(folder.read("out.txt").find("nothing written"), std::string::npos) << bad;
    EXPECT_NE(folder.read("out.txt").find(rule), std::string::npos) << folder.read("out.txt");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "out")) << bad;
    std::filesystem::remove_all(folder.path() / "client");
  }
}

TEST_F(PublishTool, KeygenMakesEachPairForTheSettingItFeeds) {
  const std::pair<const char*, const char*> pairs[] = {
      {"releases", "vortelund-update"},
      {"manifests", "vortelund-manifest"},
  };
  for (const auto& [purpose, stem] : pairs) {
    // Without file options the names come from the purpose, for example vortelund-update.pub for
    // releases.
    ASSERT_EQ(run(folder, tool() + " keygen --for " + purpose), 0) << folder.read("out.txt");
    const std::string pub = folder.read(std::string(stem) + ".pub");
    // The file is a comment line and a key line. The count leaves out the first line, its newline
    // and the final newline: for "c\nKEY\n" the size is 6 and the first newline is at 1, so 6 - 1
    // - 2 = 3 characters, KEY.
    const std::string key_line = pub.substr(pub.find('\n') + 1, pub.size() - pub.find('\n') - 2);
    const std::string option = std::string(purpose) == "releases" ? "LAUNCHER_UPDATER_PUBKEY"
                                                                   : "LAUNCHER_MANIFEST_PUBKEY";
    // The tool prints a -D option that holds the key line, and the purpose decides its name.
    EXPECT_NE(folder.read("out.txt").find("-D" + option + "=\"" + key_line + "\"\n"),
              std::string::npos)
        << purpose << ": " << folder.read("out.txt");
    EXPECT_TRUE(std::filesystem::exists(folder.path() / (std::string(stem) + ".key"))) << purpose;
  }
  // Without a purpose, or with an unknown one, nothing is made and both settings are named.
  for (const char* args : {"", " --for launcher"}) {
    EXPECT_EQ(run(folder, tool() + " keygen --public-key x.pub --secret-key x.key" + args), 2)
        << args;
    EXPECT_NE(folder.read("out.txt").find("releases"), std::string::npos) << args;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "x.pub")) << args;
  }
  EXPECT_NE(folder.read("out.txt").find("manifests"), std::string::npos);
}

TEST_F(PublishTool, ManifestRefusesLinksOutOfTheFolderAndNamesTheLauncherKeepsAndWritesNothing) {
  namespace fs = std::filesystem;
  // Lies beside client, not in it, so both links below lead outside the folder.
  const fs::path secret = folder.write("secret.txt", "not a client file");
  struct Case {
    const char* name;
    // Runs after the client folder has been rebuilt, so a case adds its one bad entry to a valid
    // folder. The lambdas capture by reference, so secret must outlive the table.
    std::function<void()> plant;
    const char* why;
  };
  // The why pointers refer into these two strings, so they must live as long as cases.
  const std::string launcher_own = "nom réservé au launcher lui-même";
  const std::string leaves = "lien symbolique qui sort du dossier du client";
  const Case cases[] = {
      {"link to a file outside",
       [&] { fs::create_symlink(secret, folder.path() / "client/Data/x.MPQ"); }, leaves.c_str()},
      {"relative link climbing out",
       [&] { fs::create_symlink("../../secret.txt", folder.path() / "client/Data/x.MPQ"); },
       leaves.c_str()},
      {"the launcher's executable", [&] { folder.write("client/vortelund-launcher", "x"); },
       launcher_own.c_str()},
      {"its Windows executable in another case",
       [&] { folder.write("client/Vortelund-Launcher.EXE", "x"); }, launcher_own.c_str()},
      {"the stored manifest", [&] { folder.write("client/old-manifest.json", "{}"); },
       launcher_own.c_str()},
      {"its proof", [&] { folder.write("client/old-manifest.json.minisig", "x"); },
       launcher_own.c_str()},
      {"a temporary name", [&] { folder.write("client/.old-manifest.json.tmp", "x"); },
       launcher_own.c_str()},
      {"the folder lock", [&] { folder.write("client/.vortelund.lock", ""); },
       launcher_own.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, so secret.txt survives from one case to the next.
    fs::remove_all(folder.path() / "client");
    folder.write("client/Data/Patch.MPQ", "p");
    c.plant();
    EXPECT_EQ(run(folder, tool() + " manifest --output-dir out client"), 1);
    const std::string out = folder.read("out.txt");
    EXPECT_NE(out.find("nothing written"), std::string::npos) << out;
    EXPECT_NE(out.find(c.why), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(folder.path() / "out"));
  }
  // A link that stays inside the folder, and the same names below the top, are client files.
  fs::remove_all(folder.path() / "client");
  folder.write("client/Data/Patch.MPQ", "p");
  folder.write("client/Interface/old-manifest.json", "{}");
  fs::create_symlink("Patch.MPQ", folder.path() / "client/Data/alias.MPQ");
  EXPECT_EQ(run(folder, tool() + " manifest --output-dir out client"), 0) << folder.read("out.txt");
}

// The secret key file is created new and owner-only by the call that creates it, so no other
// user can open it in between; the system's own record of that call shows it.
TEST_F(PublishTool, SecretKeysAreCreatedExclusivelyOwnerOnly) {
  // A sanitized build's leak check cannot run under a tracer; the rest of its checks can.
  ASSERT_EQ(run(folder, "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" "
                        "strace -f -e trace=open,openat,creat -o trace.txt " + tool() +
                            " keygen --for releases --public-key n.pub --secret-key n.key"),
            0)
      << folder.read("out.txt");
  const std::string trace = folder.read("trace.txt");
  std::size_t creations = 0;
  // The key is first created under a temporary name. strace puts the flags and mode after the
  // name, so the text from the match to the line's end holds them. Adding one to the position lets
  // the next search move on past this match.
  for (std::size_t at = 0; (at = trace.find(".n.key.tmp-", at)) != std::string::npos; ++at) {
    const std::string line = trace.substr(at, trace.find('\n', at) - at);
    // An open without O_CREAT does not make the file, so its flags say nothing about how the key
    // was created.
    if (line.find("O_CREAT") == std::string::npos) continue;
    ++creations;
    EXPECT_NE(line.find("O_EXCL"), std::string::npos) << line;
    EXPECT_NE(line.find("0600"), std::string::npos) << line;
  }
  // Exactly one: with none, the checks in the loop would not have run at all.
  EXPECT_EQ(creations, 1u) << trace;
}

TEST_F(PublishTool, EveryCommandHasHelp) {
  for (const char* command : {"keygen", "sign", "feed", "manifest"}) {
    EXPECT_EQ(run(folder, tool() + " " + command + " --help"), 0) << command;
    EXPECT_TRUE(
        folder.read("out.txt").starts_with(std::string("usage: vortelund-publish ") + command))
        << command;
  }
  EXPECT_EQ(run(folder, tool() + " help"), 0);
  // An unknown command gets 2, the status of a wrong command line, while asking for help gets 0.
  EXPECT_EQ(run(folder, tool() + " frobnicate"), 2);
  EXPECT_NE(run(folder, tool() + " sign"), 0);
}

#endif
