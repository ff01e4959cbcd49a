/*
 * Checks the manifest reader and the functions around it that load and write stored copies and
 * build addresses. Tables give JSON texts with either the expected contents or part of the
 * expected error, covering object and positional forms, duplicates, number ranges and chunk
 * indexes. Random texts, half of them with one byte changed, are then judged both by the reader
 * and by nlohmann::json, and the verdicts and decoded keys must agree. The last test follows a
 * file table through copies, moves and insertions to show that its paths do not depend on the text
 * they were read from.
 */
#include "sync/manifest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.hpp"
#include "support/temp_folder.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using Files = std::vector<std::pair<std::string, std::pair<std::string, std::uint64_t>>>;

// The order of iteration is kept, so comparing the resulting vectors also checks how the manifest
// sorts its paths. Chunk indexes are left out; they have their own test.
Files files_of(const InstallManifest& m) {
  Files out;
  for (const auto& [path, entry] : m.files)
    out.push_back({std::string(path), {entry.hash, entry.size}});
  return out;
}

}  // namespace

TEST(ManifestReading, AcceptsWhatTheRulesAllow) {
  // In byte order "Data/Z.MPQ" comes before "Data/a.MPQ", as Z is 0x5A and a is 0x61. The size
  // 18446744073709551615 is 2^64 - 1, the largest that fits. 1e400 is beyond a double but passes,
  // because it belongs to an unknown member. The escaped path decodes to three bytes, two for the
  // accented letter and one NUL, hence the explicit length.
  struct Case {
    const char* text;
    const char* version;
    const char* last_update;
    Files files;
  } cases[] = {
      {R"({"files":{}})", "", "", {}},
      {R"({"_version":"3.3.5","lastUpdate":"hier","files":{"Wow.exe":{"hash":"h","size":0}}})",
       "3.3.5",
       "hier",
       {{"Wow.exe", {"h", 0}}}},
      // Unknown members of any kind and depth, at both levels, even when repeated.
      {R"({"x":[1,{"files":null}],"x":null,"y":1e400,"files":{"a":{"hash":"","size":7,"mtime":1.5e3,"extra":{"size":-1}}},)"
       R"("_extra":"files"})",
       "",
       "",
       {{"a", {"", 7}}}},
      // Bytewise order, whatever the order of the text; the later of two equal paths wins.
      {R"({"files":{"Wow.exe":{"hash":"w","size":1},"Data/a.MPQ":{"hash":"a","size":2},)"
       R"("Data/Z.MPQ":{"hash":"z","size":3},"Data/a.MPQ":{"hash":"a2","size":4}}})",
       "",
       "",
       {{"Data/Z.MPQ", {"z", 3}}, {"Data/a.MPQ", {"a2", 4}}, {"Wow.exe", {"w", 1}}}},
      // Positional forms, at each level and mixed.
      {R"(["v","d",{"a":["h",5],"b":{"size":6,"hash":"i"}}])",
       "v",
       "d",
       {{"a", {"h", 5}}, {"b", {"i", 6}}}},
      {"\t\r\n {\"files\":{\"a\":{\"hash\":\"h\",\"size\":18446744073709551615}}} \n",
       "",
       "",
       {{"a", {"h", 18446744073709551615ull}}}},
      {R"({"files":{"\u00e9\u0000":{"hash":"\ud834\udd1e","size":1}}})",
       "",
       "",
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
      {R"({"files":{"a":{"hash":"h","size":12.0}}})",
       "invalid type: floating point `12.0`, expected u64"},
      {R"({"files":{"a":{"hash":"h","size":1e3}}})", "floating point `1e3`"},
      {R"({"files":{"a":{"hash":"h","size":-1}}})", "invalid value: integer `-1`, expected u64"},
      {R"({"files":{"a":{"hash":"h","size":-0}}})",
       "invalid value: integer `-0`, expected u64 (files: \"a\") at line 1 column 34"},
      {R"({"files":{"a":{"hash":"h","size":"5"}}})", "invalid type: string \"5\", expected u64"},
      {R"({"files":{"a":{"hash":"h","size":18446744073709551616}}})", "expected u64"},
      {R"({"files":{"a":{"hash":null,"size":1}}})",
       "invalid type: null, expected a string (files: \"a\")"},
      {R"({"_version":null,"files":{}})", "invalid type: null, expected a string"},
      {R"({"lastUpdate":5,"files":{}})", "invalid type: integer `5`, expected a string"},
      {R"({"files":{"a":{"hash":"h","size":1,"size":1}}})", "duplicate field `size`"},
      {R"({"files":{"a":{"hash":"h","hash":"h","size":1}}})", "duplicate field `hash`"},
      {R"({"files":{},"files":{}})", "duplicate field `files`"},
      {R"({"_version":"a","_version":"a","files":{}})", "duplicate field `_version`"},
      {R"({"_version":"a","_versio\u006e":"b","files":{}})",
       "duplicate field `_version` at line 1 column 17"},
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
      {R"({"files":{"a":["h",1,["c",2],4]}})",
       "invalid length 4, expected struct ManifestFileEntry with 2 or 3 elements"},
      {R"({"files":{"a":[null,1]}})", "expected a string"},
      {R"("files")", "expected struct InstallManifest"},
      {R"({"files":{}} {"files":{}})", "trailing characters at line 1 column 14"},
      {R"({"files":{}}x)", "trailing characters"},
      {R"({"files":{}})"
       "\n//",
       "trailing characters at line 2 column 1"},
      {"\xEF\xBB\xBF{\"files\":{}}", "expected value at line 1 column 1"},
      {R"({"files":{"a":{"hash":"h","size":1},}})", "key must be a string"},
      {"{\"files\":{\"\xFF\":{\"hash\":\"h\",\"size\":1}}}", "invalid UTF-8 in string"},
      {R"({"files":{"\ud800":{"hash":"h","size":1}}})", "lone leading surrogate"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find(c.error_part), std::string::npos) << c.text << "\n" << m.error();
  }
}

// A missing chunk index gives nullopt, but an explicit null is an error and not another way to
// leave it out. The index may be an object or a two-element array, whichever form the entry around
// it has, and its members follow the rules for hash and size.
TEST(ManifestReading, AnEntryMayNameItsChunkIndexByTheSameRules) {
  struct Case {
    const char* entry;
    std::optional<ManifestChunkIndex> chunks;
  } accepted[] = {
      {R"({"hash":"h","size":1})", std::nullopt},
      {R"(["h",1])", std::nullopt},
      {R"({"hash":"h","size":1,"chunks":{"hash":"c","size":18446744073709551615}})",
       ManifestChunkIndex{"c", 18446744073709551615ull}},
      {R"({"chunks":{"size":2,"x":[null],"hash":"c"},"hash":"h","size":1})",
       ManifestChunkIndex{"c", 2}},
      {R"({"hash":"h","size":1,"chunks":["c",3]})", ManifestChunkIndex{"c", 3}},
      {R"(["h",1,{"hash":"c","size":4}])", ManifestChunkIndex{"c", 4}},
      {R"(["h",1,["c",5]])", ManifestChunkIndex{"c", 5}},
  };
  for (const auto& c : accepted) {
    const std::string text = std::string(R"({"files":{"a":)") + c.entry + "}}";
    auto m = parse_manifest(text);
    ASSERT_TRUE(m) << text << "\n" << m.error();
    const ManifestFileEntry* entry = m->files.find("a");
    // The lookup gives a pointer that is null for an unknown path, so it has to be checked before
    // the entry is read.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->hash, "h") << text;
    EXPECT_EQ(entry->chunks, c.chunks) << text;
  }

  const std::pair<const char*, const char*> refused[] = {
      {R"({"hash":"h","size":1,"chunks":null})",
       "invalid type: null, expected struct ManifestChunkIndex (files: \"a\")"},
      {R"({"hash":"h","size":1,"chunks":{"hash":"c","size":1},"chunks":{"hash":"c","size":1}})",
       "duplicate field `chunks`"},
      {R"({"hash":"h","size":1,"chunks":{"hash":"c","hash":"c","size":1}})",
       "duplicate field `hash`"},
      {R"({"hash":"h","size":1,"chunks":{"hash":null,"size":1}})", "expected a string"},
      {R"({"hash":"h","size":1,"chunks":{"hash":"c","size":-1}})", "expected u64"},
      {R"({"hash":"h","size":1,"chunks":{"hash":"c","size":1.0}})", "floating point `1.0`"},
      {R"({"hash":"h","size":1,"chunks":{"hash":"c","size":"1"}})", "expected u64"},
      {R"({"hash":"h","size":1,"chunks":{"size":1}})", "missing field `hash`"},
      {R"({"hash":"h","size":1,"chunks":{"hash":"c"}})", "missing field `size`"},
      {R"({"hash":"h","size":1,"chunks":["c"]})",
       "invalid length 1, expected struct ManifestChunkIndex with 2 elements"},
      {R"({"hash":"h","size":1,"chunks":["c",1,2]})", "invalid length 3"},
      {R"(["h",1,"c"])", "invalid type: string \"c\", expected struct ManifestChunkIndex"},
  };
  for (const auto& [entry, error_part] : refused) {
    const std::string text = std::string(R"({"files":{"a":)") + entry + "}}";
    auto m = parse_manifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_NE(m.error().find(error_part), std::string::npos) << text << "\n" << m.error();
  }
}

TEST(ManifestReading, UnknownMembersNestedVeryDeeplyCostNoStack) {
  // A reader that called itself once for each nested array would need 200,000 frames here. The
  // brackets are properly closed, so the text is valid JSON and must be accepted.
  const std::string deep(200000, '[');
  auto m = parse_manifest("{\"x\":" + deep + std::string(200000, ']') + ",\"files\":{}}");
  ASSERT_TRUE(m) << m.error();
}

// The caller learns only that there is no usable manifest: a missing file, cut-off JSON, invalid
// UTF-8 and a negative size all give the same empty result, without a message.
TEST(StoredManifest, IsNoneForAnyProblemAndKeepsTheTextOtherwise) {
  TempFolder folder;
  EXPECT_FALSE(load_stored_manifest(folder.path()));  // missing
  for (const char* broken :
       {"{\"files\":", "{\"files\":{\"\xC3\":{\"hash\":\"h\",\"size\":1}}}", "\xFF{\"files\":{}}",
        "{\"files\":{\"a\":{\"hash\":\"h\",\"size\":-1}}}"}) {
    folder.write("old-manifest.json", broken);
    EXPECT_FALSE(load_stored_manifest(folder.path())) << broken;
  }
  const std::string text =
      "{ \"zz\": 1,\n  \"files\": {\"Wow.exe\": {\"size\": 3, \"hash\": \"x\"}} }\n";
  folder.write("old-manifest.json", text);
  auto stored = load_stored_manifest(folder.path());
  ASSERT_TRUE(stored);
  // The text is kept as read, including its spacing, the order of members and the unknown "zz".
  // Writing the parsed manifest out again would lose these, and a signature over the original
  // bytes would no longer match.
  EXPECT_EQ(stored->text, text);
  ASSERT_TRUE(stored->manifest.files.find("Wow.exe"));
  EXPECT_EQ(stored->manifest.files.find("Wow.exe")->size, 3u);
}

TEST(StoredManifest, CopiesAreWrittenByteForByteOverLongerOnes) {
  TempFolder folder;
  // The earlier file is much longer than the new text. If writing did not cut it off, a tail of x
  // would remain after the new contents.
  folder.write("old-manifest.json", std::string(4096, 'x'));
  const std::string text = "{\"files\":{},  \"b\":1, \"a\":\"\xC3\xA9\"}\r\n";
  ASSERT_TRUE(write_stored_copy(folder.path(), stored_manifest_name, text));
  EXPECT_EQ(folder.read("old-manifest.json"), text);
  // Empty text is written like any other and leaves an empty file.
  ASSERT_TRUE(write_stored_copy(folder.path(), required_manifest_name, ""));
  EXPECT_EQ(folder.read("required-manifest.json"), "");

  // The missing folder is not created; the write fails, and the message names the file and gives
  // the system's reason.
  auto failed = write_stored_copy(folder.path() / "missing", required_manifest_name, text);
  ASSERT_FALSE(failed);
#ifdef _WIN32
  // Windows tells a missing folder from a missing file.
  const std::string missing =
      platform::error_text(std::error_code(ERROR_PATH_NOT_FOUND, std::system_category()));
#else
  const std::string missing = "No such file or directory (os error 2)";
#endif
  EXPECT_EQ(failed.error(), "Écriture required-manifest.json échouée: " + missing);
}

// The server's port stays in the address, as the fixed path is appended to server_url as it
// stands.
TEST(ManifestAddresses, AreFixedPathsBelowTheServer) {
  Deployment d;
  d.server_url = "https://h.test:8443";
  EXPECT_EQ(install_manifest_url(d), "https://h.test:8443/repo/client/install-manifest.json");
  EXPECT_EQ(required_manifest_url(d), "https://h.test:8443/repo/client/required-manifest.json");
  EXPECT_EQ(remote_manifest_url(d), "https://h.test:8443/repo/client/new-manifest.json");
}

namespace {

// Random JSON text: mostly valid values with random spacing, sometimes with one byte changed.
class JsonGenerator {
 public:
  // The fixed seed repeats the same sequence of picks on each run with the same standard library,
  // so a failing text can be produced again.
  explicit JsonGenerator(unsigned seed) : random_(seed) {}

  // Arrays and objects can be picked only down to depth 4. From depth 5 the choice is among the
  // first four cases, which are scalars, so the recursion ends after at most five nested
  // containers.
  std::string value(int depth = 0) {
    switch (pick(depth > 4 ? 4 : 7)) {
      case 0:
        return "null";
      case 1:
        return pick(2) ? "true" : "false";
      case 2:
        return number();
      case 3:
        return string();
      case 4:
        return pick(2) ? "0" : string();
      case 5: {
        std::string out = "[" + space();
        for (int n = pick(4), i = 0; i < n; ++i)
          out += (i ? "," : "") + space() + value(depth + 1) + space();
        return out + "]";
      }
      default: {
        std::string out = "{" + space();
        for (int n = pick(4), i = 0; i < n; ++i)
          out += (i ? "," : "") + space() + string() + space() + ":" + space() + value(depth + 1) +
                 space();
        return out + "}";
      }
    }
  }

  // The pieces hold JSON escapes as well as raw UTF-8. The accented letter and the emoji appear in
  // both forms, so decoding an escape and copying bytes are both exercised for the same
  // characters.
  std::string string() {
    static const char* const pieces[] = {
        "a",       "\\\"",    "\\\\",           "\\/",      "\\n",
        "\\u00e9", "\\u0000", "\\uD83D\\uDE00", "\xC3\xA9", "\xF0\x9F\x98\x80",
        " ",       "/",       "\\b\\f\\r\\t"};
    std::string out = "\"";
    for (int n = pick(4); n > 0; --n) out += pieces[pick(std::size(pieces))];
    return out + "\"";
  }

  // Every entry is valid JSON, including "-0" and an integer above the 64-bit range, since these
  // rules concern grammar and not the range of a size.
  std::string number() {
    static const char* const numbers[] = {
        "0", "-0", "12", "-3", "1.5", "-0.25e-3", "6E+2", "18446744073709551616", "1e300", "0.0"};
    return numbers[pick(std::size(numbers))];
  }

  // The empty string is listed twice, so two picks in five add no space.
  std::string space() {
    static const char* const spaces[] = {"", "", " ", "\n", "\t\r\n "};
    return spaces[pick(std::size(spaces))];
  }

  // One byte replaced by a character that often breaks JSON.
  std::string mutate(std::string text) {
    static const char bytes[] = {'{', '}', '[', ']', ',',    ':',    '"',    '\\', '0', '-',
                                 '.', 'e', 'x', ' ', '\x01', '\xFF', '\xC3', 'u',  'D'};
    // The change does not always break the text: the new byte may equal the old one or give
    // another valid value. The check for empty text is needed because pick() must not be given 0.
    if (!text.empty()) text[pick(static_cast<int>(text.size()))] = bytes[pick(std::size(bytes))];
    return text;
  }

  // Gives a number from 0 to n - 1. n must be at least 1, because n - 1 is unsigned and would wrap
  // round to the largest value for 0.
  int pick(std::size_t n) {
    return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random_));
  }

 private:
  std::mt19937 random_;
};

