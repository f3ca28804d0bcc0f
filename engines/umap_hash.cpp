#include "engines/umap_hash.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include <algorithm>
#include <vector>

#include "base/errcode_utl.h"
#include "base/mem_rcu.h"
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

static void _umap_hash_free_elem(rcu_head *head)
{
    ZQ_FREE((umap_hash_elem *)((uint8_t *)head - offsetof(umap_hash_elem, retired)));
}

// Deletion, replacement and the map's release: the value's timers stop now
// (a removed value has no timers, as in the kernel) and again when the
// value is freed, for a timer started in it by a reader that still held it.
// The value stays readable until then (UMAP_Retire).
static void _umap_hash_release(umap_hash_elem *e)
{
    size_t size = e->map->hdr.size_value;
    UMAP_CancelTimers(e->value, size);
    UMAP_Retire(&e->retired, _umap_hash_free_elem, e->value, size);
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
    if (m->sorted)
        MemRcu_Free(m->sorted);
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

static size_t _umap_hash_value_off(uint32_t size_key)
{
    return (sizeof(umap_hash_elem) + size_key + 7) & ~(size_t)7;
}

// A new element with copies of key and value in one allocation, or empty
// when memory is short. Not yet seen by anyone.
static umap_hash_elem *_umap_hash_build(umap_hash *m, const void *key, const void *value)
{
    size_t off = _umap_hash_value_off(m->hdr.size_key);
    umap_hash_elem *e = (umap_hash_elem *)ZQ_MALLOC(off + m->hdr.size_value);
    if (!e)
        return nullptr;
    memset(e, 0, sizeof(*e));
    e->map = m;
    e->key = e + 1;
    e->value = (uint8_t *)e + off;
    memcpy(e->key, key, m->hdr.size_key);
    memcpy(e->value, value, m->hdr.size_value);
    return e;
}

// The element is built before the lock is taken and, when it is not
// linked, freed after the lock is dropped: under the lock only the flags
// and the element limit are checked and the table changed. As in the
// kernel, the flags come first, then the limit: a new key finds no room
// once max_elem keys are held (-7), a key held is replaced even then. A
// shortage of memory is reported only when the update could happen.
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
    } else if (!old && HASH_Count(m->table) >= map->max_elem) {
        rc = -7;
    } else if (!e) {
        rc = -12;
    } else if (old) {
        _umap_hash_replace(&old->node, &e->node);
        gone = old;
        e = nullptr;
    } else {
        HASH_Add(m->table, &e->node);
        std::atomic_ref<uint32_t>(m->inserts).store(m->inserts + 1, std::memory_order_release);
        e = nullptr;
    }
    UMAP_SpinUnlock(&m->lock);
    // Queueing a release takes the engine's mutex (and may start its timer):
    // never under the spin lock. An element never linked is freed at once.
    if (gone)
        _umap_hash_release(gone);
    if (e)
        ZQ_FREE(e);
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

// ---- iteration ----

// The keys in byte order as they were when `inserts` had this value: each
// walk step is a search in it and a lookup, not a pass over the table.
// Taken again after an insertion of a new key; deletions leave it, since
// the walk skips a key no longer in the map. Replaced ones are released
// through the engine, used only inside a read-side section.
struct umap_hash_keys {
    uint32_t inserts;
    uint32_t count;
    uint8_t keys[];  // count keys of size_key bytes, ascending
};

// Where the calling thread's last step ended, so that a walk goes on without
// a search. Checked against the keys before it is used.
static thread_local struct {
    const umap_hash_keys *keys;
    uint32_t index;
} _umap_hash_walk;

// Sorts the keys of the elements, n keys of size bytes at flat, into out;
// equal keys (a replacement seen twice by the walk) are kept once. The
// number of keys in out.
static uint32_t _umap_hash_sort(uint8_t *flat, uint32_t n, uint32_t size, uint8_t *out)
{
    if (size <= 8) {
        // memcmp order is the order of the keys read as big-endian numbers
        std::vector<uint64_t> nums(n);
        for (uint32_t i = 0; i < n; i++) {
            uint64_t x = 0;
            for (uint32_t b = 0; b < size; b++)
                x = x << 8 | flat[(size_t)i * size + b];
            nums[i] = x;
        }
        std::sort(nums.begin(), nums.end());
        n = (uint32_t)(std::unique(nums.begin(), nums.end()) - nums.begin());
        for (uint32_t i = 0; i < n; i++)
            for (uint32_t b = 0; b < size; b++)
                out[(size_t)i * size + b] = (uint8_t)(nums[i] >> (8 * (size - 1 - b)));
        return n;
    }
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; i++)
        order[i] = i;
    auto key = [&](uint32_t i) { return flat + (size_t)i * size; };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return memcmp(key(a), key(b), size) < 0; });
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (kept && memcmp(out + (size_t)(kept - 1) * size, key(order[i]), size) == 0)
            continue;
        memcpy(out + (size_t)kept * size, key(order[i]), size);
        kept++;
    }
    return kept;
}

