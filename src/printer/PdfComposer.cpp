/*
 * Builds one print PDF out of pages of existing PDF files and drawings made on a cairo canvas, and
 * hands its bytes to a sink. TComposingPdfWriter gathers placements and records the canvas page by
 * page; pages with ink go into a second PDF held in memory. Finish opens that PDF as one more
 * source and calls ComposePdf, which wraps each source page as a Form XObject, copies it once into
 * the output and draws it through its placement matrix. The sink gets its first byte when qpdf
 * writes the finished document, after the pages are composed.
 */
#include "printer/PdfComposer.h"

#include "printer/OstPrinters.h"

#include <cairo-pdf.h>
#include <qpdf/ClosedFileInputSource.hh>
#include <qpdf/Constants.h>
#include <qpdf/Pl_Function.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFSystemError.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace kalv {

using TObject = QPDFObjectHandle;

// The qpdf state behind one opened source. Besides being read, the document is added to: page
// forms and wrapped dictionaries are created inside it before they are copied to an output.
struct TPdfSourceDocument::TImpl {
    // A document read from memory: qpdf reads these bytes in place, so they
    // are declared before it and outlive it.
    std::string memory;
    QPDF qpdf;
    // Filled once on opening, in document order; the position here is the pageIndex used by
    // placements and by the forms map.
    std::vector<QPDFPageObjectHelper> pages;
    // Each page's Form XObject, made once in this document and shared by every
    // document composed from it.
    std::map<int, TObject> forms;
};

namespace {

// A page that names no usable size prints as Letter, as viewers show it.
constexpr TPdfPageBox kLetterPage{};

// Returns the error for the caller to throw. Codes without a case of their own, such as a broken
// structure, are reported as a damaged file.
EPdfDocument OpenFailure(const QPDFExc& error) {
    switch (error.getErrorCode()) {
        case qpdf_e_password: return EPdfDocument(std::string(kPdfPasswordInvalid));
        case qpdf_e_system: return EPdfDocument(std::string(kPdfCannotOpen));
        case qpdf_e_unsupported: return EPdfDocument(std::string(kPdfSecurityUnsupported));
        default: return EPdfDocument(std::string(kPdfDamaged));
    }
}

// A PDF rectangle may name any two opposite corners: [612 792 0 0] becomes 0, 0, 612, 792. Without
// this the width and height would come out negative and IsUsable would refuse the box.
TObject::Rectangle Normalized(const TObject::Rectangle& r) {
    return {std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx), std::max(r.lly, r.ury)};
}

// The strict comparisons also refuse an empty box, which keeps a zero width or height from a file
// out of the divisions in PdfPageToBox.
bool IsUsable(const TObject::Rectangle& r) {
    return std::isfinite(r.llx) && std::isfinite(r.lly) && std::isfinite(r.urx) && std::isfinite(r.ury) &&
           r.urx > r.llx && r.ury > r.lly;
}

TPdfPageBox VisibleBox(QPDFPageObjectHelper& page) {
    TObject media = page.getMediaBox();
    if (!media.isRectangle()) return kLetterPage;
    const TObject::Rectangle mediaBox = Normalized(media.getArrayAsRectangle());
    if (!IsUsable(mediaBox)) return kLetterPage;
    // The visible part is where the two boxes overlap: a MediaBox of 0 0 612 792 with a CropBox of
    // -10 20 600 900 shows 0 20 600 792.
    TObject::Rectangle box = mediaBox;
    if (TObject crop = page.getCropBox(); crop.isRectangle()) {
        const TObject::Rectangle cropBox = Normalized(crop.getArrayAsRectangle());
        const TObject::Rectangle both{std::max(mediaBox.llx, cropBox.llx), std::max(mediaBox.lly, cropBox.lly),
                                      std::min(mediaBox.urx, cropBox.urx), std::min(mediaBox.ury, cropBox.ury)};
        // A CropBox outside the MediaBox leaves the MediaBox, as viewers do.
        if (IsUsable(both)) box = both;
    }
    TPdfPageBox result{box.llx, box.lly, box.urx, box.ury, 0};
    if (TObject rotate = page.getAttribute("/Rotate", false); rotate.isInteger()) {
        // The remainder keeps the sign of a negative angle, so a full turn is added before
        // dividing: -90 becomes 270 and gives 3 quarter turns, while 450 becomes 90 and gives 1.
        const long long degrees = rotate.getIntValue() % 360;
        result.quarterTurns = static_cast<int>(((degrees + 360) % 360) / 90);
    }
    return result;
}

