#include "render/RenderJob.h"

#include "jobs/JobFileInfoFactory.h"
#include "render/RenderPrinter.h"

#include <boost/json/parse.hpp>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kalv {

namespace {

std::unique_ptr<TJobFileInfo> DescriptionOf(const TRenderRequest& request) {
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(request.description, error);
    if (error || !value.is_object()) throw std::runtime_error("The file's description is not a JSON object");
    std::unique_ptr<TJobFileInfo> info = TJobFileInfoFactory().JobFileInfoFromJson(value.get_object());
    info->SetFolder(request.folder);
    info->SetFileName(request.fileName);
    info->SetPageTrays(request.pageTrays);
    if (!request.customPaperSize.empty())
        info->SetCustomPaperSize(std::make_unique<TCustomPaperSize>(request.customPaperSize));
    if (!request.password.empty()) {
        // The service opened the envelope; the description only has to know there is a password.
        info->SetPassword("sealed");
        info->OnDecryptPassword = [password = request.password](const std::string&) { return password; };
    }
    return info;
}

}  // namespace

TRenderAnswer RenderFile(const TRenderRequest& request) {
    TRenderAnswer answer;
    std::unique_ptr<TJobFileInfo> info = DescriptionOf(request);
    info->OnJobCreated = [&answer](std::uint32_t document) {
        TRenderStep step;
        step.kind = TRenderStep::TKind::JobCreated;
        step.documentNumber = document;
        answer.steps.push_back(std::move(step));
    };
    info->OnDuplexPrompt = [&answer](const std::string& message) {
        TRenderStep step;
        step.kind = TRenderStep::TKind::DuplexPrompt;
        step.message = message;
        answer.steps.push_back(std::move(step));
    };
    TRenderPrinter printer(request.printer, request.outputFolder, answer.steps);
    printer.SetTitle(request.fileName);
    try {
        std::unique_ptr<TFileBase> file = info->CreatePrintFile(printer);
        if (request.countPages) {
            answer.pageCount = file->GetPageCount();
            return answer;
        }
        PrintPageRanges(*file);
    } catch (const EJobFile& error) {
        answer.error = error.what();
    } catch (const EPrinter& error) {
        answer.error = error.what();
    }
    if (answer.error) answer.steps.clear();
    return answer;
}

void WarmUp() {
    std::string folder = (std::filesystem::temp_directory_path() / "kalv-render-warm-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return;
    const std::filesystem::path base(folder);
    std::error_code error;
    std::filesystem::create_directory(base / "out", error);
    std::ofstream(base / "warm.txt") << "Warm up\n";
    TRenderRequest request;
    request.folder = folder + "/";
    request.outputFolder = (base / "out").string();
    request.printer.papers = {"A4"};
    request.printer.paper = "A4";
    request.printer.sheet = {kFallbackWidthPt, kFallbackLengthPt, {}};
    request.printer.width = 21000;
    request.printer.length = 29700;
    try {
        request.fileName = "warm.txt";
        request.description = R"({"file_name":"warm.txt","copies":1,"file_type":6})";
        RenderFile(request);
        std::filesystem::rename(base / "out" / "document-1.pdf", base / "warm.pdf", error);
        request.fileName = "warm.pdf";
        request.description = R"({"file_name":"warm.pdf","copies":1,"file_type":5,"sizing":1})";
        RenderFile(request);
    } catch (const std::exception&) {
        // Only time is lost: the file itself will say what fails.
    }
    std::filesystem::remove_all(base, error);
}

}  // namespace kalv
