// libcurl's easy interface, loaded on first use.
//
// The program links the few curl_* functions it calls from here rather than
// from libcurl: each one loads libcurl.so.4 (RTLD_LOCAL) the first time any
// of them is called and forwards to it. libcurl needs some two dozen
// libraries of its own (TLS, Kerberos, LDAP, IDN, ...), whose loading and
// relocation cost every process start-up about as much as the rest of the
// program together; most commands never open a connection. Include
// <curl/curl.h> as usual; this header only adds the load check.
#ifndef TESSARINE_EXTRAS_LAZYCURL_LAZYCURL_H_
#define TESSARINE_EXTRAS_LAZYCURL_LAZYCURL_H_

#include <string>

namespace lazycurl {

// Loads libcurl now if it is not loaded yet; empty when it is usable,
// otherwise the loader's message. When libcurl cannot be loaded,
// curl_global_init and curl_easy_perform answer CURLE_FAILED_INIT and
// curl_easy_init and curl_slist_append nullptr, as libcurl itself does when
// it cannot start.
std::string LoadError();

}  // namespace lazycurl

#endif  // TESSARINE_EXTRAS_LAZYCURL_LAZYCURL_H_