// The page as a Form XObject of its own document: the page's content bytes as
// they are stored when it has one content stream (no decoding), else its
// streams joined by qpdf. The form is cut to what the page shows.
TObject MakePageForm(QPDF& qpdf, QPDFPageObjectHelper& page, const TPdfPageBox& box) {
    TObject form;
    TObject contents = page.getObjectHandle().getKey("/Contents");
    const bool single = contents.isStream() || (contents.isArray() && contents.getArrayNItems() == 1 &&
                                                contents.getArrayItem(0).isStream());
    if (single) {
        TObject stream = contents.isStream() ? contents : contents.getArrayItem(0);
        TObject streamDict = stream.getDict();
        form = TObject::newStream(&qpdf);
        // The bytes are still encoded, so the stream's own filter and its parameters must go with
        // them; otherwise a reader could not decode the form.
        form.replaceStreamData(stream.getRawStreamData(), streamDict.getKey("/Filter"),
                               streamDict.getKey("/DecodeParms"));
        TObject dict = form.getDict();
        dict.replaceKey("/Type", TObject::newName("/XObject"));
        dict.replaceKey("/Subtype", TObject::newName("/Form"));
        // A page may inherit its resources from the page tree. A form has no parent to inherit
        // from, so the dictionary found is set on the form itself, or an empty one when there is
        // none.
        TObject resources = page.getAttribute("/Resources", false);
        dict.replaceKey("/Resources", resources.isDictionary() ? resources : TObject::newDictionary());
    } else {
        // Without /Matrix: the page's turn is part of the placing matrix.
        form = page.getFormXObjectForPage(false);
    }
    // The page's transparency group goes on the printed page instead: the same
    // compositing as the page had, without an extra isolated group.
    form.getDict().removeKey("/Group");
    form.getDict().replaceKey("/BBox", TObject::newFromRectangle({box.left, box.bottom, box.right, box.top}));
    return form;
}

// Repeated calls for a page return a handle to the same form object, so placing it again adds no
// second copy of its content. The index must be valid: AddPage checks it before coming here.
TObject PageForm(TPdfSourceDocument::TImpl& source, int pageIndex) {
    auto found = source.forms.find(pageIndex);
    if (found != source.forms.end()) return found->second;
    QPDFPageObjectHelper& page = source.pages.at(static_cast<std::size_t>(pageIndex));
    TObject form = MakePageForm(source.qpdf, page, VisibleBox(page));
    return source.forms.emplace(pageIndex, form).first->second;
}

// Writes a number as PDF syntax wants it, without an exponent. 0.12 is printed as "0.12000" and
// cut to "0.12", and 100 becomes "100." and then "100": the loop stops at the point, so zeros of
// the whole part stay. A tiny negative such as -0.000001 ends as "-0" and is returned as "0".
std::string Number(double value) {
    if (std::fabs(value) < 1e-9) value = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.5f", value);
    std::string result = text;
    while (!result.empty() && result.back() == '0') result.pop_back();
    if (!result.empty() && result.back() == '.') result.pop_back();
    return result == "-0" ? "0" : result;
}

// A placement's matrix (output y down from the top) as a PDF "cm" (y up).
std::string PdfMatrix(const cairo_matrix_t& m, double pageHeightPt) {
    // Flipping y on the output side negates yx and yy and measures y0 from the bottom. A Letter
    // page placed at full size has yy = -1 and y0 = 792, which on a page 792 points high gives "1
    // 0 0 1 0 0".
    return Number(m.xx) + " " + Number(-m.yx) + " " + Number(m.xy) + " " + Number(-m.yy) + " " + Number(m.x0) + " " +
           Number(pageHeightPt - m.y0);
}

// Every source and copied form of one composed document.
class TComposition {
public:
    explicit TComposition(QPDF& out) : out_(out) {}

    // The form of the page in the output document, copied once.
    TObject Form(TPdfSourceDocument& source, int pageIndex) {
        // Noted here because CopyOptionalContent later visits the sources whose pages were used.
        sources_.insert(&source);
        const auto key = std::make_pair(&source, pageIndex);
        auto found = forms_.find(key);
        if (found != forms_.end()) return found->second;
        // For each source qpdf remembers which objects it has already copied, so fonts and images
        // shared by several pages arrive in the output once.
        TObject copied = out_.copyForeignObject(PageForm(source.Impl(), pageIndex));
        return forms_.emplace(key, copied).first->second;
    }

