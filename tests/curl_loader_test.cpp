// libcurl opened on first use (Linux): arguments of every kind reach the library intact, and a
// system without the library gets no handle and a French reason.
#ifndef _WIN32
#include "platform/curl_loader.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/http_client.hpp"
#include "support/temp_folder.hpp"

namespace {

size_t append(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

TEST(CurlLoader, ForwardsEachKindOfOptionAndInfo) {
  TempFolder folder;
  const auto file = folder.write("data.bin", "0123456789");
  const std::string url = "file://" + file.string();
  struct Case {
    curl_off_t resume_from;  // an off_t option
    long no_body;            // a long option
    const char* body;
  } cases[] = {
      {0, 0, "0123456789"},
      {4, 0, "456789"},
      {0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    std::string body;
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), CURLE_OK);  // object pointer
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);                  // function pointer
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, c.resume_from);
    curl_easy_setopt(easy, CURLOPT_NOBODY, c.no_body);
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    EXPECT_EQ(body, c.body);
    curl_off_t received = -1;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received), CURLE_OK);
    EXPECT_EQ(received, static_cast<curl_off_t>(std::string(c.body).size()));
    curl_easy_cleanup(easy);
  }
  EXPECT_TRUE(platform::curl_available());
}

TEST(CurlLoaderDeathTest, MissingLibraryGivesNoHandleAndAFrenchReason) {
  // A fresh process, where the library has not been opened yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::set_curl_library_for_tests("libcurl-absente.so.4");
        const bool no_handles = curl_easy_init() == nullptr && curl_multi_init() == nullptr;
        const bool reason =
            std::string(curl_easy_strerror(CURLE_OK)) == platform::curl_missing_text();
        // A request fails with the same reason, which the page shows after its own prefix.
        const auto fetched = net::HttpClient(Deployment{}).get_text("https://localhost:1/news");
        const bool request_says_why = !fetched && fetched.error() == platform::curl_missing_text();
        std::exit(no_handles && reason && request_says_why && !platform::curl_available() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "Bibliothèque réseau introuvable \\(libcurl-absente\\.so\\.4\\)");
}

TEST(CurlLoaderDeathTest, ALibraryThatRefusesARuleOptionMakesNoRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder folder;
  const auto authority = folder.write("ca.pem", "any authority");
  struct Case {
    CURLoption option;
    const char* name;
    net::Schemes schemes;
    bool extra_authority;
  };
  const Case cases[] = {
      {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", net::Schemes::https_only, false},
      {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", net::Schemes::http_and_https,
       false},
      {CURLOPT_CAINFO_BLOB, "CURLOPT_CAINFO_BLOB", net::Schemes::http_and_https, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          setenv("OLD_CURL_UNKNOWN", std::to_string(static_cast<int>(c.option)).c_str(), 1);
          platform::set_curl_library_for_tests(OLD_CURL_LIBRARY);
          Deployment deployment;
          if (c.extra_authority) deployment.extra_ca_file = authority.string();
          // A closed port: without the check the request would be tried and refused there.
          const auto fetched =
              net::HttpClient(deployment, c.schemes).get_text("https://127.0.0.1:1/news");
          const bool refused = !fetched && fetched.error().starts_with(net::old_curl_text) &&
                               fetched.error().find(c.name) != std::string::npos;
          if (!refused) std::fprintf(stderr, "%s\n", fetched ? "fetched" : fetched.error().c_str());
          std::exit(refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
#endif
