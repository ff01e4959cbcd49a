// A libcurl that behaves as an older release does: the options whose numbers OLD_CURL_UNKNOWN
// lists (comma separated) are answered CURLE_UNKNOWN_OPTION and have no effect; everything else
// is the system library's own, which this one links to.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

namespace {

bool unknown(CURLoption option) {
  const char* list = std::getenv("OLD_CURL_UNKNOWN");
  if (!list) return false;
  const std::string wanted = "," + std::string(list) + ",";
  return wanted.find("," + std::to_string(static_cast<int>(option)) + ",") != std::string::npos;
}

using Setopt = CURLcode (*)(CURL*, CURLoption, ...);

Setopt real_setopt() {
  static const Setopt real = [] {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    return library ? reinterpret_cast<Setopt>(dlsym(library, "curl_easy_setopt")) : nullptr;
  }();
  return real;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CURLcode curl_easy_setopt(CURL* curl,
                                                                           CURLoption option,
                                                                           ...) {
  if (unknown(option)) return CURLE_UNKNOWN_OPTION;
  const Setopt real = real_setopt();
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = real(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(curl, option, va_arg(args, curl_off_t));
  } else {
    result = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}