    // The page's transparency group in the output document; null when it has none.
    TObject Group(TPdfSourceDocument& source, int pageIndex) {
        const auto key = std::make_pair(&source, pageIndex);
        auto found = groups_.find(key);
        if (found != groups_.end()) return found->second;
        TObject group = source.Impl().pages.at(static_cast<std::size_t>(pageIndex)).getObjectHandle().getKey("/Group");
        // A null result is cached as well, so a page without a group is looked up once.
        TObject copied = TObject::newNull();
        if (group.isDictionary()) {
            // qpdf copies objects between documents only when they are indirect. A group written
            // directly in the page dictionary is therefore first given an object of its own in the
            // source, as a copy that leaves the page as it was.
            TObject indirect = group.isIndirect() ? group : source.Impl().qpdf.makeIndirectObject(group.shallowCopy());
            copied = out_.copyForeignObject(indirect);
        }
        return groups_.emplace(key, copied).first->second;
    }

    // Layers that are off stay off: the sources' /OCProperties, merged.
    void CopyOptionalContent() {
        for (TPdfSourceDocument* source : sources_) {
            TObject properties = source->Impl().qpdf.getRoot().getKey("/OCProperties");
            if (!properties.isDictionary()) continue;
            if (!properties.isIndirect()) properties = source->Impl().qpdf.makeIndirectObject(properties);
            // The copied lists point at the same layer objects as the forms copied before, because
            // qpdf reuses its earlier copies. That shared identity is what lets the on and off
            // states apply to the placed content.
            TObject copied = out_.copyForeignObject(properties);
            TObject have = out_.getRoot().getKey("/OCProperties");
            if (!have.isDictionary()) {
                // The first source with layers supplies the whole dictionary; those after it add
                // their entries to its /OCGs, /ON and /OFF lists.
                out_.getRoot().replaceKey("/OCProperties", copied);
                continue;
            }
            Append(have.getKey("/OCGs"), copied.getKey("/OCGs"));
            TObject haveDefaults = have.getKey("/D");
            TObject copiedDefaults = copied.getKey("/D");
            if (!haveDefaults.isDictionary() || !copiedDefaults.isDictionary()) continue;
            for (const char* key : {"/ON", "/OFF"}) {
                if (!copiedDefaults.getKey(key).isArray()) continue;
                if (!haveDefaults.getKey(key).isArray()) haveDefaults.replaceKey(key, TObject::newArray());
                Append(haveDefaults.getKey(key), copiedDefaults.getKey(key));
            }
        }
    }

private:
    // The handles are passed by value but refer to the same underlying array, so appending here
    // changes the array in the output document.
    static void Append(TObject to, TObject from) {
        if (!to.isArray() || !from.isArray()) return;
        for (auto& item : from.aitems()) to.appendItem(item);
    }

    QPDF& out_;
    std::set<TPdfSourceDocument*> sources_;
    std::map<std::pair<TPdfSourceDocument*, int>, TObject> forms_;
    std::map<std::pair<TPdfSourceDocument*, int>, TObject> groups_;
};

// Placements that name only a file open it once per composed document.
TPdfSourceDocument& SourceOf(const TPdfPagePlacement& placement,
                             std::map<std::filesystem::path, std::shared_ptr<TPdfSourceDocument>>& openedFiles) {
    // A document handed in with the placement wins over its file name. Files are told apart by the
    // path as given and are opened with default options.
    if (placement.document) return *placement.document;
    auto& opened = openedFiles[placement.file];
    if (!opened) opened = TPdfSourceDocument::Open(placement.file, {});
    return *opened;
}

