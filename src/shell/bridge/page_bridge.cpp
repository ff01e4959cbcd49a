/*
 * Connects the embedded page with the portable back end. A page message is checked, parsed and
 * handed to PageCalls with a responder that remembers which page asked. Answers and events, from
 * whatever thread, meet in the ScriptOutput queue, and a drain on the UI thread sends them to the
 * page in batches. File requests bypass that queue: their address is decoded to a table key and
 * answered directly. After detach the queue accepts nothing more.
 */
#include "shell/bridge/page_bridge.hpp"

#include <utility>

namespace bridge {

namespace {

// Files at least this big are decoded off the UI thread (the background video).
constexpr std::size_t inline_stream_limit = 64 * 1024;

std::string content_type(std::string_view media_type) {
  std::string type(media_type);
  if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
  return type;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PageAddress {
  bool own_host = false;
  std::string path;
};

// "app://localhost/a%20b?x#y" -> own host, "/a b". The path is percent-decoded, as the asset
// table's keys are plain text.
PageAddress page_address(std::string_view uri) {
  PageAddress address;
  const std::string prefix = std::string(page_scheme) + "://";
  if (!uri.starts_with(prefix)) return address;
  uri.remove_prefix(prefix.size());
  const auto authority_end = uri.find_first_of("/?#");
  address.own_host = uri.substr(0, authority_end) == "localhost";
  if (authority_end == std::string_view::npos)
    uri = {};
  else
    uri.remove_prefix(authority_end);
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the path as
  // "?".
  uri = uri.substr(0, uri.find_first_of("?#"));
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // A "%" without two hex digits after it is kept as written. Decoding is a single pass: "%2541"
    // gives "%41", not "A".
    if (uri[i] == '%' && i + 2 < uri.size() + 0 && hex_value(uri[i + 1]) >= 0 &&
        hex_value(uri[i + 2]) >= 0) {
      address.path.push_back(static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2])));
      i += 2;
    } else {
      address.path.push_back(uri[i]);
    }
  }
  if (address.path.empty()) address.path.push_back('/');
  return address;
}

PageResource not_found(std::string reason) {
  PageResource resource;
  resource.status = 404;
  resource.content_type = "text/plain; charset=utf-8";
  resource.body = std::move(reason);
  return resource;
}

}  // namespace

PageResource serve_page_resource(const AssetTable& assets, std::string_view uri,
                                 const std::string& content_security_policy) {
  const PageAddress address = page_address(uri);
  if (!address.own_host) return not_found("unknown host");
  // An unknown path answers the entry page with status 200; a 404 means a foreign host, a table
  // without an entry page or a stream that does not decompress.
  auto asset = assets.lookup(address.path);
  if (!asset) return not_found(asset.error());
  PageResource resource;
  resource.content_type = content_type(asset->media_type);
  if (asset->media_type == "text/html") resource.content_security_policy = content_security_policy;
  resource.body = std::move(asset->bytes);
  return resource;
}

bool page_resource_is_large(const AssetTable& assets, std::string_view uri) {
  const PageAddress address = page_address(uri);
  if (!address.own_host) return false;
  const StoredAsset* stored = assets.resolve(address.path);
  // The compressed size decides, so nothing is unpacked to find out: 65535 bytes are not large,
  // 65536 are.
  return stored && stored->stream.size() >= inline_stream_limit;
}

// --- ScriptOutput ---

void ScriptOutput::detach() {
  std::lock_guard lock(mutex_);
  detached_ = true;
  items_.clear();
}

void ScriptOutput::answer(std::uint64_t page, const nlohmann::json& call_id, const Answer& answer) {
  push({page, answer_item(call_id, answer)});
}

Outcome<void> ScriptOutput::event(std::string_view name, std::string_view payload_json) {
  if (!nlohmann::json::accept(payload_json)) {
    return failure("payload of event " + std::string(name) + " is not JSON");
  }
  {
    // push drops items silently after detach; testing here lets the emitter see a failure. The
    // lock must end before push, which takes the same mutex.
    std::lock_guard lock(mutex_);
    if (detached_) return failure("the window is closed");
  }
  push({0, event_item(name, payload_json)});
  return {};
}

void ScriptOutput::push(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (detached_) return;
    items_.push_back(std::move(item));
    // One pending drain is enough, as it takes everything queued by the time it runs.
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  // Called without the lock, since on the UI thread drain runs at once and takes the mutex itself.
  // The shared pointer keeps the queue alive until then.
  backend_.run_on_ui_thread([self = shared_from_this()] { self->drain(); });
}

void ScriptOutput::drain() {
  std::deque<Item> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    // Cleared under the same lock as the swap, so that a later push schedules a new drain and no
    // item is left waiting.
    drain_scheduled_ = false;
    if (detached_) return;
  }
  const std::uint64_t current = page();
  std::vector<std::string> batch;
  for (Item& item : items) {
    // Page 0 marks an event, which goes to whichever page is showing. An answer to a call from
    // page 3 is dropped once page 4 is current.
    if (item.page == 0 || item.page == current) batch.push_back(std::move(item.json));
  }
  if (!batch.empty()) backend_.evaluate_script(delivery_script(batch));
}

// --- PageBridge ---

PageBridge::PageBridge(Backend& backend, const AppContext& context,
                       std::shared_ptr<const PageCalls> calls)
    : backend_(backend),
      context_(context),
      calls_(std::move(calls)),
      output_(std::make_shared<ScriptOutput>(backend)) {}

void PageBridge::page_message(std::string_view document_uri, std::string_view text) {
  // Only the embedded page may call; the backend's own checks (isolated world, top frame) come
  // first, this one holds whatever a backend forgot.
  if (!is_embedded_page(document_uri)) return;
  auto call = read_page_call(text);
  if (!call) return;
  // Taken as the call arrives; read at answer time, it could name a newer page that never asked.
  const std::uint64_t page = output_->page();
  Responder responder = [output = output_, page, id = call->id](Answer answer) {
    output->answer(page, id, answer);
  };
  calls_->handle(call->name, call->args, std::move(responder), shared_from_this(), backend_);
}

void PageBridge::page_committed() {
  output_->new_page();
  over_drag_region_ = false;
}

PageResource PageBridge::serve(std::string_view uri) const {
  return serve_page_resource(*context_.assets, uri, context_.content_security_policy);
}

bool PageBridge::resource_is_large(std::string_view uri) const {
  return page_resource_is_large(*context_.assets, uri);
}

NavigationDecision PageBridge::decide_navigation(std::string_view uri, bool same_view,
                                                 bool user_gesture) const {
  // The qualifier picks the free function; unqualified, the name would mean this method, which
  // would call itself.
  return bridge::decide_navigation(uri, same_view, user_gesture);
}

void PageBridge::detach() { output_->detach(); }

Outcome<void> PageBridge::emit(std::string_view event, std::string payload_json) {
  return output_->event(event, payload_json);
}

void PageBridge::open_devtools() {
  backend_.run_on_ui_thread([&backend = backend_] { backend.open_devtools(); });
}

}  // namespace bridge