// The map's sorted keys, taken now when the map has none for its current
// insertions; NULL when memory is short. Inside a read-side section.
static umap_hash_keys *_umap_hash_sorted(umap_hash *m)
{
    std::atomic_ref<umap_hash_keys *> slot(m->sorted);
    umap_hash_keys *cur = slot.load(std::memory_order_acquire);
    uint32_t inserts = std::atomic_ref<uint32_t>(m->inserts).load(std::memory_order_acquire);
    if (cur && cur->inserts == inserts)
        return cur;
    uint32_t size = m->hdr.size_key;
    std::vector<uint8_t> flat;
    flat.reserve((size_t)HASH_Count(m->table) * size);
    for (hash_node *n = HASH_GetNext(m->table, nullptr); n; n = HASH_GetNext(m->table, n)) {
        const uint8_t *k = (const uint8_t *)((umap_hash_elem *)n)->key;
        flat.insert(flat.end(), k, k + size);
    }
    uint64_t count = flat.size() / size;
    uint64_t bytes = sizeof(umap_hash_keys) + flat.size();
    if (bytes > UINT32_MAX)
        return nullptr;
    umap_hash_keys *fresh = (umap_hash_keys *)MemRcu_Malloc((uint32_t)bytes, ZQ_MOD, __LINE__);
    if (!fresh)
        return nullptr;
    fresh->inserts = inserts;
    fresh->count = _umap_hash_sort(flat.data(), (uint32_t)count, size, fresh->keys);
    if (slot.compare_exchange_strong(cur, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        if (cur)
            MemRcu_Free(cur);
    } else {
        MemRcu_Free(fresh);  // another walker's is in place; this one serves this call
    }
    return fresh;
}

// The first index whose key orders after key.
static uint32_t _umap_hash_upper(const umap_hash_keys *s, uint32_t size, const void *key)
{
    uint32_t lo = 0, hi = s->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (memcmp(s->keys + (size_t)mid * size, key, size) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static int _umap_hash_next_sorted(umap_hash *m, const void *key, void *next_key)
{
    uint32_t size = m->hdr.size_key;
    umap_hash_keys *s = _umap_hash_sorted(m);
    if (!s) {
        // no room for the sorted keys: one pass over the table
        umap_hash_elem probe;
        probe.map = m;
        probe.key = (void *)key;
        umap_hash_elem *e =
            (umap_hash_elem *)HASH_GetNextDict(m->table, _umap_hash_key_cmp, key ? &probe : nullptr, nullptr);
        if (!e)
            return -1;
        memcpy(next_key, e->key, size);
        return 0;
    }
    uint32_t i = 0;
    if (key) {
        uint32_t h = _umap_hash_walk.index;
        if (_umap_hash_walk.keys == s && h < s->count && memcmp(s->keys + (size_t)h * size, key, size) == 0)
            i = h + 1;
        else
            i = _umap_hash_upper(s, size, key);
    }
    for (; i < s->count; i++) {
        const uint8_t *k = s->keys + (size_t)i * size;
        if (_umap_hash_find(m, k)) {
            memcpy(next_key, k, size);
            _umap_hash_walk.keys = s;
            _umap_hash_walk.index = i;
            return 0;
        }
    }
    return -1;
}

// In byte order of the keys. The walk takes a read-side section of its own:
// no element or key list it reads is released under it.
static int _umap_hash_get_next_key(umap_header *map, const void *key, void *next_key)
{
    if (!map || !next_key)
        return -1;
    uint32_t epoch = RcuEngine_ReadLock();
    int rc = _umap_hash_next_sorted((umap_hash *)map, key, next_key);
    RcuEngine_ReadUnlock(epoch);
    return rc;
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
