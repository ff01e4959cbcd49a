#include "shell/gtk/page_dialog.hpp"

#include <cstdlib>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace gtk_shell {

namespace {

// One page dialog being answered. The webview's request is held until the box is gone, whatever
// ends it (a button, a key, or the window closing under it): until then the page waits.
struct PendingDialog {
  WebKitScriptDialog* request;
};

void on_response(GtkDialog* box, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(pending->request) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(pending->request, response == GTK_RESPONSE_OK);
  }
  gtk_widget_destroy(GTK_WIDGET(box));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  webkit_script_dialog_close(pending->request);
  webkit_script_dialog_unref(pending->request);
  delete pending;
}

#if LAUNCHER_TEST_HOOKS
// Test builds record what the box shows, read back from its widgets, in the file named by
// LAUNCHER_TEST_DIALOG_LOG: one JSON line per box.
void record_shown(GtkWindow* box, GtkLabel* text, const std::vector<GtkButton*>& buttons) {
  const char* log = std::getenv("LAUNCHER_TEST_DIALOG_LOG");
  if (!log || !*log) return;
  nlohmann::json shown = {{"title", gtk_window_get_title(box)},
                          {"text", gtk_label_get_text(text)},
                          {"modal", static_cast<bool>(gtk_window_get_modal(box))},
                          {"buttons", nlohmann::json::array()}};
  for (GtkButton* button : buttons) shown["buttons"].push_back(gtk_button_get_label(button));
  std::ofstream(log, std::ios::app) << shown.dump() << '\n';
}
#endif

}  // namespace

bool show_page_dialog(GtkWindow* parent, const std::string& title, WebKitScriptDialog* request) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;

  GtkWidget* box = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(box), parent);
  gtk_window_set_modal(GTK_WINDOW(box), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(box), TRUE);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(box), TRUE);
  gtk_container_set_border_width(GTK_CONTAINER(box), 6);

  // Plain text: the page's words, never read as markup or mnemonics.
  GtkWidget* text = gtk_label_new(webkit_script_dialog_get_message(request));
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_widget_set_margin_start(text, 18);
  gtk_widget_set_margin_end(text, 18);
  gtk_widget_set_margin_top(text, 18);
  gtk_widget_set_margin_bottom(text, 12);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(box))), text);

  std::vector<GtkButton*> buttons;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    buttons.push_back(
        GTK_BUTTON(gtk_dialog_add_button(GTK_DIALOG(box), "Annuler", GTK_RESPONSE_CANCEL)));
  }
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  buttons.push_back(GTK_BUTTON(ok));
  for (GtkButton* button : buttons) gtk_button_set_use_underline(button, FALSE);
  // Enter answers OK (the focus starts there); Escape closes the box, which a confirm reads as
  // Annuler.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  gtk_widget_grab_focus(ok);

  auto* pending = new PendingDialog{webkit_script_dialog_ref(request)};
  g_signal_connect(box, "response", G_CALLBACK(on_response), pending);
  g_signal_connect(box, "destroy", G_CALLBACK(on_destroy), pending);
  gtk_widget_show_all(box);
#if LAUNCHER_TEST_HOOKS
  record_shown(GTK_WINDOW(box), GTK_LABEL(text), buttons);
#endif
  return true;
}

}  // namespace gtk_shell
