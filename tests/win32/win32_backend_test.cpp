// The Windows backend's own logic, with a real Win32 window and a fake of the webview engine.
#include "shell/win32/win32_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/win32/webview2_options.hpp"
#include "shell/win32/wide_text.hpp"

namespace {

using win32_shell::EngineEvents;
using win32_shell::EngineResponse;
using win32_shell::EngineSettings;
using win32_shell::Win32Backend;

// A body made by the fake engine, with the thread that made it.
struct FakeBody final : win32_shell::EngineBody {
  FakeBody(std::string made, DWORD on) : bytes(std::move(made)), thread(on) {}
  std::string bytes;
  // Compared with the window's thread to tell where the backend had the body made.
  DWORD thread;
};

// The engine as documented: a document script is in place only once its completion has been
// reported, later, from the window's loop; its events are callbacks, during which the backend
// must not call out (`inside_callback`).
class FakeEngine final : public win32_shell::WebViewEngine {
 public:
  void create(HWND window, const EngineSettings& settings, EngineEvents& events) override {
    window_ = window;
    settings_ = settings;
    events_ = &events;
    // Read before engine_ready is raised, because the backend may show the window in answer to
    // that event.
    visible_at_create = IsWindowVisible(window) != FALSE;
    // Readiness is reported before create returns, so the backend has to cope with the event
    // arriving inside its own call.
    raise([&](EngineEvents& e) {
      e.engine_ready(fail_with.empty() ? Outcome<void>() : failure(fail_with));
    });
  }
  // Only stores the callback and starts a zero-delay timer, so the completion comes through the
  // window's loop and not from this call. The timer id is the engine's address, which is how the
  // static script_added finds its object. There is room for one pending script: a second call
  // before the timer fires would replace the first callback.
  void add_document_script(const std::string& script, win32_shell::EngineDone done) override {
    document_scripts.push_back(script);
    pending_script_ = std::move(done);
    SetTimer(window_, reinterpret_cast<UINT_PTR>(this), 0, &FakeEngine::script_added);
  }
  void set_bounds(RECT bounds) override { this->bounds = bounds; }
  void set_visible(bool visible) override { view_visible = visible; }
  void focus() override { ++focused; }
  void window_moved() override { ++moved; }
  void navigate(const std::string& uri) override {
    navigated.push_back(uri);
    // A snapshot taken at the moment of navigation. Reading script_ready after the run would hide
    // a navigation that came too early.
    script_ready_at_navigation = script_ready;
  }
  void execute_script(const std::string& script) override {
    scripts.push_back(script);
    // Scripts must run on the window's thread even when the answer was produced by a worker, so
    // the caller's thread is kept beside each script.
    script_threads.push_back(GetCurrentThreadId());
  }
  void open_devtools() override { ++devtools_opened; }
  std::shared_ptr<win32_shell::EngineBody> make_body(std::string bytes) override {
    return std::make_shared<FakeBody>(std::move(bytes), GetCurrentThreadId());
  }
  void close() override { closed = true; }

  // Raises events as the engine does, from inside one of its callbacks.
  void raise(const std::function<void(EngineEvents&)>& event) {
    // Marks the time during which the backend must not open a box or call the shell. It is a plain
    // flag and not a counter, so a nested raise would clear it before the outer event is over.
    inside_callback = true;
    event(*events_);
    inside_callback = false;
  }
  EngineEvents& events() { return *events_; }
  const EngineSettings& settings() const { return settings_; }

  // Empty means the engine starts. Set it before Rig::run, since create reads it only once.
  std::string fail_with;
  // Empty means the document script is accepted. Otherwise this text becomes the error passed to
  // the completion.
  std::string fail_script_with;
  bool inside_callback = false;
  std::vector<std::string> document_scripts;
  bool script_ready = false;
  // Set on success and on failure alike, so Rig::run can stop waiting in both cases. script_ready
  // is set on success only.
  bool script_settled = false;
  bool script_ready_at_navigation = false;
  int moved = 0;
  bool visible_at_create = true;
  RECT bounds = {};
  bool view_visible = true;
  std::vector<std::string> navigated;
  std::vector<std::string> scripts;
  std::vector<DWORD> script_threads;
  int devtools_opened = 0;
  int focused = 0;
  bool closed = false;

 private:
  static void CALLBACK script_added(HWND window, UINT, UINT_PTR id, DWORD) {
    // A Win32 timer repeats until it is killed, and the completion must be reported once.
    KillTimer(window, id);
    auto* self = reinterpret_cast<FakeEngine*>(id);
    // Moved out before it is called, so the completion is free to add another script.
    auto done = std::move(self->pending_script_);
    // Both flags are set before the completion runs, because the backend may navigate from inside
    // it and navigate() copies script_ready.
    self->script_ready = self->fail_script_with.empty();
    self->script_settled = true;
    self->raise([&](EngineEvents&) {
      done(self->script_ready ? Outcome<void>() : failure(self->fail_script_with));
    });
  }

  HWND window_ = nullptr;
  EngineSettings settings_;
  EngineEvents* events_ = nullptr;
  win32_shell::EngineDone pending_script_;
};

// Stands in for the page bridge: answers calls from a worker thread, as long commands do.
class FakeHost final : public PageHost {
 public:
  // Not owned. Rig fills it in once the backend exists, and page_message needs it.
  Backend* backend = nullptr;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::thread> workers;
  int commits = 0;
  int detached = 0;
  bool over = false;

