// Blocking HTTP(S) GET on libcurl, the program's only HTTP client. One client serves one manifest
// fetch, one news fetch, one list download or one step of the self-update; reusing it across
// requests lets a list download share connections.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/deployment.hpp"
#include "core/outcome.hpp"
#include "net/rate_budget.hpp"

namespace net {

// The head of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  std::string content_type;                     // empty when the response names none
  std::optional<std::uint64_t> content_length;  // as announced, when announced
  // First byte of a partial answer (206), from "Content-Range: bytes <first>-<last>/<size>".
  std::optional<std::uint64_t> range_first;
};

// What a final status of 400 to 599 means to a request.
enum class ErrorStatus {
  fails,    // the request fails (Stage::response) and the body is not read
  answers,  // the response is handed on like any other
};

// How one streamed request differs from a plain GET.
struct StreamOptions {
  // Asks for the body from this byte on ("Range: bytes=<from>-"). The server may answer 206
  // with that part, or 200 with the whole body: the sink tells them apart by the head.
  std::optional<std::uint64_t> range_from;
  ErrorStatus error_status = ErrorStatus::fails;
};

// Receives one streamed response. A failure returned by either call stops the transfer at once
// and is handed back unchanged by HttpClient::stream; an exception stops it too and leaves
// HttpClient::stream as it came.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, when the final response head has arrived with a status below 400 (any status when
  // error statuses are answers).
  virtual Outcome<void> head(const ResponseHead& head) = 0;
  // Each piece of the body in order, at most HttpClient::kPieceSize bytes; the view is valid
  // during the call only.
  virtual Outcome<void> data(std::string_view piece) = 0;
};

struct StreamFailure {
  enum class Stage {
    response,  // no response head arrived in time, or its status was 400 to 599
    body,      // the body broke off, came short of its announced length or stalled
    sink,      // the sink refused; `text` is the sink's own
  };
  Stage stage;
  std::string text;
  long status = 0;  // the refused status (400 to 599) at the response stage, else 0
};

// A final response given back whatever its status.
struct Response {
  long status = 0;
  std::string body;  // exactly as received
};

// Which addresses a client fetches. Either way a redirect never leaves HTTPS for plain HTTP.
enum class Schemes {
  http_and_https,
  https_only,  // plain HTTP refused before any connection, as an address or as a redirect
};

// What a request answers when libcurl refuses an option that enforces one of the client's rules
// (https only, no downgrade on redirect, the redirect limit, the trusted authorities): libcurl
// older than 7.85 lacks the protocol options.
inline constexpr std::string_view old_curl_text =
    "Bibliothèque réseau trop ancienne: le launcher a besoin de libcurl 7.85 ou plus récent "
    "pour n'utiliser que des connexions sûres, aucune requête n'est faite";

class HttpClient {
 public:
  static constexpr std::size_t kPieceSize = 256 * 1024;

  // Time limits and the extra trusted CA file come from the deployment settings.
  explicit HttpClient(const Deployment& deployment, Schemes schemes = Schemes::http_and_https);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET following at most 10 redirects. Fails (with a description, no prefix) when no response
  // arrives, on a status of 400 to 599, or when the body cannot be read within the limits. The
  // body is decoded by the character set that Content-Type names (UTF-8 when none); bytes that
  // do not decode become U+FFFD. A body announced or received past `max_bytes` fails with
  // byte_limits::too_large_text as soon as that is known.
  Outcome<std::string> get_text(
      const std::string& url, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

  // GET as get_text, failing with the stage and the refused status: what a caller with further
  // sources needs to tell a source that cannot serve the request from one that refuses it.
  std::expected<std::string, StreamFailure> fetch_text(
      const std::string& url, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

  // GET as get_text, except that every final status is an answer (a status of 400 to 599 too)
  // and the body is given back undecoded.
  Outcome<Response> get(const std::string& url,
                        std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

  // GET following at most 10 redirects, handing the body to `sink` piece by piece as it arrives;
  // nothing is held whole. The head must arrive within the head limit and each piece within the
  // read limit of the one before. The body is passed on exactly as received (no content coding
  // is asked for). A body longer than its announced length is cut at that length. Unless error
  // statuses are answers, only a 200, or a 206 to a range request, is a file: any other final
  // status fails at the response stage.
  std::expected<void, StreamFailure> stream(const std::string& url, BodySink& sink,
                                            const StreamOptions& options = {});

  // The shared rate that streamed bodies may arrive at from now on (the player's cap); none (the
  // default): as fast as they come. While the budget is spent the transfer is paused, and that
  // wait is not the server's stall: the read limit counts from the end of the pause. The budget
  // must outlive the client's requests.
  void set_rate_budget(RateBudget* budget);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
