// The webview engine as the Windows backend sees it: the few WebView2 operations it uses, behind
// an interface of our own, so that the backend's logic runs (and is tested) without the engine.
// webview2_engine.cpp is the one implementation on top of the SDK; tests use a fake.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace win32_shell {

// A response body in the engine's own form, made by WebViewEngine::make_body on any thread.
class EngineBody {
 public:
  virtual ~EngineBody() = default;
};

// The answer to one request for a file of the page's origin.
struct EngineResponse {
  int status = 200;
  std::string reason;   // "OK", "Not Found"
  std::string headers;  // "Name: value" lines separated by "\r\n"
  std::string body;
  // When set, the body already made for the engine; `body` is then ignored.
  std::shared_ptr<EngineBody> prepared;
};

// What a page's script dialog is.
enum class ScriptDialogKind { alert, confirm, prompt, before_unload };

// Answers one request. Called once, on the UI thread.
using EngineRespond = std::function<void(EngineResponse)>;
// Reports whether a step the engine finishes later succeeded. Called once, on the UI thread.
using EngineDone = std::function<void(Outcome<void>)>;
// Closes a script dialog: true accepts it (OK), false refuses it. The page waits, blocked, until
// it is called. Called once, on the UI thread.
using EngineDialogAnswer = std::function<void(bool accepted)>;

// What the engine reports. Every call arrives on the UI thread.
class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  // The environment and the view exist, or could not be made. Called once per create().
  virtual void engine_ready(Outcome<void> created) = 0;
  // One message the top document posted; `source_uri` is that document's address.
  virtual void web_message(std::string_view source_uri, std::string_view text) = 0;
  // The top frame is about to navigate: false cancels the navigation.
  virtual bool navigation_starting(std::string_view uri, bool user_initiated) = 0;
  // A new document replaced the former one.
  virtual void content_loading() = 0;
  // A request for an address below the page's origin; `range` is its Range header, if any.
  virtual void resource_requested(std::string_view uri, std::string_view range,
                                  EngineRespond respond) = 0;
  // window.open or a link with a target: nothing is opened whatever this does.
  virtual void new_window_requested(std::string_view uri) = 0;
  // The page opened a script dialog (alert, confirm...): the engine shows none of its own.
  virtual void script_dialog(ScriptDialogKind kind, std::string_view message,
                             EngineDialogAnswer answer) = 0;
  // The engine's browser or page process ended.
  virtual void engine_failed(std::string description) = 0;
};

struct EngineSettings {
  std::wstring data_folder;  // the engine's cache and web storage
  std::string scheme;        // the page's scheme, registered as secure with a host: "app"
  std::string origin;        // "app://localhost": its requests reach resource_requested
  COLORREF background = RGB(255, 255, 255);  // behind the page until it draws
  bool transparent = true;   // the view lets the window's background through
  bool devtools = false;     // developer tools may be opened
};

class WebViewEngine {
 public:
  virtual ~WebViewEngine() = default;
  // Starts making the environment and a view filling `window`; the outcome reaches
  // events.engine_ready, possibly before this returns.
  virtual void create(HWND window, const EngineSettings& settings, EngineEvents& events) = 0;
  // After a successful engine_ready:
  // Adds a script run at the creation of every document, before the page's own; it is in place
  // for the documents created after `done` has reported success, not before.
  virtual void add_document_script(const std::string& script, EngineDone done) = 0;
  virtual void set_bounds(RECT bounds) = 0;
  virtual void set_visible(bool visible) = 0;
  // Gives the keyboard to the page.
  virtual void focus() = 0;
  // The window moved: what the engine places by screen position (its popups, the input
  // method's window, accessibility) follows.
  virtual void window_moved() = 0;
  virtual void navigate(const std::string& uri) = 0;
  virtual void execute_script(const std::string& script) = 0;
  virtual void open_devtools() = 0;
  // A response body for the engine, made from `bytes`. Safe on any thread: a large body is made
  // on the thread that read it, not on the UI thread.
  virtual std::shared_ptr<EngineBody> make_body(std::string bytes) = 0;
  // Lets the view go; nothing is reported afterwards. Safe to call more than once.
  virtual void close() = 0;
};

std::unique_ptr<WebViewEngine> make_webview2_engine();

}  // namespace win32_shell
