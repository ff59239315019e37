/*
 * Checks the circular doubly linked lists and the hlist chains by running each operation on small
 * lists and comparing the order, the links and the state of removed nodes. For the circular lists,
 * Fixture links its own items to its own head and values() walks them back into a vector. Cutting
 * and splicing run from tables of cases, with marker pointers showing whether an operation wrote
 * to a head it had to leave alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "basalt.h"

namespace {

// The link must stay the first member, because values() casts a link pointer straight to an Item.
struct Item {
    list_head link;
    int v;
};

// A list of n items with values 1..n, plus a reader of the values in order.
struct Fixture {
    list_head head;
    // Room for n up to 8. The nodes point at each other and at head by address, so a filled
    // Fixture must not be copied or moved.
    Item items[8];
    explicit Fixture(int n) {
        INIT_LIST_HEAD(&head);
        for (int i = 0; i < n; ++i) {
            items[i].v = i + 1;
            list_add_tail(&items[i].link, &head);
        }
    }
};

// Collects the values from the first item until the walk is back at head. Each step also checks
// the successor's back link, so the last one covers head->prev. An empty list gives an empty
// vector and checks no link. Each link passed must sit in an Item.
std::vector<int> values(const list_head *head) {
    std::vector<int> out;
    for (const list_head *p = head->next; p != head; p = p->next) {
        out.push_back(reinterpret_cast<const Item *>(p)->v);
        EXPECT_EQ(p->next->prev, p) << "broken back link";
    }
    return out;
}

using V = std::vector<int>;

TEST(List, AddDelAndPoison) {
    Fixture f(3);
    list_head front;
    list_add(&front, &f.head);
    EXPECT_EQ(f.head.next, &front);
    list_del(&front);
    EXPECT_EQ(values(&f.head), (V{1, 2, 3}));
    list_del(&f.items[1].link);
    EXPECT_EQ(values(&f.head), (V{1, 3}));
    // A plain delete leaves poison in the node, while list_del_init below leaves it linked to
    // itself, so that list_empty holds for it.
    EXPECT_EQ(f.items[1].link.next, LIST_POISON1);
    EXPECT_EQ(f.items[1].link.prev, LIST_POISON2);
    list_del_init(&f.items[0].link);
    EXPECT_TRUE(list_empty(&f.items[0].link));
    EXPECT_EQ(values(&f.head), (V{3}));
    EXPECT_TRUE(list_is_singular(&f.head));
    EXPECT_TRUE(list_is_last(&f.items[2].link, &f.head));
}

TEST(List, ReplaceLeavesOldUnlessInit) {
    Fixture f(3);
    Item x{{}, 9};
    list_replace(&f.items[1].link, &x.link);
    EXPECT_EQ(values(&f.head), (V{1, 9, 3}));
    EXPECT_EQ(f.items[1].link.next, &f.items[2].link);  // stale but untouched
    Item y{{}, 7};
    list_replace_init(&x.link, &y.link);
    EXPECT_EQ(values(&f.head), (V{1, 7, 3}));
    EXPECT_TRUE(list_empty(&x.link));
}

TEST(List, MoveRotateAndPredicates) {
    Fixture f(3);
    list_move(&f.items[2].link, &f.head);
    EXPECT_EQ(values(&f.head), (V{3, 1, 2}));
    list_move_tail(&f.items[2].link, &f.head);
    EXPECT_EQ(values(&f.head), (V{1, 2, 3}));
    // The first item goes to the tail, so 1 2 3 becomes 2 3 1. Lists of one item and of none,
    // tried next, must come out unchanged.
    list_rotate_left(&f.head);
    EXPECT_EQ(values(&f.head), (V{2, 3, 1}));

    Fixture one(1);
    list_rotate_left(&one.head);
    EXPECT_EQ(values(&one.head), (V{1}));
    Fixture none(0);
    list_rotate_left(&none.head);
    EXPECT_TRUE(list_empty(&none.head));
    EXPECT_TRUE(list_empty_careful(&none.head));
    EXPECT_FALSE(list_is_singular(&none.head));
    none.head.prev = &one.items[0].link;  // half-updated head: only careful notices
    EXPECT_TRUE(list_empty(&none.head));
    EXPECT_FALSE(list_empty_careful(&none.head));
}

struct CutCase {
    const char *name;
    int n;
    int entry;  // index of the entry, -1 for head itself, 9 for a foreign link
    // Values expected in the destination and in the source after the cut. When list_touched is
    // false the destination must not be written, and moved is not compared.
    V moved, kept;
    bool list_touched;
};

TEST(List, CutPosition) {
    // The cut takes everything from the front up to and including the entry: index 1 in 1 2 3 4
    // moves 1 2 and keeps 3 4. With head as the entry nothing moves, yet the destination is still
    // written, as an empty list.
    const CutCase cases[] = {
        {"empty source", 0, -1, {}, {}, false},
        {"entry is head", 3, -1, {}, {1, 2, 3}, true},
        {"first entry", 3, 0, {1}, {2, 3}, true},
        {"middle entry", 4, 1, {1, 2}, {3, 4}, true},
        {"last entry", 3, 2, {1, 2, 3}, {}, true},
        {"singular, its entry", 1, 0, {1}, {}, true},
        {"singular, foreign entry", 1, 9, {}, {1}, false},
    };
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.n);
        Item foreign{{}, 99};
        list_head dst;
        list_head sentinel;
        // The sentinel has no links of its own, so values() may walk dst only in the cases where
        // the cut has written it.
        dst.next = dst.prev = &sentinel;  // "not in use": detect whether it was written
        list_head *entry = c.entry == -1 ? &f.head : c.entry == 9 ? &foreign.link
                                                                   : &f.items[c.entry].link;
        list_cut_position(&dst, &f.head, entry);
        EXPECT_EQ(values(&f.head), c.kept);
        if (c.list_touched)
            EXPECT_EQ(values(&dst), c.moved);
        else
            EXPECT_EQ(dst.next, &sentinel);
    }
}

TEST(List, SpliceVariants) {
    struct Case {
        const char *name;
        // Source head first, destination head second.
        void (*op)(list_head *, list_head *);
        V result;
        bool reinit;
    } cases[] = {
        {"splice", list_splice, {4, 5, 1, 2, 3}, false},
        {"splice_tail", list_splice_tail, {1, 2, 3, 4, 5}, false},
        {"splice_init", list_splice_init, {4, 5, 1, 2, 3}, true},
        {"splice_tail_init", list_splice_tail_init, {1, 2, 3, 4, 5}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture dst(3);
        Fixture src(0);
        Item a{{}, 4}, b{{}, 5};
        list_add_tail(&a.link, &src.head);
        list_add_tail(&b.link, &src.head);
        c.op(&src.head, &dst.head);
        EXPECT_EQ(values(&dst.head), c.result);
        // Without re-initialisation the source head still points at the first moved node, so it
        // does not look empty and must not be walked as a list.
        EXPECT_EQ(list_empty(&src.head), c.reinit ? 1 : 0);

        // An empty source changes nothing, and is not re-initialised either.
        Fixture empty(0);
        list_head marker;
        empty.head.prev = &marker;  // next == head: empty; prev records a rewrite
        c.op(&empty.head, &dst.head);
        EXPECT_EQ(values(&dst.head), c.result);
        EXPECT_EQ(empty.head.prev, &marker);
    }
}

// In an hlist, pprev holds the address of the pointer that leads to the node: the head's first, or
// the previous node's next. Most checks here follow from that.
TEST(HList, AddDelAndFake) {
    hlist_head h = {nullptr};
    hlist_node a, b, c, d;
    EXPECT_TRUE(hlist_empty(&h));
    hlist_add_head(&a, &h);
    hlist_add_head(&b, &h);  // b a
    hlist_add_before(&c, &a);  // b c a
    hlist_add_after(&a, &d);   // b c a d
    std::vector<hlist_node *> order;
    for (hlist_node *n = h.first; n; n = n->next) {
        order.push_back(n);
        EXPECT_EQ(*n->pprev, n);
    }
    EXPECT_EQ(order, (std::vector<hlist_node *>{&b, &c, &a, &d}));

    hlist_del(&c);
    EXPECT_EQ(b.next, &a);
    // With c gone, a is reached through b.next, so its pprev must name that field.
    EXPECT_EQ(a.pprev, &b.next);
    EXPECT_EQ(c.next, LIST_POISON1);
    EXPECT_EQ(reinterpret_cast<void *>(c.pprev), LIST_POISON2);
    hlist_del_init(&d);
    EXPECT_TRUE(hlist_unhashed(&d));
    EXPECT_EQ(a.next, nullptr);

    hlist_node never;
    INIT_HLIST_NODE(&never);
    hlist_del_init(&never);  // unhashed: untouched
    EXPECT_TRUE(hlist_unhashed(&never));

    hlist_node fake;
    INIT_HLIST_NODE(&fake);
    // The fake node counts as hashed without being on a list: its pprev leads back into the node,
    // so a later delete has somewhere harmless to write.
    hlist_add_fake(&fake);
    EXPECT_FALSE(hlist_unhashed(&fake));
    hlist_del(&fake);  // writes only into the node itself
    EXPECT_EQ(fake.next, LIST_POISON1);

    hlist_head moved = {nullptr};
    hlist_move_list(&h, &moved);
    EXPECT_TRUE(hlist_empty(&h));
    EXPECT_EQ(moved.first, &b);
    // The first node's pprev held the address of h.first and has to follow the chain to the new
    // head.
    EXPECT_EQ(b.pprev, &moved.first);
    hlist_head none = {nullptr};
    // An empty source has no first node whose pprev could be updated.
    hlist_move_list(&none, &h);
    EXPECT_TRUE(hlist_empty(&h));
}

}  // namespace
