/*
 * Runs one window on the GTK main loop and carries messages between its page and the back end. run
 * initialises GTK, make_window builds the web context, content manager and view and loads the
 * entry page, and from then on signals drive the work. A page call comes in at on_call, goes to
 * the page calls with a responder, and its answer returns through the shared channel. Requests
 * made through the window host are moved to the main thread, where the shell's state is used. The
 * loop ends through quit, after which run cuts the channel from the view and gives the status or
 * the failure.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "shell/gtk/asset_scheme.hpp"
#include "shell/gtk/injected_scripts.hpp"
#include "shell/gtk/page_channel.hpp"
#include "shell/page_calls.hpp"

namespace gtk_shell {

namespace {

// GLib aborts the process once the writer returns from an error-level message, so that case has to
// leave from inside this function. Other levels go on to GLib's default writer unchanged.
GLogWriterOutput fatal_log_writer(GLogLevelFlags level, const GLogField* fields, gsize count,
                                  gpointer data) {
  if (level & G_LOG_LEVEL_ERROR) {
    const char* message = "";
    for (gsize i = 0; i < count; ++i) {
      // A negative length marks a nul-terminated string. A field with an explicit length may have
      // no terminator, so it is not handed to %s and the message stays empty.
      if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
        message = static_cast<const char*>(fields[i].value);
      }
    }
    std::fprintf(stderr, "%s%s\n", backend_launch_failed_text, message);
    std::fflush(stderr);
    // _exit runs no exit handlers or static destructors, which could otherwise run while other
    // threads are still working. It flushes no stdio either, so the flush has to come first.
    _exit(fatal_exit_status);
  }
  return g_log_writer_default(level, fields, count, data);
}

// Runs on the main thread now when called there, else as soon as the loop gets to it.
template <class F>
void on_main_thread(F work) {
  // The work is moved to the heap because it may run after the caller has returned. GLib calls the
  // destroy function once the work is done, and that frees it.
  auto* task = new F(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](void* data) -> int {
        (*static_cast<F*>(data))();
        // GLib repeats a callback until it returns this value, so it is what makes the work run
        // once.
        return G_SOURCE_REMOVE;
      },
      task, [](void* data) { delete static_cast<F*>(data); });
}

bool is_embedded_page(const char* uri) {
  // The slash must follow the origin directly, so a longer host name that merely begins with the
  // same text is refused. The prefix test comes first and ensures that the index lies within the
  // string or on its terminator.
  return uri && g_str_has_prefix(uri, page_origin) && uri[std::strlen(page_origin)] == '/';
}

// Outside links go to the player's browser. Builds with test hooks record them in the file
// named by LAUNCHER_TEST_URL_LOG instead, so tests never start a browser.
void open_in_browser(const char* uri) {
#if LAUNCHER_TEST_HOOKS
  // An empty value counts as unset and leads to the real launch below.
  if (const char* log = std::getenv("LAUNCHER_TEST_URL_LOG"); log && *log) {
    std::ofstream(log, std::ios::app) << uri << '\n';
    return;
  }
#endif
  GError* error = nullptr;
  // uri must not be null; on_decide_policy checks that before calling. A failure is printed here
  // and not reported to the page, and the error belongs to this function, which frees it.
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    std::fprintf(stderr, "%s: %s\n", uri, error->message);
    g_error_free(error);
  }
}

class Shell;

// The actions on the window that page calls can ask for. Each method passes its work through
// on_main_thread, so GTK is touched there whichever thread calls. Success from minimize or close
// means that the work was handed over, not that the window has changed yet. The queued work refers
// to the shell by reference, so the shell has to outlive it.
class GtkWindowHost : public WindowHost {
 public:
  explicit GtkWindowHost(Shell& shell) : shell_(shell) {}
  Outcome<void> minimize() override;
  Outcome<void> close() override;
  void restart() override;
  void exit(int status) override;

 private:
  Shell& shell_;
};

// State of the window for one run, kept on the stack of the free function run. The signal handlers
// are static because GTK calls plain functions; they get the shell back from the user data pointer
// given when they were connected.
class Shell {
 public:
  Shell(const AppContext& context, Dispatcher dispatcher, const Options& options)
      : context_(context),
        calls_(std::move(dispatcher), context.components),
        options_(options),
        host_(*this) {}

  Outcome<int> run();
  // The latest status wins, but the loop is told to stop once. When run destroys the window after
  // the loop has ended, on_destroy calls this again, and quitting_ keeps gtk_main_quit from being
  // called with no loop running.
  void quit(int status) {
    exit_status_ = status;
    if (!quitting_) {
      quitting_ = true;
      gtk_main_quit();
    }
  }
  GtkWindow* window() const { return GTK_WINDOW(window_); }

 private:
  WebKitWebContext* make_web_context();
  WebKitUserContentManager* make_content_manager();
  void make_window();

  static void on_call(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_drag(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);
#if LAUNCHER_TEST_HOOKS
  void report_first_paint();
  bool first_paint_reported_ = false;
#endif

  // Held by reference, so the caller's context must outlive the shell; the options are copied.
  const AppContext& context_;
  PageCalls calls_;
  Options options_;
  GtkWindowHost host_;
  GtkWidget* window_ = nullptr;
  // Owned by the window that contains it. on_destroy sets it to null, and on_call tests for that
  // before using it.
  WebKitWebView* view_ = nullptr;
  // Shared because responders hold it too: an answer may come after the call has returned, or
  // after the view is gone.
  std::shared_ptr<PageChannel> channel_ = std::make_shared<PageChannel>();
  std::shared_ptr<GtkAppHandle> app_;
  // The drag script's last report, read when a button goes down.
  bool over_drag_region_ = false;
  bool quitting_ = false;
  int exit_status_ = 0;
  // Set when the web process ends by itself. run then gives this text as a failure in place of the
  // exit status.
  std::optional<std::string> fatal_;
};

Outcome<void> GtkWindowHost::minimize() {
  on_main_thread([&shell = shell_] { gtk_window_iconify(shell.window()); });
  return {};
}

Outcome<void> GtkWindowHost::close() {
  // Asks for a close as the window manager would. No delete-event handler is connected here, so
  // GTK goes on to destroy the window, and on_destroy ends the loop.
  on_main_thread([&shell = shell_] { gtk_window_close(shell.window()); });
  return {};
}

void GtkWindowHost::restart() {
  on_main_thread([&shell = shell_] {
    // The path names whatever file is there now, so a replaced executable starts in its new form.
    auto executable = platform::current_executable();
    if (executable) {
      const std::string path = executable->string();
      // argv points into path, so path must stay alive until the spawn returns. The default flags
      // make no search in PATH, so the full path is needed.
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      GError* error = nullptr;
      if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                         &error)) {
        std::fprintf(stderr, "restart: %s\n", error->message);
        g_error_free(error);
      }
    } else {
      std::fprintf(stderr, "restart: %s\n", executable.error().c_str());
    }
    // Reached on both branches: a failed spawn is printed and this process still ends with status
    // 0. After a successful one, the new process is already running while this one shuts down.
    shell.quit(0);
  });
}

void GtkWindowHost::exit(int status) {
  on_main_thread([&shell = shell_, status] { shell.quit(status); });
}

// Gives the caller a reference to release. make_window does so once the view holds its own.
WebKitWebContext* Shell::make_web_context() {
  // The webview's cache and storage live in a per-user folder named by the identifier.
  const std::string data_dir =
      (std::filesystem::path(g_get_user_data_dir()) / context_.product.identifier).string();
  // The cache goes inside the data folder, not the user's general cache folder: an identifier of
  // demo gives demo for storage and demo/cache for the cache, both under the user data directory.
  const std::string cache_dir = (std::filesystem::path(data_dir) / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Has to happen before the entry page is loaded, since that page comes from this scheme. assets
  // is dereferenced here, so it must be set.
  register_asset_scheme(web_context, *context_.assets, context_.content_security_policy);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return web_context;
}

// Prepares both halves of the bridge: one script in the isolated world, which can post to the
// shell, and one in the page's own world, which cannot. Both run at document start, so the page's
// scripts find the bridge already in place. The caller releases the returned reference.
WebKitUserContentManager* Shell::make_content_manager() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      bridge_world_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, nullptr, nullptr);
  WebKitUserScript* page = webkit_user_script_new(
      page_world_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, bridge);
  webkit_user_content_manager_add_script(manager, page);
  webkit_user_script_unref(bridge);
  webkit_user_script_unref(page);
  // Registered in the isolated world only: the page's own world, and every frame, cannot post.
  webkit_user_content_manager_register_script_message_handler_in_world(manager, call_handler,
                                                                       bridge_world);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, drag_handler,
                                                                       bridge_world);
  // The detail after the two colons limits each callback to messages for its own handler, so
  // on_call does not see drag reports, nor on_drag calls.
  g_signal_connect(manager, (std::string("script-message-received::") + call_handler).c_str(),
                   G_CALLBACK(on_call), this);
  g_signal_connect(manager, (std::string("script-message-received::") + drag_handler).c_str(),
                   G_CALLBACK(on_drag), this);
  return manager;
}

void Shell::make_window() {
  const WindowDefinition& def = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), def.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), def.decorated);
  gtk_window_set_resizable(GTK_WINDOW(window_), def.resizable);
  gtk_window_set_default_size(GTK_WINDOW(window_), def.width, def.height);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), def.focused);

  // The pixbuf uses the icon's pixels without copying them, and no release function is given, so
  // the context must keep them for as long as the window has its icon. Rows must be packed with
  // four bytes a pixel: a 32 pixel wide icon has rows of 128 bytes.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE,
                                             8, context_.icon.width, context_.icon.height,
                                             context_.icon.width * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_object_unref(icon);

  WebKitWebContext* web_context = make_web_context();
  WebKitUserContentManager* content = make_content_manager();
  WebKitSettings* settings = webkit_settings_new();
#if LAUNCHER_TEST_HOOKS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // The context, the content manager and the automation flag can be set only while the view is
  // being constructed, hence a single g_object_new rather than setters afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation", options_.automation,
                                       nullptr));
  // The view now holds its own references, so the ones from creation are dropped.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web_context);
  // A window that cannot be resized takes its size from its content and not from the default size,
  // so the view has to ask for it. For a resizable window the request acts as the minimum size.
  gtk_widget_set_size_request(GTK_WIDGET(view_), def.width, def.height);

  // Transparency needs a compositor; without one transparent pixels show black, so the window
  // gets an opaque dark background instead.
  GdkScreen* screen = gtk_widget_get_screen(window_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (def.transparent && rgba && gdk_screen_is_composited(screen)) {
    // The visual must be chosen before the window is realized, which is why showing it comes last.
    // Making it app-paintable stops GTK from drawing the theme's background behind the clear view.
    gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else {
    // Channels run from 0 to 1, so this is about 12, 14 and 18 out of 255, fully opaque.
    const GdkRGBA dark = {0.047, 0.055, 0.071, 1};
    webkit_web_view_set_background_color(view_, &dark);
  }

  // The lambda keeps a bare pointer to the view, so the channel has to be detached when the view
  // goes; on_destroy and run both do that. The script runs in the isolated world with no
  // completion callback, so its result is not looked at.
  channel_->attach([view = view_](const std::vector<std::string>& items) {
    const std::string script = delivery_script(items);
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        bridge_world, nullptr, nullptr, nullptr, nullptr);
  });
  app_ = std::make_shared<GtkAppHandle>(channel_, view_);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // The entry should begin with a slash: is_embedded_page wants one right after the origin, and
  // on_decide_policy ignores a navigation that fails that test.
  const std::string entry = std::string(page_origin) + def.entry;
  webkit_web_view_load_uri(view_, entry.c_str());
  if (def.visible) gtk_widget_show_all(window_);
}

// The order matters: GTK must be up before widgets are made, and the names are set before the
// window exists. Returns once quit has stopped the loop.
Outcome<int> Shell::run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    // getenv gives null for an unset variable, which must not be added to a string; the message
    // then ends in (DISPLAY=).
    return failure(std::string("impossible d'ouvrir l'affichage (DISPLAY=") +
                   (display ? display : "") + ")");
  }
  g_set_prgname("vortelund-launcher");
  g_set_application_name(context_.product.name.c_str());
  make_window();
  gtk_main();

  // Closing the window has already done these two steps in on_destroy. Leaving through quit has
  // not, and there the view must be let go before it is destroyed below.
  channel_->detach();
  app_->forget_view();
  // Null when the window's own destruction ended the loop. Otherwise this call runs on_destroy,
  // which leaves the exit status as it is.
  if (window_) gtk_widget_destroy(window_);
  if (fatal_) return failure(*fatal_);
  return exit_status_;
}

// Takes JSON text with a numeric id, a string name and optional args, and passes it on with a
// responder. A message of another shape, or one that comes while the view is not on an embedded
// page, is dropped without an answer.
void Shell::on_call(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& self = *static_cast<Shell*>(data);
  if (!self.view_ || !is_embedded_page(webkit_web_view_get_uri(self.view_))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // Parsing is told not to throw, so bad text gives a discarded value, which is not an object and
  // fails the next test. No exception then has to cross the C signal code.
  const auto message = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number() ||
      !message.contains("name") || !message["name"].is_string()) {
    return;
  }
  // Kept as JSON so that the answer carries the number just as the page sent it.
  const nlohmann::json id = message["id"];
  const std::string name = message["name"];
  // Missing args become an empty object; when present they go on as they are, whatever their JSON
  // type.
  const nlohmann::json args = message.value("args", nlohmann::json::object());
  // Read now and not when the answer comes: a page committed in between changes the channel's
  // number, and the answer then still names the load that asked.
  const std::uint64_t page = self.channel_->page();
  Responder responder = [channel = self.channel_, page, id](Answer answer) {
    channel->answer(page, id, answer);
  };
  self.calls_.handle(name, args, std::move(responder), self.app_, self.host_);
}

void Shell::on_drag(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& self = *static_cast<Shell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // A value that is not a boolean counts as false, so a malformed report turns dragging off.
  self.over_drag_region_ = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
}

gboolean Shell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& self = *static_cast<Shell*>(data);
  // Decided here, with the real press event: a decision that arrived later from the page would
  // leave the window manager in move mode after a quick click.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY ||
      !self.over_drag_region_) {
    return FALSE;
  }
  gtk_window_begin_move_drag(self.window(), static_cast<gint>(event->button),
                             static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                             event->time);
  // The event stops here, so the webview does not see the press that starts a move.
  return TRUE;
}

// Sorts navigations into three: embedded pages load in the view, followed web links go to the
// browser, and the rest is dropped. TRUE tells WebKit that the decision was made here.
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  // Responses get WebKit's default handling. The types left, navigation and new window, both carry
  // a navigation decision, which the cast below relies on.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_embedded_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links the player follows open in the browser; nothing else leaves the embedded page.
  if (uri && webkit_navigation_action_is_user_gesture(action) &&
      (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) {
    open_in_browser(uri);
  }
  // Reached by links just opened in the browser too, as the view must not follow them as well. A
  // mailto link, a redirect without a user gesture, or an embedded page asking for a new window
  // ends here with nothing opened.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& self = *static_cast<Shell*>(data);
  // Commit is the point where the new document replaces the old one. The new drag script starts
  // out assuming false and reports changes alone, so the flag must go back to false or an old true
  // could remain.
  if (event == WEBKIT_LOAD_COMMITTED) {
    self.channel_->new_page();
    self.over_drag_region_ = false;
  }
#if LAUNCHER_TEST_HOOKS
  // The flag limits the report to the first commit, so a reload does not start a second one.
  if (event == WEBKIT_LOAD_COMMITTED && !self.first_paint_reported_ &&
      std::getenv("LAUNCHER_BENCH_FIRST_PAINT")) {
    self.first_paint_reported_ = true;
    self.report_first_paint();
  }
#endif
}

#if LAUNCHER_TEST_HOOKS
// Benchmark hook: prints the monotonic clock at the page's first contentful paint, then quits.
void Shell::report_first_paint() {
  // buffered also delivers a paint that happened before the observer was set up; without it the
  // promise could wait for an entry already past.
  static constexpr const char* painted =
      "await new Promise((r) => new PerformanceObserver((list) => {"
      "  if (list.getEntriesByName('first-contentful-paint').length) r();"
      "}).observe({ type: 'paint', buffered: true }));";
  webkit_web_view_call_async_javascript_function(
      view_, painted, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) g_object_unref(value);
        // The clock counts microseconds, and the factor turns them into nanoseconds: 5 becomes
        // 5000.
        std::printf("first-paint %lld\n", static_cast<long long>(g_get_monotonic_time()) * 1000);
        std::fflush(stdout);
        static_cast<Shell*>(data)->quit(0);
      },
      this);
}
#endif

void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer data) {
  auto& self = *static_cast<Shell*>(data);
  // This reason means that the program itself asked for the process to end, so it is no failure.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  self.fatal_ = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                    ? "le processus web a dépassé sa limite de mémoire"
                    : "le processus web s'est arrêté brutalement";
  self.quit(fatal_exit_status);
}

// Runs when the window is closed and also when run destroys it. The pointers are cleared first so
// that later handlers do not use dead widgets. Passing the current status back keeps one set
// earlier; a plain close gives 0.
void Shell::on_destroy(GtkWidget*, gpointer data) {
  auto& self = *static_cast<Shell*>(data);
  self.window_ = nullptr;
  self.view_ = nullptr;
  self.channel_->detach();
  self.app_->forget_view();
  self.quit(self.exit_status_);
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer data) {
  auto& self = *static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self.context_.product.name.c_str());
  // sscanf leaves numbers it does not reach untouched, so they start at zero: 1.4 gives 1, 4, 0,
  // and 2.3.1-beta gives 2, 3, 1.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(self.context_.product.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// Hands the driver the window's existing view and makes no new one. make_window created that view
// with the automation flag, which WebKit requires of a view given to a session.
WebKitWebView* Shell::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view_;
}

}  // namespace

// GLib takes a writer function once per process, so this must not be called a second time.
void install_fatal_log_writer() { g_log_set_writer_func(fatal_log_writer, nullptr, nullptr); }

// Blocks for the whole life of the window. The shell lives in this frame and refers to context,
// which must stay valid until the return.
Outcome<int> run(const AppContext& context, Dispatcher dispatcher, const Options& options) {
  Shell shell(context, std::move(dispatcher), options);
  return shell.run();
}

}  // namespace gtk_shell
