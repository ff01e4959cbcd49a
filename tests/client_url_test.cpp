/*
 * Checks how manifest paths become download addresses below the server's client folder.
 * client_base_url builds the folder address from the server address, and client_file_url resolves
 * a path against it, refusing results outside that folder.
 */
#include "net/client_url.hpp"

#include <gtest/gtest.h>

TEST(ClientUrl, ManifestPathsResolveBelowTheClientFolder) {
  const auto base = net::client_base_url("https://127.0.0.1:8443");
  ASSERT_TRUE(base) << base.error();
  ASSERT_EQ(base->href(), "https://127.0.0.1:8443/repo/client/");
  // Paths resolve by URL rules: a space is encoded, an existing %20 is kept, and ? and # stay as
  // they are. Encoded dots still act as dot segments, so Data/%2e%2e/x.MPQ drops Data and stays
  // inside the folder.
  const struct {
    const char* path;
    const char* href;
  } cases[] = {
      {"Data/My Patch.MPQ", "https://127.0.0.1:8443/repo/client/Data/My%20Patch.MPQ"},
      {"Wow.exe", "https://127.0.0.1:8443/repo/client/Wow.exe"},
      {"Data/enUS/patch-enUS.MPQ", "https://127.0.0.1:8443/repo/client/Data/enUS/patch-enUS.MPQ"},
      {"Data//x.MPQ", "https://127.0.0.1:8443/repo/client/Data//x.MPQ"},
      {"Data/./x.MPQ", "https://127.0.0.1:8443/repo/client/Data/x.MPQ"},
      {"Data/\xc3\xa9t\xc3\xa9 {1}.MPQ",
       "https://127.0.0.1:8443/repo/client/Data/%C3%A9t%C3%A9%20%7B1%7D.MPQ"},
      {"Data/a%20b.MPQ", "https://127.0.0.1:8443/repo/client/Data/a%20b.MPQ"},
      {"Data/x?y#z.MPQ", "https://127.0.0.1:8443/repo/client/Data/x?y#z.MPQ"},
      {"Data/%2e%2e/x.MPQ", "https://127.0.0.1:8443/repo/client/x.MPQ"},
  };
  for (const auto& c : cases) {
    const auto url = net::client_file_url(*base, c.path);
    ASSERT_TRUE(url) << c.path << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.path;
  }
}

TEST(ClientUrl, PathsThatLeaveTheClientFolderAreRefused) {
  const auto base = net::client_base_url("https://vortelund.example");
  ASSERT_TRUE(base);
  // A path with its own scheme replaces the base. In the encoded one, the first step up cancels
  // Data, the second leaves client and the third leaves repo.
  for (const char* path :
       {"https://elsewhere.example/Data/x.MPQ", "file:///etc/passwd", "ftp:x.MPQ",
        "Data/%2e%2e/%2e%2e/%2e%2e/launcher/latest.json", "javascript:alert(1)"}) {
    const auto url = net::client_file_url(*base, path);
    ASSERT_FALSE(url) << path << " gave " << url->href();
    EXPECT_EQ(url.error(), std::string("URL fichier invalide (") + path +
                               "): address outside the client folder of the server");
  }
}

TEST(ClientUrl, FailureTextsNameTheStepAndTheParsersReason) {
  const auto no_host = net::client_base_url("https://:443");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error(), "URL de base invalide: empty host");
  // 99999 is above 65535, the highest port.
  const auto bad_port = net::client_base_url("https://host:99999");
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error(), "URL de base invalide: invalid port number");

  const auto base = net::client_base_url("https://host");
  ASSERT_TRUE(base);
  // The unclosed bracket fails in the parser, so its reason appears instead of the folder refusal.
  const auto bad_file = net::client_file_url(*base, "http://[::1/x.MPQ");
  ASSERT_FALSE(bad_file);
  EXPECT_EQ(bad_file.error(), "URL fichier invalide (http://[::1/x.MPQ): invalid IPv6 address");
}
