// SANE, opened on first use (see core/LazyLibrary.h): the first scanner list
// or scan opens libsane with its USB and XML libraries, and sane_init, called
// first by every session, sets it up as before.
#include "core/LazyLibrary.h"

#include <sane/sane.h>

namespace {

// The one library object that all wrappers below share. As a function-local static it is built by
// the first call, not at program start, and only once even when threads race for it.
kalv::TLazyLibrary& Sane() {
    static kalv::TLazyLibrary library("libsane.so.1");
    return library;
}

}  // namespace

// The wrappers define the functions that the SANE header declares, so SaneDevice.cpp calls them
// like the library's own. A SANE function used for the first time needs its wrapper added here.
SANE_Status sane_init(SANE_Int* version_code, SANE_Auth_Callback authorize) {
    return KALV_LAZY_FUNCTION(Sane(), sane_init)(version_code, authorize);
}
// TSaneSession calls this from its destructor, which does not run when sane_init failed and the
// constructor threw.
void sane_exit(void) { KALV_LAZY_FUNCTION(Sane(), sane_exit)(); }
// The list remains SANE's property, which is why ListDevices copies its strings.
SANE_Status sane_get_devices(const SANE_Device*** device_list, SANE_Bool local_only) {
    return KALV_LAZY_FUNCTION(Sane(), sane_get_devices)(device_list, local_only);
}
SANE_Status sane_open(SANE_String_Const devicename, SANE_Handle* handle) {
    return KALV_LAZY_FUNCTION(Sane(), sane_open)(devicename, handle);
}
void sane_close(SANE_Handle handle) { KALV_LAZY_FUNCTION(Sane(), sane_close)(handle); }
const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
    return KALV_LAZY_FUNCTION(Sane(), sane_get_option_descriptor)(handle, option);
}
SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value,
                                SANE_Int* info) {
    return KALV_LAZY_FUNCTION(Sane(), sane_control_option)(handle, option, action, value, info);
}
SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters* params) {
    return KALV_LAZY_FUNCTION(Sane(), sane_get_parameters)(handle, params);
}
SANE_Status sane_start(SANE_Handle handle) { return KALV_LAZY_FUNCTION(Sane(), sane_start)(handle); }
SANE_Status sane_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length, SANE_Int* length) {
    return KALV_LAZY_FUNCTION(Sane(), sane_read)(handle, data, max_length, length);
}
void sane_cancel(SANE_Handle handle) { KALV_LAZY_FUNCTION(Sane(), sane_cancel)(handle); }
SANE_String_Const sane_strstatus(SANE_Status status) { return KALV_LAZY_FUNCTION(Sane(), sane_strstatus)(status); }
