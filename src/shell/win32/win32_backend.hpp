// The Windows backend: one frameless Win32 window holding the webview engine, the page's
// messages, files and navigations handed to the PageHost, and the window operations the page may
// ask for.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/outcome.hpp"
#include "shell/backend.hpp"
#include "shell/win32/message_box.hpp"
#include "shell/win32/webview_engine.hpp"

namespace win32_shell {

struct WindowSettings {
  std::string title;
  int width = 1000;  // inner size, logical pixels
  int height = 650;
  // 8-bit RGBA, rows top to bottom; empty: no icon of our own.
  std::span<const unsigned char> icon_rgba;
  int icon_side = 256;
  std::string entry_uri;  // "app://localhost/index.html"
  // Run at the creation of every document, before the page's own scripts.
  std::string document_script;
  EngineSettings engine;
};

// What the backend needs from the system, replaceable in tests.
struct SystemHooks {
  // Hands an http or https address to the default browser.
  std::function<Outcome<void>(const std::string& uri)> open_in_browser;
  // Starts the executable anew, with the same arguments.
  std::function<Outcome<void>()> start_again;
  // Whether the primary mouse button is down now.
  std::function<bool()> primary_button_down;
  // Shows the launcher's own modal box over the window; true when accepted. Default: show_box.
  std::function<bool(HWND owner, const BoxText& box)> show_box;
};

// The Win32 message that carries work to the UI thread; tests read it to tell it apart.
inline constexpr UINT run_work_message = WM_APP + 1;

class Win32Backend final : public Backend, private EngineEvents {
 public:
  Win32Backend(WindowSettings settings, std::unique_ptr<WebViewEngine> engine, SystemHooks hooks);
  ~Win32Backend() override;

  // Backend
  void run_on_ui_thread(std::function<void()> work) override;
  void evaluate_script(const std::string& script) override;
  void start_window_drag() override;
  void open_devtools() override;
  Outcome<int> run(PageHost& host) override;

  // WindowHost
  Outcome<void> minimize() override;
  Outcome<void> close() override;
  void restart() override;
  void exit(int status) override;

  // The window while run() runs (tests look at it).
  HWND window() const { return window_; }

 private:
  // EngineEvents
  void engine_ready(Outcome<void> created) override;
  void web_message(std::string_view source_uri, std::string_view text) override;
  bool navigation_starting(std::string_view uri, bool user_initiated) override;
  void content_loading() override;
  void resource_requested(std::string_view uri, std::string_view range,
                          EngineRespond respond) override;
  void new_window_requested(std::string_view uri) override;
  void script_dialog(ScriptDialogKind kind, std::string_view message,
                     EngineDialogAnswer answer) override;
  void engine_failed(std::string description) override;

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  Outcome<void> make_window();
  void drain_work();
  // Queues work for the UI thread even when called on it: the engine's callbacks must not run
  // a modal loop or call out to the shell, so they leave that work for after they return.
  void post(std::function<void()> work);
  void quit(int status);
  bool on_ui_thread() const;

  struct Shared;  // the work queue, reachable from every thread
  WindowSettings settings_;
  std::unique_ptr<WebViewEngine> engine_;
  SystemHooks hooks_;
  std::shared_ptr<Shared> shared_;
  PageHost* host_ = nullptr;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  HBRUSH background_ = nullptr;
  DWORD ui_thread_ = 0;
  bool engine_up_ = false;
  bool failure_shown_ = false;
  int exit_status_ = 0;
  std::optional<std::string> fatal_;
};

// The answer to a request for a file of the page: `resource` as the page host gave it, cut to
// the byte range asked (206, or 416 when the range lies beyond the file), as media players ask
// to seek and loop.
EngineResponse engine_response(PageResource resource, std::string_view range);

// The page's messages through the engine: the bridge script's posts are prefixed by kind.
inline constexpr char call_message = 'c';        // 'c' + the call's JSON text
inline constexpr char drag_state_message = 'd';  // "d1": over a drag region, "d0": not
inline constexpr char press_message = 'p';       // the primary button went down in the page

// Run before the shared bridge scripts: gives them the message handlers they post to, carried
// by the engine's web messages, and reports primary button presses.
std::string engine_prelude_script();
// Everything run at the creation of a document: the prelude, then the shared bridge scripts.
std::string document_script(std::string_view bridge_world, std::string_view page_world);

}  // namespace win32_shell
