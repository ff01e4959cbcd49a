#include "shell/win32/win32_backend.hpp"

#include <dwmapi.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "shell/win32/wide_text.hpp"

namespace win32_shell {

namespace {

constexpr wchar_t window_class[] = L"VortelundLauncherWindow";

// The colour behind the page while it loads, and wherever the page leaves the view transparent:
// a windowed webview cannot show the desktop through the window.
constexpr COLORREF window_background = RGB(12, 14, 18);

// The RGBA bitmap as an icon (32-bit colour with its alpha channel, no mask needed).
HICON make_icon(std::span<const unsigned char> rgba, int side) {
  if (rgba.size() != static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header = {};
  header.bV5Size = sizeof(header);
  header.bV5Width = side;
  header.bV5Height = -side;  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour) return nullptr;
  auto* out = static_cast<unsigned char*>(bits);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    out[i] = rgba[i + 2];  // BGRA in memory
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];
    out[i + 3] = rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(side, side, 1, 1, nullptr);
  ICONINFO info = {};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(colour);
  DeleteObject(mask);
  return icon;
}

}  // namespace

struct Win32Backend::Shared {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  HWND window = nullptr;  // set while the loop runs
  bool ended = false;
  // Files being read for the page; joined before run() returns.
  std::vector<std::thread> readers;
};

namespace {

struct ByteRange {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
};

// One range of a "bytes=" Range header ("a-b", "a-", "-n"), within a file of `size` bytes.
// None when the header is not one such range (the whole file is then sent) or when the range
// lies beyond the file (`unsatisfiable`).
std::optional<ByteRange> read_range(std::string_view header, std::size_t size,
                                    bool& unsatisfiable) {
  unsatisfiable = false;
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::nullopt;
  header.remove_prefix(unit.size());
  const auto dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto number = [](std::string_view digits, std::size_t& value) {
    if (digits.empty() || digits.size() > 18) return false;
    value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
  };
  std::size_t first = 0, last = 0;
  const std::string_view from = header.substr(0, dash), to = header.substr(dash + 1);
  if (from.empty()) {  // the last n bytes
    if (!number(to, last)) return std::nullopt;
    if (last == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    return ByteRange{size - std::min(last, size), size - 1};
  }
  if (!number(from, first)) return std::nullopt;
  if (to.empty()) {
    last = size ? size - 1 : 0;
  } else if (!number(to, last) || last < first) {
    return std::nullopt;
  }
  if (first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  return ByteRange{first, std::min(last, size - 1)};
}

}  // namespace

EngineResponse engine_response(PageResource resource, std::string_view range) {
  EngineResponse response;
  response.status = resource.status;
  response.reason = resource.status == 200 ? "OK" : "Not Found";
  response.headers = "Content-Type: " + resource.content_type;
  if (!resource.content_security_policy.empty()) {
    response.headers += "\r\nContent-Security-Policy: " + resource.content_security_policy;
  }
  if (resource.status != 200) {
    response.body = std::move(resource.body);
    return response;
  }
  response.headers += "\r\nAccept-Ranges: bytes";
  const std::size_t size = resource.body.size();
  bool unsatisfiable = false;
  const auto wanted = read_range(range, size, unsatisfiable);
  if (unsatisfiable) {
    response.status = 416;
    response.reason = "Range Not Satisfiable";
    response.headers += "\r\nContent-Range: bytes */" + std::to_string(size);
    return response;
  }
  if (!wanted) {
    response.body = std::move(resource.body);
    return response;
  }
  response.status = 206;
  response.reason = "Partial Content";
  response.headers += "\r\nContent-Range: bytes " + std::to_string(wanted->first) + "-" +
                      std::to_string(wanted->last) + "/" + std::to_string(size);
  response.body = resource.body.substr(wanted->first, wanted->last - wanted->first + 1);
  return response;
}

std::string document_script(std::string_view bridge_world, std::string_view page_world) {
  std::string script = engine_prelude_script();
  script.append(bridge_world).append("\n").append(page_world);
  // The handlers are the bridge's own from here on; the page does not see them.
  script += "\nif (window.top === window) delete window.webkit;\n";
  return script;
}

std::string engine_prelude_script() {
  // The shared bridge script posts through window.webkit.messageHandlers; here those handlers
  // are the engine's web messages, each text prefixed by its kind. The object only lives until
  // the bridge scripts have taken their handlers (see document_script()).
  return R"js((() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const post = (text) => webview.postMessage(text);
  Object.defineProperty(window, 'webkit', {
    configurable: true,
    value: { messageHandlers: {
      launcherCall: { postMessage: (text) => post('c' + String(text)) },
      launcherDrag: { postMessage: (over) => post(over ? 'd1' : 'd0') },
    } },
  });
  // The window cannot see presses inside the view; the page tells it, after the drag state.
  window.addEventListener('mousedown', (event) => {
    if (event.button === 0) post('p');
  }, { capture: true, passive: true });
})();
)js";
}

