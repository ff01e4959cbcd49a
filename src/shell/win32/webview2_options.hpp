// The options the WebView2 environment and view are given, apart from the engine so that the
// backend's tests can read them back where no runtime is installed.
#pragma once

#include "WebView2.h"
#include "shell/win32/webview_engine.hpp"

namespace win32_shell {

// The page's scheme registration and the runtime version asked for; one reference, the caller's.
ICoreWebView2EnvironmentOptions* make_environment_options(const EngineSettings& settings);

// The view's settings: developer tools as the build allows, and nothing of a browser's.
void apply_view_settings(ICoreWebView2Settings* view, const EngineSettings& settings);

}  // namespace win32_shell
