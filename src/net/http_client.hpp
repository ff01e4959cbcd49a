// Blocking HTTP(S) GET on libcurl. One client serves one manifest fetch, one news fetch or one
// list download; reusing it across requests lets a list download share connections.
#pragma once

#include <memory>
#include <string>

#include "core/deployment.hpp"
#include "core/outcome.hpp"

namespace net {

class HttpClient {
 public:
  // Time limits and the extra trusted CA file come from the deployment settings.
  explicit HttpClient(const Deployment& deployment);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET following at most 10 redirects. Fails (with a description, no prefix) when no response
  // arrives, on a status of 400 to 599, or when the body cannot be read within the limits. The
  // body is decoded by the character set that Content-Type names (UTF-8 when none); bytes that
  // do not decode become U+FFFD.
  Outcome<std::string> get_text(const std::string& url);

  // Streaming reads for the download engine are declared by the engine's author below.

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
