#include <basalt.h>

int main(void) {
    list_head h;
    INIT_LIST_HEAD(&h);
    return inet_init() == 0 && list_empty(&h) ? 0 : 1;
}
