// A SANE backend that scans only at 100, 200 or 300 dpi and, asked for another
// resolution, takes the nearest of them without failing, as real drivers do
// (SANE_INFO_INEXACT): loaded by SANE's dll backend as "kalvround" (dll.conf
// and LD_LIBRARY_PATH pointing at this library's folder). One device,
// "kalvround:0", whose page is 100 x 50 grey pixels at any resolution.
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// SANE's dll backend lists it as "kalvround:0".
SANE_Device device{"0", "Kalv tests", "Rounding driver", "flatbed scanner"};
// The null entry ends the list; SANE passes no count.
const SANE_Device* devices[] = {&device, nullptr};

// A SANE word list starts with its own length, so the values are at 1 to 3.
const SANE_Word resolutions[] = {3, 100, 200, 300};
// The list of resolutions is attached in sane_kalvround_init, because the braces here can only set
// the first member of the constraint union, which is not the word list.
SANE_Option_Descriptor options[] = {
    {SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT, SANE_UNIT_NONE,
     sizeof(SANE_Word), SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE, {nullptr}},
    {SANE_NAME_SCAN_RESOLUTION, "Resolution", "Resolution", SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word),
     SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_WORD_LIST, {nullptr}},
};
// Has to match the number of entries in options: it is both the value reported for option 0 and
// the limit for option numbers.
constexpr SANE_Int kOptionCount = 2;
constexpr SANE_Int kWidth = 100, kHeight = 50;

// Only its address matters, as a handle that is not null.
int handle = 0;
SANE_Word resolution = 100;
// Bytes of the current page already handed out.
SANE_Int sent = 0;

// Compares with a strict less-than, so a tie keeps the lower value: 150 gives 100, 240 gives 200,
// and 1000 gives 300.
SANE_Word Nearest(SANE_Word asked) {
    SANE_Word best = resolutions[1];
    for (SANE_Word i = 1; i <= resolutions[0]; ++i)
        if (std::abs(resolutions[i] - asked) < std::abs(best - asked)) best = resolutions[i];
    return best;
}

}  // namespace

extern "C" {

// The dll backend looks functions up by name, with the backend's name after "sane_", so these
// names must follow the "kalvround" of dll.conf.
SANE_Status sane_kalvround_init(SANE_Int* version, SANE_Auth_Callback) {
    options[1].constraint.word_list = resolutions;
    if (version) *version = SANE_VERSION_CODE(1, 0, 0);
    return SANE_STATUS_GOOD;
}
void sane_kalvround_exit() {}
SANE_Status sane_kalvround_get_devices(const SANE_Device*** list, SANE_Bool) {
    *list = devices;
    return SANE_STATUS_GOOD;
}
SANE_Status sane_kalvround_open(SANE_String_Const, SANE_Handle* opened) {
    *opened = &handle;
    return SANE_STATUS_GOOD;
}
void sane_kalvround_close(SANE_Handle) {}
const SANE_Option_Descriptor* sane_kalvround_get_option_descriptor(SANE_Handle, SANE_Int option) {
    // Null tells a caller that walks the options that it has passed the last one.
    return option >= 0 && option < kOptionCount ? &options[option] : nullptr;
}
SANE_Status sane_kalvround_control_option(SANE_Handle, SANE_Int option, SANE_Action action, void* value,
                                          SANE_Int* info) {
    if (option < 0 || option >= kOptionCount) return SANE_STATUS_INVAL;
    auto* word = static_cast<SANE_Word*>(value);
    if (action == SANE_ACTION_GET_VALUE) {
        *word = option == 0 ? kOptionCount : resolution;
        return SANE_STATUS_GOOD;
    }
    // Option 0 is a read-only count, so only the resolution can be set; automatic setting is
    // refused too.
    if (action != SANE_ACTION_SET_VALUE || option != 1) return SANE_STATUS_INVAL;
    resolution = Nearest(*word);
    // The flag is added to whatever info already holds, and must be decided before the caller's
    // word is overwritten below. Asking for 240 sets it and returns 200; asking for 300 leaves it
    // alone.
    if (info && resolution != *word) *info |= SANE_INFO_INEXACT;
    *word = resolution;
    return SANE_STATUS_GOOD;
}
SANE_Status sane_kalvround_get_parameters(SANE_Handle, SANE_Parameters* p) {
    *p = SANE_Parameters{SANE_FRAME_GRAY, SANE_TRUE, kWidth, kWidth, kHeight, 8};
    return SANE_STATUS_GOOD;
}
SANE_Status sane_kalvround_start(SANE_Handle) {
    // Rewinds the page, so each start delivers all of it again.
    sent = 0;
    return SANE_STATUS_GOOD;
}
// The page is 100 * 50 = 5000 bytes. Read 4096 at a time, it comes as 4096, then 904, then end of
// file.
SANE_Status sane_kalvround_read(SANE_Handle, SANE_Byte* data, SANE_Int max, SANE_Int* length) {
    *length = std::min(max, kWidth * kHeight - sent);
    if (*length == 0) return SANE_STATUS_EOF;
    std::memset(data, 0x80, static_cast<std::size_t>(*length));
    sent += *length;
    return SANE_STATUS_GOOD;
}
void sane_kalvround_cancel(SANE_Handle) {}
SANE_Status sane_kalvround_set_io_mode(SANE_Handle, SANE_Bool) { return SANE_STATUS_UNSUPPORTED; }
SANE_Status sane_kalvround_get_select_fd(SANE_Handle, SANE_Int*) { return SANE_STATUS_UNSUPPORTED; }

}  // extern "C"
