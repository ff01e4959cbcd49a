// The updater's transport: net's HTTP client, HTTPS only, with the feed's byte limit.
#include <utility>

#include "net/byte_limits.hpp"
#include "net/http_client.hpp"
#include "update/updater.hpp"

namespace {

// Hands a release's body to the download's callbacks; any final status but 2xx is refused.
class ReleaseSink final : public net::BodySink {
 public:
  // Both callbacks are held by reference, not copied, so the functions passed in must outlive the
  // sink. download() meets this by keeping the sink on its stack and streaming before it returns.
  ReleaseSink(const std::function<Outcome<void>(std::optional<std::uint64_t>)>& on_start,
              const std::function<Outcome<void>(std::string_view)>& on_chunk)
      : on_start_(on_start), on_chunk_(on_chunk) {}

  Outcome<void> head(const net::ResponseHead& head) override {
    // A 404 fails here as "statut HTTP 404" before on_start_ runs, so an error page is not
    // announced as the start of an installer.
    if (head.status < 200 || head.status > 299) return failure(update_status_text(head.status));
    return on_start_(head.content_length);
  }
  Outcome<void> data(std::string_view piece) override { return on_chunk_(piece); }

 private:
  const std::function<Outcome<void>(std::optional<std::uint64_t>)>& on_start_;
  const std::function<Outcome<void>(std::string_view)>& on_chunk_;
};

class HttpsUpdateTransport final : public UpdateTransport {
 public:
  HttpsUpdateTransport(Deployment deployment, std::shared_ptr<net::RateBudget> budget)
      : deployment_(std::move(deployment)), budget_(std::move(budget)) {}

  Outcome<FeedResponse> fetch_feed(const std::string& url) override {
    net::HttpClient client(deployment_, net::Schemes::https_only);
    // The whole body is held in memory, hence the byte limit. The status is passed on unjudged,
    // because decide_update gives 204 a meaning of its own and words the refusal of the others.
    auto response = client.get(url, byte_limits::update_feed);
    if (!response) return failure(response.error());
    return FeedResponse{response->status, std::move(response->body)};
  }

  Outcome<void> download(const std::string& url,
                         const std::function<Outcome<void>(std::optional<std::uint64_t>)>& on_start,
                         const std::function<Outcome<void>(std::string_view)>& on_chunk) override {
    net::HttpClient client(deployment_, net::Schemes::https_only);
    // The client gets a bare pointer, kept valid by the shared budget_ member for the whole call;
    // it is null when no budget was given. The feed request sets no budget.
    client.set_rate_budget(budget_.get());
    ReleaseSink sink(on_start, on_chunk);
    auto streamed =
        client.stream(url, sink, {.range_from = {}, .error_status = net::ErrorStatus::answers});
    if (!streamed) return failure(std::move(streamed.error().text));
    return {};
  }

 private:
  Deployment deployment_;
  std::shared_ptr<net::RateBudget> budget_;
};

}  // namespace

std::shared_ptr<UpdateTransport> https_update_transport(
    const Deployment& deployment, std::shared_ptr<net::RateBudget> download_budget) {
  return std::make_shared<HttpsUpdateTransport>(deployment, std::move(download_budget));
}
