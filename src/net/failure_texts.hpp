// French descriptions of network failures, the part after a failure text's French prefix
// ("Téléchargement échoué (Data/x.MPQ): ..."). The failures a player meets often (server
// unknown or unreachable, time-outs, certificate refused, connection cut, an HTTP status) are
// described in French and name the server; any other keeps libcurl's own description.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace net {

// A transfer that libcurl ended with `curl_code` (a CURLcode) while fetching `url`.
// `library_text` is curl_easy_strerror's text, `detail` the error buffer's (may be empty).
std::string transfer_failure_text(int curl_code, std::string_view library_text,
                                  std::string_view detail, std::string_view url);

// A final response with a status of 400 to 599; `reason` is the reason phrase (may be empty).
std::string http_status_text(long status, std::string_view reason);

// One of the client's own time limits ran out.
enum class TimeLimit {
  head,  // no response head
  read,  // no body data since the last piece
  body,  // a whole text body not complete
};
std::string time_limit_text(TimeLimit limit, std::chrono::milliseconds duration);

}  // namespace net
