// The application context: the fixed description of the program that the window backend needs
// before it can open a window. Built once at start-up, never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/deployment.hpp"
#include "core/outcome.hpp"
#include "shell/asset_table.hpp"
#include "shell/builtin_operations.hpp"

struct ProductInfo {
  std::string name;
  std::string version;
  std::string identifier;  // also names the per-user folder of the webview's data
  std::string authors;
  std::string description;
};

ProductInfo product_info();

struct WindowDefinition {
  std::string label = "main";
  std::string entry = std::string(entry_page_path);
  std::string title;
  int width = 1000;
  int height = 650;
  bool resizable = false;
  bool decorated = false;
  // The page's own background gives the window its look where the desktop can blend it.
  bool transparent = true;
  // The page's background colour (0xRRGGBB, the root element's in ui/src/style.css): the window
  // shows it from the start, where it would otherwise show the desktop theme's until the page
  // has painted.
  std::uint32_t background = 0x130703;
  bool visible = true;
  bool focused = true;
};

inline constexpr int window_icon_side = 256;
inline constexpr std::size_t window_icon_bytes = window_icon_side * window_icon_side * 4;

// 256 x 256 pixels, RGBA, 8 bits per channel, rows top to bottom without padding.
struct IconBitmap {
  int width = window_icon_side;
  int height = window_icon_side;
  std::span<const unsigned char> rgba;
};

// Navigation is locked to the embedded page, and no frame or plug-in object may load inside it:
// calls to the back end are only trusted from the page itself.
// Only the page's own files: scripts, styles (inline styles too, which the page and the news
// markup use), images, media (the background video reaches its element as a blob: URL) and
// connections; no frames, plug-ins or base address.
inline constexpr const char* page_content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
    "media-src 'self' blob:; connect-src 'self'; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'";

struct AppContext {
  ProductInfo product;
  WindowDefinition window;
  const AssetTable* assets = nullptr;
  IconBitmap icon;
  std::string content_security_policy;
  // Settings of the updater and process-control components.
  std::shared_ptr<const BuiltinContext> components;
};

// Fatal start-up texts, written to the standard error stream before the process ends with 101.
inline constexpr const char* thread_creation_failed_text =
    "unable to create thread with 8MiB stack";
inline constexpr const char* context_failed_text =
    "Échec de la construction du contexte de l'application: ";
inline constexpr const char* backend_launch_failed_text = "Échec du lancement du back end: ";
inline constexpr int fatal_exit_status = 101;

// Fails when the embedded parts are not what the window needs (no entry page, icon of another
// size).
// `pool` runs the long built-in operations (a pool of their own when none is given);
// `download_budget` is the player's cap for the launcher's own update (none: no cap).
Outcome<AppContext> build_app_context(const AssetTable& assets,
                                      std::span<const unsigned char> icon_rgba,
                                      const Deployment& deployment,
                                      std::shared_ptr<TaskRunner> pool = nullptr,
                                      std::shared_ptr<net::RateBudget> download_budget = nullptr);

// The window icon generated from resources/icon.png (linked into the launcher only).
std::span<const unsigned char> embedded_window_icon();
