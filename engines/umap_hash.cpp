#include "engines/umap_hash.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "base/errcode_utl.h"
#include "base/rcu_engine.h"

static const char ZQ_MOD[] = "umap_hash";

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word path reads keys as little-endian words");

// ---- lookup3 ----

static inline uint32_t _umap_rot(uint32_t x, int k)
{
    return (x << k) | (x >> (32 - k));
}

#define UMAP_MIX(a, b, c)                        \
    do {                                         \
        a -= c; a ^= _umap_rot(c, 4);  c += b;   \
        b -= a; b ^= _umap_rot(a, 6);  a += c;   \
        c -= b; c ^= _umap_rot(b, 8);  b += a;   \
        a -= c; a ^= _umap_rot(c, 16); c += b;   \
        b -= a; b ^= _umap_rot(a, 19); a += c;   \
        c -= b; c ^= _umap_rot(b, 4);  b += a;   \
    } while (0)

#define UMAP_FINAL(a, b, c)                      \
    do {                                         \
        c ^= b; c -= _umap_rot(b, 14);           \
        a ^= c; a -= _umap_rot(c, 11);           \
        b ^= a; b -= _umap_rot(a, 25);           \
        c ^= b; c -= _umap_rot(b, 16);           \
        a ^= c; a -= _umap_rot(c, 4);            \
        b ^= a; b -= _umap_rot(a, 14);           \
        c ^= b; c -= _umap_rot(b, 24);           \
    } while (0)

// Little-endian word of the n (1 to 4) bytes at p.
static inline uint32_t _umap_le(const uint8_t *p, uint32_t n)
{
    uint32_t w = 0;
    for (uint32_t i = 0; i < n; i++)
        w |= (uint32_t)p[i] << (8 * i);
    return w;
}

static inline uint32_t _umap_tail(const uint8_t *p, uint32_t len, uint32_t word)
{
    if (len <= 4 * word)
        return 0;
    uint32_t n = len - 4 * word;
    return _umap_le(p + 4 * word, n < 4 ? n : 4);
}

uint32_t UMAP_HashLittle(const void *key, uint32_t len, uint32_t initval)
{
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + len + initval;
    const uint8_t *k = (const uint8_t *)key;

    if (((uintptr_t)key & 3) == 0 && (len & 3) == 0) {
        // Whole aligned words, the tail too.
        const uint32_t *w = (const uint32_t *)key;
        while (len > 12) {
            a += w[0];
            b += w[1];
            c += w[2];
            UMAP_MIX(a, b, c);
            len -= 12;
            w += 3;
        }
        switch (len) {
        case 12: c += w[2]; [[fallthrough]];
        case 8: b += w[1]; [[fallthrough]];
        case 4: a += w[0]; break;
        case 0: return c;
        }
        UMAP_FINAL(a, b, c);
        return c;
    }

    while (len > 12) {
        a += _umap_le(k, 4);
        b += _umap_le(k + 4, 4);
        c += _umap_le(k + 8, 4);
        UMAP_MIX(a, b, c);
        len -= 12;
        k += 12;
    }
    if (len == 0)
        return c;
    a += _umap_tail(k, len, 0);
    b += _umap_tail(k, len, 1);
    c += _umap_tail(k, len, 2);
    UMAP_FINAL(a, b, c);
    return c;
}

uint32_t UMAP_RoundUpPow2(uint32_t n)
{
    uint32_t t = n - 1;
    t |= t >> 1;
    t |= t >> 2;
    t |= t >> 4;
    t |= t >> 8;
    t |= t >> 16;
    return t + 1;
}

// ---- elements ----

static uint32_t _umap_hash_index(const void *node, const hash_table *table)
{
    const umap_hash_elem *e = (const umap_hash_elem *)node;
    return UMAP_HashLittle(e->key, e->map->hdr.size_key, 0);
}

static int _umap_hash_key_cmp(const void *a, const hash_node *b, void *user)
{
    if (!a)
        return -1;
    const umap_hash_elem *ea = (const umap_hash_elem *)a;
    const umap_hash_elem *eb = (const umap_hash_elem *)b;
    return memcmp(ea->key, eb->key, ea->map->hdr.size_key);
}

// A copy of size bytes (at least one byte is allocated).
static void *_umap_hash_dup(const void *src, uint32_t size)
{
    void *p = ZQ_MALLOC(size ? size : 1);
    if (p)
        memcpy(p, src, size);
    return p;
}

static void _umap_hash_rcu_free_node(rcu_head *head)
{
    umap_hash_elem *e = (umap_hash_elem *)((uint8_t *)head - offsetof(umap_hash_elem, rcu));
    if (e->key)
        ZQ_FREE(e->key);
    if (e->value)
        ZQ_FREE(e->value);
    ZQ_FREE(e);
}

// Deletion, replacement and the map's release: the value's timers stop
// now, the value stays readable until the engine frees it.
static void _umap_hash_release(umap_hash_elem *e)
{
    UMAP_CancelTimers(e->value, e->map->hdr.size_value);
    RcuEngine_Call(&e->rcu, _umap_hash_rcu_free_node);
}

static int _umap_hash_free_node(hash_table *table, hash_node *node, void *user)
{
    _umap_hash_release((umap_hash_elem *)node);
    return 0;
}

