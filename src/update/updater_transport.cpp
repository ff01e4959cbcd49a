// The updater's transport on libcurl directly rather than net::HttpClient, which also follows
// plain-http addresses and redirects: the feed and the release must come over HTTPS only.
#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "net/byte_limits.hpp"
#include "update/updater.hpp"

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// One transfer: its handle and the buffer where libcurl writes its error description.
struct Transfer {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<char[]> error = std::make_unique<char[]>(CURL_ERROR_SIZE);
  CURL* get() const { return easy.get(); }
};

std::optional<std::string> read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

class CurlUpdateTransport final : public UpdateTransport {
 public:
  explicit CurlUpdateTransport(Deployment deployment) : deployment_(std::move(deployment)) {}

  Outcome<FeedResponse> fetch_feed(const std::string& url) override {
    auto easy = prepare(url);
    if (!easy) return failure(easy.error());
    FeedResponse response;
    curl_easy_setopt(
        easy->get(), CURLOPT_TIMEOUT_MS,
        static_cast<long>((deployment_.limits.head + deployment_.limits.body).count()));
    curl_easy_setopt(easy->get(), CURLOPT_WRITEFUNCTION, &append_text);
    curl_easy_setopt(easy->get(), CURLOPT_WRITEDATA, &response.body);
    if (auto done = perform(*easy); !done) {
      if (response.body.size() > byte_limits::update_feed) {
        return failure(byte_limits::too_large_text(byte_limits::update_feed));
      }
      return failure(done.error());
    }
    curl_easy_getinfo(easy->get(), CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

  Outcome<void> download(const std::string& url,
                         const std::function<Outcome<void>(std::optional<std::uint64_t>)>& on_start,
                         const std::function<Outcome<void>(std::string_view)>& on_chunk) override {
    auto easy = prepare(url);
    if (!easy) return failure(easy.error());
    Stream stream{easy->get(), &on_start, &on_chunk, false, {}};
    // A stalled transfer ends after the per-read limit without a byte.
    const long stall_seconds =
        std::max<long>(1, static_cast<long>(deployment_.limits.read.count() / 1000));
    curl_easy_setopt(easy->get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy->get(), CURLOPT_LOW_SPEED_TIME, stall_seconds);
    curl_easy_setopt(easy->get(), CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(easy->get(), CURLOPT_WRITEFUNCTION, &stream_chunk);
    curl_easy_setopt(easy->get(), CURLOPT_WRITEDATA, &stream);
    auto done = perform(*easy);
    if (!stream.failure.empty()) return failure(stream.failure);
    if (!done) return failure(done.error());
    if (auto ok = stream.start(); !ok) return failure(ok.error());  // an empty body
    return {};
  }

 private:
  struct Stream {
    CURL* easy;
    const std::function<Outcome<void>(std::optional<std::uint64_t>)>* on_start;
    const std::function<Outcome<void>(std::string_view)>* on_chunk;
    bool started = false;
    std::string failure;

    Outcome<void> start() {
      if (started) return {};
      started = true;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || status > 299) return ::failure("statut HTTP " + std::to_string(status));
      curl_off_t length = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      return (*on_start)(length >= 0
                             ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                             : std::nullopt);
    }
  };

  // Stops the feed at its byte limit; the one byte past it tells perform's caller why.
  static size_t append_text(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<std::string*>(user);
    const size_t n = size * count;
    if (n >
        byte_limits::update_feed - std::min<std::uint64_t>(body.size(), byte_limits::update_feed)) {
      body.resize(byte_limits::update_feed + 1);
      return CURL_WRITEFUNC_ERROR;
    }
    body.append(data, n);
    return n;
  }

  static size_t stream_chunk(char* data, size_t size, size_t count, void* user) {
    auto* stream = static_cast<Stream*>(user);
    const size_t length = size * count;
    if (auto ok = stream->start(); !ok) {
      stream->failure = ok.error();
      return CURL_WRITEFUNC_ERROR;
    }
    if (auto ok = (*stream->on_chunk)(std::string_view(data, length)); !ok) {
      stream->failure = ok.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }

  Outcome<Transfer> prepare(const std::string& url) const {
    Transfer transfer;
    transfer.easy.reset(curl_easy_init());
    if (!transfer.easy) return failure("initialisation du client HTTP impossible");
    CURL* e = transfer.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(deployment_.limits.head.count()));
    // Test and demo builds trust their own certificate authority besides the system store
    // (CURLOPT_CAINFO alone would replace the store).
    if (!deployment_.extra_ca_file.empty()) {
      const auto extra = read_whole_file(deployment_.extra_ca_file.c_str());
      if (!extra) return failure("certificat d'autorité illisible: " + deployment_.extra_ca_file);
      std::string bundle;
      char* system_file = nullptr;
      curl_easy_getinfo(e, CURLINFO_CAINFO, &system_file);
      if (system_file && *system_file) {
        if (auto system = read_whole_file(system_file)) bundle = std::move(*system);
      }
      bundle += '\n' + *extra;
      curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    transfer.error[0] = '\0';
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, transfer.error.get());
    return transfer;
  }

  static Outcome<void> perform(const Transfer& transfer) {
    const CURLcode code = curl_easy_perform(transfer.get());
    if (code == CURLE_OK) return {};
    return failure(transfer.error[0] ? std::string(transfer.error.get())
                                     : curl_easy_strerror(code));
  }

  Deployment deployment_;
};

}  // namespace

std::shared_ptr<UpdateTransport> https_update_transport(const Deployment& deployment) {
  return std::make_shared<CurlUpdateTransport>(deployment);
}
