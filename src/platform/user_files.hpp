// The player's own folder for this program (beside the webview's data) and the small files kept
// there across runs.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/outcome.hpp"

namespace platform {

// The per-user folder named by `identifier`, the one the window's webview keeps its data in:
// Linux $XDG_DATA_HOME/{identifier} ($HOME/.local/share when unset), Windows
// %LOCALAPPDATA%\{identifier}. Not created here. The failure is a French description.
Outcome<std::filesystem::path> user_data_folder(std::string_view identifier);

// Replaces `target` with `bytes` so that a crash or power cut leaves either the old file or the
// whole new one: written to a new file beside it, flushed to disk, renamed over it. Creates the
// parent folder when missing. A failure leaves `target` as it was and no temporary file behind;
// its text is the system's description.
Outcome<void> replace_file_durably(const std::filesystem::path& target, std::string_view bytes);

}  // namespace platform
