// libcurl, loaded the first time a program calls it.
//
// libcurl brings two dozen libraries of its own (TLS, Kerberos, LDAP, SSH,
// IDN, ...), and a program that names it among its libraries maps, binds
// and initialises all of them at every start, which costs more than the
// rest of a short process's life: an agent's MCP proxy, the keeper below a
// program, `--version`. Only the update check, sign-in and the avatars
// speak HTTP, so the programs are linked against these definitions of the
// libcurl functions they call instead, and each hands its call to libcurl,
// opened once, on the first call of any. The callers keep libcurl's header,
// its types and its compile-time checks of curl_easy_setopt's arguments.
//
// A machine without libcurl gets the answers libcurl gives a handle it
// cannot make: no handle, CURLE_FAILED_INIT, and the reason as the error
// text.

#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include <curl/curl.h>

namespace {

struct Curl {
  void* lib = nullptr;
  std::string failure;  // why it did not open, when `lib` is null
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  void (*release)(void*) = nullptr;
};

template <class F>
bool find(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

Curl open_curl() {
  Curl c;
  // Its own namespace of symbols: nothing of the program binds to it, nor
  // it to these definitions of its functions.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    c.failure = why ? why : "libcurl.so.4 did not open";
    return c;
  }
  const bool all = find(lib, "curl_global_init", c.global_init) && find(lib, "curl_easy_init", c.easy_init) &&
                   find(lib, "curl_easy_setopt", c.easy_setopt) && find(lib, "curl_easy_perform", c.easy_perform) &&
                   find(lib, "curl_easy_getinfo", c.easy_getinfo) && find(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                   find(lib, "curl_easy_strerror", c.easy_strerror) &&
                   find(lib, "curl_slist_append", c.slist_append) &&
                   find(lib, "curl_slist_free_all", c.slist_free_all) && find(lib, "curl_url", c.url) &&
                   find(lib, "curl_url_set", c.url_set) && find(lib, "curl_url_get", c.url_get) &&
                   find(lib, "curl_url_cleanup", c.url_cleanup) && find(lib, "curl_free", c.release);
  if (!all) {
    c.failure = "libcurl.so.4 lacks a function this program calls";
    ::dlclose(lib);
    return c;
  }
  c.lib = lib;
  return c;
}

// Opened on the first call, by whichever thread makes it; kept open for the
// process's life.
const Curl& curl() {
  static const Curl c = open_curl();
  return c;
}

}  // namespace

// The names are in parentheses: libcurl's header makes curl_easy_setopt and
// curl_easy_getinfo macros that check their arguments' types.
extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl& c = curl();
  return c.lib ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl& c = curl();
  return c.lib ? c.easy_init() : nullptr;
}

CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  const Curl& c = curl();
  if (!c.lib || !handle) return CURLE_FAILED_INIT;
  // The one argument's type follows from the option's number, as libcurl
  // itself reads it.
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c.easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = c.easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = c.easy_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = c.easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = c.easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
  const Curl& c = curl();
  return c.lib && handle ? c.easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  const Curl& c = curl();
  if (!c.lib || !handle) return CURLE_FAILED_INIT;
  // Always where the answer goes.
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return c.easy_getinfo(handle, info, out);
}

void curl_easy_cleanup(CURL* handle) {
  const Curl& c = curl();
  if (c.lib && handle) c.easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl& c = curl();
  return c.lib ? c.easy_strerror(code) : c.failure.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl& c = curl();
  return c.lib ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const Curl& c = curl();
  if (c.lib && list) c.slist_free_all(list);
}

CURLU* curl_url() {
  const Curl& c = curl();
  return c.lib ? c.url() : nullptr;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const Curl& c = curl();
  return c.lib && handle ? c.url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const Curl& c = curl();
  return c.lib && handle ? c.url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU* handle) {
  const Curl& c = curl();
  if (c.lib && handle) c.url_cleanup(handle);
}

void curl_free(void* p) {
  const Curl& c = curl();
  if (c.lib && p) c.release(p);
}

}  // extern "C"