Win32Backend::Win32Backend(WindowSettings settings, std::unique_ptr<WebViewEngine> engine,
                           SystemHooks hooks)
    : settings_(std::move(settings)),
      engine_(std::move(engine)),
      hooks_(std::move(hooks)),
      shared_(std::make_shared<Shared>()) {
  if (!hooks_.show_box) hooks_.show_box = &show_box;
  settings_.engine.background = window_background;
  if (!hooks_.primary_button_down) {
    hooks_.primary_button_down = [] {
      const int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
      return (GetAsyncKeyState(button) & 0x8000) != 0;
    };
  }
}

Win32Backend::~Win32Backend() {
  if (window_) DestroyWindow(window_);
  if (icon_) DestroyIcon(icon_);
  if (background_) DeleteObject(background_);
}

bool Win32Backend::on_ui_thread() const { return ui_thread_ && GetCurrentThreadId() == ui_thread_; }

void Win32Backend::run_on_ui_thread(std::function<void()> work) {
  if (on_ui_thread() && window_) {
    work();
    return;
  }
  post(std::move(work));
}

void Win32Backend::post(std::function<void()> work) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->ended) return;
  shared_->work.push_back(std::move(work));
  // Posted to the window, not the thread: a modal loop (a window move) still dispatches it.
  if (shared_->window && shared_->work.size() == 1) {
    PostMessageW(shared_->window, run_work_message, 0, 0);
  }
}

void Win32Backend::drain_work() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->work.empty()) return;
      work = std::move(shared_->work.front());
      shared_->work.pop_front();
    }
    work();
  }
}

void Win32Backend::evaluate_script(const std::string& script) {
  if (engine_up_) engine_->execute_script(script);
}

void Win32Backend::start_window_drag() {
  if (!window_ || !hooks_.primary_button_down()) return;
  // The press happened in the view; the window takes the mouse and the system's move loop
  // follows it until the button goes up.
  POINT cursor = {};
  GetCursorPos(&cursor);
  ReleaseCapture();
  PostMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
}

void Win32Backend::open_devtools() {
  if (settings_.engine.devtools && engine_up_) engine_->open_devtools();
}

Outcome<void> Win32Backend::minimize() {
  run_on_ui_thread([this] {
    if (window_) ShowWindow(window_, SW_MINIMIZE);
  });
  return {};
}

Outcome<void> Win32Backend::close() {
  run_on_ui_thread([this] {
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
  });
  return {};
}

void Win32Backend::restart() {
  run_on_ui_thread([this] {
    if (hooks_.start_again) {
      if (auto started = hooks_.start_again(); !started) {
        std::fprintf(stderr, "restart: %s\n", started.error().c_str());
      }
    }
    quit(0);
  });
}

void Win32Backend::exit(int status) {
  run_on_ui_thread([this, status] { quit(status); });
}

void Win32Backend::quit(int status) {
  exit_status_ = status;
  if (window_) {
    // Posted: this may run inside an engine callback, which should not see its view go.
    PostMessageW(window_, WM_CLOSE, 0, 0);
  } else {
    PostQuitMessage(0);
  }
}

