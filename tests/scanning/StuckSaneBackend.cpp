// A SANE backend whose transfer never moves and ignores the cancel, as some
// real drivers do: loaded by SANE's dll backend as "kalvstuck" (dll.conf and
// LD_LIBRARY_PATH pointing at this library's folder). One device,
// "kalvstuck:0", with a resolution option; sane_read blocks until a file
// named "release" appears in SANE_CONFIG_DIR, then ends the page.
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

SANE_Device device{"kalvstuck:0", "Kalv tests", "Stuck driver", "flatbed scanner"};
const SANE_Device* devices[] = {&device, nullptr};

SANE_Option_Descriptor options[] = {
    {SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT, SANE_UNIT_NONE,
     sizeof(SANE_Word), SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE, {nullptr}},
    {"resolution", "Resolution", "Resolution", SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word),
     SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE, {nullptr}},
};
constexpr SANE_Int kOptionCount = 2;
int handle = 0;

bool Released() {
    const char* folder = std::getenv("SANE_CONFIG_DIR");
    return folder && std::filesystem::exists(std::filesystem::path(folder) / "release");
}

}  // namespace

extern "C" {

SANE_Status sane_kalvstuck_init(SANE_Int* version, SANE_Auth_Callback) {
    if (version) *version = SANE_VERSION_CODE(1, 0, 0);
    return SANE_STATUS_GOOD;
}
void sane_kalvstuck_exit() {}
SANE_Status sane_kalvstuck_get_devices(const SANE_Device*** list, SANE_Bool) {
    *list = devices;
    return SANE_STATUS_GOOD;
}
SANE_Status sane_kalvstuck_open(SANE_String_Const, SANE_Handle* opened) {
    *opened = &handle;
    return SANE_STATUS_GOOD;
}
void sane_kalvstuck_close(SANE_Handle) {}
const SANE_Option_Descriptor* sane_kalvstuck_get_option_descriptor(SANE_Handle, SANE_Int option) {
    return option >= 0 && option < kOptionCount ? &options[option] : nullptr;
}
SANE_Status sane_kalvstuck_control_option(SANE_Handle, SANE_Int option, SANE_Action action, void* value, SANE_Int*) {
    if (option < 0 || option >= kOptionCount) return SANE_STATUS_INVAL;
    if (action == SANE_ACTION_GET_VALUE) *static_cast<SANE_Word*>(value) = option == 0 ? kOptionCount : 150;
    return SANE_STATUS_GOOD;
}
SANE_Status sane_kalvstuck_get_parameters(SANE_Handle, SANE_Parameters* p) {
    *p = SANE_Parameters{SANE_FRAME_GRAY, SANE_TRUE, 16, 16, 16, 8};
    return SANE_STATUS_GOOD;
}
SANE_Status sane_kalvstuck_start(SANE_Handle) { return SANE_STATUS_GOOD; }
SANE_Status sane_kalvstuck_read(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int* length) {
    *length = 0;
    while (!Released()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return SANE_STATUS_EOF;
}
// Ignored, as by the drivers this stands for.
void sane_kalvstuck_cancel(SANE_Handle) {}
SANE_Status sane_kalvstuck_set_io_mode(SANE_Handle, SANE_Bool) { return SANE_STATUS_UNSUPPORTED; }
SANE_Status sane_kalvstuck_get_select_fd(SANE_Handle, SANE_Int*) { return SANE_STATUS_UNSUPPORTED; }

}  // extern "C"
