/*
 * Turns a render request into an answer. DescriptionOf rebuilds the file's description from JSON
 * and lays the request's own values over it; RenderFile then has that description create the file
 * on a TRenderPrinter and either counts its pages or prints it. The callbacks and the printer
 * append to the same answer.steps, so prompts, created jobs and finished documents stand in the
 * order they happened.
 */
#include "render/RenderJob.h"

#include "jobs/JobFileInfoFactory.h"
#include "render/RenderPrinter.h"

#include <boost/json/parse.hpp>

#include <stdexcept>

namespace kalv {

namespace {

std::unique_ptr<TJobFileInfo> DescriptionOf(const TRenderRequest& request) {
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(request.description, error);
    // The object check must come before get_object, which requires the value to hold an object.
    // RenderFile calls this outside its try block, so the exception escapes instead of becoming an
    // answer's error.
    if (error || !value.is_object()) throw std::runtime_error("The file's description is not a JSON object");
    std::unique_ptr<TJobFileInfo> info = TJobFileInfoFactory().JobFileInfoFromJson(value.get_object());
    info->SetFolder(request.folder);
    info->SetFileName(request.fileName);
    info->SetPageTrays(request.pageTrays);
    info->SetTraysByPageSize(request.traysByPageSize);
    if (!request.customPaperSize.empty())
        info->SetCustomPaperSize(std::make_unique<TCustomPaperSize>(request.customPaperSize));
    if (!request.password.empty()) {
        // The service opened the envelope; the description only has to know there is a password.
        info->SetPassword("sealed");
        // The password is captured by value, so the callback does not depend on the request; its
        // argument, the "sealed" marker's place, is ignored.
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
    // If the second of two documents fails, the first one's step is dropped too, so an answer with
    // an error never asks for part of a file to be printed.
    if (answer.error) answer.steps.clear();
    return answer;
}

}  // namespace kalv
