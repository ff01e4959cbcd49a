/*
 * Shows a modal box with one or two buttons and reports whether it was accepted. show_box() writes
 * a dialog template into memory with provisional sizes and runs it; on WM_INITDIALOG
 * box_procedure() calls lay_out(), which measures the text in the real font and sets the final
 * geometry. The button pressed ends the dialog with 1 or 0, which show_box() turns into its
 * result.
 */
#include "shell/win32/message_box.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "shell/win32/wide_text.hpp"

namespace win32_shell {

namespace {

constexpr int text_id = 100;
// Dialog units: the box's width and its margins.
constexpr short box_width = 260;
constexpr short margin = 10;
constexpr short button_width = 60;
constexpr short button_height = 14;

// A dialog template built in memory (no resource file): words appended in the layout
// DialogBoxIndirect reads.
class Template {
 public:
  void word(std::uint16_t value) { words_.push_back(value); }
  void dword(std::uint32_t value) {
    // Low word first, the little-endian order of a DWORD in memory.
    word(static_cast<std::uint16_t>(value & 0xFFFF));
    word(static_cast<std::uint16_t>(value >> 16));
  }
  void text(const std::wstring& value) {
    for (wchar_t c : value) word(static_cast<std::uint16_t>(c));
    word(0);
  }
  void align() {
    // Each item must start on a DWORD boundary: after 33 words one zero word is added, after 34
    // none.
    if (words_.size() % 2) word(0);
  }
  void item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD control_class,
            const std::wstring& label) {
    align();
    dword(style | WS_CHILD | WS_VISIBLE);
    dword(0);  // extended style
    word(static_cast<std::uint16_t>(x));
    word(static_cast<std::uint16_t>(y));
    word(static_cast<std::uint16_t>(cx));
    word(static_cast<std::uint16_t>(cy));
    word(id);
    // 0xFFFF announces that the class is given as a number, not as a name.
    word(0xFFFF);
    word(control_class);
    text(label);
    word(0);  // no creation data
  }
  // Valid until the next append, which may move the vector's storage.
  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  std::vector<std::uint16_t> words_;
};

constexpr WORD button_class = 0x0080;
constexpr WORD static_class = 0x0082;

// Fits the text's height, then places the buttons below it, right-aligned, and centres the box
// over its owner.
void lay_out(HWND box) {
  HWND text = GetDlgItem(box, text_id);
  RECT text_box;
  GetWindowRect(text, &text_box);
  // Screen to client coordinates, since SetWindowPos places a child relative to its parent.
  MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&text_box), 2);
  const int width = text_box.right - text_box.left;
  // One more character for the terminating null that GetWindowTextW writes.
  std::wstring content(static_cast<std::size_t>(GetWindowTextLengthW(text)) + 1, L'\0');
  GetWindowTextW(text, content.data(), static_cast<int>(content.size()));
  HDC dc = GetDC(text);
  HGDIOBJ old_font = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(box, WM_GETFONT, 0, 0)));
  RECT measured = {0, 0, width, 0};
  // DT_CALCRECT only measures. DT_NOPREFIX matches the control's SS_NOPREFIX, so an ampersand
  // counts as it is drawn.
  DrawTextW(dc, content.c_str(), -1, &measured, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old_font);
  ReleaseDC(text, dc);
  const int text_height = std::max<int>(measured.bottom, 8);
  SetWindowPos(text, nullptr, text_box.left, text_box.top, width, text_height,
               SWP_NOZORDER | SWP_NOACTIVATE);

  // Not a rectangle but four lengths converted from dialog units to pixels: the margin, then the
  // button's width and height.
  RECT units = {margin, margin, button_width, button_height};
  MapDialogRect(box, &units);
  const int gap = units.left, button_w = units.right, button_h = units.bottom;
  const int buttons_top = text_box.top + text_height + gap * 2;
  int right = text_box.right;
  // From right to left: with a right edge of 500, a button of 120 and a gap of 20, IDCANCEL starts
  // at 380 and IDOK at 250. Without IDCANCEL, IDOK takes the right edge.
  for (int id : {IDCANCEL, IDOK}) {
    HWND button = GetDlgItem(box, id);
    if (!button) continue;
    SetWindowPos(button, nullptr, right - button_w, buttons_top, button_w, button_h,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    right -= button_w + gap / 2;
  }
  RECT client = {0, 0, text_box.right + gap, buttons_top + button_h + gap};
  // Grows the client size by the frame and caption, because SetWindowPos takes the outer size.
  AdjustWindowRectEx(&client, static_cast<DWORD>(GetWindowLongPtrW(box, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(box, GWL_EXSTYLE)));
  const int outer_w = client.right - client.left, outer_h = client.bottom - client.top;
  RECT over = {};
  HWND owner = GetWindow(box, GW_OWNER);
  if (!owner || !GetWindowRect(owner, &over)) {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &over, 0);
  }
  SetWindowPos(box, nullptr, over.left + ((over.right - over.left) - outer_w) / 2,
               over.top + ((over.bottom - over.top) - outer_h) / 2, outer_w, outer_h, SWP_NOZORDER);
}

INT_PTR CALLBACK box_procedure(HWND box, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      lay_out(box);
      SetForegroundWindow(box);
      // The default button has the keyboard; returning TRUE lets the dialog manager give it.
      return TRUE;
    case WM_COMMAND:
      // Enter presses the default button (IDOK); Escape and the close box send IDCANCEL.
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        EndDialog(box, LOWORD(wparam) == IDOK ? 1 : 0);
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

bool show_box(HWND owner, const BoxText& box) {
  const bool two_buttons = !box.refuse.empty();
  Template layout;
  // DLGTEMPLATE: style, extended style, item count, position and size.
  layout.dword(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  layout.dword(0);
  // The count must match the items appended below.
  layout.word(two_buttons ? 3 : 2);
  layout.word(0);
  layout.word(0);
  layout.word(static_cast<std::uint16_t>(box_width));
  layout.word(60);
  layout.word(0);  // no menu
  layout.word(0);  // the system's dialog class
  layout.text(wide(box.title));
  // DS_SETFONT makes the size and face name part of the header.
  layout.word(9);  // point size of the font below
  layout.text(L"Segoe UI");
  layout.item(SS_LEFT | SS_NOPREFIX, margin, margin, box_width - 2 * margin, 8, text_id,
              static_class, wide(box.text));
  layout.item(BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 0, button_width, button_height, IDOK, button_class,
              wide(box.accept));
  if (two_buttons) {
    layout.item(BS_PUSHBUTTON | WS_TABSTOP, 0, 0, button_width, button_height, IDCANCEL,
                button_class, wide(box.refuse));
  }
  // Refusal gives 0 and a failure to create the box 0 or -1, so both count as not accepted.
  return DialogBoxIndirectParamW(GetModuleHandleW(nullptr), layout.get(), owner, &box_procedure,
                                 0) == 1;
}

}  // namespace win32_shell