  ~FakeHost() override {
    // The workers use this object, and destroying a std::thread that is still joinable ends the
    // process.
    for (auto& worker : workers) worker.join();
  }
  void page_message(std::string_view document_uri, std::string_view text) override {
    messages.emplace_back(document_uri, text);
    // The text is copied for the worker because the view belongs to the caller. The worker does
    // not touch the engine itself: it queues evaluate_script on the window's thread, so the answer
    // takes the route of a long command.
    workers.emplace_back([this, text = std::string(text)] {
      backend->run_on_ui_thread([this, text] { backend->evaluate_script("answer:" + text); });
    });
  }
  void drag_region(bool over_region) override { over = over_region; }
  void page_committed() override { ++commits; }
  PageResource serve(std::string_view uri) const override {
    // std::less<> lets find() take the string_view without building a string. The video has an
    // explicit length of 14 (4 + 8 + 2 bytes) because it contains zero bytes, and its literal is
    // split so that the f of "ftyp" is not read as another hex digit of \x18.
    static const std::map<std::string, PageResource, std::less<>> files = {
        {"app://localhost/index.html",
         {200, "text/html; charset=utf-8", "frame-src 'none'", "<!doctype html>"}},
        {"app://localhost/assets/index.js", {200, "text/javascript", "", "export {};"}},
        {"app://localhost/v.mp4",
         {200, "video/mp4", "",
          std::string("\0\0\0\x18"
                      "ftypmp42\xff\x00",
                      14)}},
    };
    if (auto file = files.find(uri); file != files.end()) return file->second;
    return {404, "text/plain; charset=utf-8", "", "not found"};
  }
  // Goes by the name and not by the size, so the 14-byte video takes the path of a large file.
  bool resource_is_large(std::string_view uri) const override { return uri.ends_with(".mp4"); }
  NavigationDecision decide_navigation(std::string_view uri, bool,
                                       bool user_gesture) const override {
    // Page addresses are allowed with or without a gesture. An https address needs the gesture to
    // reach the browser, and anything else is refused.
    if (uri.starts_with("app://localhost/")) return NavigationDecision::allow;
    if (user_gesture && uri.starts_with("https://")) return NavigationDecision::open_in_browser;
    return NavigationDecision::refuse;
  }
  bool wants_window_drag() const override { return over; }
  void detach() override { ++detached; }
};

// Window moves the backend asks for, caught before the system's move loop starts.
std::vector<MSG> moves;
LRESULT CALLBACK catch_moves(int code, WPARAM wparam, LPARAM lparam) {
  auto* message = reinterpret_cast<MSG*>(lparam);
  // PM_REMOVE limits this to messages really taken from the queue, so one that is only peeked at
  // is not counted twice.
  if (code == HC_ACTION && wparam == PM_REMOVE && message->message == WM_NCLBUTTONDOWN) {
    moves.push_back(*message);
    // As WM_NULL the message does nothing. Left alone, a press on the caption would enter the
    // system's modal move loop and hold up the test.
    message->message = WM_NULL;
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// Lets the window's loop run until `done` or two seconds have passed.
bool pump_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    // The limit is checked between passes over the queue, so a handler that blocks can outlast the
    // two seconds.
    if (std::chrono::steady_clock::now() > limit) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        // The window's own loop ends on it: leave it there.
        PostQuitMessage(static_cast<int>(message.wParam));
        // The messages handled before the quit may already have met the condition, so it is asked
        // once more.
        return done();
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // Yields between passes so that worker threads can get on while the queue is empty.
    Sleep(1);
  }
  return true;
}

// 256 x 256 pixels of four bytes each, 262144 bytes in all, every one 0x80.
const std::vector<unsigned char> icon(256 * 256 * 4, 0x80);

struct Rig {
  // The constructor hands this pointer to the backend, which owns the engine from then on. The raw
  // pointer stays for the tests to read, and is good only while the backend lives.
  FakeEngine* engine = new FakeEngine;
  FakeHost host;
  std::vector<std::string> opened;
  int opened_inside_callback = 0;
  int restarts = 0;
  bool button_down = true;
  // Boxes asked for, answered by `box_answer`; with no answer set, the real box shows.
  std::vector<win32_shell::BoxText> boxes;
  std::optional<bool> box_answer;
  std::unique_ptr<Win32Backend> backend;

  // The hooks capture this, so a Rig has to stay where it was built. They record what the backend
  // asks of the system, and no browser or second launcher is started.
  explicit Rig(bool devtools = false) {
    win32_shell::WindowSettings settings;
    settings.title = "Vortelund Launcher";
    settings.icon_rgba = icon;
    settings.entry_uri = "app://localhost/index.html";
    settings.document_script = "bridge();";
    settings.engine.data_folder = L"C:\\data\\com.vortelund.launcher";
    settings.engine.origin = "app://localhost";
    settings.engine.scheme = "app";
    settings.engine.devtools = devtools;
    win32_shell::SystemHooks hooks;
    hooks.open_in_browser = [this](const std::string& uri) -> Outcome<void> {
      opened.push_back(uri);
      // Counted here and asserted by the test afterwards, since the hook cannot tell which test is
      // running.
      if (engine->inside_callback) ++opened_inside_callback;
      return {};
    };
    hooks.start_again = [this]() -> Outcome<void> {
      ++restarts;
      return {};
    };
    hooks.primary_button_down = [this] { return button_down; };
    hooks.show_box = [this](HWND owner, const win32_shell::BoxText& box) {
      boxes.push_back(box);
      // Without an answer this opens a real modal box, which needs another thread to close it. A
      // test that expects a box sets box_answer or starts answer_box first.
      return box_answer ? *box_answer : win32_shell::show_box(owner, box);
    };
    backend = std::make_unique<Win32Backend>(
        std::move(settings), std::unique_ptr<win32_shell::WebViewEngine>(engine), std::move(hooks));
    host.backend = backend.get();
  }

