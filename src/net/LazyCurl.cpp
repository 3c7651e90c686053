// libcurl, opened on first use (see core/LazyLibrary.h): the first fetched
// file or IPP message opens it with its LDAP, SSH, RTMP and HTTP/2 libraries.
// Every transfer starts with curl_global_init (OstHTTP.cpp), as before.
#include "core/LazyLibrary.h"

#include <curl/curl.h>

#include <cstdarg>

namespace {

kalv::TLazyLibrary& Curl() {
    static kalv::TLazyLibrary library("libcurl.so.4");
    return library;
}

// Any callback: every function pointer is passed alike, and libcurl reads
// each as the type its option names.
using TAnyFunction = void (*)();

}  // namespace

CURLcode curl_global_init(long flags) { return KALV_LAZY_FUNCTION(Curl(), curl_global_init)(flags); }

CURL* curl_easy_init(void) { return KALV_LAZY_FUNCTION(Curl(), curl_easy_init)(); }
void curl_easy_cleanup(CURL* curl) { KALV_LAZY_FUNCTION(Curl(), curl_easy_cleanup)(curl); }
CURLcode curl_easy_perform(CURL* curl) { return KALV_LAZY_FUNCTION(Curl(), curl_easy_perform)(curl); }
const char* curl_easy_strerror(CURLcode code) { return KALV_LAZY_FUNCTION(Curl(), curl_easy_strerror)(code); }

// A variadic function cannot pass its "..." on: the one value after the
// option is read as the type of the option's range (curl.h numbers options
// by type) and handed over as that type.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const auto setopt = KALV_LAZY_FUNCTION(Curl(), curl_easy_setopt);
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = setopt(curl, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = setopt(curl, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = setopt(curl, option, va_arg(arguments, TAnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = setopt(curl, option, va_arg(arguments, curl_off_t));
    } else {
        result = setopt(curl, option, va_arg(arguments, curl_blob*));
    }
    va_end(arguments);
    return result;
}

// Every answer comes back through one pointer, whose type the information's
// type bits name; libcurl reads it the same way.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const auto getinfo = KALV_LAZY_FUNCTION(Curl(), curl_easy_getinfo);
    va_list arguments;
    va_start(arguments, info);
    CURLcode result = CURLE_UNKNOWN_OPTION;
    switch (info & CURLINFO_TYPEMASK) {
        case CURLINFO_STRING: result = getinfo(curl, info, va_arg(arguments, const char**)); break;
        case CURLINFO_LONG: result = getinfo(curl, info, va_arg(arguments, long*)); break;
        case CURLINFO_DOUBLE: result = getinfo(curl, info, va_arg(arguments, double*)); break;
        case CURLINFO_SLIST: result = getinfo(curl, info, va_arg(arguments, curl_slist**)); break;
        case CURLINFO_SOCKET: result = getinfo(curl, info, va_arg(arguments, curl_socket_t*)); break;
        case CURLINFO_OFF_T: result = getinfo(curl, info, va_arg(arguments, curl_off_t*)); break;
        default: break;
    }
    va_end(arguments);
    return result;
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
    return KALV_LAZY_FUNCTION(Curl(), curl_slist_append)(list, data);
}
void curl_slist_free_all(curl_slist* list) { KALV_LAZY_FUNCTION(Curl(), curl_slist_free_all)(list); }
void curl_free(void* p) { KALV_LAZY_FUNCTION(Curl(), curl_free)(p); }

CURLU* curl_url(void) { return KALV_LAZY_FUNCTION(Curl(), curl_url)(); }
void curl_url_cleanup(CURLU* handle) { KALV_LAZY_FUNCTION(Curl(), curl_url_cleanup)(handle); }
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    return KALV_LAZY_FUNCTION(Curl(), curl_url_get)(handle, what, part, flags);
}
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    return KALV_LAZY_FUNCTION(Curl(), curl_url_set)(handle, what, part, flags);
}
