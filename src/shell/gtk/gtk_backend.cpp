/*
 * Shows the launcher page in a GTK window with one WebKitGTK view and links both to a PageHost.
 * run builds the window, blocks in the GTK loop, then detaches the host and destroys what is left.
 * The signal handlers are static functions that receive the backend as user data and forward
 * messages, navigation and drag state to the host. Window work asked for from elsewhere is posted
 * through run_on_ui_thread, since the widgets and the fields that point to them belong to the main
 * thread. Endings go through quit, which records the status that run returns unless a fatal text
 * was set.
 */
#include "shell/gtk/gtk_backend.hpp"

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

#include "platform/process.hpp"
#include "shell/bridge/protocol.hpp"
#include "shell/gtk/asset_scheme.hpp"
#include "shell/gtk/page_dialog.hpp"

namespace gtk_shell {

namespace {

// GLib aborts the process after an error-level message, so this writer prints the text and leaves
// first with the launcher's own status. _exit skips destructors and exit handlers, hence the
// explicit flush. Other levels go to GLib's default writer.
GLogWriterOutput fatal_log_writer(GLogLevelFlags level, const GLogField* fields, gsize count,
                                  gpointer data) {
  if (level & G_LOG_LEVEL_ERROR) {
    const char* message = "";
    for (gsize i = 0; i < count; ++i) {
      // A negative length marks a nul-terminated string, the only form that can be printed with
      // %s. Without such a field the message stays empty.
      if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
        message = static_cast<const char*>(fields[i].value);
      }
    }
    std::fprintf(stderr, "%s%s\n", backend_launch_failed_text, message);
    std::fflush(stderr);
    _exit(fatal_exit_status);
  }
  return g_log_writer_default(level, fields, count, data);
}

// Runs on the main thread now when called there, else as soon as the loop gets to it.
template <class F>
void on_main_thread(F work) {
  // The work may run after this function has returned, so it lives on the heap. G_SOURCE_REMOVE
  // makes it run once, and the destroy callback then deletes it.
  auto* task = new F(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](void* data) -> int {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](void* data) { delete static_cast<F*>(data); });
}

// Outside links go to the player's browser. Builds with test hooks record them in the file
// named by LAUNCHER_TEST_URL_LOG instead, so tests never start a browser.
void open_in_browser(const char* uri) {
#if LAUNCHER_TEST_HOOKS
  // A variable that is set but empty counts as unset, and the link goes to the browser.
  if (const char* log = std::getenv("LAUNCHER_TEST_URL_LOG"); log && *log) {
    std::ofstream(log, std::ios::app) << uri << '\n';
    return;
  }
#endif
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    std::fprintf(stderr, "%s: %s\n", uri, error->message);
    g_error_free(error);
  }
}

class GtkBackend final : public Backend {
 public:
  GtkBackend(const AppContext& context, const Options& options)
      : context_(context), options_(options) {}
  ~GtkBackend() override {
    // window_ is null before run, after run, and once the window has been destroyed. This acts
    // only when run was left early, for example by an exception.
    if (window_) gtk_widget_destroy(window_);
  }

