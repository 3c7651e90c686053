// A shared library opened the first time one of its functions is called
// rather than when the program starts. Libraries that only a job, a scan or a
// fetched file needs would otherwise be mapped, with everything they link, in
// every idle run: the image library scans once used touched 3 MB of codec
// pages at start.
//
// A unit that uses such a library calls its C functions as declared in the
// library's own header and does not link it; one file per library defines
// those functions, each forwarding to the library's own:
//
//     int TIFFWriteDirectory(TIFF* tiff) {
//         return KALV_LAZY_FUNCTION(Tiff(), TIFFWriteDirectory)(tiff);
//     }
//
// The header's declaration checks each definition's signature (a definition
// that differs conflicts with it, or leaves the C symbol undefined at link),
// and the resolved symbol is given that same type. Forwarding files are built with
// -fvisibility=hidden: were a program to export a forwarding definition
// (which it does once any library it links calls that function), the calls of
// that library, and of the forwarded library to itself, would come here.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace kalv {

class TLazyLibrary {
public:
    // `soname` as the dynamic loader looks it up, such as "libsane.so.1".
    explicit TLazyLibrary(std::string soname) : soname_(std::move(soname)) {}
    TLazyLibrary(const TLazyLibrary&) = delete;
    TLazyLibrary& operator=(const TLazyLibrary&) = delete;

    // The address of `symbol`, opening the library first when this is its
    // first use. Throws std::runtime_error naming the library, and the symbol
    // where the library loads but lacks it. A library that could not be
    // opened is tried again on the next call. Once open it stays open for the
    // rest of the run: its functions keep state (codecs, global settings).
    void* Symbol(const char* symbol);

private:
    void* Handle();

    const std::string soname_;
    std::mutex mutex_;
    void* handle_ = nullptr;
};

// `Forwarder` is the forwarding definition itself: it keys the cached address
// and gives its type. The address is looked up once; a failed look-up throws
// and is tried again on the next call.
template <auto Forwarder>
decltype(Forwarder) LazyFunction(TLazyLibrary& library, const char* symbol) {
    static const auto resolved = reinterpret_cast<decltype(Forwarder)>(library.Symbol(symbol));
    return resolved;
}

}  // namespace kalv

// The library's own `function`, for the definition of the same name to call.
#define KALV_LAZY_FUNCTION(library, function) ::kalv::LazyFunction<&function>(library, #function)
