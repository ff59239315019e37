// Fuzzes the module's load with arbitrary parameter text, as an integrator's
// modprobe line or a board script would give it. Whatever the text, a load
// either succeeds or fails with a negative errno and leaves nothing
// registered; a loaded module answers GET_INFO on each device it made and
// unloads cleanly, giving every line and registration back.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gimbal.h"
#include "gimbal_host.h"

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "gimbal_params_fuzz: %s\n", what);
        abort();
    }
}

void probe_device(const char *name) {
    if (!host_device_exists(name))
        return;
    file *f = nullptr;
    check(host_open(name, O_RDONLY, &f) == 0, "open of a registered device");
    motor_info info;
    memset(&info, 0xa5, sizeof info);
    check(host_ioctl(f, MOTOR_IOC_GET_INFO, &info) == 0, "GET_INFO on a loaded axis");
    host_close(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Module parameter lines are text of bounded length; a NUL ends one.
    std::string params(reinterpret_cast<const char *>(data), size < 1024 ? size : 1024);
    params.resize(strnlen(params.c_str(), params.size()));
    host_log_clear();
    int r = host_module_load(params.c_str());
    if (r != 0) {
        check(r < 0, "load result neither 0 nor a negative errno");
        check(!host_module_loaded(), "failed load left the module loaded");
        check(host_registrations() == 0, "failed load left registrations behind");
        return 0;
    }
    probe_device("x-motor");
    probe_device("y-motor");
    check(host_wait_idle(20000) == 0, "work never finished");
    check(host_module_unload() == 0, "unload of an idle module");
    check(host_registrations() == 0, "unload left registrations behind");
    return 0;
}
