// The Windows backend's own logic, with a real Win32 window and a fake of the webview engine.
#include "shell/win32/win32_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using win32_shell::EngineEvents;
using win32_shell::EngineResponse;
using win32_shell::EngineSettings;
using win32_shell::Win32Backend;

class FakeEngine final : public win32_shell::WebViewEngine {
 public:
  void create(HWND window, const EngineSettings& settings, EngineEvents& events) override {
    window_ = window;
    settings_ = settings;
    events_ = &events;
    visible_at_create = IsWindowVisible(window) != FALSE;
    events.engine_ready(fail_with.empty() ? Outcome<void>() : failure(fail_with));
  }
  void set_bounds(RECT bounds) override { this->bounds = bounds; }
  void set_visible(bool visible) override { view_visible = visible; }
  void focus() override { ++focused; }
  void navigate(const std::string& uri) override { navigated.push_back(uri); }
  void execute_script(const std::string& script) override {
    scripts.push_back(script);
    script_threads.push_back(GetCurrentThreadId());
  }
  void open_devtools() override { ++devtools_opened; }
  void close() override { closed = true; }

  EngineEvents& events() { return *events_; }
  const EngineSettings& settings() const { return settings_; }

  std::string fail_with;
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
  HWND window_ = nullptr;
  EngineSettings settings_;
  EngineEvents* events_ = nullptr;
};

// Stands in for the page bridge: answers calls from a worker thread, as long commands do.
class FakeHost final : public PageHost {
 public:
  Backend* backend = nullptr;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::thread> workers;
  int commits = 0;
  int detached = 0;
  bool over = false;

  ~FakeHost() override {
    for (auto& worker : workers) worker.join();
  }
  void page_message(std::string_view document_uri, std::string_view text) override {
    messages.emplace_back(document_uri, text);
    workers.emplace_back([this, text = std::string(text)] {
      backend->run_on_ui_thread([this, text] { backend->evaluate_script("answer:" + text); });
    });
  }
  void drag_region(bool over_region) override { over = over_region; }
  void page_committed() override { ++commits; }
  PageResource serve(std::string_view uri) const override {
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
  bool resource_is_large(std::string_view uri) const override { return uri.ends_with(".mp4"); }
  NavigationDecision decide_navigation(std::string_view uri, bool,
                                       bool user_gesture) const override {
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
  if (code == HC_ACTION && wparam == PM_REMOVE && message->message == WM_NCLBUTTONDOWN) {
    moves.push_back(*message);
    message->message = WM_NULL;
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

const std::vector<unsigned char> icon(256 * 256 * 4, 0x80);

struct Rig {
  FakeEngine* engine = new FakeEngine;
  FakeHost host;
  std::vector<std::string> opened;
  int restarts = 0;
  bool button_down = true;
  std::unique_ptr<Win32Backend> backend;

  explicit Rig(bool devtools = false) {
    win32_shell::WindowSettings settings;
    settings.title = "Vortelund Launcher";
    settings.icon_rgba = icon;
    settings.entry_uri = "app://localhost/index.html";
    settings.engine.data_folder = L"C:\\data\\com.vortelund.launcher";
    settings.engine.origin = "app://localhost";
    settings.engine.scheme = "app";
    settings.engine.document_script = "bridge();";
    settings.engine.devtools = devtools;
    win32_shell::SystemHooks hooks;
    hooks.open_in_browser = [this](const std::string& uri) -> Outcome<void> {
      opened.push_back(uri);
      return {};
    };
    hooks.start_again = [this]() -> Outcome<void> {
      ++restarts;
      return {};
    };
    hooks.primary_button_down = [this] { return button_down; };
    backend = std::make_unique<Win32Backend>(
        std::move(settings), std::unique_ptr<win32_shell::WebViewEngine>(engine), std::move(hooks));
    host.backend = backend.get();
  }

  // Runs the window's loop; `scenario` runs on its thread once the view exists, then the window
  // closes (unless the scenario ended the loop itself).
  Outcome<int> run(std::function<void()> scenario) {
    backend->run_on_ui_thread([this, scenario = std::move(scenario)] {
      scenario();
      backend->close();
    });
    return backend->run(host);
  }
};

// Lets the window's loop run until `done` or two seconds have passed.
bool pump_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(1);
  }
  return true;
}

TEST(Win32Window, FramelessFixedSizeWithTitleIconAndTheViewFillingIt) {
  Rig rig;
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
  EXPECT_EQ(rig.engine->settings().document_script, "bridge();");
  EXPECT_TRUE(rig.engine->closed);
  EXPECT_GE(rig.host.detached, 1);
}

TEST(Win32Window, EngineThatCannotStartEndsRunWithItsDescriptionAndNoWindowShown) {
  Rig rig;
  rig.engine->fail_with = "runtime WebView2 introuvable (0x80070002)";
  const auto status = rig.run([] {});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "runtime WebView2 introuvable (0x80070002)");
  EXPECT_FALSE(rig.engine->visible_at_create);
  EXPECT_TRUE(rig.engine->navigated.empty());
}

TEST(Win32Window, EngineProcessEndingLaterIsAFailureOfRun) {
  Rig rig;
  const auto status =
      rig.run([&] { rig.engine->events().engine_failed("le processus du webview s'est arrêté"); });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "le processus du webview s'est arrêté");
}

