// The canvas a printed page is drawn on: cairo for shapes, pango for text. Its
// units are printer dots (the printer's resolution); the printer attaches the
// open page's cairo context with the matching scale, so code that lays pages out
// in dots from GetXDPI/GetYDPI draws at the right size.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>

// pango's own name for its layout, so that this header needs no pango include.
typedef struct _PangoLayout PangoLayout;

namespace kalv {

class TPrinter;

struct TCanvasFont {
    std::string family = "Sans";
    double sizePt = 10;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    std::uint32_t color = 0x000000;  // 0xRRGGBB
};

struct TTextSize {
    double width = 0;
    double height = 0;
};

// The size `text` takes in `font` at `dotsPerInch`, measured without a printer
// (a page is laid out before its document begins). Reuses one layout, so
// measuring many texts in a row stays cheap; one object per thread.
class TTextMeasurer {
public:
    TTextMeasurer(const TCanvasFont& font, double dotsPerInch);
    ~TTextMeasurer();
    TTextMeasurer(const TTextMeasurer&) = delete;
    TTextMeasurer& operator=(const TTextMeasurer&) = delete;

    TTextSize Measure(const std::string& text);

private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
    PangoLayout* layout_;
};

class TPrinterCanvas {
public:
    explicit TPrinterCanvas(TPrinter* printer) : printer_(printer) {}
    virtual ~TPrinterCanvas() = default;
    TPrinterCanvas(const TPrinterCanvas&) = delete;
    TPrinterCanvas& operator=(const TPrinterCanvas&) = delete;

    virtual void BeginDoc() { pageNumber_ = 0; }
    virtual void NewPage() { BeginPage(); }
    virtual void BeginPage() { ++pageNumber_; }
    virtual void EndPage() {}
    virtual void EndDoc() {}
    int PageNumber() const { return pageNumber_; }

    // The open page's context (user space in points, origin top left) and the
    // printer resolution that maps dots onto it; Detach when the page closes.
    void Attach(cairo_t* cr, double dotsPerInch);
    void Detach() { cr_ = nullptr; }
    bool Attached() const { return cr_ != nullptr; }
    double DotsPerInch() const { return dpi_; }

    void SetPenColor(std::uint32_t rgb) { penColor_ = rgb; }
    void SetPenWidth(double dots) { penWidth_ = dots; }
    void SetBrushColor(std::uint32_t rgb) { brushColor_ = rgb; }
    // A clear brush leaves shapes unfilled.
    void SetBrushClear(bool clear) { brushClear_ = clear; }
    TCanvasFont& Font() { return font_; }

    // Coordinates in dots; rectangles as left, top, right, bottom.
    void MoveTo(double x, double y);
    void LineTo(double x, double y);
    void Rectangle(double left, double top, double right, double bottom);
    void FillRect(double left, double top, double right, double bottom);
    void Ellipse(double left, double top, double right, double bottom);
    // Text with its top-left corner at (x, y).
    void TextOut(double x, double y, const std::string& text);
    TTextSize TextExtent(const std::string& text);

    // The open page's context in dots, for renderers that draw with cairo
    // directly (images, PDF pages). Requires a printing document.
    cairo_t* Handle();

protected:
    // Every drawing operation calls this first: drawing outside a document
    // raises "Printer is not printing"; between pages it opens the next page.
    virtual void Changing();

private:
    void SetSourceRgb(std::uint32_t rgb);
    void FillAndStroke();

    TPrinter* printer_;
    cairo_t* cr_ = nullptr;
    double dpi_ = 72;
    int pageNumber_ = 0;
    double penX_ = 0, penY_ = 0;
    std::uint32_t penColor_ = 0x000000;
    double penWidth_ = 1;
    std::uint32_t brushColor_ = 0xFFFFFF;
    bool brushClear_ = false;
    TCanvasFont font_;
};

}  // namespace kalv
