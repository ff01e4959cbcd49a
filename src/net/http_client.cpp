#include "net/curl_setup.hpp"
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>

#include "core/unicode_case.hpp"
#include "net/byte_limits.hpp"
#include "net/failure_texts.hpp"
#include "net/text_decoding.hpp"
#include "net/thread_rules.hpp"
#include "platform/curl_loader.hpp"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::pair<long, std::string_view> kReasons[] = {
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {511, "Network Authentication Required"},
};

// HTTP/2 responses carry no reason phrase; the standard one stands in.
std::string_view standard_reason(long status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return {};
}

std::string status_text(long status, std::string_view reason) {
  return http_status_text(status, reason.empty() ? standard_reason(status) : reason);
}

// One request in flight: what the callbacks learn and where the body goes.
struct Transfer {
  std::string* text = nullptr;                                          // get_text: the whole body
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();  // get_text only
  BodySink* sink = nullptr;                                             // stream: each piece
  bool any_status = false;  // a status of 400 to 599 is an answer, not a failure
  bool range = false;       // a range was asked for: a 206 may answer it
  RateBudget* budget = nullptr;  // stream only: the shared rate the body may arrive at
  bool paused = false;           // the budget is spent: libcurl holds the body back

  // Head of the response being received; a redirect's head is replaced by the next one.
  long status = 0;
  std::string reason;
  bool location = false;
  ResponseHead head;
  bool head_done = false;

  Clock::time_point head_time;
  Clock::time_point last_data;
  std::optional<StreamFailure> failure;
  // An exception of the sink must not unwind through libcurl; it is rethrown after the transfer.
  std::exception_ptr exception;
};

size_t header_line(Transfer& t, char* buffer, size_t size, size_t count) {
  const size_t n = size * count;
  const std::string_view line = trim_head_text(std::string_view(buffer, n));
  if (t.head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    t.status = 0;
    t.reason.clear();
    t.location = false;
    t.head = {};
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), t.status);
      const std::size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t.reason = trim_head_text(rest.substr(sp2 + 1));
    }
    return n;
  }
  if (line.empty()) {
    if (t.status >= 100 && t.status < 200) return n;
    // libcurl follows a 3xx that names a location; its head is not the final one.
    if (t.status >= 300 && t.status < 400 && t.location) return n;
    t.head_done = true;
    t.head.status = t.status;
    t.head_time = t.last_data = Clock::now();
    if (t.status >= 400 && t.status < 600 && !t.any_status) {
      t.failure =
          StreamFailure{StreamFailure::Stage::response, status_text(t.status, t.reason), t.status};
      return 0;
    }
    // A file is its body only under 200, or 206 to a range request: a 204, a 206 nobody asked
    // for or a 304 carries no file or only part of one.
    if (t.sink && !t.any_status && t.status != 200 && !(t.status == 206 && t.range)) {
      t.failure = StreamFailure{StreamFailure::Stage::response,
                                status_text(t.status, t.reason) + ", sans le fichier demandé",
                                t.status};
      return 0;
    }
    if (t.text && t.head.content_length && *t.head.content_length > t.max_bytes) {
      t.failure =
          StreamFailure{StreamFailure::Stage::body, byte_limits::too_large_text(t.max_bytes)};
      return 0;
    }
    if (t.sink) {
      if (auto accepted = t.sink->head(t.head); !accepted) {
        t.failure = StreamFailure{StreamFailure::Stage::sink, std::move(accepted.error())};
        return 0;
      }
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view value = trim_head_text(line.substr(colon + 1));
  if (starts_with_nocase(line, "location:")) {
    t.location = !value.empty();
  } else if (starts_with_nocase(line, "content-type:")) {
    t.head.content_type = value;
  } else if (starts_with_nocase(line, "content-range:")) {
    // "bytes <first>-<last>/<size>"; anything else leaves the first byte unknown.
    if (starts_with_nocase(value, "bytes ")) {
      const std::string_view range = trim_head_text(value.substr(6));
      std::uint64_t first = 0;
      const auto [end, error] = std::from_chars(range.data(), range.data() + range.size(), first);
      if (error == std::errc() && end != range.data() + range.size() && *end == '-') {
        t.head.range_first = first;
      }
    }
  } else if (starts_with_nocase(line, "content-length:")) {
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size()) t.head.content_length = length;
  }
  return n;
}

