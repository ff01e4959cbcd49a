#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace gtk_shell {

// Shows the page's alert or confirm in a modal box of the launcher's own, over `parent`: the
// window's title, the page's text as it is, "OK" (and "Annuler" for a confirm), Enter for OK
// and Escape for Annuler. The page waits for the answer, as with the webview's own box. Returns
// false, showing nothing, for the dialogs it leaves to the webview (prompt, leave-page).
bool show_page_dialog(GtkWindow* parent, const std::string& title, WebKitScriptDialog* request);

}  // namespace gtk_shell
