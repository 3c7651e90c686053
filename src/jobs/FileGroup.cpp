/*
 * Turns an archive and its metadata list into member descriptions and page counts, then maps group
 * page numbers back to members. The constructor does the extracting and counting, so PrintPages
 * can rely on memberInfos_ and pageCounts_, two vectors that share one index. A member's print
 * file is made afresh for the count and again for each run, while its description lives as long as
 * the group.
 */
#include "jobs/FileGroup.h"

#include "jobs/ClientPrintJobLayout.h"
#include "jobs/DrawnDocument.h"
#include "jobs/FilePDF.h"
#include "jobs/ImageBitmap.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/JobFolder.h"
#include "jobs/PrintFileGroupArchive.h"
#include "printer/OstPrinters.h"

#include <boost/json/parse.hpp>

#include <numeric>
#include <system_error>

namespace kalv {

namespace fs = std::filesystem;

namespace {

std::string ReadMetadata(TPrintFileGroupArchive& archive) {
    if (!archive.Contains(std::string(kGroupMetadataName))) throw EJobFile(std::string(kGroupMetadataMissing));
    TPrintFileGroupArchive::TMember member = archive.Open(std::string(kGroupMetadataName));
    std::string text;
    char chunk[65536];
    for (std::size_t count; (count = member.Read(chunk, sizeof(chunk))) > 0;) {
        // Tested on unpacked bytes before the append, so text never passes 16u << 20 = 16777216
        // bytes; exactly that many is still accepted.
        if (text.size() + count > kMaxGroupMetadataBytes) throw EJobFile(std::string(kGroupMetadataCorrupt));
        text.append(chunk, count);
    }
    return text;
}

boost::json::array ParseMetadata(const std::string& text) {
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(text, error);
    // An empty array passes and gives a group of zero pages. The entries themselves are checked by
    // the constructor.
    if (error || !value.is_array()) throw EJobFile(std::string(kGroupMetadataCorrupt));
    return std::move(value.get_array());
}

}  // namespace

std::unique_ptr<TFileBase> TJobFileGroupInfo::CreatePrintFile(TPrinter& printer) {
    return std::make_unique<TFileGroup>(Path(), printer, *this);
}

fs::path GroupFolderOf(const fs::path& groupFile) {
    const std::string name = groupFile.filename().string();
    // The search starts at index 1 to keep a leading dot: "a.b.zip" gives "a_files" and ".a.zip"
    // gives ".a_files".
    const std::size_t dot = name.find('.', 1);
    return groupFile.parent_path() / ((dot == std::string::npos ? name : name.substr(0, dot)) + "_files");
}

// Walks the members, taking off each page count until the number fits. With counts {3, 0, 2},
// pages 3, 4, 5 become member 0 page 3 and member 2 pages 1 and 2; the empty member is stepped
// over. Page 6 runs past the last member and throws.
std::vector<TMemberRun> SplitIntoMemberRuns(const TPageList& pages, const std::vector<std::int32_t>& pageCounts) {
    std::vector<TMemberRun> runs;
    for (const std::string& page : pages) {
        std::int64_t local = ReadPageNumber(page);
        // Must come before the walk, which would take 0 or a negative number as a page of the
        // first member.
        if (local < 1) throw EJobFile("\"" + page + "\" is not a page of the group");
        std::size_t member = 0;
        while (member < pageCounts.size() && local > pageCounts[member]) local -= pageCounts[member++];
        if (member == pageCounts.size()) throw EJobFile("\"" + page + "\" is not a page of the group");
        // Only the last run is compared, which keeps list order: with counts {3, 2}, pages 1, 4, 1
        // make three runs, not two.
        if (runs.empty() || runs.back().member != member) runs.push_back({member, {}});
        runs.back().pages.push_back(std::to_string(local));
    }
    return runs;
}

TFileGroup::TFileGroup(std::string path, TPrinter& printer, TJobFileInfo& fileInfo)
    : TFileBase(std::move(path), printer, fileInfo) {
    const fs::path folder = GroupFolderOf(Path());
    std::error_code created;
    // A folder that already exists is no error here, so the same group can be opened again.
    fs::create_directories(folder, created);
    if (created) throw EJobFile(std::string(kGroupFolderFailed));

    std::unique_ptr<TPrintFileGroupArchive> archive;
    try {
        archive = std::make_unique<TPrintFileGroupArchive>(fs::path(Path()));
    } catch (const EClientPrintJob&) {
        throw EJobFile(FormatPrinterMessage(kGroupUnreadable, fileInfo.FileName()));
    }
    const boost::json::array metadata = ParseMetadata(ReadMetadata(*archive));
    // Tested before the loop, so an overlong list extracts nothing.
    if (metadata.size() > kMaxGroupMembers)
        throw EJobFile(FormatPrinterMessage(kGroupTooManyMembers, std::to_string(metadata.size())));
    for (const boost::json::value& entry : metadata) {
        const boost::json::object* object = entry.if_object();
        if (!object || !object->contains("file_name") || !object->contains("file_type") ||
            !object->at("file_name").is_string() || !object->at("file_type").is_number())
            throw EJobFile(std::string(kGroupMetadataCorrupt));
        const std::string name(object->at("file_name").get_string());
        // The name becomes a path in the job folder: it must not lead out of it.
        if (!IsPlainFileName(name)) throw EJobFile(FormatPrinterMessage(kGroupMemberNameNotPlain, name));
        if (!archive->Contains(name))
            throw EJobFile(FormatPrinterMessage(kGroupMemberNotFound, name));
        // A name listed twice is extracted once but still added twice, each entry with its own
        // page numbers.
        if (!fs::exists(folder / name)) {
            try {
                ExtractArchiveMember(*archive, name, folder, ProbeDiskSpace);
            } catch (const EClientPrintJob& error) {
                throw EJobFile(error.what());
            }
        }
        AddMember(folder, name, JsonInt(*object, "file_type", -1));
    }
}

TFileGroup::~TFileGroup() = default;

// Appends to both vectors or to neither: a skipped file returns before either grows, so it takes
// up no page numbers and the indexes still match.
void TFileGroup::AddMember(const fs::path& folder, const std::string& name, std::int32_t fileType) {
    switch (static_cast<TJobFileType>(fileType)) {
        case TJobFileType::jftAuto:
            // Only images are taken without their type named; anything else is left out.
            if (!IsReadableImage(folder / name)) return;
            fileType = static_cast<std::int32_t>(TJobFileType::jftImage);
            break;
        case TJobFileType::jftImage:
        case TJobFileType::jftPDF:
        case TJobFileType::jftTXT:
        case TJobFileType::jftTIF: break;
        default: throw EJobFile(FormatPrinterMessage(kGroupMemberNotSupported, name));
    }
    // Each member prints as a description of its type with no options would.
    std::unique_ptr<TJobFileInfo> info =
        TJobFileInfoFactory().JobFileInfoFromJson({{"file_name", name}, {"copies", 1}, {"file_type", fileType}});
    info->SetFolder(folder.string() + "/");
    if (const TCustomPaperSize* size = CustomPaperSize())
        info->SetCustomPaperSize(std::make_unique<TCustomPaperSize>(*size));
    if (auto* pdf = dynamic_cast<TJobFilePDFInfo*>(info.get())) {
        // The group's one document holds each PDF member it shows until it
        // is written: no descriptor may stay open for each.
        pdf->SetReopenForEachRead(true);
        hasPdfMember_ = true;
    }
    // The description must be complete by now, since TFilePDF passes the reopen flag to Open in
    // its constructor. The temporary print file is gone after this statement.
    pageCounts_.push_back(info->CreatePrintFile(Printer())->GetPageCount());
    memberInfos_.push_back(std::move(info));
}

std::int32_t TFileGroup::GetPageCount() {
    return std::accumulate(pageCounts_.begin(), pageCounts_.end(), std::int32_t{0});
}

std::uint32_t TFileGroup::PrintPages(const TPageList& pages) {
    if (pages.empty()) return 0;
    // Done before the printer is touched, so a bad page number throws with no document begun.
    const std::vector<TMemberRun> runs = SplitIntoMemberRuns(pages, pageCounts_);
    TPrinter& printer = Printer();
    printer.SetRawMode(false);
    // A PDF member's pages join the group's one document, which must take them.
    if (hasPdfMember_) ComposePdfPagesOn(printer);
    // With the document open, TFilePDF::PrintPages finds the printer printing, adds its pages and
    // leaves the document for this call to end.
    return PrintDrawnDocument(printer, [&] {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // Members break only between their own pages, so the break between runs is made here.
            if (i > 0) printer.NewPage();
            memberInfos_[runs[i].member]->CreatePrintFile(printer)->PrintPages(runs[i].pages);
        }
    });
}

}  // namespace kalv