  // Runs the window's loop; `scenario` runs on its thread once the page is loading, then the
  // window closes (unless the scenario ended the loop itself).
  Outcome<int> run(std::function<void()> scenario) {
    // Queued before the loop exists and run once backend->run starts it. The scenario is therefore
    // on the window's thread and must pump messages itself whenever it waits for something.
    backend->run_on_ui_thread([this, scenario = std::move(scenario)] {
      // An engine that failed to start gets no document script, so waiting for one would only use
      // up the two seconds.
      if (engine->fail_with.empty()) pump_until([this] { return engine->script_settled; });
      scenario();
      backend->close();
    });
    return backend->run(host);
  }
};

TEST(Win32Window, FramelessFixedSizeWithTitleIconAndTheViewFillingIt) {
  Rig rig;
  // The readings are taken inside the scenario, because the window closes as soon as it ends.
  RECT client = {}, outer = {};
  LONG_PTR style = 0;
  wchar_t title[64] = {};
  bool visible = false, has_icon = false;
  const auto status = rig.run([&] {
    HWND window = rig.backend->window();
    GetClientRect(window, &client);
    GetWindowRect(window, &outer);
    style = GetWindowLongPtrW(window, GWL_STYLE);
    GetWindowTextW(window, title, 64);
    visible = IsWindowVisible(window) != FALSE;
    has_icon = SendMessageW(window, WM_GETICON, ICON_BIG, 0) != 0;
  });
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);

  EXPECT_EQ(client.right - client.left, 1000);
  EXPECT_EQ(client.bottom - client.top, 650);
  // No border or title bar around the page.
  EXPECT_EQ(outer.right - outer.left, 1000);
  // The outer size equals the client size of 1000 x 650, which leaves no room for a frame.
  EXPECT_EQ(outer.bottom - outer.top, 650);
  EXPECT_FALSE(style & WS_THICKFRAME) << "resizable";
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_STREQ(title, L"Vortelund Launcher");
  EXPECT_TRUE(has_icon);
  // Hidden until the view exists, shown after.
  EXPECT_FALSE(rig.engine->visible_at_create);
  EXPECT_TRUE(visible);

  EXPECT_EQ(rig.engine->bounds.right - rig.engine->bounds.left, 1000);
  EXPECT_EQ(rig.engine->bounds.bottom - rig.engine->bounds.top, 650);
  EXPECT_EQ(rig.engine->navigated, std::vector<std::string>{"app://localhost/index.html"});
  EXPECT_GE(rig.engine->focused, 1) << "the page has the keyboard from the start";
  EXPECT_EQ(rig.engine->settings().data_folder, L"C:\\data\\com.vortelund.launcher");
  EXPECT_EQ(rig.engine->document_scripts, std::vector<std::string>{"bridge();"});
  EXPECT_TRUE(rig.engine->closed);
  // A lower bound, because the run may detach the host more than once on its way out.
  EXPECT_GE(rig.host.detached, 1);
}

TEST(Win32Window, EngineThatCannotStartEndsRunWithItsDescriptionAndNoWindowShown) {
  Rig rig;
  rig.engine->fail_with = "runtime WebView2 introuvable (0x80070002)";
  // The scenario is empty because the error comes from create, before there is a page to act on.
  const auto status = rig.run([] {});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "runtime WebView2 introuvable (0x80070002)");
  EXPECT_FALSE(rig.engine->visible_at_create);
  EXPECT_TRUE(rig.engine->navigated.empty());
  // The start error is returned to the caller of run. The box is kept for an engine that fails
  // after it has started.
  EXPECT_TRUE(rig.boxes.empty()) << "no box at start";
}

TEST(Win32Window, EngineProcessEndingLaterTellsThePlayerAndOffersToStartAgain) {
  // Both answers go through the same steps. Only the number of restarts may differ.
  for (bool again : {true, false}) {
    SCOPED_TRACE(again ? "start again" : "quit");
    Rig rig;
    rig.box_answer = again;
    // Starts as true, so the check below also fails if the event is never raised.
    bool asked_inside_callback = true;
    const auto status = rig.run([&] {
      rig.engine->raise([&](EngineEvents& events) {
        events.engine_failed("le processus de la page s'est arrêté brutalement");
        // The browser process often follows its page: still one box.
        events.engine_failed("le processus du webview s'est arrêté brutalement");
        // Evaluated while the callback is still running: the box must be put off, not shown from
        // engine_failed.
        asked_inside_callback = !rig.boxes.empty();
      });
      // The box comes from a later turn of the loop, so the scenario has to pump before it returns
      // and the window is closed.
      pump_until([&] { return !rig.boxes.empty(); });
    });
    EXPECT_FALSE(asked_inside_callback) << "a modal box inside the engine's callback";
    ASSERT_EQ(rig.boxes.size(), 1u);
    EXPECT_EQ(rig.boxes[0].title, "Vortelund Launcher");
    EXPECT_EQ(rig.boxes[0].text,
              "L'affichage du launcher s'est arrêté de façon inattendue (le processus de la page "
              "s'est arrêté brutalement).\n\nVoulez-vous relancer le launcher ?");
    EXPECT_EQ(rig.boxes[0].accept, "Relancer");
    EXPECT_EQ(rig.boxes[0].refuse, "Quitter");
    EXPECT_EQ(rig.restarts, again ? 1 : 0);
    // Still a failure of the run: its text goes to standard error as before.
    ASSERT_FALSE(status.has_value());
    // The first failure supplies the text of both the box and the status. The second one changes
    // neither.
    EXPECT_EQ(status.error(), "le processus de la page s'est arrêté brutalement");
  }
}

