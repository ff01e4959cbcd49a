/*
 * Serialises records; a lone string takes the same path, so both are escaped and repaired alike.
 */
#include "core/json.hpp"

std::string json_text(const JsonRecord& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_string(std::string_view text) { return json_text(JsonRecord(std::string(text))); }
