// Serves the embedded asset table to the webview under app://localhost/.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "shell/asset_table.hpp"

namespace gtk_shell {

inline constexpr const char* page_scheme = "app";
inline constexpr const char* page_origin = "app://localhost";

// The table must outlive the context. HTML answers carry `content_security_policy`.
void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets,
                           std::string content_security_policy);

}  // namespace gtk_shell
