// Serves the page's origin (app://localhost/) to the webview from the page host.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/backend.hpp"

namespace gtk_shell {

// The host must outlive the context.
void register_asset_scheme(WebKitWebContext* context, const PageHost& host);

}  // namespace gtk_shell
