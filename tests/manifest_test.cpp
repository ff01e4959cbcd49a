#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_folder.hpp"
#include "sync/manifest.hpp"

namespace {

using Files = std::vector<std::pair<std::string, std::pair<std::string, std::uint64_t>>>;

Files files_of(const InstallManifest& m) {
  Files out;
  for (const auto& [path, entry] : m.files) out.push_back({path, {entry.hash, entry.size}});
  return out;
}

}  // namespace

TEST(ManifestReading, AcceptsWhatTheRulesAllow) {
  struct Case {
    const char* text;
    const char* version;
    const char* last_update;
    Files files;
  } cases[] = {
      {R"({"files":{}})", "", "", {}},
      {R"({"_version":"3.3.5","lastUpdate":"hier","files":{"Wow.exe":{"hash":"h","size":0}}})", "3.3.5", "hier",
       {{"Wow.exe", {"h", 0}}}},
      // Unknown members of any kind and depth, at both levels, even when repeated.
      {R"({"x":[1,{"files":null}],"x":null,"files":{"a":{"hash":"","size":7,"mtime":1.5e3,"extra":{"size":-1}}},)"
       R"("_extra":"files"})",
       "", "", {{"a", {"", 7}}}},
      // Bytewise order, whatever the order of the text; the later of two equal paths wins.
      {R"({"files":{"Wow.exe":{"hash":"w","size":1},"Data/a.MPQ":{"hash":"a","size":2},)"
       R"("Data/Z.MPQ":{"hash":"z","size":3},"Data/a.MPQ":{"hash":"a2","size":4}}})",
       "", "", {{"Data/Z.MPQ", {"z", 3}}, {"Data/a.MPQ", {"a2", 4}}, {"Wow.exe", {"w", 1}}}},
      // Positional forms, at each level and mixed.
      {R"(["v","d",{"a":["h",5],"b":{"size":6,"hash":"i"}}])", "v", "d", {{"a", {"h", 5}}, {"b", {"i", 6}}}},
      {"\t\r\n {\"files\":{\"a\":{\"hash\":\"h\",\"size\":18446744073709551615}}} \n", "", "",
       {{"a", {"h", 18446744073709551615ull}}}},
      {R"({"files":{"\u00e9\u0000":{"hash":"\ud834\udd1e","size":1}}})", "", "",
       {{std::string("\xC3\xA9\0", 3), {"\xF0\x9D\x84\x9E", 1}}}},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_TRUE(m) << c.text << "\n" << m.error();
    EXPECT_EQ(m->version, c.version) << c.text;
    EXPECT_EQ(m->last_update, c.last_update) << c.text;
    EXPECT_EQ(files_of(*m), c.files) << c.text;
  }
}

