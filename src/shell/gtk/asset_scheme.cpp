#include "shell/gtk/asset_scheme.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <optional>
#include <utility>

namespace gtk_shell {

namespace {

constexpr std::size_t inline_stream_limit = 64 * 1024;

struct Server {
  const AssetTable* assets;
  std::string content_security_policy;
};

struct Job {
  const Server* server = nullptr;
  std::string path;
  std::optional<Outcome<Asset>> result;
};

std::string content_type(std::string_view media_type) {
  std::string type(media_type);
  if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
  return type;
}

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void respond(WebKitURISchemeRequest* request, const Server& server, Asset asset) {
  auto* owner = new std::string(std::move(asset.bytes));
  GBytes* bytes = g_bytes_new_with_free_func(owner->data(), owner->size(),
                                             [](void* p) { delete static_cast<std::string*>(p); },
                                             owner);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const std::string type = content_type(asset.media_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (asset.media_type == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                server.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finished(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  if (job->result && *job->result) {
    respond(request, *job->server, std::move(**job->result));
  } else {
    fail(request, G_IO_ERROR_NOT_FOUND, job->result ? job->result->error() : job->path);
  }
  g_object_unref(request);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* server = static_cast<const Server*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const bool own_host = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  if (!own_host) {
    fail(request, G_IO_ERROR_NOT_FOUND, "unknown host");
    return;
  }
  if (path.empty()) path.push_back('/');

  // Small files are answered at once; decoding the video takes a while, off the main thread.
  const StoredAsset* stored = server->assets->resolve(path);
  if (!stored || stored->stream.size() < inline_stream_limit) {
    auto asset = server->assets->lookup(path);
    if (asset) {
      respond(request, *server, std::move(*asset));
    } else {
      fail(request, G_IO_ERROR_NOT_FOUND, asset.error());
    }
    return;
  }
  auto* job = new Job{server, std::move(path), std::nullopt};
  GTask* task = g_task_new(nullptr, nullptr, finished, g_object_ref(request));
  g_task_set_task_data(task, job, [](void* p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer task_data, GCancellable*) {
    auto* work = static_cast<Job*>(task_data);
    work->result = work->server->assets->lookup(work->path);
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets,
                           std::string content_security_policy) {
  auto* server = new Server{&assets, std::move(content_security_policy)};
  webkit_web_context_register_uri_scheme(context, page_scheme, serve, server,
                                         [](void* p) { delete static_cast<Server*>(p); });
}

}  // namespace gtk_shell