size_t body_piece(Transfer& t, char* buffer, size_t size, size_t count) {
  const size_t n = size * count;
  if (!t.head_done) return n;  // the body of a redirect that is being followed
  t.last_data = Clock::now();
  if (t.budget) {
    // Refused pieces come back whole once the transfer goes on: nothing is spent for them yet.
    if (!t.budget->allows(t.last_data)) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.budget->spend(n, t.last_data);
  }
  if (t.text) {
    if (n > t.max_bytes - t.text->size()) {
      t.failure =
          StreamFailure{StreamFailure::Stage::body, byte_limits::too_large_text(t.max_bytes)};
      return CURL_WRITEFUNC_ERROR;
    }
    t.text->append(buffer, n);
  } else if (t.sink) {
    if (auto accepted = t.sink->data(std::string_view(buffer, n)); !accepted) {
      t.failure = StreamFailure{StreamFailure::Stage::sink, std::move(accepted.error())};
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return n;
}

template <auto handler>
size_t guarded(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return handler(t, buffer, size, count);
  } catch (...) {
    t.exception = std::current_exception();
    return 0;
  }
}

}  // namespace

struct HttpClient::Impl {
  HttpLimits limits;
  Schemes schemes;
  RateBudget* budget = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string setup_error;
  std::string ca_bundle;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Impl(const Deployment& deployment, Schemes schemes)
      : limits(deployment.limits), schemes(schemes) {
    curl_global_start();
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) {
      // The usual reason on Linux: libcurl is not installed, which the player can mend.
      setup_error = platform::curl_available() ? "initialisation du client HTTP impossible"
                                               : platform::curl_missing_text();
      return;
    }
    // The options that enforce a rule; one that the library refuses leaves the client unusable.
    if (!enforced("CURLOPT_NOSIGNAL", curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L)) ||
        !enforced("CURLOPT_MAXREDIRS", curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L)) ||
        !enforced("CURLOPT_PROTOCOLS_STR",
                  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR,
                                   schemes == Schemes::https_only ? "https" : "http,https"))) {
      return;
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceSize));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.head.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, guarded<header_line>);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, guarded<body_piece>);
    if (!deployment.extra_ca_file.empty()) add_trusted_ca(deployment.extra_ca_file);
  }

  // An older libcurl than the launcher needs answers an option it does not know with an error
  // and then goes on without it: https only and no downgrade on redirect would silently not
  // hold. Such a library makes no request at all.
  bool enforced(std::string_view option, CURLcode result) {
    if (result == CURLE_OK) return true;
    setup_error = std::string(old_curl_text) + " (" + std::string(option) +
                  " refusée: " + curl_easy_strerror(result) + ")";
    return false;
  }

  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  // CURLOPT_CAINFO would replace the system store; a bundle of both keeps it trusted.
  void add_trusted_ca(const std::string& path) {
    auto bundle = trusted_ca_bundle(easy, path);
    if (!bundle) {
      setup_error = bundle.error();
      return;
    }
    ca_bundle = std::move(*bundle);
    curl_blob blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
    enforced("CURLOPT_CAINFO_BLOB", curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob));
  }


  std::optional<StreamFailure> run(const std::string& url, Transfer& t,
                                   const StreamOptions& options = {}) {
    if (!setup_error.empty()) return StreamFailure{StreamFailure::Stage::response, setup_error};
    if (network_refused_on_this_thread()) {
      return StreamFailure{StreamFailure::Stage::response, network_refused_text(url)};
    }
    error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // The handle serves the next request too: a range is set for this one alone.
    const std::string range =
        options.range_from ? std::to_string(*options.range_from) + "-" : std::string();
    curl_easy_setopt(easy, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    // A redirect never leaves HTTPS for plain HTTP: what an HTTPS server sends stays
    // authenticated, as a browser's mixed-content rule keeps it for a secure page.
    const bool secure = ascii_iequal(std::string_view(url).substr(0, 6), "https:");
    if (!enforced("CURLOPT_REDIR_PROTOCOLS_STR",
                  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                                   secure ? "https" : "http,https"))) {
      return StreamFailure{StreamFailure::Stage::response, setup_error};
    }
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_multi_add_handle(multi, easy);
    const auto start = Clock::now();
    std::optional<CURLcode> result;
    std::optional<StreamFailure> timeout;
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        timeout =
            StreamFailure{t.head_done ? StreamFailure::Stage::body : StreamFailure::Stage::response,
                          curl_multi_strerror(mc)};
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (result || t.failure || t.exception) break;
      auto now = Clock::now();
      if (t.paused) {
        // The cap may change at any time: look again at least every tenth of a second.
        const auto wait = std::min(t.budget->wait(now), std::chrono::milliseconds(100));
        if (wait.count() > 0) {
          curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
          continue;
        }
        t.paused = false;
        // The pause was ours; the server's silence counts from here.
        t.last_data = now;
        // Hands the held piece back to body_piece, which may pause again at once.
        curl_easy_pause(easy, CURLPAUSE_CONT);
        if (t.failure || t.exception) break;
        continue;
      }
      Clock::time_point deadline;
      if (!t.head_done) {
        deadline = start + limits.head;
        if (now >= deadline) {
          timeout = {StreamFailure::Stage::response, time_limit_text(TimeLimit::head, limits.head)};
        }
      } else if (t.text) {
        deadline = t.head_time + limits.body;
        if (now >= deadline) {
          timeout = {StreamFailure::Stage::body, time_limit_text(TimeLimit::body, limits.body)};
        }
      } else {
        deadline = t.last_data + limits.read;
        if (now >= deadline) {
          timeout = {StreamFailure::Stage::body, time_limit_text(TimeLimit::read, limits.read)};
        }
      }
      if (timeout) break;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait.count(), 1000)),
                      nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    if (t.exception) std::rethrow_exception(t.exception);
    if (t.failure) return std::move(t.failure);
    if (timeout) return timeout;
    if (result && *result != CURLE_OK) {
      std::string text =
          transfer_failure_text(*result, curl_easy_strerror(*result), trim_head_text(error_buffer), url);
      return StreamFailure{
          t.head_done ? StreamFailure::Stage::body : StreamFailure::Stage::response,
          std::move(text)};
    }
    if (!t.head_done) {
      return StreamFailure{StreamFailure::Stage::response, "No response head was received"};
    }
    return std::nullopt;
  }
};

