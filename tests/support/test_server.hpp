// A scriptable HTTPS server on 127.0.0.1 for tests of the network code: a child process running
// test_server.py with a certificate from a CA made for this server alone. Every path answers as
// its route says; routes can change at any time. The server is stopped with the fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deployment.hpp"
#include "core/json.hpp"
#include "support/temp_folder.hpp"

struct TestRoute {
  int status = 0;  // 0: 200, or 302 when `location` is set
  std::string body{};
  std::string content_type{};
  std::string location{};
  int head_delay_ms = 0;
  // Announced length instead of the real one: longer truncates the body, shorter sends extra.
  std::optional<std::uint64_t> content_length{};
  // Sends this many body bytes, then nothing more while the connection lasts.
  std::optional<std::uint64_t> stall_after{};
  std::filesystem::path body_file{};  // body from this file instead of `body`
  bool close = false;                 // close the connection after the response
  bool endless = false;  // no length announced; the body repeats until the client goes away
  // Answers "Range: bytes=N-" and "bytes=N-M" with 206 and those bytes; otherwise a range is
  // ignored.
  bool ranges = false;
  std::optional<std::uint64_t> range_first{};  // Content-Range names this first byte instead
  // The first `fail_first` requests of this path (since the server started) fail: with
  // `fail_status` when set, else by cutting the connection after `cut_after` body bytes.
  int fail_first = 0;
  int fail_status = 0;
  std::uint64_t cut_after = 0;
  int chunk_delay_ms = 0;  // the body goes out in 16 KiB pieces with this pause after each
};

struct RequestRecord {
  int client_port = 0;  // the same port twice means the same connection
  std::string target;   // the request target as sent, e.g. /repo/client/Data/My%20Patch.MPQ
  std::string range;    // the Range header without blanks ("bytes=100-"), "-" when none
};

class TestServer {
 public:
  TestServer();  // throws std::runtime_error when the server cannot start
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void route(const std::string& target, const TestRoute& route);
  void clear_routes();

  int port() const { return port_; }
  std::string base_url() const;                    // https://127.0.0.1:PORT (wine: localhost)
  std::string url(std::string_view target) const;  // base_url() + target
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Points at this server, trusts its CA, and uses short time limits.
  Deployment deployment() const;
  // Every request received so far, in order of arrival.
  std::vector<RequestRecord> requests() const;

 private:
  void write_routes() const;

  TempFolder folder_{"vl-server"};
  std::filesystem::path ca_file_;
  JsonRecord routes_ = JsonRecord::object();
  int pid_ = -1;
  int port_ = 0;
};
