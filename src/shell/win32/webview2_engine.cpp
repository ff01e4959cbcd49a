// The WebView2 calls of the Windows backend, and nothing else: every decision is the backend's.
#include <objbase.h>
#include <shlwapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "shell/win32/webview_engine.hpp"
#include "shell/win32/wide_text.hpp"

namespace win32_shell {

namespace {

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
  std::string result = narrow(text);
  CoTaskMemFree(text);
  return result;
}

LPWSTR co_copy(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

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
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }

 private:
  const IID& iid_;
  std::atomic<ULONG> refs_{1};
};

// One completion or event handler around a function.
template <class Interface, class... Args>
class Handler final : public Unknown<Interface> {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> function)
      : Unknown<Interface>(iid), function_(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  std::function<HRESULT(Args...)> function_;
};

// The page's scheme: secure (a secure context, like https), with a host part.
class SchemeRegistration final : public Unknown<ICoreWebView2CustomSchemeRegistration> {
 public:
  explicit SchemeRegistration(std::wstring scheme)
      : Unknown(IID_ICoreWebView2CustomSchemeRegistration), scheme_(std::move(scheme)) {}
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
};

// Environment options: only the custom scheme; everything else stays the engine's default.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4 {
 public:
  explicit EnvironmentOptions(std::wstring scheme) : scheme_(new SchemeRegistration(scheme)) {}
  ~EnvironmentOptions() { scheme_->Release(); }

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

std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return std::string("runtime WebView2 introuvable (") + code + ")";
  }
  return std::string("création du webview WebView2 impossible (") + code + ")";
}

class WebView2Engine final : public WebViewEngine {
 public:
  ~WebView2Engine() override { close(); }

  void create(HWND window, const EngineSettings& settings, EngineEvents& events) override {
    events_ = &events;
    settings_ = settings;
    window_ = window;
    auto* options = new EnvironmentOptions(wide(settings.scheme));
    auto* done = new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                             ICoreWebView2Environment*>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this](HRESULT result, ICoreWebView2Environment* environment) {
          if (closed_) return S_OK;
          if (FAILED(result) || !environment) return fail(result);
          environment->AddRef();
          environment_ = environment;
          return make_controller();
        });
    const HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
        nullptr, settings.data_folder.c_str(), options, done);
    done->Release();
    options->Release();
    if (FAILED(started)) fail(started);
  }

  void set_bounds(RECT bounds) override {
    if (controller_) controller_->put_Bounds(bounds);
  }
  void set_visible(bool visible) override {
    if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
  }
  void focus() override {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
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
  void close() override {
    if (closed_) return;
    closed_ = true;
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    if (environment_) environment_->Release();
    environment_ = nullptr;
  }

 private:
  HRESULT fail(HRESULT result) {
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
          if (FAILED(controller->get_CoreWebView2(view_.put())) || !view_) return fail(E_FAIL);
          if (HRESULT configured = configure(); FAILED(configured)) return fail(configured);
          events_->engine_ready({});
          return S_OK;
        });
    const HRESULT started = environment_->CreateCoreWebView2Controller(window_, done);
    done->Release();
    return FAILED(started) ? fail(started) : S_OK;
  }

  HRESULT configure() {
    Ref<ICoreWebView2Settings> view_settings;
    if (SUCCEEDED(view_->get_Settings(view_settings.put()))) {
      view_settings->put_AreDevToolsEnabled(settings_.devtools ? TRUE : FALSE);
      view_settings->put_IsZoomControlEnabled(FALSE);
    }
    if (settings_.transparent) {
      Ref<ICoreWebView2Controller2> controller2;
      if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                                reinterpret_cast<void**>(controller2.put())))) {
        controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
      }
    }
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
                events_->web_message(take(source), take(text));
              } else {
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
    return view_->AddScriptToExecuteOnDocumentCreated(wide(settings_.document_script).c_str(),
                                                      nullptr);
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
      if (SUCCEEDED(headers->GetHeader(L"Range", &value))) range = take(value);
    }
    ICoreWebView2Deferral* deferral = nullptr;
    if (FAILED(args->GetDeferral(&deferral))) {
      CoTaskMemFree(uri);
      return S_OK;
    }
    args->AddRef();
    events_->resource_requested(take(uri), range, [this, args, deferral](EngineResponse response) {
      if (!closed_ && environment_) {
        IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                          static_cast<UINT>(response.body.size()));
        ICoreWebView2WebResourceResponse* answer = nullptr;
        if (body && SUCCEEDED(environment_->CreateWebResourceResponse(
                        body, response.status, wide(response.reason).c_str(),
                        wide(response.headers).c_str(), &answer))) {
          args->put_Response(answer);
          answer->Release();
        }
        if (body) body->Release();
      }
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
    ~Fresh() { handler->Release(); }
    operator Interface*() const { return handler; }
  };
  template <class Interface, class... Args, class Function>
  static Fresh<Interface> new_handler(const IID& iid, Function function) {
    return {new Handler<Interface, Args...>(iid, std::move(function))};
  }

  EngineEvents* events_ = nullptr;
  EngineSettings settings_;
  HWND window_ = nullptr;
  ICoreWebView2Environment* environment_ = nullptr;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> view_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<WebViewEngine> make_webview2_engine() { return std::make_unique<WebView2Engine>(); }

}  // namespace win32_shell
