// The WebView2 calls of the Windows backend, and nothing else: every decision is the backend's.
#include <objbase.h>
#include <shlwapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "shell/win32/webview2_options.hpp"
#include "shell/win32/webview_engine.hpp"
#include "shell/win32/wide_text.hpp"

namespace win32_shell {

namespace {

// UTF-16 to UTF-8, empty for a null or empty text. The length -1 makes the first call count the
// terminating null as well, which the resize then drops: "é" gives size 3 and a string of 2 bytes.
// A failed conversion gives 0 and so an empty string.
std::string narrow(const wchar_t* text) {
  if (!text || !*text) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size > 0 ? size - 1 : 0));
  return result;
}

// A string the engine allocated, read then freed.
std::string take(LPWSTR text) {
  // A null pointer is fine here: narrow() gives an empty string and CoTaskMemFree ignores null.
  std::string result = narrow(text);
  CoTaskMemFree(text);
  return result;
}

// Strings handed to the engine through an out parameter are freed by it with CoTaskMemFree, so
// they must come from CoTaskMemAlloc. Returns null when memory runs out, which the getters report
// as E_OUTOFMEMORY.
LPWSTR co_copy(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

// Owns one reference to a COM object and releases it when it goes. put() drops the present object
// and exposes the slot for an out parameter; a pointer stored that way is taken over without
// AddRef, so a borrowed pointer needs its own AddRef first. Copying is barred because two owners
// would release the same reference twice.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Reference counting and QueryInterface for an object with a single COM interface. The count
// starts at 1, which belongs to the creator, who releases it after handing the object over.
// Objects must come from new, since the last Release deletes them, and the virtual destructor
// makes that delete reach the derived class.
template <class Interface>
class Unknown : public Interface {
 public:
  explicit Unknown(const IID& iid) : iid_(iid) {}
  virtual ~Unknown() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decrement's own result is tested: reading refs_ again could touch an object another
    // thread has already deleted.
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }

 private:
  // A reference, so the IID must outlive the object; the callers pass the SDK's global IID
  // constants.
  const IID& iid_;
  std::atomic<ULONG> refs_{1};
};

// One completion or event handler around a function.
template <class Interface, class... Args>
class Handler final : public Unknown<Interface> {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> function)
      : Unknown<Interface>(iid), function_(std::move(function)) {}
  // The arguments are the engine's, lent for the call: a function that keeps one must AddRef it.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  std::function<HRESULT(Args...)> function_;
};

// The page's scheme: secure (a secure context, like https), with a host part, and open to
// requests from the page's own origin. The engine refuses every request that carries an Origin
// header (a module script marked crossorigin, a fetch) from an origin missing from this list,
// and an empty list refuses them all.
class SchemeRegistration final : public Unknown<ICoreWebView2CustomSchemeRegistration> {
 public:
  SchemeRegistration(std::wstring scheme, std::wstring origin)
      : Unknown(IID_ICoreWebView2CustomSchemeRegistration),
        scheme_(std::move(scheme)),
        origin_(std::move(origin)) {}
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = co_copy(scheme_);
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    *secure = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = 0;
    *origins = nullptr;
    // The caller frees the strings and the array.
    auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
    if (!list) return E_OUTOFMEMORY;
    list[0] = co_copy(origin_);
    // Half a result must not leak: the array goes too, and the caller still sees a count of 0.
    if (!list[0]) {
      CoTaskMemFree(list);
      return E_OUTOFMEMORY;
    }
    *count = 1;
    *origins = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* has) override {
    *has = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  std::wstring scheme_;
  std::wstring origin_;
};