Outcome<void> Win32Backend::make_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  background_ = CreateSolidBrush(window_background);
  icon_ = make_icon(settings_.icon_rgba, settings_.icon_side);
  WNDCLASSEXW window_class_info = {};
  window_class_info.cbSize = sizeof(window_class_info);
  window_class_info.lpfnWndProc = &Win32Backend::window_procedure;
  window_class_info.hInstance = instance;
  window_class_info.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class_info.hbrBackground = background_;
  window_class_info.lpszClassName = window_class;
  window_class_info.hIcon = icon_;
  window_class_info.hIconSm = icon_;
  if (!RegisterClassExW(&window_class_info) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return failure("classe de fenêtre refusée (erreur " + std::to_string(GetLastError()) + ")");
  }
  // A captioned, overlapped window, so that the system places it, animates it and draws its
  // shadow; WM_NCCALCSIZE then gives the whole window to the client area (no title bar, no
  // border). No thick frame and no maximise box: the size is fixed.
  constexpr DWORD style =
      WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  // No DPI awareness is declared: the system scales the window, so pixels here are logical.
  const std::wstring title = wide(settings_.title);
  window_ = CreateWindowExW(WS_EX_APPWINDOW, window_class, title.c_str(), style, CW_USEDEFAULT,
                            CW_USEDEFAULT, settings_.width, settings_.height, nullptr, nullptr,
                            instance, this);
  if (!window_) {
    return failure("fenêtre refusée par le système (erreur " + std::to_string(GetLastError()) +
                   ")");
  }
  // The system's shadow needs a frame it can extend; one pixel below the (empty) caption is
  // enough and stays covered by the view.
  const MARGINS shadow = {0, 0, 1, 0};
  DwmExtendFrameIntoClientArea(window_, &shadow);
  SetWindowPos(window_, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  if (icon_) {
    SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
  }
  return {};
}

Outcome<int> Win32Backend::run(PageHost& host) {
  host_ = &host;
  ui_thread_ = GetCurrentThreadId();
  // The engine wants a single-threaded apartment on its thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  if (auto made = make_window(); !made) {
    fatal_ = made.error();
  } else {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->window = window_;
      if (!shared_->work.empty()) PostMessageW(window_, run_work_message, 0, 0);
    }
    // The window stays hidden until the view exists: a failed start shows nothing.
    engine_->create(window_, settings_.engine, *this);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  std::vector<std::thread> readers;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ended = true;
    shared_->window = nullptr;
    shared_->work.clear();
    readers.swap(shared_->readers);
  }
  for (auto& reader : readers) reader.join();
  host.detach();
  engine_->close();
  if (window_) {
    DestroyWindow(window_);
    window_ = nullptr;
  }
  if (SUCCEEDED(com)) CoUninitialize();
  if (fatal_) return failure(*fatal_);
  return exit_status_;
}

