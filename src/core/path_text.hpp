// A native path as UTF-8 text for the page or a message.
#pragma once

#include <filesystem>
#include <string>

// Keeps the system's own separators, drops a trailing separator unless the path is a root, and
// replaces what cannot be represented (an unpaired UTF-16 surrogate on Windows, a byte sequence
// that is not UTF-8 elsewhere) by U+FFFD.
std::string path_text(const std::filesystem::path& path);