TEST(ManifestReading, RefusesEverythingElseWithADescription) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"({"files":{"a":{"hash":"h","size":12.0}}})", "invalid type: floating point `12.0`, expected u64"},
      {R"({"files":{"a":{"hash":"h","size":1e3}}})", "floating point `1e3`"},
      {R"({"files":{"a":{"hash":"h","size":-1}}})", "invalid value: integer `-1`, expected u64"},
      {R"({"files":{"a":{"hash":"h","size":-0}}})", "integer `0`"},
      {R"({"files":{"a":{"hash":"h","size":"5"}}})", "invalid type: string \"5\", expected u64"},
      {R"({"files":{"a":{"hash":"h","size":18446744073709551616}}})", "expected u64"},
      {R"({"files":{"a":{"hash":null,"size":1}}})", "invalid type: null, expected a string (files: \"a\")"},
      {R"({"_version":null,"files":{}})", "invalid type: null, expected a string"},
      {R"({"lastUpdate":5,"files":{}})", "invalid type: integer `5`, expected a string"},
      {R"({"files":{"a":{"hash":"h","size":1,"size":1}}})", "duplicate field `size`"},
      {R"({"files":{"a":{"hash":"h","hash":"h","size":1}}})", "duplicate field `hash`"},
      {R"({"files":{},"files":{}})", "duplicate field `files`"},
      {R"({"_version":"a","_version":"a","files":{}})", "duplicate field `_version`"},
      {R"({"_version":"a"})", "missing field `files`"},
      {R"({"files":{"a":{"size":1}}})", "missing field `hash`"},
      {R"({"files":{"a":{"hash":"h"}}})", "missing field `size`"},
      {R"({"files":{"a":null}})", "expected struct ManifestFileEntry"},
      {R"({"files":[]})", "invalid type: sequence, expected a map"},
      {R"({"files":null})", "invalid type: null, expected a map"},
      {R"([])", "invalid length 0"},
      {R"(["v","d"])", "invalid length 2"},
      {R"(["v","d",{},"extra"])", "invalid length 4"},
      {R"({"files":{"a":["h"]}})", "invalid length 1"},
      {R"({"files":{"a":["h",1,2]}})", "invalid length 3"},
      {R"({"files":{"a":[null,1]}})", "expected a string"},
      {R"("files")", "expected struct InstallManifest"},
      {R"({"files":{}} {"files":{}})", "parse error"},
      {R"({"files":{}}x)", "parse error"},
      {R"({"files":{}})" "\n//", "parse error"},
      {"\xEF\xBB\xBF{\"files\":{}}", "byte order mark"},
      {R"({"files":{"a":{"hash":"h","size":1},}})", "parse error"},
      {"{\"files\":{\"\xFF\":{\"hash\":\"h\",\"size\":1}}}", "parse error"},
      {R"({"files":{"\ud800":{"hash":"h","size":1}}})", "parse error"},
      {"", "parse error"},
      {"   ", "parse error"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find(c.error_part), std::string::npos) << c.text << "\n" << m.error();
  }
}

TEST(ManifestReading, UnknownMembersNestedVeryDeeplyCostNoStack) {
  const std::string deep(200000, '[');
  auto m = parse_manifest("{\"x\":" + deep + std::string(200000, ']') + ",\"files\":{}}");
  ASSERT_TRUE(m) << m.error();
}

TEST(StoredManifest, IsNoneForAnyProblemAndKeepsTheTextOtherwise) {
  TempFolder folder;
  EXPECT_FALSE(load_stored_manifest(folder.path()));  // missing
  for (const char* broken : {"{\"files\":", "{\"files\":{\"\xC3\":{\"hash\":\"h\",\"size\":1}}}",
                             "\xFF{\"files\":{}}", "{\"files\":{\"a\":{\"hash\":\"h\",\"size\":-1}}}"}) {
    folder.write("old-manifest.json", broken);
    EXPECT_FALSE(load_stored_manifest(folder.path())) << broken;
  }
  const std::string text = "{ \"zz\": 1,\n  \"files\": {\"Wow.exe\": {\"size\": 3, \"hash\": \"x\"}} }\n";
  folder.write("old-manifest.json", text);
  auto stored = load_stored_manifest(folder.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, text);
  EXPECT_EQ(stored->manifest.files.at("Wow.exe").size, 3u);
}

TEST(StoredManifest, CopiesAreWrittenByteForByteOverLongerOnes) {
  TempFolder folder;
  folder.write("old-manifest.json", std::string(4096, 'x'));
  const std::string text = "{\"files\":{},  \"b\":1, \"a\":\"\xC3\xA9\"}\r\n";
  ASSERT_TRUE(write_stored_copy(folder.path(), stored_manifest_name, text));
  EXPECT_EQ(folder.read("old-manifest.json"), text);
  ASSERT_TRUE(write_stored_copy(folder.path(), required_manifest_name, ""));
  EXPECT_EQ(folder.read("required-manifest.json"), "");

  auto failed = write_stored_copy(folder.path() / "missing", required_manifest_name, text);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Écriture required-manifest.json échouée: No such file or directory (os error 2)");
}

TEST(ManifestAddresses, AreFixedPathsBelowTheServer) {
  Deployment d;
  d.server_url = "https://h.test:8443";
  EXPECT_EQ(install_manifest_url(d), "https://h.test:8443/repo/client/install-manifest.json");
  EXPECT_EQ(required_manifest_url(d), "https://h.test:8443/repo/client/required-manifest.json");
  EXPECT_EQ(remote_manifest_url(d), "https://h.test:8443/repo/client/new-manifest.json");
}
