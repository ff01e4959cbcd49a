// JSON for the launcher's records. Records reach the page with their members in a fixed order,
// so they are built as ordered objects and written as text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

using JsonRecord = nlohmann::ordered_json;

// Compact JSON text; text that is not UTF-8 is repaired with U+FFFD instead of failing.
std::string json_text(const JsonRecord& value);

// The text as one JSON string literal.
std::string json_string(std::string_view text);
