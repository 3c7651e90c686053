// libproxy, opened on first use (see core/LazyLibrary.h): the first outgoing
// request that asks the system for its proxy opens it.
#include "core/LazyLibrary.h"

#include <proxy.h>

namespace {

kalv::TLazyLibrary& Proxy() {
    static kalv::TLazyLibrary library("libproxy.so.1");
    return library;
}

}  // namespace

pxProxyFactory* px_proxy_factory_new(void) { return KALV_LAZY_FUNCTION(Proxy(), px_proxy_factory_new)(); }
char** px_proxy_factory_get_proxies(pxProxyFactory* self, const char* url) {
    return KALV_LAZY_FUNCTION(Proxy(), px_proxy_factory_get_proxies)(self, url);
}
void px_proxy_factory_free_proxies(char** proxies) {
    KALV_LAZY_FUNCTION(Proxy(), px_proxy_factory_free_proxies)(proxies);
}
void px_proxy_factory_free(pxProxyFactory* self) { KALV_LAZY_FUNCTION(Proxy(), px_proxy_factory_free)(self); }
