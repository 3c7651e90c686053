// Paper names a page gives an installed printer, such as "Custom.100x150mm".
// The input is the name; what the installed-printer target does with it is
// done here: recognise it, read it, convert it to millimetres and to tenths of
// a millimetre. The other units are tried too.
//
// Checked: a name is read exactly when it is recognised (or it has too many
// digits for a double); a unit that is none of the three changes nothing.
#include "support/FuzzSupport.h"

#include "jobs/CustomPaperSize.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace {

using namespace kalv;

std::optional<TCustomPaperSize> ReadName(std::string_view name) {
    try {
        return TCustomPaperSize(name);
    } catch (const ECustomPaperSize&) {
        return std::nullopt;
    }
}

void TryTenths(const TCustomPaperSize& size) {
    try {
        const TPaperTenthsOfMm tenths = size.InTenthsOfMm();
        if (size.Width() >= 0 && tenths.width < 0) fuzz::Fail("a width came out negative");
        if (size.Height() >= 0 && tenths.height < 0) fuzz::Fail("a height came out negative");
    } catch (const ECustomPaperSize&) {
        // Out of range for a printer: the paper is left as it was.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name = fuzz::AsText(data, size);
    const bool recognised = TCustomPaperSize::IsCustomPaperName(name);
    const std::optional<TCustomPaperSize> read = ReadName(name);
    if (read && !recognised) fuzz::Fail("a name that is not recognised was read");
    // Only a dimension beyond a double's range (300 digits and more) is refused once recognised.
    if (recognised && !read && name.size() < 300) fuzz::Fail("a recognised name could not be read");
    if (!read) return 0;
    if (!(read->Width() >= 0) || !(read->Height() >= 0)) fuzz::Fail("a dimension was read as negative or NaN");
    TryTenths(*read);

    TCustomPaperSize unknownUnit = *read;
    unknownUnit.ConvertUnit(static_cast<TPaperUnit>(7));
    if (unknownUnit.Unit() != read->Unit() || unknownUnit.Width() != read->Width()) {
        fuzz::Fail("an unknown unit changed the size");
    }
    for (const TPaperUnit unit : {TPaperUnit::Millimetres, TPaperUnit::Centimetres, TPaperUnit::Inches}) {
        TCustomPaperSize converted = *read;
        converted.ConvertUnit(unit);
        if (converted.Unit() != unit) fuzz::Fail("ConvertUnit did not take the unit");
        TryTenths(converted);
    }
    return 0;
}