TEST(Win32Window, PageLoadsOnlyOnceTheBridgeIsInPlace) {
  Rig rig;
  const auto status = rig.run([] {});
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(rig.engine->navigated, std::vector<std::string>{"app://localhost/index.html"});
  // FakeEngine reports the script later, from a timer, so a backend that navigates straight after
  // add_document_script is caught here.
  EXPECT_TRUE(rig.engine->script_ready_at_navigation)
      << "the first document was created before the bridge script was in place";

  Rig refused;
  // The engine itself starts, but its script is refused. A page without its bridge must not load,
  // so the run ends with the script's error and nothing is navigated to.
  refused.engine->fail_script_with = "script du pont refusé par le webview (0x80004005)";
  const auto failed = refused.run([] {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "script du pont refusé par le webview (0x80004005)");
  EXPECT_TRUE(refused.engine->navigated.empty());
  EXPECT_TRUE(refused.boxes.empty()) << "a failed start shows nothing";
}

TEST(Win32Window, MovesOfTheWindowReachTheEngine) {
  Rig rig;
  int before = 0;
  rig.run([&] {
    // Taken after the start, so moves made while the window was being set up do not count.
    before = rig.engine->moved;
    // Called on the window's own thread, so the move is handled before SetWindowPos returns and no
    // pumping is needed.
    SetWindowPos(rig.backend->window(), nullptr, 40, 30, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
  EXPECT_GT(rig.engine->moved, before);
}

TEST(Win32Window, MinimiseFromAnyThreadAndExitWithTheStatusAsked) {
  Rig rig;
  bool iconic = false;
  const auto status = rig.run([&] {
    // The window's thread waits in join() here, so minimize() must post its work and return.
    // Waiting for the window to act would deadlock.
    std::thread([&] { ASSERT_TRUE(rig.backend->minimize().has_value()); }).join();
    // The request takes effect only when the loop runs, so the state is polled.
    pump_until([&] { return IsIconic(rig.backend->window()) != FALSE; });
    iconic = IsIconic(rig.backend->window()) != FALSE;
    // Comes before the close() that Rig::run adds after the scenario. The status 3 must survive
    // that close.
    std::thread([&] { rig.backend->exit(3); }).join();
  });
  EXPECT_TRUE(iconic);
  EXPECT_FALSE(rig.engine->view_visible) << "a minimised window keeps its view asleep";
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 3);
}

TEST(Win32Window, RestartStartsAgainAndEnds) {
  Rig rig;
  const auto status = rig.run([&] { rig.backend->restart(); });
  ASSERT_TRUE(status.has_value());
  // A restart that was asked for is a normal end with status 0, unlike the one offered after an
  // engine failure, where run still returns the error.
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(rig.restarts, 1);
}

TEST(Win32Page, CallsReachTheHostAndAnswersComeBackAsScriptOnTheWindowThread) {
  Rig rig;
  const std::string call = R"({"id":7,"name":"check_client","args":{}})";
  rig.run([&] {
    // These calls do not go through raise, so they count as made outside a callback.
    auto& events = rig.engine->events();
    // The leading "c" marks a call, and the host gets the rest without it. The next two messages,
    // an unknown prefix and an empty text, must be dropped without reaching the host.
    events.web_message("app://localhost/index.html", "c" + call);
    events.web_message("app://localhost/index.html", "x-unknown");
    events.web_message("app://localhost/index.html", "");
    pump_until([&] { return !rig.engine->scripts.empty(); });
    // FakeEngine never raises this event by itself, so this call accounts for the single commit
    // expected below.
    events.content_loading();
  });
  ASSERT_EQ(rig.host.messages.size(), 1u);
  EXPECT_EQ(rig.host.messages[0].first, "app://localhost/index.html");
  EXPECT_EQ(rig.host.messages[0].second, call);
  ASSERT_EQ(rig.engine->scripts, std::vector<std::string>{"answer:" + call});
  // run() drives the loop on the thread that called it, so the test's own thread is the window's
  // thread.
  EXPECT_EQ(rig.engine->script_threads[0], GetCurrentThreadId());
  EXPECT_EQ(rig.host.commits, 1);
}

TEST(Win32Page, PressOnADragRegionMovesTheWindowAndNowhereElse) {
  // "d1" and "d0" say whether the pointer is over a drag region, and "p" is the press. The press
  // arrives as a message some time after the real one, hence the separate button_down, which the
  // backend reads through its hook.
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool button_down;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"press over a drag region", {"d1", "p"}, true, true},
      {"press elsewhere", {"d0", "p"}, true, false},
      {"left the region before the press", {"d1", "d0", "p"}, true, false},
      {"button already up when the press arrived", {"d1", "p"}, false, false},
      {"over a region, no press", {"d1"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.button_down = c.button_down;
    // The list is global and would otherwise still hold the move of an earlier case.
    moves.clear();
    // Installed for this thread only, and before the run, so that a move posted during the
    // scenario is caught when the loop fetches it.
    HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, catch_moves, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    HWND window = nullptr;
    rig.run([&] {
      window = rig.backend->window();
      for (const auto& message : c.messages) {
        rig.engine->events().web_message("app://localhost/index.html", message);
      }
      // A move is posted to the window before the close that ends the scenario.
    });
    // Removed before the assertions, because a failing ASSERT leaves the function at once.
    UnhookWindowsHookEx(hook);
    if (c.moves) {
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(moves[0].hwnd, window);
      // HTCAPTION makes the press count as one on a title bar, which this window does not have.
      EXPECT_EQ(moves[0].wParam, static_cast<WPARAM>(HTCAPTION));
    } else {
      EXPECT_TRUE(moves.empty());
    }
  }
}

TEST(Win32Page, FilesOfThePageOriginAreAnsweredWithTheirTypesAndPolicy) {
  struct Case {
    const char* uri;
    const char* range;
    int status;
    const char* reason;
    const char* headers;
  };
  // Only index.html comes with a policy, so only its answer has that header. The 404 also lacks
  // Accept-Ranges, as there is no file to take a range of.
  const std::vector<Case> cases = {
      {"app://localhost/index.html", "", 200, "OK",
       "Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: frame-src 'none'\r\n"
       "Accept-Ranges: bytes"},
      {"app://localhost/assets/index.js", "", 200, "OK",
       "Content-Type: text/javascript\r\nAccept-Ranges: bytes"},
      {"app://localhost/v.mp4", "", 200, "OK", "Content-Type: video/mp4\r\nAccept-Ranges: bytes"},
      {"app://localhost/missing.css", "", 404, "Not Found",
       "Content-Type: text/plain; charset=utf-8"},
  };
  Rig rig;
  std::map<std::string, EngineResponse> answers;
  std::vector<DWORD> answer_threads;
  DWORD ui_thread = 0;
  rig.run([&] {
    ui_thread = GetCurrentThreadId();
    for (const auto& c : cases) {
      // The answer may come after this iteration, so the callback keeps its own copy of the
      // address. A large file is read on another thread, so its answer comes later.
      rig.engine->events().resource_requested(
          c.uri, c.range, [&, uri = std::string(c.uri)](EngineResponse response) {
            answers[uri] = std::move(response);
            answer_threads.push_back(GetCurrentThreadId());
          });
    }
    pump_until([&] { return answers.size() == cases.size(); });
  });
  ASSERT_EQ(answers.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto& answer = answers[c.uri];
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.reason, c.reason);
    EXPECT_EQ(answer.headers, c.headers);
    // The cast is sound because FakeEngine::make_body creates nothing but FakeBody. A null pointer
    // means that the bytes are in answer.body.
    const auto* prepared = static_cast<const FakeBody*>(answer.prepared.get());
    EXPECT_EQ(prepared ? prepared->bytes : answer.body, rig.host.serve(c.uri).body);
    // The large file's body is made on its reader thread; small files stay on the UI thread.
    if (rig.host.resource_is_large(c.uri)) {
      ASSERT_NE(prepared, nullptr);
      EXPECT_NE(prepared->thread, ui_thread);
      // Losing bytes at a zero byte would show here, since the video begins with one.
      EXPECT_EQ(prepared->bytes.size(), 14u) << "binary bytes kept whole";
    } else {
      EXPECT_EQ(prepared, nullptr);
    }
  }
  // The reader thread only makes the body. The answer itself is always given on the window's
  // thread.
  for (DWORD thread : answer_threads) EXPECT_EQ(thread, ui_thread);
}

TEST(Win32Page, ByteRangesOfAFileForTheMediaPlayer) {
  const std::string video = "0123456789abcd";  // 14 bytes
  struct Case {
    const char* range;
    int status;
    const char* content_range;  // "" when none
    std::string body;
  };
  // A suffix counts from the end: "-2" of 14 bytes starts at 14 - 2 = 12. A suffix longer than the
  // file starts at 0, and an end past the file stops at 13. A start of 14 or a suffix of 0 selects
  // no byte and gets 416.
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, "bytes 0-3/14", "0123"},
      {"bytes=10-", 206, "bytes 10-13/14", "abcd"},
      {"bytes=-2", 206, "bytes 12-13/14", "cd"},
      {"bytes=-20", 206, "bytes 0-13/14", video},
      {"bytes=12-99", 206, "bytes 12-13/14", "cd"},
      {"bytes=14-", 416, "bytes */14", ""},
      {"bytes=-0", 416, "bytes */14", ""},
      // Not one plain range: the whole file.
      {"", 200, "", video},
      {"bytes=5-2", 200, "", video},
      {"bytes=0-1,4-5", 200, "", video},
      {"items=0-3", 200, "", video},
      {"bytes=x-3", 200, "", video},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // Called directly, without a Rig: the result depends only on the resource and the range text.
    const auto response = win32_shell::engine_response({200, "video/mp4", "", video}, c.range);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    const auto at = response.headers.find("Content-Range: ");
    if (*c.content_range) {
      ASSERT_NE(at, std::string::npos);
      // "Content-Range: " is 15 characters long. Taking everything after it also requires this
      // header to be the last one.
      EXPECT_EQ(response.headers.substr(at + 15), c.content_range);
    } else {
      EXPECT_EQ(at, std::string::npos);
    }
  }
  // A missing file is missing, whatever the range.
  const auto missing = win32_shell::engine_response({404, "text/plain", "", "absent"}, "bytes=0-1");
  // The range would fit none of the file's bytes, yet the status stays 404 and the text is sent
  // whole, not as a 206 or 416.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "absent");
}

