#include "core/LazyLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

namespace kalv {
namespace {

std::string LoaderError() {
    const char* text = dlerror();
    return text ? text : "unknown error";
}

}  // namespace

void* TLazyLibrary::Handle() {
    const std::lock_guard lock(mutex_);
    if (!handle_) {
        // RTLD_NOW: a library whose own dependencies lack a symbol fails here,
        // with the loader's text, not later in the middle of a call.
        // RTLD_LOCAL: its symbols stay out of the way of libraries loaded later.
        handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error("Cannot load " + soname_ + ": " + LoaderError());
    }
    return handle_;
}

void* TLazyLibrary::Symbol(const char* symbol) {
    void* handle = Handle();
    dlerror();  // a stale text must not be taken for this look-up's
    void* address = dlsym(handle, symbol);
    if (!address) throw std::runtime_error("Cannot find " + std::string(symbol) + " in " + soname_ + ": " + LoaderError());
    return address;
}

}  // namespace kalv