void AddPage(QPDF& out, TComposition& composition, const TComposedPage& page, TPdfSourceDocument* canvasPages,
             std::map<std::filesystem::path, std::shared_ptr<TPdfSourceDocument>>& openedFiles) {
    std::string content;
    TObject xobjects = TObject::newDictionary();
    TObject group = TObject::newNull();
    int count = 0;
    for (const TPdfPagePlacement& placement : page.placements) {
        TPdfSourceDocument& source = SourceOf(placement, openedFiles);
        if (placement.pageIndex < 0 || placement.pageIndex >= source.PageCount())
            throw EPdfDocument(std::string(kPdfPageError));
        // Names need to be unique within one page only, since each page gets its own resource
        // dictionary: /P0, /P1 and so on. A source page placed twice has two names for one form.
        const std::string name = "/P" + std::to_string(count++);
        xobjects.replaceKey(name, composition.Form(source, placement.pageIndex));
        // A page can carry one transparency group, so the first placement that has one decides.
        if (group.isNull()) group = composition.Group(source, placement.pageIndex);
        // q and Q confine the matrix to this form; without them each cm would add to the one
        // before and shift the later placements.
        content += "q " + PdfMatrix(placement.transform, page.heightPt) + " cm " + name + " Do Q\n";
    }
    // Drawn last, so canvas drawings lie on top of the placed PDF pages. A canvasPage of -1 marks
    // a page on which nothing was drawn.
    if (canvasPages != nullptr && page.canvasPage >= 0) {
        // The canvas page is the same size as the printed page: drawn as it is.
        xobjects.replaceKey("/C0", composition.Form(*canvasPages, page.canvasPage));
        content += "q /C0 Do Q\n";
    }
    TObject resources = TObject::newDictionary();
    resources.replaceKey("/XObject", xobjects);
    TObject dict = TObject::parse("<< /Type /Page >>");
    dict.replaceKey("/MediaBox", TObject::newFromRectangle({0, 0, page.widthPt, page.heightPt}));
    dict.replaceKey("/Resources", resources);
    dict.replaceKey("/Contents", TObject::newStream(&out, content));
    if (group.isDictionary()) dict.replaceKey("/Group", group);
    // The false argument appends the page at the end, so the output keeps the order in which the
    // pages were begun.
    QPDFPageDocumentHelper(out).addPage(QPDFPageObjectHelper(out.makeIndirectObject(dict)), false);
}

}  // namespace

// --- TPdfSourceDocument ---

