// The Windows window's start with the real engine, as the launcher does it, with a page host that
// serves nothing: where no WebView2 runtime is installed it must end with 101 and the text.
#include <cstdio>

#include "shell/win32/win32_backend.hpp"

namespace {
class NoPage final : public PageHost {
 public:
  void page_message(std::string_view, std::string_view) override {}
  void drag_region(bool) override {}
  void page_committed() override {}
  PageResource serve(std::string_view) const override { return {404, "text/plain", "", ""}; }
  bool resource_is_large(std::string_view) const override { return false; }
  NavigationDecision decide_navigation(std::string_view, bool, bool) const override {
    return NavigationDecision::refuse;
  }
  bool wants_window_drag() const override { return false; }
  void detach() override {}
};
}  // namespace

int main() {
  win32_shell::WindowSettings settings;
  settings.title = "Vortelund Launcher";
  settings.entry_uri = "app://localhost/index.html";
  settings.engine.scheme = "app";
  settings.engine.origin = "app://localhost";
  win32_shell::Win32Backend backend(std::move(settings), win32_shell::make_webview2_engine(), {});
  NoPage page;
  const auto status = backend.run(page);
  if (!status) {
    std::fprintf(stderr, "Échec du lancement du back end: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}