TEST(Win32Page, NavigationStaysOnThePageAndLinksGoToTheBrowser) {
  // `user` is the gesture flag given to the event. `proceeds` is what the engine is told, and
  // `opened` says whether the address goes to the browser instead.
  struct Case {
    const char* uri;
    bool user;
    bool proceeds;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"app://localhost/index.html", false, true, false},
      {"https://vote.example/", true, false, true},
      {"https://elsewhere.example/", false, false, false},
      {"file:///C:/Windows/win.ini", true, false, false},
      {"javascript:alert(1)", true, false, false},
  };
  Rig rig;
  std::vector<bool> proceeded;
  rig.run([&] {
    // All the events are raised inside one callback, so the browser may be opened only after it
    // returns. opened_inside_callback counts any call that breaks this.
    rig.engine->raise([&](EngineEvents& events) {
      for (const auto& c : cases) proceeded.push_back(events.navigation_starting(c.uri, c.user));
      events.new_window_requested("https://popup.example/");
    });
  });
  EXPECT_EQ(rig.opened_inside_callback, 0) << "the shell was called inside the engine's callback";
  std::vector<std::string> expected_opened;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].uri);
    EXPECT_EQ(proceeded[i], cases[i].proceeds);
    if (cases[i].opened) expected_opened.push_back(cases[i].uri);
  }
  // Compares order as well as content. The popup address is not in the expected list, so it must
  // not be opened even though it is https.
  EXPECT_EQ(rig.opened, expected_opened) << "a new window opens nothing";
}

