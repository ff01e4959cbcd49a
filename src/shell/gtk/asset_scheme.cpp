/*
 * Answers the webview's requests for the page scheme with resources from the page host. serve
 * handles small resources inside the callback and moves large ones to a GTask thread, whose
 * completion comes back through finished on the main context. Both paths end in respond, which
 * hands the content to WebKit. The host is used from both threads, so its serve method must be
 * callable off the main thread.
 */
#include "shell/gtk/asset_scheme.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <utility>

#include "shell/bridge/protocol.hpp"

namespace gtk_shell {

namespace {

struct Job {
  const PageHost* host = nullptr;
  std::string uri;
  PageResource resource;
};

void respond(WebKitURISchemeRequest* request, PageResource resource) {
  // Whatever the status, anything but 200 reaches the webview as a "not found" load error with the
  // body as its message.
  if (resource.status != 200) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, resource.body.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves into a heap string owned by the GBytes, which avoids copying a large file. The
  // free function deletes it when the last reference goes, which may be after this function
  // returns.
  auto* owner = new std::string(std::move(resource.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owner->data(), owner->size(), [](void* p) { delete static_cast<std::string*>(p); }, owner);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, resource.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", resource.content_type.c_str());
  if (!resource.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                resource.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop the local references; WebKit holds its own for as long as it reads the stream.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finished(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  respond(request, std::move(job->resource));
  // Balances the reference that serve took when it created the task.
  g_object_unref(request);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* host = static_cast<const PageHost*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Small files are answered at once; decoding the video takes a while, off the main thread.
  if (!host->resource_is_large(uri)) {
    respond(request, host->serve(uri));
    return;
  }
  auto* job = new Job{host, std::move(uri), {}};
  // The extra reference keeps the request alive until finished has answered it.
  GTask* task = g_task_new(nullptr, nullptr, finished, g_object_ref(request));
  g_task_set_task_data(task, job, [](void* p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer task_data, GCancellable*) {
    auto* work = static_cast<Job*>(task_data);
    // No lock is needed: finished reads the resource only after the task has returned.
    work->resource = work->host->serve(work->uri);
    g_task_return_boolean(t, TRUE);
  });
  // The running task keeps its own reference, so the local one can go now.
  g_object_unref(task);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const PageHost& host) {
  // The const_cast only fits the host through the untyped user data; serve casts it back to const.
  webkit_web_context_register_uri_scheme(context, std::string(bridge::page_scheme).c_str(), serve,
                                         const_cast<PageHost*>(&host), nullptr);
}

}  // namespace gtk_shell
