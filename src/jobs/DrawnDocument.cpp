/*
 * Wraps page drawing in a printer document, unless one is already open, and reads page-list
 * entries as positive numbers.
 */
#include "jobs/DrawnDocument.h"

#include "printer/OstPrinters.h"

#include <charconv>

namespace kalv {

std::uint32_t PrintDrawnDocument(TPrinter& printer, const std::function<void()>& drawPages) {
    if (printer.Printing()) {
        drawPages();
        return 0;
    }
    printer.BeginDoc();
    try {
        drawPages();
    } catch (...) {
        try {
            printer.Abort();
        } catch (...) {
            // The drawing failure is the one worth reporting.
        }
        throw;
    }
    return static_cast<std::uint32_t>(printer.EndDoc());
}

std::int64_t ReadPageNumber(const std::string& page) {
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(page.data(), page.data() + page.size(), number);
    // "12a" stops before the end, "-3" and "0" are not positive, and too many digits set `error`:
    // all give 0.
    return error == std::errc() && end == page.data() + page.size() && number > 0 ? number : 0;
}

}  // namespace kalv