TEST(Win32Page, DeveloperToolsOnlyWhereTheBuildAllowsThem) {
  for (bool allowed : {false, true}) {
    Rig rig(allowed);
    // Called in both cases: when the setting is off, the backend must drop the request before it
    // reaches the engine.
    rig.run([&] { rig.backend->open_devtools(); });
    EXPECT_EQ(rig.engine->settings().devtools, allowed);
    EXPECT_EQ(rig.engine->devtools_opened, allowed ? 1 : 0);
  }
}

// The launcher's own box as the page's dialogs show it, read and answered from another thread
// as a player would: by its texts and with Enter or Escape.
struct SeenBox {
  std::wstring title;
  std::wstring text;
  std::vector<std::wstring> buttons;
  bool owner_disabled = false;
  bool closed_by_key = false;
};

// Gathers the texts of the box's controls by window class. Buttons keep the order of enumeration,
// which the test compares, and returning TRUE goes on to the next control.
BOOL CALLBACK read_control(HWND control, LPARAM into) {
  auto& seen = *reinterpret_cast<SeenBox*>(into);
  wchar_t kind[32] = {}, text[512] = {};
  GetClassNameW(control, kind, 32);
  GetWindowTextW(control, text, 512);
  if (std::wstring(kind) == L"Static") seen.text = text;
  if (std::wstring(kind) == L"Button") seen.buttons.push_back(text);
  return TRUE;
}

// The thread writes to `seen` without a lock, so the caller must keep it alive and read it only
// after join().
std::thread answer_box(HWND owner, WPARAM key, SeenBox& seen) {
  return std::thread([owner, key, &seen] {
    HWND box = nullptr;
    // Looks for the box for up to 400 * 5 ms, two seconds. #32770 is the system's dialog class, so
    // the owner is compared too, to pass over dialogs of other windows.
    for (int i = 0; i < 400 && !box; ++i) {
      for (HWND each = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); each;
           each = FindWindowExW(nullptr, each, L"#32770", nullptr)) {
        if (GetWindow(each, GW_OWNER) == owner && IsWindowVisible(each)) box = each;
      }
      if (!box) Sleep(5);
    }
    if (!box) return;
    wchar_t title[128] = {};
    GetWindowTextW(box, title, 128);
    seen.title = title;
    EnumChildWindows(box, &read_control, reinterpret_cast<LPARAM>(&seen));
    // Read while the box is still up, because a modal box enables its owner again when it closes.
    seen.owner_disabled = !IsWindowEnabled(owner);
    GUITHREADINFO focus = {};
    // GetGUIThreadInfo fails unless the size is filled in.
    focus.cbSize = sizeof focus;
    GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &focus);
    // The keys go to the focused control, as real typing would, so the dialog's own loop turns
    // Enter or Escape into a button. The box itself stands in if nothing has the focus.
    HWND target = focus.hwndFocus ? focus.hwndFocus : box;
    PostMessageW(target, WM_KEYDOWN, key, 1);
    // The key-up value holds a repeat count of 1 with the two top bits set, which mark a key that
    // was down and is now released.
    PostMessageW(target, WM_KEYUP, key, 0xC0000001);
    // Allows up to one second for the key to work before the box is cancelled by command.
    for (int i = 0; i < 200 && IsWindow(box); ++i) Sleep(5);
    seen.closed_by_key = !IsWindow(box);
    // Never leave the test stuck in the box's loop.
    if (!seen.closed_by_key) PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
  });
}

