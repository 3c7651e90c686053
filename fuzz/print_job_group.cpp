// The payload of a "cpjg" 02 message: the job count, the jobs area and the
// JSON list of each job's range in it. Every job is cut out and taken through
// parsing and file preparation in turn, as the group handler does.
#include "support/FuzzSupport.h"
#include "support/JobRun.h"

#include "core/OstFileStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kalv::fuzz::UsePrivateFolders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = std::make_shared<const std::string>(kalv::fuzz::AsText(data, size));
    kalv::fuzz::RunPrintJobGroup(std::make_shared<kalv::TSharedBufferStream>(std::move(bytes)));
    kalv::fuzz::CheckNoJobFolderLeft();
    return 0;
}
