/*
 * Defines the curl_* functions the program calls and passes each call to the real libcurl, opened
 * at run time. Load opens the library and fills one table, Api, with all the function pointers;
 * every forwarder fetches that table and checks ok() before using a pointer. If the library or a
 * single symbol is missing, all forwarders take their fallback and nothing aborts. The two
 * variadic functions must read their argument and pass it on with a fitting type.
 */
#include "extras/lazycurl/lazycurl.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>

namespace {

// An empty error means that every pointer below is set; otherwise some or all are null and must
// not be called.
struct Api {
  std::string error;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  bool ok() const { return error.empty(); }
};

template <typename F>
bool Bind(void* lib, const char* name, F* fn, std::string* error) {
  // F is deduced from the table field, so the cast gives the pointer exactly that field's type. On
  // failure the field stays null and only the first missing name is recorded.
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    if (error->empty()) *error = std::string("libcurl: no symbol ") + name;
    return false;
  }
  *fn = reinterpret_cast<F>(sym);
  return true;
}

// Loaded once, on the first call of any curl_* function; never unloaded
// (handles may live until exit).
const Api& Load() {
  static const Api api = [] {
    Api a;
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      a.error = why != nullptr ? why : "libcurl.so.4: cannot be loaded";
      return a;
    }
    // All lookups write to the same error, so one failure anywhere makes ok() false for the whole
    // table.
    std::string& e = a.error;
    Bind(lib, "curl_global_init", &a.global_init, &e);
    Bind(lib, "curl_easy_init", &a.easy_init, &e);
    Bind(lib, "curl_easy_setopt", &a.easy_setopt, &e);
    Bind(lib, "curl_easy_perform", &a.easy_perform, &e);
    Bind(lib, "curl_easy_cleanup", &a.easy_cleanup, &e);
    Bind(lib, "curl_easy_reset", &a.easy_reset, &e);
    Bind(lib, "curl_easy_getinfo", &a.easy_getinfo, &e);
    Bind(lib, "curl_easy_strerror", &a.easy_strerror, &e);
    Bind(lib, "curl_slist_append", &a.slist_append, &e);
    Bind(lib, "curl_slist_free_all", &a.slist_free_all, &e);
    return a;
  }();
  return api;
}

}  // namespace

namespace lazycurl {

std::string LoadError() { return Load().error; }

}  // namespace lazycurl

// The forwarders. A handle or list can only exist once libcurl is loaded,
// so the functions that take one need no fallback beyond doing nothing.
extern "C" {

CURLcode curl_global_init(long flags) {
  const Api& a = Load();
  return a.ok() ? a.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Api& a = Load();
  return a.ok() ? a.easy_init() : nullptr;
}

// The option's number tells its argument's type, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  // A variadic argument cannot be forwarded as it is; it must be taken out with its own type.
  // Option numbers come in bands of 10000 per type, tested in ascending order: CURLOPT_NOSIGNAL
  // (99) is read as a long, CURLOPT_URL (10002) as a pointer, CURLOPT_WRITEFUNCTION (20011) as a
  // function pointer and CURLOPT_RESUME_FROM_LARGE (30116) as a curl_off_t.
  const Api& a = Load();
  if (!a.ok()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = a.easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = a.easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Fn = void (*)();
    rc = a.easy_setopt(h, option, va_arg(ap, Fn));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t is 64 bits wide even where long has 32, so reading a long here could cut off
    // large offsets.
    rc = a.easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = a.easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) {
  const Api& a = Load();
  return a.ok() ? a.easy_perform(h) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* h) {
  const Api& a = Load();
  if (a.ok()) a.easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  const Api& a = Load();
  if (a.ok()) a.easy_reset(h);
}

// Every CURLINFO answer is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const Api& a = Load();
  // The caller's variable is left unwritten in this case.
  if (!a.ok()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return a.easy_getinfo(h, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const Api& a = Load();
  return a.ok() ? a.easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const Api& a = Load();
  // On nullptr the list passed in is unchanged and still belongs to the caller.
  return a.ok() ? a.slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const Api& a = Load();
  if (a.ok()) a.slist_free_all(list);
}

}  // extern "C"