TEST(Win32Window, MinimiseFromAnyThreadAndExitWithTheStatusAsked) {
  Rig rig;
  bool iconic = false;
  const auto status = rig.run([&] {
    std::thread([&] { ASSERT_TRUE(rig.backend->minimize().has_value()); }).join();
    pump_until([&] { return IsIconic(rig.backend->window()) != FALSE; });
    iconic = IsIconic(rig.backend->window()) != FALSE;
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
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(rig.restarts, 1);
}

TEST(Win32Page, CallsReachTheHostAndAnswersComeBackAsScriptOnTheWindowThread) {
  Rig rig;
  const std::string call = R"({"id":7,"name":"check_client","args":{}})";
  rig.run([&] {
    auto& events = rig.engine->events();
    events.web_message("app://localhost/index.html", "c" + call);
    events.web_message("app://localhost/index.html", "x-unknown");
    events.web_message("app://localhost/index.html", "");
    pump_until([&] { return !rig.engine->scripts.empty(); });
    events.content_loading();
  });
  ASSERT_EQ(rig.host.messages.size(), 1u);
  EXPECT_EQ(rig.host.messages[0].first, "app://localhost/index.html");
  EXPECT_EQ(rig.host.messages[0].second, call);
  ASSERT_EQ(rig.engine->scripts, std::vector<std::string>{"answer:" + call});
  EXPECT_EQ(rig.engine->script_threads[0], GetCurrentThreadId());
  EXPECT_EQ(rig.host.commits, 1);
}

TEST(Win32Page, PressOnADragRegionMovesTheWindowAndNowhereElse) {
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
    moves.clear();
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
    UnhookWindowsHookEx(hook);
    if (c.moves) {
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(moves[0].hwnd, window);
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
  rig.run([&] {
    for (const auto& c : cases) {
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
    EXPECT_EQ(answer.body, rig.host.serve(c.uri).body);
  }
  for (DWORD thread : answer_threads) EXPECT_EQ(thread, GetCurrentThreadId());
  EXPECT_EQ(answers["app://localhost/v.mp4"].body.size(), 14u) << "binary bytes kept whole";
}

TEST(Win32Page, ByteRangesOfAFileForTheMediaPlayer) {
  const std::string video = "0123456789abcd";  // 14 bytes
  struct Case {
    const char* range;
    int status;
    const char* content_range;  // "" when none
    std::string body;
  };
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
    const auto response = win32_shell::engine_response({200, "video/mp4", "", video}, c.range);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    const auto at = response.headers.find("Content-Range: ");
    if (*c.content_range) {
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(response.headers.substr(at + 15), c.content_range);
    } else {
      EXPECT_EQ(at, std::string::npos);
    }
  }
  // A missing file is missing, whatever the range.
  const auto missing = win32_shell::engine_response({404, "text/plain", "", "absent"}, "bytes=0-1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "absent");
}

TEST(Win32Page, NavigationStaysOnThePageAndLinksGoToTheBrowser) {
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
    for (const auto& c : cases) {
      proceeded.push_back(rig.engine->events().navigation_starting(c.uri, c.user));
    }
    rig.engine->events().new_window_requested("https://popup.example/");
  });
  std::vector<std::string> expected_opened;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].uri);
    EXPECT_EQ(proceeded[i], cases[i].proceeds);
    if (cases[i].opened) expected_opened.push_back(cases[i].uri);
  }
  EXPECT_EQ(rig.opened, expected_opened) << "a new window opens nothing";
}

TEST(Win32Page, DeveloperToolsOnlyWhereTheBuildAllowsThem) {
  for (bool allowed : {false, true}) {
    Rig rig(allowed);
    rig.run([&] { rig.backend->open_devtools(); });
    EXPECT_EQ(rig.engine->settings().devtools, allowed);
    EXPECT_EQ(rig.engine->devtools_opened, allowed ? 1 : 0);
  }
}

}  // namespace
