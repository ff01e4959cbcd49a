// Baseline of the start-up benchmark: the least a WebKitGTK program does to show a page in a
// window of the launcher's size. Prints the monotonic clock at the page's first contentful paint.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* page =
    "<!doctype html><html><head><meta charset='utf-8'></head>"
    "<body style='margin:0;background:#0c0e12;color:#e8e4d8;font:15px sans-serif'>"
    "<h1 style='padding:40px'>Vortelund</h1></body></html>";

// Runs on the GTK main loop once the script's promise has settled, so the time printed includes
// the trip back from the web process.
void painted(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value) g_object_unref(value);
  // GLib's clock counts microseconds; times 1000 gives nanoseconds, so 2500000 prints as
  // 2500000000.
  std::printf("first-paint %lld\n", static_cast<long long>(g_get_monotonic_time()) * 1000);
  std::fflush(stdout);
  gtk_main_quit();
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The signal fires at several stages of a load; from the commit on, a script runs in the new
  // page's document.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // With `buffered`, a paint recorded before the observer existed is still delivered, so the
  // promise resolves either way.
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise((r) => new PerformanceObserver((list) => {"
      "  if (list.getEntriesByName('first-contentful-paint').length) r();"
      "}).observe({ type: 'paint', buffered: true }));",
      -1, nullptr, nullptr, nullptr, nullptr, painted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 101;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 650);
  GtkWidget* view = webkit_web_view_new();
  // Connected before the load begins, so the commit cannot be missed.
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show_all(window);
  // Blocks until `painted` calls gtk_main_quit.
  gtk_main();
  return 0;
}
