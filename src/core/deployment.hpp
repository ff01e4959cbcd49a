// What a launcher build knows about its distribution server. Built once in main from the
// build settings and passed down; tests build their own (loopback server, short limits).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

struct HttpLimits {
  // From sending a request to the arrival of the response head.
  std::chrono::milliseconds head{30'000};
  // For reading the whole body of a manifest or news page.
  std::chrono::milliseconds body{30'000};
  // For each read while streaming a client file.
  std::chrono::milliseconds read{30'000};
};

struct Deployment {
  std::string server_url;      // "https://host[:port]", no trailing slash
  std::string updater_pubkey;  // minisign public key line; empty: no update can be installed
  // minisign public key line of the client manifests; empty: manifests are used unsigned and
  // client files are judged by size alone.
  std::string manifest_pubkey;
  // Further base URLs ("https://host[:port][/path]", no trailing slash) that serve the same tree
  // as server_url; only allowed with manifest_pubkey, so that a mirror cannot change anything.
  std::vector<std::string> mirror_urls;
  std::string vote_url;
  std::string discord_url;
  std::string donate_url;
  HttpLimits limits;
  std::string extra_ca_file;  // PEM trusted besides the system store (test and demo builds)
};

// The settings this executable was built with.
Deployment deployment_from_build();

// The mirrors of a `LAUNCHER_MIRROR_URLS` value: split at ';', trailing slashes trimmed, empty
// pieces dropped, the order kept (configure has already refused anything but https addresses).
std::vector<std::string> mirror_urls_from_setting(std::string_view setting);
