/*
 * Turns the application context and options into a Windows backend that the caller owns. The
 * per-user data folder is resolved first, so a failure there returns before any engine or backend
 * exists. Settings and system hooks are then filled in and moved, with a new WebView2 engine, into
 * the backend.
 */
#include "shell/win32/win32_window.hpp"

#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/links.hpp"
#include "platform/process.hpp"
#include "shell/bridge/protocol.hpp"
#include "shell/win32/win32_backend.hpp"

namespace win32_shell {

namespace {

// %LOCALAPPDATA%\{identifier}: the webview's cache and web storage.
Outcome<std::wstring> data_folder(const std::string& identifier) {
  PWSTR local = nullptr;
  const HRESULT found =
      SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
  if (FAILED(found)) {
    // The caller must free the buffer even when the lookup fails; freeing null does nothing.
    CoTaskMemFree(local);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(found));
    return failure(std::string("dossier des données locales introuvable (") + code + ")");
  }
  std::filesystem::path folder(local);
  CoTaskMemFree(local);
  // Going through char8_t makes the path read the identifier as UTF-8, not in the ANSI code page.
  return (folder / std::filesystem::path(std::u8string(identifier.begin(), identifier.end())))
      .wstring();
}

}  // namespace

Outcome<std::unique_ptr<Backend>> make_backend(const AppContext& context, const Options& options) {
  auto folder = data_folder(context.product.identifier);
  if (!folder) return failure(folder.error());

  WindowSettings settings;
  settings.title = context.window.title;
  settings.width = context.window.width;
  settings.height = context.window.height;
  // Only a view: the icon's pixels must outlive every use of these settings.
  settings.icon_rgba = context.icon.rgba;
  settings.icon_side = context.icon.width;
  // Joined without a separator, so the slash must come from one of the two parts.
  settings.entry_uri = std::string(bridge::page_origin) + context.window.entry;
  settings.engine.data_folder = std::move(*folder);
  settings.engine.scheme = std::string(bridge::page_scheme);
  settings.engine.origin = std::string(bridge::page_origin);
  settings.document_script =
      document_script(bridge::bridge_world_script(), bridge::page_world_script());
  settings.engine.transparent = context.window.transparent;
#if LAUNCHER_TEST_HOOKS
  settings.engine.devtools = true;
#endif

  SystemHooks hooks;
  hooks.open_in_browser = [](const std::string& uri) -> Outcome<void> {
#if LAUNCHER_TEST_HOOKS
    // Test builds record outside links in this file instead, so tests never start a browser.
    if (const char* log = std::getenv("LAUNCHER_TEST_URL_LOG"); log && *log) {
      // Appending keeps earlier addresses; the temporary stream closes with this statement, before
      // the hook returns.
      std::ofstream(log, std::ios::app) << uri << '\n';
      return {};
    }
#endif
    return platform::open_with_default_handler(uri);
  };
  // Captures a copy of the arguments, since the hook can run after `options` is gone.
  hooks.start_again = [arguments = options.arguments] { return platform::start_again(arguments); };
  return std::unique_ptr<Backend>(
      new Win32Backend(std::move(settings), make_webview2_engine(), std::move(hooks)));
}

}  // namespace win32_shell
