// Converts scanned pages on a thread of its own while the scanner reads the
// next one, as scanning programs encode while they read. At most two pages
// are held: the one being converted and the one being read, since a page is
// handed over only once the converter has finished the previous one.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "scanning/ScanImage.h"

namespace kalv::scanning {

class TPageConveyor {
public:
    using TConvert = std::function<void(TPageImage* page, int index)>;
    // Takes a page once it is converted.
    using TRelease = std::function<void(TBitmap page)>;

    TPageConveyor(TConvert convert, TRelease release);
    // Waits for the page in hand; a failure no one asked for is dropped.
    ~TPageConveyor();
    TPageConveyor(const TPageConveyor&) = delete;
    TPageConveyor& operator=(const TPageConveyor&) = delete;

    // Waits until the previous page is converted, then hands this one over.
    // Raises what converting an earlier page raised.
    void Push(TBitmap page, int index);
    // Waits for the last page; raises what converting any page raised.
    void Finish();

private:
    struct TPage {
        TBitmap bitmap;
        int index = 0;
    };

    void Run();
    void RethrowFailure();

    TConvert convert_;
    TRelease release_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<TPage> waiting_;
    bool busy_ = false;
    bool closing_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace kalv::scanning