// Environment options: only the custom scheme; everything else stays the engine's default.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4 {
 public:
  // Takes the registration's creation reference, which the destructor gives back. The engine may
  // hold the registration longer through the references it is handed.
  EnvironmentOptions(std::wstring scheme, std::wstring origin)
      : scheme_(new SchemeRegistration(std::move(scheme), std::move(origin))) {}
  ~EnvironmentOptions() { scheme_->Release(); }

  // Each base carries its own IUnknown at its own address, so the casts matter: the second
  // interface needs an adjusted pointer. IUnknown is answered through the same base each time,
  // because COM compares those pointers to tell whether two interfaces belong to one object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return empty(value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return empty(value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    // The runtime version the SDK's headers describe: an older runtime lacks what we call.
    *value = co_copy(L"131.0.2903.40");
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    // The caller gets an array of one entry to free and, in it, a reference to release, hence the
    // AddRef. The out parameters are written only once the allocation has succeeded.
    auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (!list) return E_OUTOFMEMORY;
    scheme_->AddRef();
    list[0] = scheme_;
    *count = 1;
    *registrations = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  static HRESULT empty(LPWSTR* value) {
    *value = co_copy(L"");
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  SchemeRegistration* scheme_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

// The result carries one reference, which the caller must release.
ICoreWebView2EnvironmentOptions* make_environment_options(const EngineSettings& settings) {
  return new EnvironmentOptions(wide(settings.scheme), wide(settings.origin));
}

void apply_view_settings(ICoreWebView2Settings* view, const EngineSettings& settings) {
  view->put_AreDevToolsEnabled(settings.devtools ? TRUE : FALSE);
  // A launcher, not a browser: no zoom (Ctrl+wheel, pinch), no status bubble over links, and
  // none of the browser's keys (print, find, reload, zoom...). The page's own F12 still opens
  // the developer tools where the build allows them.
  view->put_IsZoomControlEnabled(FALSE);
  view->put_IsStatusBarEnabled(FALSE);
  // The backend shows the page's alert and confirm in a box of its own.
  view->put_AreDefaultScriptDialogsEnabled(FALSE);
  // Settings added in later interfaces are asked for by QueryInterface; with a runtime that lacks
  // the interface they are simply skipped.
  Ref<ICoreWebView2Settings3> keys;
  if (SUCCEEDED(view->QueryInterface(IID_ICoreWebView2Settings3,
                                     reinterpret_cast<void**>(keys.put())))) {
    keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }
  Ref<ICoreWebView2Settings5> pinch;
  if (SUCCEEDED(view->QueryInterface(IID_ICoreWebView2Settings5,
                                     reinterpret_cast<void**>(pinch.put())))) {
    pinch->put_IsPinchZoomEnabled(FALSE);
  }
}

namespace {

std::string code_text(HRESULT result) {
  // Ten characters and the null fit: E_FAIL reads 0x80004005.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return code;
}

std::string hresult_text(HRESULT result) {
  // The WebView2 loader gives this error when no runtime is installed; other codes get the general
  // text.
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return "runtime WebView2 introuvable (" + code_text(result) + ")";
  }
  return "création du webview WebView2 impossible (" + code_text(result) + ")";
}

// A body as the engine reads it: a memory stream, which is agile, so the engine's own threads
// read it wherever it was made.
struct StreamBody final : EngineBody {
  // Takes over the caller's reference without adding one. A null stream is kept as null, and
  // answer() then sends no response.
  explicit StreamBody(IStream* made) { *stream.put() = made; }
  Ref<IStream> stream;
};

// Creation is a chain of callbacks: create() asks for the environment, its completion calls
// make_controller(), whose completion fetches the view, runs configure() and reports engine_ready.
// A failure on the way goes to fail(), which reports it through the same event. The view exists
// only late in that chain, so calls that need it earlier do nothing or fail. From configure() on,
// the engine's events are passed to EngineEvents, which decides; dialogs and resource requests are
// answered through a callback.
class WebView2Engine final : public WebViewEngine {
 public:
  ~WebView2Engine() override { close(); }

  void create(HWND window, const EngineSettings& settings, EngineEvents& events) override {
    // events is kept as a plain pointer and must outlive the engine's callbacks; the settings are
    // copied because configure() reads them after this returns.
    events_ = &events;
    settings_ = settings;
    window_ = window;
    // The engine paints white until the view exists and its first page draws; the colour set
    // on the controller comes too late for the first frames. This variable, read when the
    // environment starts, is the documented way to avoid that flash: "AARRGGBB".
    wchar_t colour[16];
    // An opaque background of RGB(18, 52, 86) gives "FF123456"; a transparent one starts with 00.
    std::swprintf(colour, sizeof colour / sizeof *colour, L"%02X%02X%02X%02X",
                  settings.transparent ? 0u : 255u, unsigned{GetRValue(settings.background)},
                  unsigned{GetGValue(settings.background)},
                  unsigned{GetBValue(settings.background)});
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", colour);
    ICoreWebView2EnvironmentOptions* options = make_environment_options(settings);
    auto* done = new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                             ICoreWebView2Environment*>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this](HRESULT result, ICoreWebView2Environment* environment) {
          // A completion that arrives after close() must not build anything again.
          if (closed_) return S_OK;
          if (FAILED(result) || !environment) return fail(result);
          // environment is lent for the call, so a reference is added before put() stores it.
          environment->AddRef();
          *environment_.put() = environment;
          return make_controller();
        });
    const HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
        nullptr, settings.data_folder.c_str(), options, done);
    // The creation references go back now; the engine holds its own for as long as it needs the
    // objects.
    done->Release();
    options->Release();
    // When the call itself fails no completion follows, so the failure is reported here, before
    // create() returns.
    if (FAILED(started)) fail(started);
  }

  void add_document_script(const std::string& script, EngineDone done) override {
    if (!view_) {
      done(failure("script du pont refusé: pas de webview"));
      return;
    }
    // Shared, because both the completion and the failure path below must be able to call done. A
    // shared pointer also keeps the lambda copyable, as std::function requires.
    auto shared = std::make_shared<EngineDone>(std::move(done));
    auto* added = new Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                              HRESULT, LPCWSTR>(
        IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
        [this, shared](HRESULT result, LPCWSTR) {
          if (closed_) return S_OK;
          if (FAILED(result)) {
            (*shared)(failure("script du pont refusé par le webview (" + code_text(result) + ")"));
          } else {
            (*shared)({});
          }
          return S_OK;
        });
    const HRESULT started = view_->AddScriptToExecuteOnDocumentCreated(wide(script).c_str(), added);
    added->Release();
    if (FAILED(started)) {
      (*shared)(failure("script du pont refusé par le webview (" + code_text(started) + ")"));
    }
  }
  void set_bounds(RECT bounds) override {
    // Ignored until the controller exists, and not remembered: bounds and visibility given earlier
    // have to be given again once engine_ready has come.
    if (controller_) controller_->put_Bounds(bounds);
  }
  void set_visible(bool visible) override {
    if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
  }
  void focus() override {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  void window_moved() override {
    // The engine cannot see its parent move; without this call, popups such as drop-down lists
    // could open at the old place.
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }
  void navigate(const std::string& uri) override {
    if (view_) view_->Navigate(wide(uri).c_str());
  }
  void execute_script(const std::string& script) override {
    if (view_) view_->ExecuteScript(wide(script).c_str(), nullptr);
  }
  void open_devtools() override {
    if (view_) view_->OpenDevToolsWindow();
  }
  std::shared_ptr<EngineBody> make_body(std::string bytes) override {
    // SHCreateMemStream copies the bytes, so the string may go when this returns.
    return std::make_shared<StreamBody>(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<UINT>(bytes.size())));
  }
  void close() override {
    // The destructor calls close() too, so a second call does nothing.
    if (closed_) return;
    // Set before Close(), so that a callback arriving during the shutdown already sees the engine
    // as closed.
    closed_ = true;
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    environment_.reset();
  }

 private:
  HRESULT fail(HRESULT result) {
    // The failure travels through engine_ready; the S_OK only tells the engine that its callback
    // ran.
    if (!closed_ && events_) events_->engine_ready(failure(hresult_text(result)));
    return S_OK;
  }

  HRESULT make_controller() {
    auto* done = new Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                             ICoreWebView2Controller*>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [this](HRESULT result, ICoreWebView2Controller* controller) {
          if (closed_) return S_OK;
          if (FAILED(result) || !controller) return fail(result);
          controller->AddRef();
          *controller_.put() = controller;
          // A controller without a view is useless, so a null view counts as a failure even when
          // the call reports success.
          if (FAILED(controller->get_CoreWebView2(view_.put())) || !view_) return fail(E_FAIL);
          // Handlers and filter are in place before engine_ready, so a navigation the backend
          // starts from there already passes through them.
          if (HRESULT configured = configure(); FAILED(configured)) return fail(configured);
          events_->engine_ready({});
          return S_OK;
        });
    const HRESULT started = environment_->CreateCoreWebView2Controller(window_, done);
    done->Release();
    return FAILED(started) ? fail(started) : S_OK;
  }

  HRESULT configure() {
    // Only the resource filter below can make configure() fail; missing settings or transparency
    // are passed over.
    Ref<ICoreWebView2Settings> view_settings;
    if (SUCCEEDED(view_->get_Settings(view_settings.put()))) {
      apply_view_settings(view_settings.get(), settings_);
    }
    if (settings_.transparent) {
      Ref<ICoreWebView2Controller2> controller2;
      if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                                reinterpret_cast<void**>(controller2.put())))) {
        // Alpha 0 lets what lies behind the view show through.
        controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
      }
    }
    // A token serves only to remove a handler. None is removed here, so the same variable is
    // reused for each event.
    EventRegistrationToken token;
    view_->add_WebMessageReceived(
        new_handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                    ICoreWebView2WebMessageReceivedEventArgs*>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
              LPWSTR source = nullptr;
              LPWSTR text = nullptr;
              args->get_Source(&source);
              // Anything but a string is not the bridge's.
              if (SUCCEEDED(args->TryGetWebMessageAsString(&text))) {
                // The source goes along so that the backend can judge which page sent the text.
                events_->web_message(take(source), take(text));
              } else {
                // take() was not reached, so the source has to be freed here.
                CoTaskMemFree(source);
              }
              return S_OK;
            }),
        &token);
    view_->add_NavigationStarting(
        new_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                    ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
              LPWSTR uri = nullptr;
              BOOL user = FALSE;
              args->get_Uri(&uri);
              args->get_IsUserInitiated(&user);
              if (!events_->navigation_starting(take(uri), user)) args->put_Cancel(TRUE);
              return S_OK;
            }),
        &token);
    view_->add_ContentLoading(new_handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                                          ICoreWebView2ContentLoadingEventArgs*>(
                                  IID_ICoreWebView2ContentLoadingEventHandler,
                                  [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                    events_->content_loading();
                                    return S_OK;
                                  }),
                              &token);
    view_->add_NewWindowRequested(
        new_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                    ICoreWebView2NewWindowRequestedEventArgs*>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
              LPWSTR uri = nullptr;
              args->get_Uri(&uri);
              // Handled without a new view: no window opens.
              args->put_Handled(TRUE);
              events_->new_window_requested(take(uri));
              return S_OK;
            }),
        &token);
    view_->add_ProcessFailed(
        new_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                    ICoreWebView2ProcessFailedEventArgs*>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
              COREWEBVIEW2_PROCESS_FAILED_KIND kind;
              args->get_ProcessFailedKind(&kind);
              // Helper processes (GPU, frames, utilities) are restarted by the engine itself.
              if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                events_->engine_failed("le processus du webview s'est arrêté brutalement");
              } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
                events_->engine_failed("le processus de la page s'est arrêté brutalement");
              }
              return S_OK;
            }),
        &token);
    view_->add_ScriptDialogOpening(
        new_handler<ICoreWebView2ScriptDialogOpeningEventHandler, ICoreWebView2*,
                    ICoreWebView2ScriptDialogOpeningEventArgs*>(
            IID_ICoreWebView2ScriptDialogOpeningEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
              return open_dialog(args);
            }),
        &token);
    // WebResourceRequested is raised only for addresses that match a filter, here everything under
    // the page's origin. Without it the backend would never be asked for them, so a refused filter
    // ends the creation with an error.
    const std::wstring filter = wide(settings_.origin) + L"/*";
    HRESULT result =
        view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    if (FAILED(result)) return result;
    view_->add_WebResourceRequested(
        new_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                    ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
              return answer(args);
            }),
        &token);
    return S_OK;
  }

  // The page stays blocked in its alert or confirm until the deferral completes, after the
  // backend's own box has been answered.
  HRESULT open_dialog(ICoreWebView2ScriptDialogOpeningEventArgs* args) {
    COREWEBVIEW2_SCRIPT_DIALOG_KIND kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
    args->get_Kind(&kind);
    LPWSTR message = nullptr;
    args->get_Message(&message);
    ICoreWebView2Deferral* deferral = nullptr;
    // Without a deferral the dialog cannot wait for an answer, so the handler ends here; the
    // message would leak if it were not freed.
    if (FAILED(args->GetDeferral(&deferral))) {
      CoTaskMemFree(message);
      return S_OK;
    }
    // args is used again after this handler has returned, so the callback owns a reference and
    // releases it.
    args->AddRef();
    ScriptDialogKind ours = ScriptDialogKind::alert;
    switch (kind) {
      case COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT:
        ours = ScriptDialogKind::alert;
        break;
      case COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM:
        ours = ScriptDialogKind::confirm;
        break;
      case COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT:
        ours = ScriptDialogKind::prompt;
        break;
      case COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD:
        ours = ScriptDialogKind::before_unload;
        break;
    }
    // The callback must run exactly once: it releases both pointers, and the page waits for its
    // Complete(). Accept() has to come before Complete(), which ends the dialog; when it is not
    // called, a confirm gives false.
    events_->script_dialog(ours, take(message), [args, deferral](bool accepted) {
      if (accepted) args->Accept();
      deferral->Complete();
      deferral->Release();
      args->Release();
    });
    return S_OK;
  }

  // The request is held open (deferral) until the backend answers on the UI thread.
  HRESULT answer(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Ref<ICoreWebView2WebResourceRequest> request;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(&uri))) return S_OK;
    std::string range;
    Ref<ICoreWebView2HttpRequestHeaders> headers;
    if (SUCCEEDED(request->get_Headers(headers.put()))) {
      LPWSTR value = nullptr;
      // A request without a Range header makes GetHeader fail, and range stays empty.
      if (SUCCEEDED(headers->GetHeader(L"Range", &value))) range = take(value);
    }
    ICoreWebView2Deferral* deferral = nullptr;
    if (FAILED(args->GetDeferral(&deferral))) {
      CoTaskMemFree(uri);
      return S_OK;
    }
    args->AddRef();
    // Like the dialog's callback, this must run exactly once, as it gives back the deferral and
    // args. The engine may be closed by then, in which case the request is completed without a
    // response.
    events_->resource_requested(take(uri), range, [this, args, deferral](EngineResponse response) {
      if (!closed_ && environment_) {
        IStream* body = nullptr;
        if (response.prepared) {
          // Only this engine makes bodies.
          body = static_cast<StreamBody&>(*response.prepared).stream.get();
          // A reference is added so that both branches end with one to release below; the prepared
          // body keeps its own.
          if (body) body->AddRef();
        } else {
          body = SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                   static_cast<UINT>(response.body.size()));
        }
        ICoreWebView2WebResourceResponse* answer = nullptr;
        if (body && SUCCEEDED(environment_->CreateWebResourceResponse(
                        body, response.status, wide(response.reason).c_str(),
                        wide(response.headers).c_str(), &answer))) {
          args->put_Response(answer);
          answer->Release();
        }
        if (body) body->Release();
      }
      // Reached with or without a response: a deferral left open would keep the request pending.
      deferral->Complete();
      deferral->Release();
      args->Release();
    });
    return S_OK;
  }

  // A new handler, whose creation reference goes at the end of the statement that hands it to
  // its event (which keeps a reference of its own).
  template <class Interface>
  struct Fresh {
    Interface* handler;
    // The braces in new_handler build this object in place, so the destructor runs once, after the
    // add_ call has returned.
    ~Fresh() { handler->Release(); }
    operator Interface*() const { return handler; }
  };
  // Interface and Args are named by the caller, since the engine's signature cannot be deduced
  // from a lambda; Function is deduced.
  template <class Interface, class... Args, class Function>
  static Fresh<Interface> new_handler(const IID& iid, Function function) {
    return {new Handler<Interface, Args...>(iid, std::move(function))};
  }

  EngineEvents* events_ = nullptr;
  EngineSettings settings_;
  HWND window_ = nullptr;
  Ref<ICoreWebView2Environment> environment_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> view_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<WebViewEngine> make_webview2_engine() { return std::make_unique<WebView2Engine>(); }

}  // namespace win32_shell