TPdfSourceDocument::TPdfSourceDocument(std::unique_ptr<TImpl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the implementation needs the complete TImpl type.
TPdfSourceDocument::~TPdfSourceDocument() = default;

std::shared_ptr<TPdfSourceDocument> TPdfSourceDocument::Open(const std::filesystem::path& path,
                                                            const TPdfOpenOptions& options) {
    auto impl = std::make_unique<TImpl>();
    try {
        impl->qpdf.setSuppressWarnings(true);
        std::shared_ptr<ClosedFileInputSource> reopened;
        if (options.reopenForEachRead) {
            // Open while it is read here, then only for each later read.
            reopened = std::make_shared<ClosedFileInputSource>(path.c_str());
            // Keeps one file handle for the many reads of parsing; switched off again after the
            // page list is built.
            reopened->stayOpen(true);
            impl->qpdf.processInputSource(reopened, options.password.c_str());
        } else {
            impl->qpdf.processFile(path.c_str(), options.password.c_str());
        }
        if (options.flattenAnnotations) {
            // Flattening draws the appearance streams of annotations, so missing ones for form
            // fields have to be generated first. Annotations are kept if they are flagged for
            // printing and are neither invisible nor hidden.
            QPDFAcroFormDocumentHelper(impl->qpdf).generateAppearancesIfNeeded();
            QPDFPageDocumentHelper(impl->qpdf).flattenAnnotations(an_print, an_invisible | an_hidden);
        }
        // Read after flattening and inside the try block, so a broken page tree is reported on
        // opening rather than in the middle of a print.
        impl->pages = QPDFPageDocumentHelper(impl->qpdf).getAllPages();
        if (reopened) reopened->stayOpen(false);
    } catch (const QPDFExc& error) {
        // The specific handlers must stand before the general one: both qpdf types derive from
        // std::exception and would otherwise be reported as a damaged file.
        throw OpenFailure(error);
    } catch (const QPDFSystemError&) {
        throw EPdfDocument(std::string(kPdfCannotOpen));
    } catch (const std::exception&) {
        throw EPdfDocument(std::string(kPdfDamaged));
    }
    return std::shared_ptr<TPdfSourceDocument>(new TPdfSourceDocument(std::move(impl)));
}

std::shared_ptr<TPdfSourceDocument> TPdfSourceDocument::OpenMemory(std::string bytes, std::string_view description) {
    auto impl = std::make_unique<TImpl>();
    // The bytes are moved in before qpdf gets their address. The implementation lives on the heap,
    // so handing over its unique_ptr later does not move the string that qpdf reads from.
    impl->memory = std::move(bytes);
    try {
        impl->qpdf.setSuppressWarnings(true);
        impl->qpdf.processMemoryFile(std::string(description).c_str(), impl->memory.data(), impl->memory.size());
        impl->pages = QPDFPageDocumentHelper(impl->qpdf).getAllPages();
    } catch (const QPDFExc& error) {
        throw OpenFailure(error);
    } catch (const std::exception&) {
        throw EPdfDocument(std::string(kPdfDamaged));
    }
    return std::shared_ptr<TPdfSourceDocument>(new TPdfSourceDocument(std::move(impl)));
}

int TPdfSourceDocument::PageCount() const { return static_cast<int>(impl_->pages.size()); }

TPdfPageBox TPdfSourceDocument::PageBox(int pageIndex) const {
    if (pageIndex < 0 || pageIndex >= PageCount()) throw EPdfDocument(std::string(kPdfPageError));
    try {
        return VisibleBox(impl_->pages[static_cast<std::size_t>(pageIndex)]);
    } catch (const std::exception&) {
        throw EPdfDocument(std::string(kPdfPageError));
    }
}

// --- Placement ---

TAffine PdfPageToBox(const TPdfPageBox& page, int quarterTurns, double x, double y, double width, double height) {
    const double w0 = page.Width(), h0 = page.Height();
    // Adds the page's own turn to the requested one and brings the sum into 0 to 3, for negative
    // counts too: 3 + 2 gives 1, and -1 gives 3.
    const int turns = ((page.quarterTurns + quarterTurns) % 4 + 4) % 4;
    // The page seen from the top left, y down, before any turn.
    cairo_matrix_t m{1, 0, 0, -1, -page.left, page.top};
    // A clockwise quarter turn on a y-down page moves its top left corner to the top right.
    cairo_matrix_t turn{1, 0, 0, 1, 0, 0};
    switch (turns) {
        // Maps (x, y) to (h0 - y, x): on a Letter page the top left corner goes to (792, 0) and
        // the bottom left corner (0, 792) to (0, 0).
        case 1: turn = {0, 1, -1, 0, h0, 0}; break;
        case 2: turn = {-1, 0, 0, -1, w0, h0}; break;
        case 3: turn = {0, -1, 1, 0, 0, w0}; break;
        default: break;
    }
    // cairo applies the first operand before the second, so the page is moved to the origin, then
    // turned, then scaled into the box; another order would turn it about the wrong point.
    cairo_matrix_multiply(&m, &m, &turn);
    // An odd number of turns swaps the sides. A Letter page turned once is 792 by 612, so a box of
    // that size gets a scale of 1 both ways. The two scales are independent, and a box of other
    // proportions stretches the page.
    const double turnedWidth = turns % 2 == 0 ? w0 : h0;
    const double turnedHeight = turns % 2 == 0 ? h0 : w0;
    const cairo_matrix_t fill{width / turnedWidth, 0, 0, height / turnedHeight, x, y};
    cairo_matrix_multiply(&m, &m, &fill);
    return {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
}

// --- Composition ---

void ComposePdf(const std::vector<TComposedPage>& pages, TPdfSourceDocument* canvasPages, const TByteSink& sink) {
    // Remembers that the sink stopped the output, so that a refusal is still reported as a printer
    // error if it comes out of qpdf as another exception type.
    bool sinkRefused = false;
    try {
        QPDF out;
        out.emptyPDF();
        TComposition composition(out);
        // Holds the files opened by name until the function ends, as copied streams may still be
        // read from their source while the output is being written.
        std::map<std::filesystem::path, std::shared_ptr<TPdfSourceDocument>> openedFiles;
        for (const TComposedPage& page : pages) AddPage(out, composition, page, canvasPages, openedFiles);
        // Has to follow the loop, because the set of sources is filled as their pages are placed.
        composition.CopyOptionalContent();

        Pl_Function toSink("print document", nullptr, [&](const unsigned char* data, std::size_t length) {
            if (!sink(data, length)) {
                sinkRefused = true;
                throw EPrinter("Unable to send the document to the printer");
            }
        });
        QPDFWriter writer(out);
        writer.setOutputPipeline(&toSink);
        writer.setObjectStreamMode(qpdf_o_generate);
        // Streams go out as they are stored: compressed ones are never inflated again.
        writer.setDecodeLevel(qpdf_dl_none);
        writer.write();
    } catch (const EPdfDocument&) {
        throw;
    } catch (const EPrinter&) {
        throw;
    } catch (const std::exception&) {
        if (sinkRefused) throw EPrinter("Unable to send the document to the printer");
        throw EPdfDocument(std::string(kPdfPageError));
    }
}

// --- TComposingPdfWriter ---

namespace {

// Receives the canvas PDF from cairo in pieces; closure is the string they are collected in.
cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

TComposingPdfWriter::TComposingPdfWriter(TByteSink sink) : sink_(std::move(sink)) {}

// Releases what is left when a page was not ended or the document was not finished. Destroying an
// unfinished PDF surface can still write through AppendToString, which works because canvasPdf_ is
// destroyed after this body has run.
TComposingPdfWriter::~TComposingPdfWriter() {
    if (recordingContext_) cairo_destroy(recordingContext_);
    if (recording_) cairo_surface_destroy(recording_);
    if (canvasSurface_) cairo_surface_destroy(canvasSurface_);
}

// Starts a page with no placements and no canvas page, and records its drawing instead of
// rendering it. The returned context belongs to the writer and is valid until EndPage, which must
// come before the next BeginPage because the handles are replaced here.
cairo_t* TComposingPdfWriter::BeginPage(double widthPt, double heightPt) {
    pages_.push_back({widthPt, heightPt, {}, -1});
    const cairo_rectangle_t extents{0, 0, widthPt, heightPt};
    recording_ = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    recordingContext_ = cairo_create(recording_);
    if (cairo_status(recordingContext_) != CAIRO_STATUS_SUCCESS)
        throw EPrinter(std::string("Unable to draw the document (page): ") +
                       cairo_status_to_string(cairo_status(recordingContext_)));
    return recordingContext_;
}

// Just stores the placement. A file named in it is opened in Finish, so one that cannot be read,
// or a page number out of range, shows up there and not here.
void TComposingPdfWriter::PlacePdfPage(const TPdfPagePlacement& placement) {
    if (pages_.empty() || !recording_) throw EPrinter("No page is open to place a PDF page on");
    pages_.back().placements.push_back(placement);
}

// Does nothing when no page is open, which lets Finish call it in any case. The drawing has to be
// kept before the recording is destroyed.
void TComposingPdfWriter::EndPage() {
    if (!recording_) return;
    KeepCanvasDrawing();
    cairo_destroy(recordingContext_);
    recordingContext_ = nullptr;
    cairo_surface_destroy(recording_);
    recording_ = nullptr;
}

// Only a page with canvas drawings costs a page of the canvas document.
void TComposingPdfWriter::KeepCanvasDrawing() {
    double x = 0, y = 0, width = 0, height = 0;
    cairo_recording_surface_ink_extents(recording_, &x, &y, &width, &height);
    // Without ink canvasPage stays -1, and AddPage then leaves the canvas form out.
    if (width <= 0 || height <= 0) return;
    TComposedPage& page = pages_.back();
    if (!canvasSurface_) canvasSurface_ = cairo_pdf_surface_create_for_stream(AppendToString, &canvasPdf_, page.widthPt, page.heightPt);
    // Pages may differ in size, and cairo takes a new size only before anything is drawn on the
    // current page.
    cairo_pdf_surface_set_size(canvasSurface_, page.widthPt, page.heightPt);
    cairo_t* cr = cairo_create(canvasSurface_);
    cairo_set_source_surface(cr, recording_, 0, 0);
    cairo_paint(cr);
    cairo_show_page(cr);
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status != CAIRO_STATUS_SUCCESS)
        throw EPrinter(std::string("Unable to draw the document (page): ") + cairo_status_to_string(status));
    // Counts pages of the canvas PDF, not of the document: with drawings on the first and third
    // page these get 0 and 1, and the second keeps -1.
    page.canvasPage = canvasPages_++;
}

void TComposingPdfWriter::Finish() {
    if (finished_) return;
    // Set before the work starts, so a second call after a failure does not send the document
    // again.
    finished_ = true;
    EndPage();
    std::shared_ptr<TPdfSourceDocument> canvas;
    if (canvasSurface_) {
        // Makes cairo write the rest of the PDF into canvasPdf_; the string is incomplete until
        // then and must not be moved out earlier.
        cairo_surface_finish(canvasSurface_);
        const cairo_status_t status = cairo_surface_status(canvasSurface_);
        if (status != CAIRO_STATUS_SUCCESS)
            throw EPrinter(std::string("Unable to draw the document (finish): ") + cairo_status_to_string(status));
        canvas = TPdfSourceDocument::OpenMemory(std::move(canvasPdf_), "canvas pages");
    }
    // The canvas document is null when no page had drawings, and otherwise stays alive through
    // this call, which reads its pages.
    ComposePdf(pages_, canvas.get(), sink_);
}

std::unique_ptr<TPrintDocumentWriter> MakeComposingPdfWriter(TByteSink sink) {
    return std::make_unique<TComposingPdfWriter>(std::move(sink));
}

}  // namespace kalv