// Puts node in old's place in its chain. A reader that reaches that place
// finds one of the two, and a reader standing on old goes on through old's
// links, which stay as they were; so a lookup of the key finds the old or
// the new value and never neither. (Adding the new node at the bucket's head
// and then unlinking the old one would let a reader that passed the head
// before the addition miss both.)
static void _umap_hash_replace(hash_node *old, hash_node *node)
{
    node->hash = old->hash;
    node->next = old->next;
    node->pprev = old->pprev;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (old->next)
        old->next->pprev = &node->next;
    std::atomic_ref<hash_node *>(*old->pprev).store(node, std::memory_order_release);
}

static umap_hash_elem *_umap_hash_find(umap_hash *m, const void *key)
{
    umap_hash_elem probe;
    probe.map = m;
    probe.key = (void *)key;
    return (umap_hash_elem *)HASH_Find(m->table, _umap_hash_key_cmp, &probe, nullptr);
}

// ---- operations ----

// A max_elem above 2^31 is refused: its bucket count would not fit 32 bits.
static umap_header *_umap_hash_create(const umap_def *def)
{
    if (!def || def->max_elem == 0 || def->size_key == 0 || def->max_elem > 0x80000000u)
        return nullptr;
    umap_hash *m = (umap_hash *)ZQ_MALLOC(sizeof(umap_hash));
    if (!m)
        return nullptr;
    memset(m, 0, sizeof(*m));
    m->bucket_count = UMAP_RoundUpPow2(def->max_elem);
    m->table = HASH_Create(RcuEngine_GetMemOps(), m->bucket_count, _umap_hash_index);
    if (!m->table) {
        ZQ_FREE(m);
        return nullptr;
    }
    return &m->hdr;
}

static void _umap_hash_destroy(umap_header *map)
{
    umap_hash *m = (umap_hash *)map;
    HASH_DelAll(m->table, _umap_hash_free_node, nullptr);
    HASH_Destroy(m->table);
    ZQ_FREE(m);
}

static void *_umap_hash_lookup(umap_header *map, const void *key)
{
    if (!map || !key)
        return nullptr;
    umap_hash_elem *e = _umap_hash_find((umap_hash *)map, key);
    return e ? e->value : nullptr;
}

// A new element with copies of key and value, or empty (what was allocated
// given back) when memory is short. Not yet seen by anyone.
static umap_hash_elem *_umap_hash_build(umap_hash *m, const void *key, const void *value)
{
    umap_hash_elem *e = (umap_hash_elem *)ZQ_MALLOC(sizeof(umap_hash_elem));
    if (!e)
        return nullptr;
    memset(e, 0, sizeof(*e));
    e->map = m;
    e->key = _umap_hash_dup(key, m->hdr.size_key);
    e->value = e->key ? _umap_hash_dup(value, m->hdr.size_value) : nullptr;
    if (!e->value) {
        _umap_hash_rcu_free_node(&e->rcu);
        return nullptr;
    }
    return e;
}

// The element is built before the lock is taken and, when it is not
// linked, freed after the lock is dropped: under the lock only the flags
// are checked and the table changed. A shortage of memory is reported only
// when the flags would have let the update happen.
static int _umap_hash_update(umap_header *map, const void *key, const void *value, uint64_t flags)
{
    if (!key || !value)
        return -22;
    umap_hash *m = (umap_hash *)map;
    umap_hash_elem *e = _umap_hash_build(m, key, value);
    umap_hash_elem *gone = nullptr;  // replaced, released after the lock is dropped
    int rc = 0;
    UMAP_SpinLock(&m->lock);
    umap_hash_elem *old = _umap_hash_find(m, key);
    if (!old && flags == UMAP_EXIST) {
        rc = -2;
    } else if (old && flags == UMAP_NOEXIST) {
        rc = -17;
    } else if (!e) {
        rc = -12;
    } else if (old) {
        _umap_hash_replace(&old->node, &e->node);
        gone = old;
        e = nullptr;
    } else {
        HASH_Add(m->table, &e->node);
        e = nullptr;
    }
    UMAP_SpinUnlock(&m->lock);
    // Queueing a release takes the engine's mutex (and may start its timer):
    // never under the spin lock. An element never linked is freed at once.
    if (gone)
        _umap_hash_release(gone);
    if (e)
        _umap_hash_rcu_free_node(&e->rcu);
    return rc;
}

static int _umap_hash_delete(umap_header *map, const void *key)
{
    if (!key)
        return -2;
    umap_hash *m = (umap_hash *)map;
    UMAP_SpinLock(&m->lock);
    umap_hash_elem *e = _umap_hash_find(m, key);
    if (e)
        HASH_Del(m->table, &e->node);
    UMAP_SpinUnlock(&m->lock);
    if (!e)
        return -2;
    _umap_hash_release(e);
    return 0;
}

static int _umap_hash_get_next_key(umap_header *map, const void *key, void *next_key)
{
    if (!map || !next_key)
        return -1;
    umap_hash *m = (umap_hash *)map;
    umap_hash_elem probe;
    probe.map = m;
    probe.key = (void *)key;
    umap_hash_elem *e = (umap_hash_elem *)HASH_GetNextDict(m->table, _umap_hash_key_cmp, key ? &probe : nullptr, nullptr);
    if (!e)
        return -1;
    memcpy(next_key, e->key, map->size_key);
    return 0;
}

const umap_ops umap_hash_ops = {
    _umap_hash_create,
    _umap_hash_destroy,
    _umap_hash_lookup,
    _umap_hash_delete,
    _umap_hash_update,
    _umap_hash_get_next_key,
    nullptr,
};
