// Clock readings shared inside the library.
#pragma once

namespace basalt {

// The seconds since boot exactly as get_sys_uptime reports them (the boot
// clock rounded up to a whole second), read from the boot clock alone:
// sysinfo also gathers memory and swap statistics on every call, which a
// resolver stamping each lookup has no use for.
int boot_seconds();

}  // namespace basalt