  // Backend
  void run_on_ui_thread(std::function<void()> work) override {
    // The closure shares ownership of the flag, so it can still read it once the backend is gone.
    // The flag is tested before work, which usually captures the backend's this pointer.
    on_main_thread([alive = alive_, work = std::move(work)] {
      if (*alive) work();
    });
  }
  void evaluate_script(const std::string& script) override {
    if (!view_) return;
    // Runs in the bridge's isolated world, not among the page's own globals. No callback is given,
    // so the script's result and any exception are dropped.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        world_.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
  void start_window_drag() override {
    // press_ is set only while on_button_press is running; a call at any other time does nothing,
    // because a window move has to start from a real press.
    if (!window_ || !press_) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_->button),
                               static_cast<gint>(press_->x_root), static_cast<gint>(press_->y_root),
                               press_->time);
  }
  void open_devtools() override {
#if LAUNCHER_TEST_HOOKS
    if (view_) webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
#endif
  }
  Outcome<int> run(PageHost& host) override;

  // WindowHost
  Outcome<void> minimize() override {
    // Success means the request was accepted, not that the window is already minimized: from
    // another thread the work is merely queued. The window is tested again when the work runs, as
    // it may be gone by then.
    run_on_ui_thread([this] {
      if (window_) gtk_window_iconify(GTK_WINDOW(window_));
    });
    return {};
  }
  Outcome<void> close() override {
    run_on_ui_thread([this] {
      // Acts like the window's close button: GTK destroys the window, and on_destroy then ends the
      // loop.
      if (window_) gtk_window_close(GTK_WINDOW(window_));
    });
    return {};
  }
  void restart() override {
    run_on_ui_thread([this] {
      // The new process is started before this one quits. If that fails the error is printed, and
      // this process still quits with 0.
      if (auto started = platform::start_again(options_.arguments); !started) {
        std::fprintf(stderr, "restart: %s\n", started.error().c_str());
      }
      quit(0);
    });
  }
  void exit(int status) override {
    run_on_ui_thread([this, status] { quit(status); });
  }

 private:
  // May be called several times: the last status wins, but the loop is ended once. This matters
  // when run destroys the window after the loop, since on_destroy calls quit again and
  // gtk_main_quit must not be called with no loop running.
  void quit(int status) {
    exit_status_ = status;
    if (!quitting_) {
      quitting_ = true;
      gtk_main_quit();
    }
  }
  WebKitWebContext* make_web_context();
  WebKitUserContentManager* make_content_manager();
  void make_window();

  static void on_call(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_drag(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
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

  // Held by reference, so the context must outlive the backend; the options are copied.
  const AppContext& context_;
  Options options_;
  // Set at the start of run and used by the signal handlers without a null test, so no handler may
  // be connected before that.
  PageHost* host_ = nullptr;
  // The bridge script, the message handlers and evaluate_script must use this same world name, or
  // they would not see each other.
  std::string world_ = std::string(bridge::bridge_world);
  // Work posted to the UI thread after the loop ended finds this false and does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The primary-button press being handled, which a window move starts from.
  struct Press {
    guint button;
    gdouble x_root, y_root;
    guint32 time;
  };
  std::optional<Press> press_;
  bool quitting_ = false;
  int exit_status_ = 0;
  // When set, run returns this text as a failure in place of the exit status.
  std::optional<std::string> fatal_;
};

WebKitWebContext* GtkBackend::make_web_context() {
  // The webview's cache and storage live in a per-user folder named by the identifier.
  const std::string data_dir =
      (std::filesystem::path(g_get_user_data_dir()) / context_.product.identifier).string();
  const std::string cache_dir = (std::filesystem::path(data_dir) / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Needs host_ to be set already, and has to come before the page is loaded, since the page's
  // address uses this scheme.
  register_asset_scheme(web_context, *host_);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return web_context;
}

WebKitUserContentManager* GtkBackend::make_content_manager() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const std::string bridge_source(bridge::bridge_world_script());
  const std::string page_source(bridge::page_world_script());
  // The bridge script goes into the isolated world and the other into the page's own world. Both
  // are injected at document start, before the page's scripts run, and in the top frame only, so
  // embedded frames get neither.
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_.c_str(), nullptr, nullptr);
  WebKitUserScript* page =
      webkit_user_script_new(page_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, bridge);
  webkit_user_content_manager_add_script(manager, page);
  // The manager has taken its own references to the scripts.
  webkit_user_script_unref(bridge);
  webkit_user_script_unref(page);
  // Registered in the isolated world only: the page's own world, and every frame, cannot post.
  const std::string call(bridge::call_handler), drag(bridge::drag_handler);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, call.c_str(),
                                                                       world_.c_str());
  webkit_user_content_manager_register_script_message_handler_in_world(manager, drag.c_str(),
                                                                       world_.c_str());
  // The part after "::" selects the handler by name, so it must match the name registered above;
  // each callback then receives only its own messages.
  g_signal_connect(manager, ("script-message-received::" + call).c_str(), G_CALLBACK(on_call),
                   this);
  g_signal_connect(manager, ("script-message-received::" + drag).c_str(), G_CALLBACK(on_drag),
                   this);
  return manager;
}

void GtkBackend::make_window() {
  const WindowDefinition& def = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), def.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), def.decorated);
  gtk_window_set_resizable(GTK_WINDOW(window_), def.resizable);
  gtk_window_set_default_size(GTK_WINDOW(window_), def.width, def.height);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), def.focused);

  // The pixbuf borrows the icon's bytes instead of copying them, so the context must keep them for
  // as long as the window uses the icon. A row is four bytes per pixel: an icon 32 pixels wide has
  // rows of 128 bytes.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             context_.icon.width, context_.icon.height,
                                             context_.icon.width * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_object_unref(icon);

  WebKitWebContext* web_context = make_web_context();
  WebKitUserContentManager* content = make_content_manager();
  WebKitSettings* settings = webkit_settings_new();
