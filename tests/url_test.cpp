/*
 * Runs the cases of the web-platform-tests URL data through net::parse_url and compares each
 * result with the outcome the data gives. A base, when there is one, is parsed first and handed to
 * the second call. A parsed URL is compared part by part, and its href must then parse back to
 * itself. Inputs in out_of_scope are expected to mismatch, so the list fails the test as soon as
 * an entry is no longer needed.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Cases of the web-platform-tests data this parser does not cover, with the reason.
const std::map<std::string, std::string> out_of_scope = {
    {"http://GOO\u200b\u2060\ufeffgoo.com", "IDNA mapping: code points mapped to nothing"},
    {"http://www.foo\u3002bar.com", "IDNA mapping: ideographic full stop"},
    {"http://\uff27\uff4f.com", "IDNA mapping: full-width letters"},
    {"http://\u4f60\u597d\u4f60\u597d", "IDNA: Punycode encoding of a Unicode label"},
    {"https://fa\u00df.ExAmPlE/", "IDNA: Punycode encoding of a Unicode label"},
    {"http://\uff10\uff38\uff43\uff10\uff0e\uff10\uff12\uff15\uff10\uff0e\uff10\uff11",
     "IDNA mapping: full-width digits and full stop"},
    {"file://a\u00adb/p", "IDNA mapping: soft hyphen mapped to nothing"},
    {"file://a%C2%ADb/p", "IDNA mapping: soft hyphen mapped to nothing"},
    {"https://a%C2%ADb/", "IDNA mapping: soft hyphen mapped to nothing"},
    {"ftp://%e2%98%83", "IDNA: Punycode encoding of a Unicode label"},
    {"https://%e2%98%83", "IDNA: Punycode encoding of a Unicode label"},
    {"file://loC\U0001d400\U0001d40b\U0001d407\U0001d428\U0001d42c\U0001d42d/usr/bin",
     "IDNA mapping: mathematical letters"},
    {"http://a.b.c.xn--pokxncvks", "IDNA validity of a decoded Punycode label"},
    {"http://10.0.0.xn--pokxncvks", "IDNA validity of a decoded Punycode label"},
    {"http://a.b.c.XN--pokxncvks", "IDNA validity of a decoded Punycode label"},
    {"http://a.b.c.Xn--pokxncvks", "IDNA validity of a decoded Punycode label"},
    {"http://10.0.0.XN--pokxncvks", "IDNA validity of a decoded Punycode label"},
    {"http://10.0.0.xN--pokxncvks", "IDNA validity of a decoded Punycode label"},
};

// A mismatch outside the list counts in neither field. With 18 listed inputs and 866 cases, a
// clean run ends at 848 passed and 18 skipped.
struct Totals {
  int passed = 0;
  int skipped = 0;
};

// Lets the failure message quote an href that may not be a string, where get<std::string>() would
// throw.
std::string text_or_null(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : "(null)";
}

}  // namespace

TEST(UrlWpt, EveryCaseOfTheSharedDataParsesAsExpected) {
  std::ifstream file(TESTS_SOURCE_DIR "/data/url/urltestdata.json");
  ASSERT_TRUE(file) << "missing " TESTS_SOURCE_DIR "/data/url/urltestdata.json";
  const auto data = nlohmann::json::parse(file);

  Totals totals;
  int cases = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;  // comments
    ++cases;
    const std::string input = c.at("input");
    // dump() quotes and escapes the input, so control characters and spaces stay visible in a
    // failure message.
    const std::string where =
        "input " + nlohmann::json(input).dump() + " base " + c.at("base").dump();

    // Starts as a failure so that a base which does not parse leaves it one. That is the right
    // result for a case marked "failure".
    Outcome<net::Url> url = failure("base failed");
    if (c.at("base").is_null()) {
      url = net::parse_url(input);
    } else if (auto base = net::parse_url(c.at("base").get<std::string>())) {
      url = net::parse_url(input, &*base);
    }

    bool ok;
    std::string got;
    // The key may be absent, and the case is then expected to parse.
    if (c.value("failure", false)) {
      ok = !url;
      got = url ? "href " + url->href() : "failure";
    } else if (!url) {
      ok = false;
      got = "failure: " + url.error();
    } else {
      // The names double as keys of the JSON case, so one table drives both the lookup and the
      // message.
      const std::pair<const char*, std::string> actual[] = {
          {"href", url->href()},         {"origin", url->origin()},
          {"protocol", url->protocol()}, {"username", url->username()},
          {"password", url->password()}, {"host", url->host()},
          {"hostname", url->hostname()}, {"port", url->port()},
          {"pathname", url->pathname()}, {"search", url->search()},
          {"hash", url->hash()},
      };
      ok = true;
      for (const auto& [name, value] : actual) {
        if (!c.contains(name)) continue;  // origin is sometimes left to the implementation
        if (c.at(name) != value) {
          ok = false;
          // Mismatches are appended, so one run shows every part that differs.
          got += std::string(name) + " " + nlohmann::json(value).dump() + " (expected " +
                 c.at(name).dump() + ") ";
        }
      }
      // The serialisation must read back as itself.
      const auto again = net::parse_url(url->href());
      if (!again || again->href() != url->href()) {
        ok = false;
        got += "href does not parse back to itself";
      }
    }

    // The lookup uses the input alone, without the base. Two cases sharing a listed input would
    // both be skipped and upset the count checked at the end.
    if (const auto skip = out_of_scope.find(input); skip != out_of_scope.end()) {
      ++totals.skipped;
      EXPECT_FALSE(ok) << where << " passes now: take it off the out-of-scope list";
      continue;
    }
    EXPECT_TRUE(ok) << where << ": " << got << " expected "
                    << (c.value("failure", false) ? "failure"
                                                  : "href " + text_or_null(c.at("href")));
    if (ok) ++totals.passed;
  }
  std::cout << "[ WPT URL  ] " << totals.passed << " of " << cases << " cases pass, "
            << totals.skipped << " out of scope (IDNA)\n";
  // A fixed count catches a data file that was cut short or replaced. Update it together with the
  // data.
  EXPECT_EQ(cases, 866);
  // An entry whose input is no longer in the data leaves the skipped count one short and fails
  // here.
  EXPECT_EQ(static_cast<std::size_t>(totals.skipped), out_of_scope.size());
}
