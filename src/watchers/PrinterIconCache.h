// The icon a desktop shows for each printer, as Base64 text of a PNG image at
// one of four sizes. Icons come from the freedesktop icon theme ("printer" for
// local queues, "printer-network" for remote queues and network devices),
// decoded with QImageReader (safe off the GUI thread), or from a bundled
// fallback when the theme has none.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kalv {

struct TPrinterIconInfo {
    std::string name;  // the printer's name as lists show it
    std::string icon;  // Base64 of a PNG file
};

class TPrinterIconList {
public:
    void Add(TPrinterIconInfo info) { items_.push_back(std::move(info)); }
    std::size_t Count() const { return items_.size(); }
    const TPrinterIconInfo& operator[](std::size_t i) const { return items_[i]; }

    // The entry of a printer name (exact letter case), or of a name
    // "\\server\printer" an entry holding "printer " and " server"; null when none.
    const TPrinterIconInfo* FindIcon(const std::string& name) const;

private:
    std::vector<TPrinterIconInfo> items_;
};

// Edge in pixels of a size code: 1 gives 16, 3 gives 48, 4 gives 256, any other
// value above 0 gives 32.
int PrinterIconEdge(int size);

// The icons of every printer the scheduler has, in its order; empty when size
// is 0 or below. Identical icons share one text.
std::unique_ptr<TPrinterIconList> GetPrinterIconList(int size);

// The PNG of one theme icon at edge × edge pixels as Base64; the bundled
// fallback when the theme has no such icon.
std::string ThemeIconBase64(const std::string& iconName, int edge);

}  // namespace kalv