// Whether the other parser takes the text as JSON; none when it stops only at a number too large
// for a double, which JSON's grammar allows.
std::optional<bool> oracle_accepts(const std::string& text) {
  try {
    const auto parsed = nlohmann::json::parse(text);
    (void)parsed;
    return true;
  } catch (const nlohmann::json::out_of_range&) {
    // A changed byte can cause this: "18446744073709551616" with its fifth character replaced by e
    // becomes "1844e744073709551616", which is valid grammar but far beyond a double.
    return std::nullopt;
  } catch (const nlohmann::json::parse_error&) {
    return false;
  }
}

}  // namespace

// The reader agrees with an independent JSON parser on what is JSON, both in members it passes
// over and in the strings it decodes.
TEST(ManifestReading, AgreesWithAnotherParserOnJsonItself) {
  JsonGenerator gen(7);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string v = gen.value();
    // Odd rounds change one byte and even rounds keep the valid text, so both verdicts come up
    // often.
    if (i % 2) v = gen.mutate(v);
    // The value sits in an unknown member, so this half tests how the reader passes over JSON that
    // it does not store.
    const std::string text = "{\"x\":" + v + ",\"files\":{}}";
    const bool ours = parse_manifest(text).has_value();
    const auto theirs = oracle_accepts(text);
    // Without a verdict from the other parser there is nothing to compare, and the rest of the
    // round, including the key check, is skipped.
    if (!theirs) continue;
    ASSERT_EQ(ours, *theirs) << text;
    (ours ? accepted : refused)++;

    // Here the random string is a file path, which the reader has to decode and keep, unlike the
    // value above.
    const std::string key = i % 2 ? gen.mutate(gen.string()) : gen.string();
    const std::string entry = "{\"files\":{" + key + ":{\"hash\":\"\",\"size\":1}}}";
    const auto m = parse_manifest(entry);
    ASSERT_EQ(m.has_value(), nlohmann::json::accept(entry)) << entry;
    if (m) {
      // Accepting the same text is not enough; both parsers must also decode the escapes in the
      // path to the same bytes.
      ASSERT_EQ(m->files.begin()->first, nlohmann::json::parse(entry)["files"].begin().key())
          << entry;
    }
  }
  // Guards against a generator that yields almost only one kind of text, with which the agreement
  // would prove little.
  EXPECT_GT(accepted, 5000);
  EXPECT_GT(refused, 5000);
}

