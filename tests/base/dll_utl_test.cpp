/*
 * Tests the intrusive doubly linked list, where each node is embedded in an item and cast back to
 * it. The walk helper runs after each change and checks every link in both directions, each node's
 * owner and the head's count. The tests cover appending, unlinking, sorted insertion with and
 * without duplicate keys, finding by key, concatenating lists, and a stable sort.
 */
#include "base/dll_utl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// by_key, key_is and walk cast a dll_node pointer straight to item, which is valid only while node
// sits at offset 0.
struct item {
    dll_node node; // first, as the list expects
    int key;
    char tag;
};

// Orders by key difference, so keys 2 and 5 give -3 and sort 2 first. When user is non-null it
// counts the calls, which lets a test see that the comparator ran.
static int32_t by_key(const dll_node *a, const dll_node *b, void *user)
{
    const item *x = reinterpret_cast<const item *>(a), *y = reinterpret_cast<const item *>(b);
    if (user)
        ++*static_cast<int *>(user);
    return x->key - y->key;
}

static int32_t key_is(const dll_node *n, const void *key, void *user)
{
    // Gives 0 only when the node's key equals *key; DLL_Find returns the node for which this is 0.
    return reinterpret_cast<const item *>(n)->key != *static_cast<const int *>(key);
}

// The tags from the front, after checking the links both ways, the owners
// and the count.
static std::string walk(dll_head *h)
{
    std::string s;
    const dll_node *prev = DLL_End(h);
    uint32_t n = 0;
    for (dll_node *p = h->next; p != DLL_End(h); p = p->next) {
        EXPECT_EQ(p->prev, prev);
        EXPECT_EQ(p->owner, h);
        s += reinterpret_cast<item *>(p)->tag;
        prev = p;
        // Stops after 1000 nodes so that a cyclic list ends the walk instead of hanging; the count
        // check then fails.
        if (++n > 1000)
            break;
    }
    // After the loop prev is the last node, or DLL_End when the list is empty, so the head's back
    // link must equal it.
    EXPECT_EQ(h->prev, prev);
    EXPECT_EQ(h->count, n);
    return s;
}

TEST(Dll, AppendUnlink)
{
    dll_head h;
    DLL_Init(&h);
    EXPECT_EQ(walk(&h), "");
    item a{{}, 1, 'a'}, b{{}, 2, 'b'}, c{{}, 3, 'c'};
    EXPECT_EQ(DLL_AddTail(&h, &a.node), 1u);
    EXPECT_EQ(DLL_AddTail(&h, &b.node), 2u);
    EXPECT_EQ(DLL_AddTail(&h, &c.node), 3u);
    EXPECT_EQ(walk(&h), "abc");
    DLL_Del(&b.node);
    EXPECT_EQ(b.node.owner, nullptr);
    EXPECT_EQ(walk(&h), "ac");
    DLL_Del(&b.node); // in no list: nothing
    EXPECT_EQ(walk(&h), "ac");
    DLL_Del(&a.node);
    DLL_Del(&c.node);
    EXPECT_EQ(walk(&h), "");
    EXPECT_EQ(h.next, DLL_End(&h));
}

TEST(Dll, SortedInsertion)
{
    dll_head h;
    DLL_Init(&h);
    // Inserting 5a, 2b, 5c, 9d and 1e one at a time yields e(1) b(2) c(5) a(5) d(9).
    item v[] = {{{}, 5, 'a'}, {{}, 2, 'b'}, {{}, 5, 'c'}, {{}, 9, 'd'}, {{}, 1, 'e'}};
    for (item &i : v)
        DLL_SortAdd(&h, &i.node, by_key, nullptr);
    // An equal key goes before the node already there.
    EXPECT_EQ(walk(&h), "ebcad");

    dll_head u;
    DLL_Init(&u);
    item w[] = {{{}, 5, 'a'}, {{}, 2, 'b'}, {{}, 5, 'c'}, {{}, 9, 'd'}};
    EXPECT_EQ(DLL_SortAddUnique(&u, &w[0].node, by_key, nullptr), 0);
    EXPECT_EQ(DLL_SortAddUnique(&u, &w[1].node, by_key, nullptr), 0);
    // The second key 5 is refused with -1, and its node stays unowned.
    EXPECT_EQ(DLL_SortAddUnique(&u, &w[2].node, by_key, nullptr), -1);
    EXPECT_EQ(w[2].node.owner, nullptr);
    EXPECT_EQ(DLL_SortAddUnique(&u, &w[3].node, by_key, nullptr), 0);
    EXPECT_EQ(walk(&u), "bad");

    int key = 9;
    EXPECT_EQ(DLL_Find(&u, key_is, &key, nullptr), &w[3].node);
    key = 7;
    EXPECT_EQ(DLL_Find(&u, key_is, &key, nullptr), nullptr);
    dll_head e;
    DLL_Init(&e);
    // An empty list finds nothing.
    EXPECT_EQ(DLL_Find(&e, key_is, &key, nullptr), nullptr);
}

TEST(Dll, CatAndSort)
{
    dll_head a, b;
    DLL_Init(&a);
    DLL_Init(&b);
    item v[] = {{{}, 3, 'a'}, {{}, 1, 'b'}, {{}, 3, 'c'}, {{}, 2, 'd'}, {{}, 1, 'e'}};
    DLL_AddTail(&a, &v[0].node);
    DLL_AddTail(&a, &v[1].node);

    DLL_Cat(&a, &b); // empty source: nothing
    EXPECT_EQ(walk(&a), "ab");
    DLL_Cat(&b, &a); // into an empty destination: the whole list
    EXPECT_EQ(walk(&b), "ab");
    EXPECT_EQ(walk(&a), "");
    DLL_AddTail(&a, &v[2].node);
    DLL_AddTail(&a, &v[3].node);
    DLL_AddTail(&a, &v[4].node);
    DLL_Cat(&b, &a);
    EXPECT_EQ(walk(&b), "abcde");
    EXPECT_EQ(walk(&a), "");
    DLL_Cat(&b, &b); // a list with itself: nothing
    EXPECT_EQ(walk(&b), "abcde");

    int calls = 0;
    DLL_Sort(&b, by_key, &calls);
    EXPECT_EQ(walk(&b), "bedac"); // stable: b before e, a before c
    // The user pointer reaches the comparator, so calls counts its uses.
    EXPECT_GT(calls, 0);
    // Sorting an already sorted list leaves the order unchanged.
    DLL_Sort(&b, by_key, nullptr);
    EXPECT_EQ(walk(&b), "bedac");
    DLL_Sort(&a, by_key, nullptr);
    EXPECT_EQ(walk(&a), "");
}