LRESULT CALLBACK Win32Backend::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self || !self->window_) return DefWindowProcW(window, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT Win32Backend::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case run_work_message:
      drain_work();
      return 0;
    case WM_NCCALCSIZE:
      // The client area is the whole window: no caption, no border.
      if (wparam) return 0;
      break;
    case WM_NCHITTEST:
      // Never an edge or a caption: the page decides where the window moves.
      return HTCLIENT;
    case WM_SIZE:
      if (engine_up_) {
        engine_->set_visible(wparam != SIZE_MINIMIZED);
        if (wparam != SIZE_MINIMIZED) {
          RECT bounds;
          GetClientRect(window_, &bounds);
          engine_->set_bounds(bounds);
        }
      }
      return 0;
    case WM_MOVE:
      if (engine_up_) engine_->window_moved();
      return 0;
    case WM_SETFOCUS:
      // The window only passes the keyboard on: the page has it (its F12, its fields).
      if (engine_up_) engine_->focus();
      return 0;
    case WM_DESTROY:
      engine_->close();
      engine_up_ = false;
      if (host_) host_->detach();
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

void Win32Backend::engine_ready(Outcome<void> created) {
  if (!created) {
    fatal_ = created.error();
    quit(0);
    return;
  }
  engine_up_ = true;
  RECT bounds;
  GetClientRect(window_, &bounds);
  engine_->set_bounds(bounds);
  // The bridge is injected asynchronously: a first document created before the engine has
  // taken it would have no bridge, so the page is loaded only once it is in place.
  engine_->add_document_script(settings_.document_script, [this](Outcome<void> added) {
    if (!added) {
      fatal_ = added.error();
      quit(0);
      return;
    }
    engine_->navigate(settings_.entry_uri);
    ShowWindow(window_, SW_SHOWDEFAULT);
    SetForegroundWindow(window_);
    engine_->focus();
  });
}

void Win32Backend::web_message(std::string_view source_uri, std::string_view text) {
  if (text.empty() || !host_) return;
  const std::string_view body = text.substr(1);
  switch (text.front()) {
    case call_message:
      host_->page_message(source_uri, body);
      break;
    case drag_state_message:
      host_->drag_region(body == "1");
      break;
    case press_message:
      if (host_->wants_window_drag()) start_window_drag();
      break;
    default:
      break;
  }
}

bool Win32Backend::navigation_starting(std::string_view uri, bool user_initiated) {
  switch (host_->decide_navigation(uri, true, user_initiated)) {
    case NavigationDecision::allow:
      return true;
    case NavigationDecision::open_in_browser:
      // The shell may run a loop of its own (or wait on another program) while it opens the
      // address: not inside the engine's navigation callback.
      post([this, uri = std::string(uri)] {
        if (hooks_.open_in_browser) {
          if (auto opened = hooks_.open_in_browser(uri); !opened) {
            std::fprintf(stderr, "%s\n", opened.error().c_str());
          }
        }
      });
      return false;
    case NavigationDecision::refuse:
      return false;
  }
  return false;
}

void Win32Backend::content_loading() { host_->page_committed(); }

void Win32Backend::resource_requested(std::string_view uri, std::string_view range,
                                      EngineRespond respond) {
  if (!host_->resource_is_large(uri)) {
    respond(engine_response(host_->serve(uri), range));
    return;
  }
  // A large file (the video) is decompressed on a thread of its own; the answer goes back
  // through the UI thread, where the engine takes it.
  std::lock_guard lock(shared_->mutex);
  if (shared_->ended) return;
  shared_->readers.emplace_back([this, host = host_, uri = std::string(uri),
                                 range = std::string(range),
                                 respond = std::move(respond)]() mutable {
    EngineResponse response = engine_response(host->serve(uri), range);
    // The engine's form of the body is made here too: a copy of a large file on the UI thread
    // would stall the window.
    response.prepared = engine_->make_body(std::move(response.body));
    response.body.clear();
    run_on_ui_thread([respond = std::move(respond), response = std::move(response)]() mutable {
      respond(std::move(response));
    });
  });
}

void Win32Backend::new_window_requested(std::string_view) {}

void Win32Backend::script_dialog(ScriptDialogKind kind, std::string_view message,
                                 EngineDialogAnswer answer) {
  switch (kind) {
    case ScriptDialogKind::alert:
    case ScriptDialogKind::confirm:
      break;
    case ScriptDialogKind::prompt:
      // The page asks for no text: a prompt gets no answer (null), as a refused one would.
      answer(false);
      return;
    case ScriptDialogKind::before_unload:
      // Nothing to keep: the page may always go.
      answer(true);
      return;
  }
  // The box runs a modal loop: after the engine's callback has returned. The page waits for
  // the answer meanwhile, as it would for the engine's own box.
  post([this, kind, message = std::string(message), answer = std::move(answer)] {
    BoxText box;
    box.title = settings_.title;
    box.text = message;
    if (kind == ScriptDialogKind::confirm) box.refuse = "Annuler";
    const bool accepted = window_ && hooks_.show_box(window_, box);
    answer(accepted);
  });
}

void Win32Backend::engine_failed(std::string description) {
  if (!engine_up_) {
    // At start the failure is the start's: no window has been shown, nothing is asked.
    fatal_ = std::move(description);
    quit(0);
    return;
  }
  // Later, the player sees the window go: say why, in a box (standard error is not shown by a
  // graphical program), and offer to start again. The other process may fail in turn: one box.
  if (failure_shown_) return;
  failure_shown_ = true;
  fatal_ = description;
  post([this, description = std::move(description)] {
    BoxText box;
    box.title = settings_.title;
    box.text = "L'affichage du launcher s'est arrêté de façon inattendue (" + description +
               ").\n\nVoulez-vous relancer le launcher ?";
    box.accept = "Relancer";
    box.refuse = "Quitter";
    if (window_ && hooks_.show_box(window_, box) && hooks_.start_again) {
      if (auto started = hooks_.start_again(); !started) {
        std::fprintf(stderr, "restart: %s\n", started.error().c_str());
      }
    }
    quit(0);
  });
}

}  // namespace win32_shell
