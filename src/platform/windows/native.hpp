// Windows platform files only: what they share (the form in which a path is handed to the
// system, command-line quoting, the text of the last system error).
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// `path` as given when it is short; past the classic 260-character limit, its extended form
// (\\?\C:\... or \\?\UNC\server\...) with every separator a backslash and empty, "." and ".."
// pieces resolved, since the system no longer cleans that form up itself.
std::wstring system_path(const std::filesystem::path& path);

// One argument of a command line, quoted as CommandLineToArgvW reads it back.
std::wstring quoted_argument(const std::wstring& argument);

// error_text() of the calling thread's GetLastError().
std::string last_error();

}  // namespace platform
