/* Compiled as strict C99: the public header must not need C++ or GNU C. */
#include "dms.h"

int main(void) {
    dms_msg_hdr h;
    /* Without a box every message-box call refuses quietly. */
    if (msg_send(100, 0, 0) != -1 || msg_get_fd() != -1)
        return 1;
    if (g_network_module.init_mutex == 0 || g_msg_box_handler != 0)
        return 1;
    return dms_msg_build_header(&h, 1, 2, 100, 0) == 0 && h.magic == DMS_MAGIC ? 0 : 1;
}
