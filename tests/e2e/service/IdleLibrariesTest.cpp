// The libraries that only print jobs, scans and fetched files need (and the
// many more each of them links) stay out of an idle program: they open on
// first use. Checked in the running program's own mappings, after start-up.
#include "support/KalvProcess.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kalv {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;

// The files the process maps whose name starts with `stem` and then a dot or
// a dash: a library file is named by its soname or by its version
// (libtiff.so.6 is libtiff.so.6.0.0; some are named like libfoo-3.18.0.so).
std::vector<std::string> MappedFiles(const std::string& maps, const std::string& stem) {
    std::vector<std::string> files;
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string name = line.substr(slash + 1);
        if (name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0 &&
            (name[stem.size()] == '.' || name[stem.size()] == '-'))
            files.push_back(line.substr(line.find('/')));
    }
    return files;
}

TEST(IdleProgram, MapsNoLibraryThatOpensOnFirstUse) {
    ASSERT_TRUE(test::UsePrivateCups()) << "the private cupsd is not running";
    test::TTempDir folder;
    test::TKalvProcess kalv(folder.Path() / "kalv");
    ASSERT_NE(kalv.Port(), 0) << "kalv did not start";
    // What start-up does after the main port accepts (watchers, certificates) has run by then.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string maps = test::ReadFile("/proc/" + std::to_string(kalv.Pid()) + "/maps");
    ASSERT_THAT(MappedFiles(maps, "libcups"), Not(IsEmpty())) << "not the program's mappings:\n" << maps;
    for (const char* stem : {"libtiff", "libwebp", "libgif", "libcurl", "libsane", "libzbar", "libproxy"})
        EXPECT_THAT(MappedFiles(maps, stem), IsEmpty()) << stem << " is mapped in an idle program";
}

}  // namespace
}  // namespace kalv
