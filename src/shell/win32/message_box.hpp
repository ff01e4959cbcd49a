// The launcher's own modal box: its title, the text as given, and buttons in French, where the
// system's box would title itself after the page's origin and label its buttons in the
// desktop's language.
#pragma once

#include <windows.h>

#include <string>

namespace win32_shell {

struct BoxText {
  std::string title;
  std::string text;
  std::string accept = "OK";  // the default button: Enter
  std::string refuse;         // empty: no second button; Escape still closes, refusing
};

// Shows the box over `owner`, which is disabled meanwhile, and returns once it is closed: true
// when the player accepted. Runs a modal loop: call it outside the engine's callbacks.
bool show_box(HWND owner, const BoxText& box);

}  // namespace win32_shell
