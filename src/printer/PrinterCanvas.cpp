/*
 * Draws shapes with cairo and text with pango, in printer dots, on whichever page context is
 * attached. Each public drawing call first goes through Changing, which may have the printer open
 * a page and so replace the context; only then is a path or layout built. Pen, brush and font live
 * in the canvas rather than in cairo, so they outlast a page and are applied anew at each
 * operation. A separate measurer sizes text with the same layout code but without a printer.
 */
#include "printer/PrinterCanvas.h"

#include "printer/OstPrinters.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <memory>

namespace kalv {

namespace {

struct TGObjectDeleter {
    void operator()(void* object) const { g_object_unref(object); }
};
struct TFontDescriptionDeleter {
    void operator()(PangoFontDescription* description) const { pango_font_description_free(description); }
};

}  // namespace

void TPrinterCanvas::Attach(cairo_t* cr, double dotsPerInch) {
    cr_ = cr;
    // A resolution of zero or less falls back to 72, where one dot is one point.
    dpi_ = dotsPerInch > 0 ? dotsPerInch : 72;
}

// Without a printer nothing is checked or opened, so the owner must have attached a context
// beforehand. Otherwise the printer's BeginPage is expected to call Attach, which is why cr_ is
// tested a second time.
void TPrinterCanvas::Changing() {
    if (!printer_) return;
    printer_->CheckPrinting(true);
    if (!cr_) printer_->BeginPage();
    if (!cr_) throw EPrinter("The printer has no drawing surface");
}

cairo_t* TPrinterCanvas::Handle() {
    Changing();
    return cr_;
}

void TPrinterCanvas::SetSourceRgb(std::uint32_t rgb) {
    // For example, 0xFF8000 gives red 1.0, green 128/255 (about 0.5) and blue 0.
    cairo_set_source_rgb(cr_, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

void TPrinterCanvas::FillAndStroke() {
    if (!brushClear_) {
        SetSourceRgb(brushColor_);
        // Keeps the path for the stroke below, which then consumes it; the outline is painted over
        // the edge of the fill.
        cairo_fill_preserve(cr_);
    }
    SetSourceRgb(penColor_);
    cairo_set_line_width(cr_, penWidth_);
    cairo_stroke(cr_);
}

void TPrinterCanvas::MoveTo(double x, double y) {
    Changing();
    penX_ = x;
    penY_ = y;
}

void TPrinterCanvas::LineTo(double x, double y) {
    Changing();
    // Starts from the canvas's own pen position, since cairo's current point is lost with each
    // stroke and moved by TextOut.
    cairo_move_to(cr_, penX_, penY_);
    cairo_line_to(cr_, x, y);
    SetSourceRgb(penColor_);
    cairo_set_line_width(cr_, penWidth_);
    cairo_stroke(cr_);
    penX_ = x;
    penY_ = y;
}

void TPrinterCanvas::Rectangle(double left, double top, double right, double bottom) {
    Changing();
    cairo_rectangle(cr_, left, top, right - left, bottom - top);
    FillAndStroke();
}

// Uses the brush colour even when the brush is clear, and draws no outline.
void TPrinterCanvas::FillRect(double left, double top, double right, double bottom) {
    Changing();
    cairo_rectangle(cr_, left, top, right - left, bottom - top);
    SetSourceRgb(brushColor_);
    cairo_fill(cr_);
}

void TPrinterCanvas::Ellipse(double left, double top, double right, double bottom) {
    Changing();
    const double width = right - left, height = bottom - top;
    // A zero scale is a matrix that cannot be inverted and would put the context into a lasting
    // error state.
    if (width == 0 || height == 0) return;
    cairo_save(cr_);
    // A unit circle is stretched to the box: corners (10, 20) and (110, 60) give centre (60, 40)
    // and scales 50 and 20.
    cairo_translate(cr_, left + width / 2, top + height / 2);
    cairo_scale(cr_, width / 2, height / 2);
    cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr_);  // the path keeps its shape; the pen width is not scaled
    FillAndStroke();
}

namespace {

// The context passed in supplies the transform and font options the layout is shaped with. At 600
// dpi a 12 pt font becomes 100 dots, times PANGO_SCALE.
std::unique_ptr<PangoLayout, TGObjectDeleter> MakeLayout(cairo_t* cr, const TCanvasFont& font, double dpi,
                                                         const std::string& text) {
    std::unique_ptr<PangoLayout, TGObjectDeleter> layout(pango_cairo_create_layout(cr));
    std::unique_ptr<PangoFontDescription, TFontDescriptionDeleter> description(pango_font_description_new());
    pango_font_description_set_family(description.get(), font.family.c_str());
    // Points to dots: the user space is in dots, so the size is absolute.
    pango_font_description_set_absolute_size(description.get(), font.sizePt * dpi / 72.0 * PANGO_SCALE);
    pango_font_description_set_weight(description.get(), font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(description.get(), font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout.get(), description.get());
    if (font.underline || font.strikeOut) {
        PangoAttrList* attributes = pango_attr_list_new();
        if (font.underline) pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (font.strikeOut) pango_attr_list_insert(attributes, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(layout.get(), attributes);
        // The layout holds its own reference to the list, and the list owns the inserted
        // attributes, so only the local reference is dropped.
        pango_attr_list_unref(attributes);
    }
    pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
    return layout;
}

}  // namespace

// The initialisers rely on the member order surface, context, layout, as each is made from the one
// before. The layout is released into a raw pointer that the destructor must unref.
TTextMeasurer::TTextMeasurer(const TCanvasFont& font, double dotsPerInch)
    : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1)),
      cr_(cairo_create(surface_)),
      layout_(MakeLayout(cr_, font, dotsPerInch, {}).release()) {}

TTextMeasurer::~TTextMeasurer() {
    g_object_unref(layout_);
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

TTextSize TTextMeasurer::Measure(const std::string& text) {
    pango_layout_set_text(layout_, text.c_str(), static_cast<int>(text.size()));
    int width = 0, height = 0;
    pango_layout_get_size(layout_, &width, &height);
    // Pango reports integer units of 1/PANGO_SCALE dot; the division keeps the fraction.
    return {static_cast<double>(width) / PANGO_SCALE, static_cast<double>(height) / PANGO_SCALE};
}

void TPrinterCanvas::TextOut(double x, double y, const std::string& text) {
    Changing();
    auto layout = MakeLayout(cr_, font_, dpi_, text);
    cairo_move_to(cr_, x, y);
    SetSourceRgb(font_.color);
    pango_cairo_show_layout(cr_, layout.get());
}

// Calls Changing like a drawing operation, so measuring between pages opens the next page.
TTextSize TPrinterCanvas::TextExtent(const std::string& text) {
    Changing();
    auto layout = MakeLayout(cr_, font_, dpi_, text);
    int width = 0, height = 0;
    pango_layout_get_size(layout.get(), &width, &height);
    return {static_cast<double>(width) / PANGO_SCALE, static_cast<double>(height) / PANGO_SCALE};
}

}  // namespace kalv