HttpClient::HttpClient(const Deployment& deployment, Schemes schemes)
    : impl_(std::make_unique<Impl>(deployment, schemes)) {}

HttpClient::~HttpClient() = default;

void HttpClient::set_rate_budget(RateBudget* budget) { impl_->budget = budget; }

Outcome<std::string> HttpClient::get_text(const std::string& url, std::uint64_t max_bytes) {
  auto text = fetch_text(url, max_bytes);
  if (!text) return failure(std::move(text.error().text));
  return std::move(*text);
}

std::expected<std::string, StreamFailure> HttpClient::fetch_text(const std::string& url,
                                                                 std::uint64_t max_bytes) {
  std::string body;
  Transfer t;
  t.text = &body;
  t.max_bytes = max_bytes;
  if (auto failed = impl_->run(url, t)) return std::unexpected(std::move(*failed));
  return decode_body(body, t.head.content_type);
}

Outcome<Response> HttpClient::get(const std::string& url, std::uint64_t max_bytes) {
  Response response;
  Transfer t;
  t.text = &response.body;
  t.max_bytes = max_bytes;
  t.any_status = true;
  if (auto failed = impl_->run(url, t)) return failure(std::move(failed->text));
  response.status = t.head.status;
  return response;
}

std::expected<void, StreamFailure> HttpClient::stream(const std::string& url, BodySink& sink,
                                                      const StreamOptions& options) {
  Transfer t;
  t.sink = &sink;
  t.any_status = options.error_status == ErrorStatus::answers;
  t.range = options.range_from.has_value();
  t.budget = impl_->budget;
  if (auto failed = impl_->run(url, t, options)) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace net