#if LAUNCHER_TEST_HOOKS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // Built with g_object_new because the web context, the content manager and the automation flag
  // can be set only at construction.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", options_.automation, nullptr));
  // The view holds its own references to these three objects, so the local ones are released.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web_context);
  // A window that cannot be resized takes the size its content asks for and ignores the default
  // size, so the view has to request it.
  gtk_widget_set_size_request(GTK_WIDGET(view_), def.width, def.height);

  // Transparency needs a compositor; without one transparent pixels show black, so the window
  // gets the page's opaque background instead. The window itself is painted that colour too:
  // until the page's first frame it is all that shows, and the theme's own is white.
  GdkScreen* screen = gtk_widget_get_screen(window_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (def.transparent && rgba && gdk_screen_is_composited(screen)) {
    // The visual must be chosen before the window is realized, which is why showing it comes last.
    gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else {
    // Takes one byte of a 0xRRGGBB value and scales it to the range 0 to 1. For 0x1A2B3C,
    // channel(16) is 26 / 255, about 0.102, and the style rule below reads #1a2b3c.
    const auto channel = [&](int shift) { return ((def.background >> shift) & 0xFF) / 255.0; };
    const GdkRGBA page = {channel(16), channel(8), channel(0), 1};
    webkit_web_view_set_background_color(view_, &page);
    char css[64];
    // The mask keeps the colour to six digits, so the rule is 37 characters long and fits the
    // buffer.
    std::snprintf(css, sizeof css, "window { background-color: #%06x; }",
                  static_cast<unsigned>(def.background & 0xFFFFFF));
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }

  // The handlers are connected before the load below starts, so the first navigation decision and
  // the first commit reach the host too.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // The new view has a floating reference, which the container takes over; from here the window
  // owns the view.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  const std::string entry = std::string(bridge::page_origin) + def.entry;
  webkit_web_view_load_uri(view_, entry.c_str());
  if (def.visible) gtk_widget_show_all(window_);
}

Outcome<int> GtkBackend::run(PageHost& host) {
  // Must come before make_window, which registers the asset scheme with this host and connects
  // handlers that use it.
  host_ = &host;
  make_window();
  gtk_main();

  *alive_ = false;
  // The host is detached here and also in on_destroy, so detach runs twice whichever way the loop
  // ended and must accept being repeated.
  host.detach();
  // The window is still there when the loop was ended by exit, by restart or by a dead web
  // process; after a normal close on_destroy has already cleared it.
  if (window_) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
  if (fatal_) return failure(*fatal_);
  return exit_status_;
}

void GtkBackend::on_call(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& self = *static_cast<GtkBackend*>(data);
  // A message can still arrive after on_destroy has cleared the view, and there is then no address
  // to read.
  if (!self.view_) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  // The sender's address is read from the webview and not taken from the message, so the host
  // judges the page that is really loaded.
  const char* uri = webkit_web_view_get_uri(self.view_);
  // The returned text belongs to the caller, so it is copied and then released with g_free.
  char* text = jsc_value_to_string(value);
  const std::string message = text;
  g_free(text);
  self.host_->page_message(uri ? uri : "", message);
}

void GtkBackend::on_drag(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& self = *static_cast<GtkBackend*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only a real boolean true counts. Conversion alone follows JavaScript's rules, where a string
  // such as "false" is true.
  self.host_->drag_region(jsc_value_is_boolean(value) && jsc_value_to_boolean(value));
}

gboolean GtkBackend::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& self = *static_cast<GtkBackend*>(data);
  // Decided here, with the real press event: a decision that arrived later from the page would
  // leave the window manager in move mode after a quick click.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY ||
      !self.host_->wants_window_drag()) {
    // FALSE passes the event on, so the page gets its ordinary clicks. The extra double-click
    // events that GDK sends have another type and also end up here.
    return FALSE;
  }
  // Filled for the length of this call only, so that start_window_drag can use the button,
  // position and time of the real event. TRUE then stops the press from reaching the page.
  self.press_ = Press{event->button, event->x_root, event->y_root, event->time};
  self.start_window_drag();
  self.press_.reset();
  return TRUE;
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto& self = *static_cast<GtkBackend*>(data);
  // A response decision is not a navigation decision, so the cast below would be wrong for it.
  // FALSE leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The second argument is true for a navigation in this view and false for a request to open a
  // new window.
  switch (self.host_->decide_navigation(uri ? uri : "",
                                        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION,
                                        webkit_navigation_action_is_user_gesture(action))) {
    case NavigationDecision::allow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationDecision::open_in_browser:
      open_in_browser(uri);
      break;
    case NavigationDecision::refuse:
      break;
  }
  // Reached both for refused addresses and for those sent to the browser: in either case this view
  // stays on its page. TRUE tells WebKit that the decision has been made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& self = *static_cast<GtkBackend*>(data);
  // A commit is the moment a new document replaces the old one, so the host hears of reloads as
  // well as of the first load.
  if (event == WEBKIT_LOAD_COMMITTED) self.host_->page_committed();
