/*
 * Puts two questions to CUPS over IPP, each as one request built, sent and read within a single
 * call, with no state kept in between. They treat failure differently: the make-and-model query
 * passes on errors other than "not found", while the job search logs them and answers 0.
 */
#include "printer/WMIUtils.h"

#include "printer/CupsIpp.h"

#include <spdlog/spdlog.h>

namespace kalv {

std::string GetPrinterMakeAndModel(const std::string& queue) {
    if (queue.empty()) return {};
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 cups::PrinterUri(queue).c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-make-and-model");
    try {
        cups::TIpp response = cups::DoRequest(std::move(request));
        return cups::GetString(response.get(), "printer-make-and-model");
    } catch (const cups::ECups& e) {
        // An unknown queue is a valid answer, given as empty text; other failures go on to the
        // caller unchanged.
        if (e.Status() == IPP_STATUS_ERROR_NOT_FOUND) return {};
        throw;
    }
}

std::int32_t FindJobIdByName(std::string_view name) {
    // An empty text is found in every string, so without this check any listed job would match.
    if (name.empty()) return 0;
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_JOBS);
    // The scheduler's own URI: the jobs of every queue.
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-jobs", 1);
    static const char* const kAttributes[] = {"job-id", "job-name"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  kAttributes);
    std::int32_t found = 0;
    try {
        cups::TIpp response = cups::DoRequest(std::move(request));
        // One group per job, each separated from the next by a zero tag.
        std::int32_t jobId = 0;
        std::string jobName;
        // Closes one job's group. A match overwrites the earlier one: with jobs 12 "report" and 15
        // "report-2" listed in that order, "report" gives 15. Clearing both values keeps a job
        // without a name from inheriting the previous job's.
        auto take = [&] {
            if (jobId > 0 && jobName.find(name) != std::string::npos) found = jobId;
            jobId = 0;
            jobName.clear();
        };
        for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr;
             attr = ippNextAttribute(response.get())) {
            const char* attrName = ippGetName(attr);
            if (!attrName) {
                take();
                continue;
            }
            // Skips the response's other groups, such as the operation attributes with charset and
            // language.
            if (ippGetGroupTag(attr) != IPP_TAG_JOB) continue;
            if (std::string_view(attrName) == "job-id") jobId = ippGetInteger(attr, 0);
            if (std::string_view(attrName) == "job-name")
                if (const char* value = ippGetString(attr, 0, nullptr)) jobName = value;
        }
        // No separator follows the last group, so without this call the last job would be missed.
        take();
    } catch (const cups::ECups& e) {
        spdlog::warn("Print job look-up by name failed: {}", e.what());
        return 0;
    }
    return found;
}

}  // namespace kalv