TEST(Win32Dialog, AlertAndConfirmShowTheLaunchersOwnBoxAndThePageWaitsForIt) {
  using win32_shell::ScriptDialogKind;
  struct Case {
    const char* name;
    ScriptDialogKind kind;
    WPARAM key;
    bool accepted;
    std::vector<std::wstring> buttons;
  };
  const std::vector<Case> cases = {
      {"alert, Enter", ScriptDialogKind::alert, VK_RETURN, true, {L"OK"}},
      {"confirm, Enter", ScriptDialogKind::confirm, VK_RETURN, true, {L"OK", L"Annuler"}},
      {"confirm, Escape", ScriptDialogKind::confirm, VK_ESCAPE, false, {L"OK", L"Annuler"}},
  };
  // Accents, a line break and an ampersand: the characters most likely to change between the
  // page's UTF-8 and the box's text.
  const std::string text = "Réparation terminée : 3 fichiers remplacés.\nÀ bientôt & merci";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // box_answer stays unset, so the launcher's real box opens and answer_box has to close it.
    Rig rig;
    SeenBox seen;
    std::optional<bool> answer;
    // Starts as true, so an event that is never raised cannot pass for a correct one.
    bool answered_inside_callback = true;
    std::thread player;
    rig.run([&] {
      // Started before the dialog is raised, because the box's own loop will then hold the
      // window's thread until a key arrives.
      player = answer_box(rig.backend->window(), c.key, seen);
      rig.engine->raise([&](EngineEvents& events) {
        events.script_dialog(c.kind, text, [&](bool accepted) { answer = accepted; });
        answered_inside_callback = answer.has_value();
      });
      pump_until([&] { return answer.has_value(); });
    });
    // After this the helper no longer writes to `seen`, so it can be read.
    player.join();
    EXPECT_FALSE(answered_inside_callback) << "a modal box inside the engine's callback";
    ASSERT_TRUE(answer.has_value()) << "the page was never let go";
    EXPECT_EQ(*answer, c.accepted);
    EXPECT_EQ(seen.title, L"Vortelund Launcher");
    EXPECT_EQ(seen.text, win32_shell::wide(text)) << "the page's text unchanged";
    EXPECT_EQ(seen.buttons, c.buttons);
    EXPECT_TRUE(seen.owner_disabled) << "the window stays usable behind the box";
    EXPECT_TRUE(seen.closed_by_key);
  }
}

TEST(Win32Dialog, PromptAndLeavingThePageAreAnsweredWithoutABox) {
  using win32_shell::ScriptDialogKind;
  // A prompt is answered as cancelled, while leaving the page is accepted so that a navigation or
  // a close is not held up.
  for (auto [kind, accepted] : {std::pair{ScriptDialogKind::prompt, false},
                                std::pair{ScriptDialogKind::before_unload, true}}) {
    Rig rig;
    std::optional<bool> answer;
    rig.run([&] {
      rig.engine->events().script_dialog(kind, "", [&](bool given) { answer = given; });
    });
    EXPECT_EQ(answer, accepted);
    // The show_box hook records its call before showing anything, so an empty list proves that no
    // box was asked for.
    EXPECT_TRUE(rig.boxes.empty());
  }
}

// The adapter's own pieces that need no runtime: what the environment and the view are given.
TEST(Win32Engine, PageSchemeIsSecureWithAHostAndOpenToThePageOwnOrigin) {
  EngineSettings settings;
  settings.scheme = "app";
  settings.origin = "app://localhost";
  ICoreWebView2EnvironmentOptions* options = win32_shell::make_environment_options(settings);
  // Custom schemes belong to the fourth options interface, so it has to be asked for by
  // QueryInterface. That adds a reference, released at the end beside the one on options.
  ICoreWebView2EnvironmentOptions4* schemes = nullptr;
  ASSERT_EQ(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4,
                                    reinterpret_cast<void**>(&schemes)),
            S_OK);
  UINT32 count = 0;
  // The array and the registration in it both pass to the caller: the registration is released,
  // and the array is freed with CoTaskMemFree.
  ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
  ASSERT_EQ(schemes->GetCustomSchemeRegistrations(&count, &registrations), S_OK);
  ASSERT_EQ(count, 1u);
  ICoreWebView2CustomSchemeRegistration* scheme = registrations[0];
  LPWSTR name = nullptr;
  BOOL secure = FALSE, host = FALSE;
  EXPECT_EQ(scheme->get_SchemeName(&name), S_OK);
  EXPECT_STREQ(name, L"app");
  CoTaskMemFree(name);
  scheme->get_TreatAsSecure(&secure);
  scheme->get_HasAuthorityComponent(&host);
  EXPECT_TRUE(secure);
  EXPECT_TRUE(host);
  // An empty list would refuse every request of the page that carries an Origin header.
  UINT32 origin_count = 0;
  LPWSTR* origins = nullptr;
  ASSERT_EQ(scheme->GetAllowedOrigins(&origin_count, &origins), S_OK);
  ASSERT_EQ(origin_count, 1u);
  EXPECT_STREQ(origins[0], L"app://localhost");
  // Each string is allocated separately from the array that holds it, so it has to be freed first.
  CoTaskMemFree(origins[0]);
  CoTaskMemFree(origins);
  scheme->Release();
  CoTaskMemFree(registrations);
  schemes->Release();
  options->Release();
}

