/*
 * Keeps a process-wide registry from names to functions in 256 buckets of doubly linked lists,
 * picked by a byte-sum hash and guarded by one recursive mutex that a constructor sets up together
 * with the buckets before main runs. FUNCTBL_Add appends at the bucket's tail and look-ups scan
 * from the head, so the oldest registration of a name is the one found, deleted or called.
 * FUNCTBL_Find copies an entry's fields out under the lock; FUNCTBL_Call uses it, then calls the
 * function unlocked, cast to a type taking exactly argc 64-bit words.
 */
#include "base/functbl_zq.h"

#include <cstring>

#include "base/dll_utl.h"
#include "base/errcode_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_lib.h"

static const char ZQ_MOD[] = "functbl_zq";

#define FUNCTBL_BUCKETS 256

struct functbl_node {
    dll_node link;    // first: the bucket's list links
    const char *name; // the caller's text, not a copy
    const char *help; // the caller's text, not a copy
    int32_t argc;     // kept for FUNCTBL_Find; FUNCTBL_Call takes its own count
    functbl_fn fn;
};

static dll_head functbl_buckets[FUNCTBL_BUCKETS];
static mutex_rec functbl_mutex;

__attribute__((constructor)) static void _functbl_init(void)
{
    MUTEX_InitRecursive(&functbl_mutex);
    for (dll_head &h : functbl_buckets)
        DLL_Init(&h);
}

// The sum of the name's bytes, modulo the bucket count.
static uint32_t _functbl_hash(const char *name)
{
    uint32_t sum = 0;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        sum += *p;
    // Anagrams share a bucket: "ab" and "ba" both sum to 97 + 98 = 195, bucket 195.
    return sum % FUNCTBL_BUCKETS;
}

// The oldest node of that name; the caller holds the mutex.
static functbl_node *_functbl_lookup(const char *name)
{
    dll_head *h = &functbl_buckets[_functbl_hash(name)];
    for (dll_node *n = h->next; n != DLL_End(h); n = n->next) {
        // This cast holds only because link is the first member of functbl_node, so a node and its
        // link share one address.
        functbl_node *f = reinterpret_cast<functbl_node *>(n);
        // An exact, case-sensitive match; the hash only picks the bucket to search.
        if (strcmp(f->name, name) == 0)
            return f;
    }
    return nullptr;
}

int FUNCTBL_Add(const char *name, functbl_fn fn, int32_t argc, const char *help)
{
    if (!name || !fn)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, "Name and function are required");
    functbl_node *f = static_cast<functbl_node *>(ZQ_MALLOC(sizeof(functbl_node)));
    if (!f)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    memset(f, 0, sizeof(*f));
    f->name = name;
    f->help = help ? help : "";
    f->argc = argc;
    f->fn = fn;
    // The node is filled and its bucket picked before locking, so the lock covers only the linking
    // itself.
    dll_head *h = &functbl_buckets[_functbl_hash(name)];
    int rc = MUTEX_Lock(&functbl_mutex, ZQ_MOD, __LINE__);
    // On a failed lock the node is freed and the lock's own code returned, so nothing is
    // registered.
    if (rc != 0) {
        ZQ_FREE(f);
        return rc;
    }
    // Appending at the tail keeps an older registration of the same name in front, where look-ups
    // meet it first.
    DLL_AddTail(h, &f->link);
    MUTEX_UnLock(&functbl_mutex);
    return 0;
}

int FUNCTBL_Del(const char *name)
{
    if (!name)
        return 0;
    // A failed lock still reports 0 and removes nothing.
    if (MUTEX_Lock(&functbl_mutex, ZQ_MOD, __LINE__) != 0)
        return 0;
    functbl_node *f = _functbl_lookup(name);
    if (f)
        DLL_Del(&f->link);
    MUTEX_UnLock(&functbl_mutex);
    // Nothing outside the table points at a node (look-ups hand out copies),
    // so an unlinked node can go at once.
    ZQ_FREE(f);
    return 0;
}

functbl_fn FUNCTBL_Find(const char *name, int32_t *argc, char *help, uint32_t help_size)
{
    if (!name)
        return nullptr;
    if (MUTEX_Lock(&functbl_mutex, ZQ_MOD, __LINE__) != 0)
        return nullptr;
    functbl_fn fn = nullptr;
    functbl_node *f = _functbl_lookup(name);
    if (f) {
        fn = f->fn;
        if (argc)
            *argc = f->argc;
        if (help)
            TXT_Strlcpy(help, f->help, help_size);
    }
    MUTEX_UnLock(&functbl_mutex);
    return fn;
}

typedef uint64_t w64;

int32_t FUNCTBL_Call(const char *name, uint32_t argc, w64 a0, w64 a1, w64 a2, w64 a3, w64 a4,
                     w64 a5, w64 a6, w64 a7, w64 a8, w64 a9)
{
    // Checked before the look-up, so an oversized count fails with -1 even for a name that is not
    // registered.
    if (argc > FUNCTBL_ARGS_MAX) {
        ZQ_Warn("Args count is too large!");
        return -1;
    }
    // Only the function is fetched; the caller's argc alone picks the shape of the call below.
    functbl_fn fn = FUNCTBL_Find(name, nullptr, nullptr, 0);
    if (!fn)
        return -2;
    // The function is called, unlocked, with exactly the words it is given.
    switch (argc) {
    case 0:
        return reinterpret_cast<int (*)()>(fn)();
    case 1:
        return reinterpret_cast<int (*)(w64)>(fn)(a0);
    case 2:
        return reinterpret_cast<int (*)(w64, w64)>(fn)(a0, a1);
    case 3:
        return reinterpret_cast<int (*)(w64, w64, w64)>(fn)(a0, a1, a2);
    case 4:
        return reinterpret_cast<int (*)(w64, w64, w64, w64)>(fn)(a0, a1, a2, a3);
    case 5:
        return reinterpret_cast<int (*)(w64, w64, w64, w64, w64)>(fn)(a0, a1, a2, a3, a4);
    case 6:
        return reinterpret_cast<int (*)(w64, w64, w64, w64, w64, w64)>(fn)(a0, a1, a2, a3, a4,
                                                                           a5);
    case 7:
        return reinterpret_cast<int (*)(w64, w64, w64, w64, w64, w64, w64)>(fn)(
            a0, a1, a2, a3, a4, a5, a6);
    case 8:
        return reinterpret_cast<int (*)(w64, w64, w64, w64, w64, w64, w64, w64)>(fn)(
            a0, a1, a2, a3, a4, a5, a6, a7);
    case 9:
        return reinterpret_cast<int (*)(w64, w64, w64, w64, w64, w64, w64, w64, w64)>(fn)(
            a0, a1, a2, a3, a4, a5, a6, a7, a8);
    // Reached only for argc 10, since every larger count returned -1 above.
    default:
        return reinterpret_cast<int (*)(w64, w64, w64, w64, w64, w64, w64, w64, w64, w64)>(fn)(
            a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    }
}
