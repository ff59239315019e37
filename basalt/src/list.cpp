// Intrusive lists. Exported as functions, not inline code, because the other
// libraries link against them. No checks: the caller owns validity and locking.
#include "basalt.h"

static inline void link_between(list_head *e, list_head *prev, list_head *next) {
    next->prev = e;
    e->next = next;
    e->prev = prev;
    prev->next = e;
}

static inline void unlink_entry(list_head *e) {
    e->next->prev = e->prev;
    e->prev->next = e->next;
}

extern "C" {

void INIT_LIST_HEAD(list_head *h) { h->next = h->prev = h; }

void list_add(list_head *new_entry, list_head *head) {
    link_between(new_entry, head, head->next);
}

void list_add_tail(list_head *new_entry, list_head *head) {
    link_between(new_entry, head->prev, head);
}

void list_del(list_head *e) {
    unlink_entry(e);
    e->next = static_cast<list_head *>(LIST_POISON1);
    e->prev = static_cast<list_head *>(LIST_POISON2);
}

void list_del_init(list_head *e) {
    unlink_entry(e);
    INIT_LIST_HEAD(e);
}

void list_replace(list_head *old_entry, list_head *new_entry) {
    new_entry->next = old_entry->next;
    new_entry->next->prev = new_entry;
    new_entry->prev = old_entry->prev;
    new_entry->prev->next = new_entry;
}

void list_replace_init(list_head *old_entry, list_head *new_entry) {
    list_replace(old_entry, new_entry);
    INIT_LIST_HEAD(old_entry);
}

void list_move(list_head *e, list_head *head) {
    unlink_entry(e);
    list_add(e, head);
}

void list_move_tail(list_head *e, list_head *head) {
    unlink_entry(e);
    list_add_tail(e, head);
}

int list_is_last(const list_head *e, const list_head *head) { return e->next == head; }

int list_empty(const list_head *head) { return head->next == head; }

int list_empty_careful(const list_head *head) {
    return head->next == head && head->prev == head;
}

void list_rotate_left(list_head *head) {
    if (!list_empty(head))
        list_move_tail(head->next, head);
}

int list_is_singular(const list_head *head) {
    return !list_empty(head) && head->next == head->prev;
}

void list_cut_position(list_head *list, list_head *head, list_head *entry) {
    if (list_empty(head))
        return;
    if (list_is_singular(head) && head->next != entry && head != entry)
        return;
    if (entry == head) {
        INIT_LIST_HEAD(list);
        return;
    }
    list_head *first = head->next;
    list_head *rest = entry->next;
    list->next = first;
    first->prev = list;
    list->prev = entry;
    entry->next = list;
    head->next = rest;
    rest->prev = head;
}

// Joins the entries of list between prev and next.
static void splice_between(const list_head *list, list_head *prev, list_head *next) {
    list_head *first = list->next;
    list_head *last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

void list_splice(list_head *list, list_head *head) {
    if (!list_empty(list))
        splice_between(list, head, head->next);
}

void list_splice_tail(list_head *list, list_head *head) {
    if (!list_empty(list))
        splice_between(list, head->prev, head);
}

void list_splice_init(list_head *list, list_head *head) {
    if (!list_empty(list)) {
        splice_between(list, head, head->next);
        INIT_LIST_HEAD(list);
    }
}

void list_splice_tail_init(list_head *list, list_head *head) {
    if (!list_empty(list)) {
        splice_between(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

void INIT_HLIST_NODE(hlist_node *n) {
    n->next = nullptr;
    n->pprev = nullptr;
}

int hlist_unhashed(const hlist_node *n) { return n->pprev == nullptr; }

int hlist_empty(const hlist_head *h) { return h->first == nullptr; }

static void hlist_unlink(hlist_node *n) {
    *n->pprev = n->next;
    if (n->next)
        n->next->pprev = n->pprev;
}

void hlist_del(hlist_node *n) {
    hlist_unlink(n);
    n->next = static_cast<hlist_node *>(LIST_POISON1);
    n->pprev = static_cast<hlist_node **>(LIST_POISON2);
}

void hlist_del_init(hlist_node *n) {
    if (hlist_unhashed(n))
        return;
    hlist_unlink(n);
    INIT_HLIST_NODE(n);
}

void hlist_add_head(hlist_node *n, hlist_head *h) {
    n->next = h->first;
    if (h->first)
        h->first->pprev = &n->next;
    h->first = n;
    n->pprev = &h->first;
}

void hlist_add_before(hlist_node *n, hlist_node *next) {
    n->pprev = next->pprev;
    n->next = next;
    next->pprev = &n->next;
    *n->pprev = n;
}

void hlist_add_after(hlist_node *n, hlist_node *next) {
    next->next = n->next;
    n->next = next;
    next->pprev = &n->next;
    if (next->next)
        next->next->pprev = &next->next;
}

void hlist_add_fake(hlist_node *n) { n->pprev = &n->next; }

void hlist_move_list(hlist_head *old_head, hlist_head *new_head) {
    new_head->first = old_head->first;
    if (new_head->first)
        new_head->first->pprev = &new_head->first;
    old_head->first = nullptr;
}

}  // extern "C"
