// What a window backend is: one window with one webview (GTK + WebKitGTK, Win32 + WebView2), or,
// in test builds, no window at all (headless). Everything else, the page protocol included,
// lives in the portable shell and is written once.
//
// Two directions:
//   - PageHost: what the backend hands to the portable side (the page's messages, the requests
//     for the page's files, the navigation questions). Implemented by PageBridge.
//   - Backend: what the portable side asks of the backend (run on the UI thread, evaluate a
//     script, move, minimise, close the window, end or restart the process).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

// The window and process operations the page's built-in calls reach. Every one may be called
// from any thread: the backend carries it to its UI thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual Outcome<void> minimize() = 0;
  virtual Outcome<void> close() = 0;
  // Starts the running executable anew, with the same arguments, then ends this process.
  virtual void restart() = 0;
  // Also called from a worker thread: a Windows self-update ends the process once the installer
  // has started.
  virtual void exit(int status) = 0;
};

// One answer to a request for a file of the page's origin (app://localhost/...).
struct PageResource {
  int status = 200;          // 200, or 404 with `body` the reason
  std::string content_type;  // "text/html; charset=utf-8"
  // Only set for HTML documents: the page's content security policy.
  std::string content_security_policy;
  std::string body;
};

// What the backend does with a navigation the webview is about to make.
enum class NavigationDecision {
  allow,            // the embedded page itself
  open_in_browser,  // a link the player followed: the default browser gets it, the page stays
  refuse,           // anything else
};

class PageHost {
 public:
  virtual ~PageHost() = default;
  // UI thread. One message posted by the bridge script; `document_uri` is the address of the
  // document showing in the top frame when it arrived. Messages from anything but the embedded
  // page are dropped here, whatever the backend already checked.
  virtual void page_message(std::string_view document_uri, std::string_view text) = 0;
  // UI thread. The bridge script reported whether the pointer is over a drag region.
  virtual void drag_region(bool over) = 0;
  // UI thread: a new document was committed. Answers to calls of the earlier one are dropped.
  virtual void page_committed() = 0;
  // Any thread (large files are decoded off the UI thread). `uri` is the full address asked.
  virtual PageResource serve(std::string_view uri) const = 0;
  // True when serving `uri` takes a while (a large file to decompress): the backend then serves
  // it off its UI thread.
  virtual bool resource_is_large(std::string_view uri) const = 0;
  virtual NavigationDecision decide_navigation(std::string_view uri, bool same_view,
                                               bool user_gesture) const = 0;
  // UI thread, on a primary button press in the webview: whether the window should start a
  // move (the pointer was over a drag region when the button went down).
  virtual bool wants_window_drag() const = 0;
  // The backend's UI loop is ending: no answer or event reaches the page after this.
  virtual void detach() = 0;
};

class Backend : public WindowHost {
 public:
  // Any thread. Runs `work` on the UI thread: now when called there, else as soon as the loop
  // gets to it. Work posted after the loop ended is dropped.
  virtual void run_on_ui_thread(std::function<void()> work) = 0;
  // UI thread. Evaluates `script` in the bridge's isolated world of the top frame.
  virtual void evaluate_script(const std::string& script) = 0;
  // UI thread, while the primary button is down: hands the window to the window manager's move.
  virtual void start_window_drag() = 0;
  // Opens the web inspector where the build allows it; does nothing otherwise.
  virtual void open_devtools() {}
  // Opens the window and loads the embedded page, then runs the UI loop until the window closes
  // or the process is asked to end. Gives the exit status, or a failure when the backend cannot
  // start (no display) or its web process ends.
  virtual Outcome<int> run(PageHost& host) = 0;
};
