/*
 * Turns the back end's result structures into the JSON records sent to the page. Each function
 * starts from an empty object or a braced list and adds members in the order they are to be
 * written, so moving an assignment can change the text the page gets. Missing optional values
 * become null, except the download size, whose member is left out.
 */
#include "shell/page_json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {

JsonRecord string_array(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed
  // value would be null.
  JsonRecord out = JsonRecord::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

JsonRecord optional_text(const std::optional<std::string>& text) {
  // Only a missing text gives null; an empty one stays "".
  return text ? JsonRecord(*text) : JsonRecord(nullptr);
}

}  // namespace

JsonRecord to_json(const InstallProgress& p) {
  JsonRecord j = JsonRecord::object();
  j["percent"] = p.percent;
  j["file_percent"] = p.file_percent;
  j["current"] = p.current;
  j["total"] = p.total;
  j["current_file"] = p.current_file;
  j["speed"] = p.speed;
  j["eta"] = p.eta;
  return j;
}

JsonRecord to_json(const RepairReport& report) {
  JsonRecord out = JsonRecord::object();
  out["checked"] = report.checked;
  out["repaired"] = report.repaired;
  return out;
}

JsonRecord to_json(const ClientStatus& status) {
  JsonRecord out = JsonRecord::object();
  out["installed"] = status.installed;
  out["first_install"] = status.first_install;
  out["install_dir"] = status.install_dir;
  return out;
}

JsonRecord to_json(const UpdateDetails& details) {
  JsonRecord out = JsonRecord::object();
  out["exe_dir"] = details.exe_dir;
  out["to_download"] = string_array(details.to_download);
  out["to_delete"] = string_array(details.to_delete);
  return out;
}

JsonRecord to_json(const FirstCheck& check) {
  // Members in ascending order of their names.
  JsonRecord out = JsonRecord::object();
  // The test is on presence, not on value: a size of 0 is written as 0, and null means that no
  // size was recorded.
  out["actual_size"] = check.actual_size ? JsonRecord(*check.actual_size) : JsonRecord(nullptr);
  out["expected_size"] = check.expected_size;
  out["found"] = check.found;
  out["path"] = check.path;
  out["tried"] = string_array(check.tried);
  return out;
}

JsonRecord to_json(const ManifestDebugReport& report) {
  JsonRecord out = JsonRecord::object();
  out["remote_ok"] = report.remote_ok;
  out["remote_error"] = optional_text(report.remote_error);
  out["local_ok"] = report.local_ok;
  out["local_error"] = optional_text(report.local_error);
  out["local_path_tried"] = report.local_path_tried;
  JsonRecord checks = JsonRecord::array();
  // Each check goes through the FirstCheck overload above, and the report's order is kept.
  for (const auto& c : report.first_checks) checks.push_back(to_json(c));
  out["first_checks"] = std::move(checks);
  return out;
}

JsonRecord update_description(std::uint64_t rid, const UpdateOffer& offer,
                              std::string_view current_version) {
  JsonRecord d = JsonRecord::object();
  d["rid"] = rid;
  d["currentVersion"] = std::string(current_version);
  d["version"] = offer.version;
  d["date"] = optional_text(offer.pub_date);
  d["body"] = optional_text(offer.notes);
  d["rawJson"] = offer.raw_json;
  return d;
}

JsonRecord started_event(std::optional<std::uint64_t> content_length) {
  JsonRecord data = JsonRecord::object();
  // A known length of 0 is still written. Without a length, data stays {} because it was created
  // as an object, so the page finds the member data either way.
  if (content_length) data["contentLength"] = *content_length;
  return JsonRecord{{"event", "Started"}, {"data", std::move(data)}};
}

JsonRecord progress_event(std::uint64_t chunk_length) {
  // The doubled braces matter: a list of name and value pairs becomes an object, so 4096 gives
  // {"chunkLength":4096} under data.
  return JsonRecord{{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}

JsonRecord finished_event() { return JsonRecord{{"event", "Finished"}}; }
