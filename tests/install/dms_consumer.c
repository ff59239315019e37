/*
 * A bus application that names libdms alone and watches the bus socket with
 * the event loop, as dms.h tells it to: libdms must bring libbasalt to the
 * link. It needs no bus at run time: the watcher is refused before the loop
 * exists, and the program prints what both libraries said.
 */
#include <basalt.h>
#include <dms.h>

#include <stdio.h>

static void on_bus(int fd) { (void)fd; }

int main(void) {
    int watch = inet_add_socket(-1, on_bus, NULL, NULL);
    printf("dms %s basalt %s watch %d %s\n", dms_version(), basalt_version(), watch,
           dms_strerror(DMS_ERR_CRC));
    return watch == -1 ? 0 : 1;
}