TEST(ManifestFiles, PathsOutliveTheirSourceThroughCopiesMovesAndInsertions) {
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  // Declared outside the block so that it outlives the text, the parsed manifest and the copy made
  // from it.
  InstallManifest kept;
  {
    std::string text =
        R"({"files":{"b":{"hash":"1","size":1},"a":{"hash":"2","size":2},"b":{"hash":"3","size":3}}})";
    auto parsed = parse_manifest(text);
    ASSERT_TRUE(parsed);
    // The new contents have the same length, so they overwrite the string's buffer in place. A
    // path that still pointed into it would now read as x.
    text.assign(text.size(), 'x');  // the reader's text is gone
    InstallManifest copy = *parsed;
    // Made after the copy, this insertion must stay in the parsed manifest alone; the last check
    // finds no "c" in the table that descends from the copy.
    parsed->files.insert_or_assign("c", {"4", 4});
    kept = std::move(copy);
  }
  kept.files.insert_or_assign("Data/0.MPQ", {"5", 5});
  // Replaces the entry read from the text, so "a" goes from size 2 to 6, while "b" keeps 3 from
  // the later of its two entries.
  kept.files.insert_or_assign("a", {"6", 6});
  const ManifestFiles copied = kept.files;
  // The table was copied just before, so its paths have to survive the loss of the manifest they
  // were copied from.
  kept = InstallManifest{};
  for (const auto& [path, entry] : copied) expected.emplace_back(std::string(path), entry.size);
  EXPECT_EQ(expected, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {"Data/0.MPQ", 5}, {"a", 6}, {"b", 3}}));
  ASSERT_TRUE(copied.find("b"));
  EXPECT_EQ(copied.find("b")->hash, "3");
  EXPECT_FALSE(copied.find("c"));
}
