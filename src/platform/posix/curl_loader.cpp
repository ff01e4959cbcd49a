// libcurl loaded on the first request instead of at start (Linux). Linking it made the dynamic
// loader map and relocate its whole dependency tree (OpenSSL, Kerberos, LDAP, ssh2, ...) before
// main, a noticeable share of the window's start-up, while the first request comes after the
// window is shown. The entry points the launcher calls are defined here and forward to the
// library opened once with dlopen; everything else keeps calling them as libcurl's own.
//
// When the library is missing, the handles cannot be made (curl_easy_init and curl_multi_init
// return null, as libcurl does when it is out of memory), so every request fails through the
// callers' usual path, and the reason is printed once in French.
#define CURL_DISABLE_TYPECHECK 1  // the checking macros would rename curl_easy_setopt below
#include "platform/curl_loader.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

struct Library {
  void* handle = nullptr;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

template <typename Function>
bool bind(void* handle, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(dlsym(handle, name));
  return slot != nullptr;
}

Library open_library(const char* name) {
  Library lib;
  lib.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) return lib;
  const bool complete =
      bind(lib.handle, "curl_global_init", lib.global_init) &&
      bind(lib.handle, "curl_easy_init", lib.easy_init) &&
      bind(lib.handle, "curl_easy_cleanup", lib.easy_cleanup) &&
      bind(lib.handle, "curl_easy_perform", lib.easy_perform) &&
      bind(lib.handle, "curl_easy_setopt", lib.easy_setopt) &&
      bind(lib.handle, "curl_easy_getinfo", lib.easy_getinfo) &&
      bind(lib.handle, "curl_easy_pause", lib.easy_pause) &&
      bind(lib.handle, "curl_easy_strerror", lib.easy_strerror) &&
      bind(lib.handle, "curl_multi_init", lib.multi_init) &&
      bind(lib.handle, "curl_multi_cleanup", lib.multi_cleanup) &&
      bind(lib.handle, "curl_multi_add_handle", lib.multi_add_handle) &&
      bind(lib.handle, "curl_multi_remove_handle", lib.multi_remove_handle) &&
      bind(lib.handle, "curl_multi_perform", lib.multi_perform) &&
      bind(lib.handle, "curl_multi_poll", lib.multi_poll) &&
      bind(lib.handle, "curl_multi_info_read", lib.multi_info_read) &&
      bind(lib.handle, "curl_multi_strerror", lib.multi_strerror) &&
      bind(lib.handle, "curl_slist_append", lib.slist_append) &&
      bind(lib.handle, "curl_slist_free_all", lib.slist_free_all);
  if (!complete) {
    // Too old a libcurl (curl_multi_poll came with 7.66): as good as missing.
    dlclose(lib.handle);
    return Library{};
  }
  return lib;
}

const char* library_name = "libcurl.so.4";
std::once_flag loaded;
Library library;

// The library, opened on first use; null members when it could not be opened.
const Library& lib() {
  std::call_once(loaded, [] {
    library = open_library(library_name);
    if (!library.handle) std::fprintf(stderr, "%s\n", platform::curl_missing_text().c_str());
  });
  return library;
}

// The type of the argument that follows an option, from the option's number range
// (CURLOPTTYPE_* in curl.h).
enum class ArgumentKind { long_value, object_pointer, function_pointer, off_t_value, blob };

ArgumentKind argument_kind(CURLoption option) {
  const int number = static_cast<int>(option);
  if (number < CURLOPTTYPE_OBJECTPOINT) return ArgumentKind::long_value;
  if (number < CURLOPTTYPE_FUNCTIONPOINT) return ArgumentKind::object_pointer;
  if (number < CURLOPTTYPE_OFF_T) return ArgumentKind::function_pointer;
  if (number < CURLOPTTYPE_BLOB) return ArgumentKind::off_t_value;
  return ArgumentKind::blob;
}

}  // namespace

namespace platform {

std::string curl_missing_text() {
  return std::string("Bibliothèque réseau introuvable (") + library_name +
         ") : installez le paquet libcurl4 (Debian, Ubuntu), libcurl (Fedora) ou curl (Arch "
         "Linux).";
}

bool curl_available() { return lib().handle != nullptr; }

void set_curl_library_for_tests(const char* name) { library_name = name; }

}  // namespace platform

namespace {

const char* missing_text() {
  static const std::string text = platform::curl_missing_text();
  return text.c_str();
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return lib().global_init ? lib().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return lib().easy_init ? lib().easy_init() : nullptr; }

// Handles exist only if the library was opened, so the calls below that take one can use it.

void curl_easy_cleanup(CURL* curl) {
  if (curl) lib().easy_cleanup(curl);
}

CURLcode curl_easy_perform(CURL* curl) { return lib().easy_perform(curl); }

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
  switch (argument_kind(option)) {
    case ArgumentKind::long_value:
      result = lib().easy_setopt(curl, option, va_arg(args, long));
      break;
    case ArgumentKind::object_pointer:
    case ArgumentKind::blob:  // a pointer to a struct curl_blob
      result = lib().easy_setopt(curl, option, va_arg(args, void*));
      break;
    case ArgumentKind::function_pointer:
      result = lib().easy_setopt(curl, option, va_arg(args, void (*)()));
      break;
    case ArgumentKind::off_t_value:
      result = lib().easy_setopt(curl, option, va_arg(args, curl_off_t));
      break;
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  // Every CURLINFO takes one pointer to where the answer goes.
  va_list args;
  va_start(args, info);
  void* answer = va_arg(args, void*);
  va_end(args);
  return lib().easy_getinfo(curl, info, answer);
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) { return lib().easy_pause(curl, bitmask); }

const char* curl_easy_strerror(CURLcode code) {
  return lib().easy_strerror ? lib().easy_strerror(code) : missing_text();
}

CURLM* curl_multi_init(void) { return lib().multi_init ? lib().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return multi ? lib().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return lib().multi_add_handle(multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return lib().multi_remove_handle(multi, curl);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return lib().multi_perform(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count,
                          int timeout_ms, int* ready) {
  return lib().multi_poll(multi, extra, count, timeout_ms, ready);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return lib().multi_info_read(multi, left);
}

const char* curl_multi_strerror(CURLMcode code) {
  return lib().multi_strerror ? lib().multi_strerror(code) : missing_text();
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return lib().slist_append ? lib().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (list) lib().slist_free_all(list);
}

}  // extern "C"
