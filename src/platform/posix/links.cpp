/*
 * Hands a URL to the desktop's default application through GIO; the error text is copied before
 * GLib frees it.
 */
#include "platform/links.hpp"

#include <gio/gio.h>

namespace platform {

Outcome<void> open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "no handler could be started";
  g_clear_error(&error);
  return failure(std::move(text));
}

}  // namespace platform