#if LAUNCHER_TEST_HOOKS
  if (event == WEBKIT_LOAD_COMMITTED && !self.first_paint_reported_ &&
      std::getenv("LAUNCHER_BENCH_FIRST_PAINT")) {
    // Set before the report starts, so that a reload does not start a second one.
    self.first_paint_reported_ = true;
    self.report_first_paint();
  }
#endif
}

gboolean GtkBackend::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto& self = *static_cast<GtkBackend*>(data);
  // A window driven by WebDriver keeps the webview's own box: WebDriver's alert commands read
  // and answer only that one.
  if (self.options_.automation || !self.window_) return FALSE;
  // The result tells WebKit whether the dialog was handled; FALSE, as above, brings up its own
  // box.
  return show_page_dialog(GTK_WINDOW(self.window_), self.context_.window.title, dialog);
}

#if LAUNCHER_TEST_HOOKS
// Benchmark hook: prints the monotonic clock at the page's first contentful paint, then quits.
void GtkBackend::report_first_paint() {
  // The buffered option also delivers paint entries recorded before the observer existed, so a
  // paint that came earlier still resolves the promise.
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
        // GLib's clock counts microseconds and the printed value is in nanoseconds, so 5 becomes
        // 5000. It is read when the script's result arrives here, slightly after the paint itself.
        std::printf("first-paint %lld\n", static_cast<long long>(g_get_monotonic_time()) * 1000);
        std::fflush(stdout);
        static_cast<GtkBackend*>(data)->quit(0);
      },
      this);
}
#endif

void GtkBackend::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto& self = *static_cast<GtkBackend*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // Set before quit so that run returns this text; the status passed below is then not what the
  // caller sees.
  self.fatal_ = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                    ? "le processus web a dépassé sa limite de mémoire"
                    : "le processus web s'est arrêté brutalement";
  self.quit(fatal_exit_status);
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto& self = *static_cast<GtkBackend*>(data);
  // Cleared first, because the widgets are going away and posted work tests these pointers before
  // using them.
  self.window_ = nullptr;
  self.view_ = nullptr;
  self.host_->detach();
  // Passes the current status back, so a value set by an earlier exit survives; when the player
  // simply closes the window it is still 0.
  self.quit(self.exit_status_);
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer data) {
  auto& self = *static_cast<GtkBackend*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self.context_.product.name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parsing stops at the first mismatch and leaves the remaining parts at zero: "2.5" gives 2.5.0
  // and "1.4.2-beta" gives 1.4.2.
  std::sscanf(self.context_.product.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

WebKitWebView* GtkBackend::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // Hands over the view that already exists, so WebDriver drives the launcher's own window instead
  // of a new one. The result is null once the window has been destroyed.
  return static_cast<GtkBackend*>(data)->view_;
}

}  // namespace

// GLib accepts a single writer function per process, so this must be called only once.
void install_fatal_log_writer() { g_log_set_writer_func(fatal_log_writer, nullptr, nullptr); }

Outcome<std::unique_ptr<Backend>> make_backend(const AppContext& context, const Options& options) {
  // gtk_init_check reports a missing display instead of ending the process as gtk_init does. It
  // must succeed before the backend creates any widget.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return failure(std::string("impossible d'ouvrir l'affichage (DISPLAY=") +
                   (display ? display : "") + ")");
  }
  // GTK takes the window's default class name from the program name when the window is created, so
  // this has to be set before run.
  g_set_prgname("vortelund-launcher");
  g_set_application_name(context.product.name.c_str());
  return std::unique_ptr<Backend>(std::make_unique<GtkBackend>(context, options));
}

}  // namespace gtk_shell