// Records what the adapter sets on the view's settings (every version it may ask for).
class RecordedSettings final : public ICoreWebView2Settings5 {
 public:
  // Holds only what was set through a put_ method. Reading a setting adds nothing.
  std::map<std::string, BOOL> values;

  // Answers for every interface up to ICoreWebView2Settings5 with the same object, and adds a
  // reference as COM requires. A request for anything else clears the pointer and is refused.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    for (const IID* iid : {&IID_IUnknown, &IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                           &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4,
                           &IID_ICoreWebView2Settings5}) {
      if (IsEqualIID(riid, *iid)) {
        *out = static_cast<ICoreWebView2Settings5*>(this);
        AddRef();
        return S_OK;
      }
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Only counts and never deletes, because the test keeps the object on the stack.
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
// Writes the getter and setter of one boolean setting and records it under its own name. A setting
// reads as TRUE until it is set, and count() is asked first because operator[] would insert an
// entry.
#define RECORDED(name)                                                   \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override {           \
    *value = values.count(#name) ? values[#name] : TRUE;                 \
    return S_OK;                                                         \
  }                                                                      \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {            \
    values[#name] = value;                                               \
    return S_OK;                                                         \
  }
  RECORDED(IsScriptEnabled)
  RECORDED(IsWebMessageEnabled)
  RECORDED(AreDefaultScriptDialogsEnabled)
  RECORDED(IsStatusBarEnabled)
  RECORDED(AreDevToolsEnabled)
  RECORDED(AreDefaultContextMenusEnabled)
  RECORDED(AreHostObjectsAllowed)
  RECORDED(IsZoomControlEnabled)
  RECORDED(IsBuiltInErrorPageEnabled)
  RECORDED(AreBrowserAcceleratorKeysEnabled)
  RECORDED(IsPasswordAutosaveEnabled)
  RECORDED(IsGeneralAutofillEnabled)
  RECORDED(IsPinchZoomEnabled)
#undef RECORDED
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
    *value = nullptr;
    return E_NOTIMPL;
  }
  // Refused and not recorded, so the user agent does not appear in the compared map.
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override { return E_NOTIMPL; }

 private:
  ULONG refs_ = 1;
};

TEST(Win32Engine, ViewKeepsNothingOfABrowserAndDeveloperToolsAsTheBuildAllows) {
  for (bool devtools : {false, true}) {
    SCOPED_TRACE(devtools ? "test build" : "release build");
    RecordedSettings view;
    EngineSettings settings;
    settings.devtools = devtools;
    win32_shell::apply_view_settings(&view, settings);
    const std::map<std::string, BOOL> expected = {
        {"AreDevToolsEnabled", devtools},
        {"IsZoomControlEnabled", FALSE},              // Ctrl+wheel, Ctrl+plus
        {"IsPinchZoomEnabled", FALSE},                // touch pads and screens
        {"AreBrowserAcceleratorKeysEnabled", FALSE},  // Ctrl+P, Ctrl+F, F5...
        {"IsStatusBarEnabled", FALSE},                // the address bubble over links
        {"AreDefaultScriptDialogsEnabled", FALSE},    // the launcher's own box instead
    };
    // The whole maps are compared, so a setting changed beyond these six fails as surely as one
    // left out.
    EXPECT_EQ(view.values, expected);
  }
}

TEST(Win32Engine, BackgroundColourIsInTheEnvironmentBeforeItStarts) {
  struct Case {
    bool transparent;
    const wchar_t* expected;
  };
  // The text is alpha, red, green, blue in hex. RGB(12, 14, 18) gives 0C0E12, with FF in front
  // when opaque and 00 when transparent.
  for (const auto& c : {Case{false, L"FF0C0E12"}, Case{true, L"000C0E12"}}) {
    // Clears the variable first, so a value left by the case before or by the environment cannot
    // satisfy the check.
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", nullptr);
    // Only the outcome of the start matters here, so the other events do nothing and navigation is
    // refused.
    struct Events final : EngineEvents {
      std::optional<Outcome<void>> ready;
      void engine_ready(Outcome<void> created) override { ready = std::move(created); }
      void web_message(std::string_view, std::string_view) override {}
      bool navigation_starting(std::string_view, bool) override { return false; }
      void content_loading() override {}
      void resource_requested(std::string_view, std::string_view,
                              win32_shell::EngineRespond) override {}
      void new_window_requested(std::string_view) override {}
      void script_dialog(win32_shell::ScriptDialogKind, std::string_view,
                         win32_shell::EngineDialogAnswer) override {}
      void engine_failed(std::string) override {}
    } events;
    EngineSettings settings;
    settings.scheme = "app";
    settings.origin = "app://localhost";
    settings.background = RGB(12, 14, 18);
    settings.transparent = c.transparent;
    // No runtime here: the start fails, after the variable was set for it.
    auto engine = win32_shell::make_webview2_engine();
    engine->create(nullptr, settings, events);
    // The result may arrive later through this thread's loop, so messages are pumped until it does
    // or the time limit passes.
    pump_until([&] { return events.ready.has_value(); });
    engine->close();
    wchar_t value[32] = {};
    // Reads the variable back from this process, which is where the engine's start has to leave
    // it.
    GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", value, 32);
    EXPECT_STREQ(value, c.expected);
  }
}

}  // namespace
