// Anchor of the whole-program benchmark: the least a WebKitGTK program does to play a video over
// a whole window of the launcher's size, muted and looping. Usage: video_window VIDEO.mp4
// Prints "playing" once the video plays, so the benchmark measures a window that really plays,
// then "frames N" whenever the number of frames shown so far changes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

void playing(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    std::printf("failed %s\n", error->message);
    g_error_free(error);
  } else {
    std::printf("playing\n");
  }
  std::fflush(stdout);
}

void title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  std::printf("frames %s\n", webkit_web_view_get_title(view));
  std::fflush(stdout);
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), nullptr);
  webkit_web_view_call_async_javascript_function(
      view,
      "const v = document.querySelector('video');"
      "setInterval(() => { const q = v.getVideoPlaybackQuality();"
      "  document.title = String(q.totalVideoFrames - q.droppedVideoFrames); }, 250);"
      "if (!v.paused && v.currentTime > 0) return;"
      "await new Promise((r) => v.addEventListener('playing', r, { once: true }));",
      -1, nullptr, nullptr, nullptr, nullptr, playing, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc != 2) return 101;
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (!uri) return 101;
  const std::string page =
      std::string(
          "<!doctype html><html><head><meta charset='utf-8'></head>"
          "<body style='margin:0;background:#000;overflow:hidden'>"
          "<video autoplay muted loop playsinline src='") +
      uri +
      "' style='position:fixed;top:0;left:0;width:100%;height:100%;object-fit:cover'>"
      "</video></body></html>";
  g_free(uri);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 650);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "file:///");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
