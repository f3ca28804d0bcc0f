#include "engines/umap_hash.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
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

static uint8_t *_umap_hash_key(umap_hash_elem *e)
{
    return e->key;
}

static uint8_t *_umap_hash_value(const umap_hash *m, umap_hash_elem *e)
{
    return (uint8_t *)e + m->value_off;
}

static umap_hash_elem *_umap_hash_load(umap_hash_elem *const &link)
{
    return std::atomic_ref<umap_hash_elem *>(const_cast<umap_hash_elem *&>(link)).load(std::memory_order_acquire);
}

static void _umap_hash_publish(umap_hash_elem *&link, umap_hash_elem *e)
{
    std::atomic_ref<umap_hash_elem *>(link).store(e, std::memory_order_release);
}

// A shard's list heads are changed under its lock and read without it to
// see whether there is anything to take: stored atomically.
static void _umap_hash_set_list(umap_hash_elem *&head, umap_hash_elem *e)
{
    std::atomic_ref<umap_hash_elem *>(head).store(e, std::memory_order_relaxed);
}

static umap_hash_bucket *_umap_hash_bucket(umap_hash *m, uint32_t hash)
{
    return &m->buckets[hash & (m->bucket_count - 1)];
}

// The element of the key in its bucket, lock-free (readers) or under the
// bucket's lock (writers).
static umap_hash_elem *_umap_hash_find(umap_hash *m, const void *key, uint32_t hash)
{
    uint32_t size = m->hdr.size_key;
    for (umap_hash_elem *e = _umap_hash_load(_umap_hash_bucket(m, hash)->head); e; e = _umap_hash_load(e->next))
        if (e->hash == hash && memcmp(_umap_hash_key(e), key, size) == 0)
            return e;
    return nullptr;
}

// Under the bucket's lock: the link that points at the key's element, or
// NULL when the key is not there.
static umap_hash_elem **_umap_hash_link_of(umap_hash *m, umap_hash_bucket *b, const void *key, uint32_t hash)
{
    uint32_t size = m->hdr.size_key;
    for (umap_hash_elem **pp = &b->head; *pp; pp = &(*pp)->next)
        if ((*pp)->hash == hash && memcmp(_umap_hash_key(*pp), key, size) == 0)
            return pp;
    return nullptr;
}

// The shard of the calling thread: threads take numbers in turn.
static umap_hash_shard *_umap_hash_shard(umap_hash *m)
{
    static std::atomic<uint32_t> threads;
    static thread_local uint32_t mine = threads.fetch_add(1, std::memory_order_relaxed);
    return &m->shards[mine % UMAP_HASH_SHARDS];
}

// Back to the free elements (under the shard's lock): the list from first
// to last.
static void _umap_hash_give(umap_hash_shard *s, umap_hash_elem *first, umap_hash_elem *last)
{
    if (!s->free)
        s->free_last = last;
    last->link = s->free;
    _umap_hash_set_list(s->free, first);
}

// A new chunk of elements: the first for the caller, the others the
// shard's free ones; NULL when memory is short.
static umap_hash_elem *_umap_hash_chunk(umap_hash *m, umap_hash_shard *s)
{
    uint32_t n = m->chunk_elems;
    uint8_t *c = (uint8_t *)ZQ_MALLOC(8 + (size_t)n * m->elem_size);
    if (!c)
        return nullptr;
    std::atomic_ref<void *> chunks(m->chunks);
    void *head = chunks.load(std::memory_order_relaxed);
    do
        memcpy(c, &head, sizeof(head));
    while (!chunks.compare_exchange_weak(head, c, std::memory_order_release, std::memory_order_relaxed));
    umap_hash_elem *first = (umap_hash_elem *)(c + 8);
    if (n > 1) {
        umap_hash_elem *rest = (umap_hash_elem *)(c + 8 + m->elem_size), *last = rest;
        for (uint32_t i = 2; i < n; i++) {
            umap_hash_elem *e = (umap_hash_elem *)(c + 8 + (size_t)i * m->elem_size);
            last->link = e;
            last = e;
        }
        last->link = nullptr;
        UMAP_SpinLock(&s->lock);
        _umap_hash_give(s, rest, last);
        UMAP_SpinUnlock(&s->lock);
    }
    return first;
}

// A free element: the shard's own, else all of another shard's (a thread
// that only inserts reuses what one that only deletes gave back), else a
// new one; NULL when memory is short.
// The first of the shard's free elements (under its lock), or NULL; the
// next one is fetched meanwhile, long out of the cache.
static umap_hash_elem *_umap_hash_pop(umap_hash_shard *s)
{
    umap_hash_elem *e = s->free;
    if (e) {
        umap_hash_elem *next = e->link;
        _umap_hash_set_list(s->free, next);
        __builtin_prefetch(next, 1);
    }
    return e;
}

static umap_hash_elem *_umap_hash_take(umap_hash *m, umap_hash_shard *s)
{
    UMAP_SpinLock(&s->lock);
    umap_hash_elem *e = _umap_hash_pop(s);
    UMAP_SpinUnlock(&s->lock);
    if (e)
        return e;
    for (umap_hash_shard &o : m->shards) {
        if (&o == s || !std::atomic_ref<umap_hash_elem *>(o.free).load(std::memory_order_relaxed))
            continue;
        UMAP_SpinLock(&o.lock);
        umap_hash_elem *got = o.free, *last = o.free_last;
        _umap_hash_set_list(o.free, nullptr);
        UMAP_SpinUnlock(&o.lock);
        if (!got)
            continue;
        if (umap_hash_elem *rest = got->link) {
            UMAP_SpinLock(&s->lock);
            if (!s->free)
                s->free_last = last;
            last->link = s->free;
            _umap_hash_set_list(s->free, rest);
            UMAP_SpinUnlock(&s->lock);
        }
        return got;
    }
    return _umap_hash_chunk(m, s);
}

// The map's memory goes once it is closed and no release of its elements
// is in flight: the element chunks, the buckets and the record.
static void _umap_hash_unref(umap_hash *m)
{
    if (std::atomic_ref<uint32_t>(m->refs).fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    UMAP_FreeChunks(m->chunks);
    ZQ_FREE(m->buckets);
    ZQ_FREE(m);
}

// Releases. A removed element waits in its shard's open list. The seal runs
// in every step of the RCU engine while the map holds removed elements: it
// cuts the open list into the shard's ring of cuts, and releases the cuts
// made before its previous run once a full tick has passed since each cut
// (UMAP_RetireDue). Such a cut has had a grace period too: every removal in
// it came before that run, which queued this one, and the engine runs a
// release queued in a step only after it has switched its epoch and seen
// every reader of the epoch before leave. Under a steady load the removals
// also cut the open list every UMAP_HASH_CUT_MS, so that what was removed
// early in a tick is not held for the tick's end. The release cancels the
// values' timers and hands the elements to the shard's free ones. The first
// removal after the seal stopped queues it again, so the engine sees one
// queued release per map and step, not one per element.
static void _umap_hash_seal(rcu_head *head);

static void _umap_hash_arm(umap_hash *m)
{
    std::atomic_ref<uint32_t> armed(m->armed);
    uint32_t expected = 0;
    if (armed.load(std::memory_order_relaxed) ||
        !armed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel, std::memory_order_relaxed))
        return;
    std::atomic_ref<uint32_t>(m->refs).fetch_add(1, std::memory_order_relaxed);
    RcuEngine_Call(&m->seal, _umap_hash_seal);
}

// Under the shard's lock: the open list becomes the ring's newest cut, or
// joins the newest one when the ring is full; now is the clock read after
// every removal in it.
static void _umap_hash_cut(umap_hash_shard *s, uint64_t now)
{
    s->cut_ns = now;
    if (!s->removed)
        return;
    if (s->cut_tail - s->cut_head == UMAP_HASH_CUTS) {
        umap_hash_cut *c = &s->cuts[(s->cut_tail - 1) % UMAP_HASH_CUTS];
        s->removed_last->link = c->first;
        c->first = s->removed;
        c->count += s->removed_count;
        c->until_ns = now;
    } else {
        umap_hash_cut *c = &s->cuts[s->cut_tail % UMAP_HASH_CUTS];
        c->first = s->removed;
        c->last = s->removed_last;
        c->count = s->removed_count;
        c->until_ns = now;
        s->cut_tail++;
    }
    _umap_hash_set_list(s->removed, nullptr);
    s->removed_last = nullptr;
    s->removed_count = 0;
}

// Under the shard's lock: e joins the open list; whether the seal is queued.
static bool _umap_hash_removed(umap_hash *m, umap_hash_shard *s, umap_hash_elem *e)
{
    e->link = s->removed;
    if (!s->removed)
        s->removed_last = e;
    _umap_hash_set_list(s->removed, e);
    if ((++s->removed_count & 255) == 0 && s->cut_tail - s->cut_head < UMAP_HASH_CUTS) {
        uint64_t now = UMAP_RetireClock();
        if (now - s->cut_ns >= UMAP_HASH_CUT_MS * 1000000ull)
            _umap_hash_cut(s, now);
    }
#ifdef ZAV_TEST_HOOKS
    UMAP_TestRetiredAdd(1);
#endif
    return std::atomic_ref<uint32_t>(m->armed).load(std::memory_order_relaxed) != 0;
}

// One shard's part of the seal: the cuts due are released, the open list is
// cut. Whether removed elements are left.
static bool _umap_hash_seal_shard(umap_hash *m, umap_hash_shard *s)
{
    umap_hash_elem *first = nullptr, *last = nullptr;
    uint32_t count = 0;
    UMAP_SpinLock(&s->lock);
    while (s->cut_head != s->cut_sealed) {
        umap_hash_cut *c = &s->cuts[s->cut_head % UMAP_HASH_CUTS];
        if (!UMAP_RetireDue(c->until_ns))
            break;  // the later ones were cut later
        if (first)
            last->link = c->first;
        else
            first = c->first;
        last = c->last;
        count += c->count;
        s->cut_head++;
    }
    _umap_hash_cut(s, UMAP_RetireClock());
    s->cut_sealed = s->cut_tail;
    bool left = s->cut_head != s->cut_tail;
    UMAP_SpinUnlock(&s->lock);
    if (!first)
        return left;
    if (UMAP_TimersUsed())
        for (umap_hash_elem *e = first; e; e = e->link)
            UMAP_CancelTimers(_umap_hash_value(m, e), m->hdr.size_value);
    UMAP_SpinLock(&s->lock);
    _umap_hash_give(s, first, last);
    UMAP_SpinUnlock(&s->lock);
#ifdef ZAV_TEST_HOOKS
    UMAP_TestRetiredDone(count);
#else
    (void)count;
#endif
    return left;
}

// On the engine's stepping thread, under its lock. Queued again while
// removed elements are left; otherwise it stops, and the map's memory goes
// once the map is closed too.
static void _umap_hash_seal(rcu_head *head)
{
    umap_hash *m = (umap_hash *)((uint8_t *)head - offsetof(umap_hash, seal));
    bool left = false;
    for (umap_hash_shard &s : m->shards)
        left |= _umap_hash_seal_shard(m, &s);
    if (!left) {
        std::atomic_ref<uint32_t> armed(m->armed);
        armed.store(0, std::memory_order_seq_cst);
        // A removal that still saw the seal queued left its element to it;
        // it read that under its shard's lock.
        for (umap_hash_shard &s : m->shards) {
            UMAP_SpinLock(&s.lock);
            left |= s.removed != nullptr || s.cut_head != s.cut_tail;
            UMAP_SpinUnlock(&s.lock);
        }
        uint32_t expected = 0;
        if (!left ||
            !armed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            _umap_hash_unref(m);  // stopped, or queued again by a removal with a reference of its own
            return;
        }
    }
    RcuEngine_Call(&m->seal, _umap_hash_seal);
}

// Deletion, replacement and the map's release: the value's timers stop now
// (a removed value has no timers, as in the kernel) and again when the
// element is released, for a timer started in it by a reader that still
// held it. The value stays readable until then.
static void _umap_hash_release(umap_hash *m, umap_hash_shard *s, umap_hash_elem *e)
{
    UMAP_CancelTimers(_umap_hash_value(m, e), m->hdr.size_value);
    UMAP_SpinLock(&s->lock);
    bool armed = _umap_hash_removed(m, s, e);
    UMAP_SpinUnlock(&s->lock);
    if (!armed)
        _umap_hash_arm(m);
}

// ---- operations ----

// A max_elem above 2^31 is refused: its bucket count would not fit 32 bits.
static umap_header *_umap_hash_create(const umap_def *def)
{
    if (!def || def->max_elem == 0 || def->size_key == 0 || def->max_elem > 0x80000000u)
        return nullptr;
    uint64_t value_off = (offsetof(umap_hash_elem, key) + (uint64_t)def->size_key + 7) & ~(uint64_t)7;
    if (value_off + def->size_value + 7 > UINT32_MAX)
        return nullptr;
    umap_hash *m = (umap_hash *)ZQ_MALLOC(sizeof(umap_hash));
    if (!m)
        return nullptr;
    memset(m, 0, sizeof(*m));
    m->bucket_count = UMAP_RoundUpPow2(def->max_elem);
    m->value_off = (uint32_t)value_off;
    m->elem_size = (uint32_t)((value_off + def->size_value + 7) & ~(uint64_t)7);
    // Chunks of about 4 KiB, at most 64 elements, and not above the limit.
    uint32_t per = 4096 / m->elem_size;
    m->chunk_elems = per < 1 ? 1 : per > 64 ? 64 : per;
    if (m->chunk_elems > def->max_elem)
        m->chunk_elems = def->max_elem;
    m->refs = 1;
    uint64_t bytes = (uint64_t)m->bucket_count * sizeof(umap_hash_bucket);
    m->buckets = bytes > SIZE_MAX ? nullptr : (umap_hash_bucket *)ZQ_MALLOC((size_t)bytes);
    if (!m->buckets) {
        ZQ_FREE(m);
        return nullptr;
    }
    memset(m->buckets, 0, (size_t)bytes);
    return &m->hdr;
}

// The elements are released as removed ones are; the map's memory goes with
// the last of them (_umap_hash_unref).
static void _umap_hash_destroy(umap_header *map)
{
    umap_hash *m = (umap_hash *)map;
    if (m->sorted)
        MemRcu_Free(m->sorted);
    m->sorted = nullptr;
    umap_hash_shard *s = _umap_hash_shard(m);
    for (uint32_t i = 0; i < m->bucket_count; i++) {
        umap_hash_elem *e = m->buckets[i].head;
        m->buckets[i].head = nullptr;
        while (e) {
            umap_hash_elem *next = e->next;
            _umap_hash_release(m, s, e);
            e = next;
        }
    }
    m->count = 0;
    _umap_hash_unref(m);
}

static void *_umap_hash_lookup(umap_header *map, const void *key)
{
    if (!map || !key)
        return nullptr;
    umap_hash *m = (umap_hash *)map;
    umap_hash_elem *e = _umap_hash_find(m, key, UMAP_HashLittle(key, m->hdr.size_key, 0));
    return e ? _umap_hash_value(m, e) : nullptr;
}

// The element is taken and filled before the bucket's lock, and given back
// after it when it was not linked: under the lock only the flags and the
// element limit are checked and the chain changed. As in the kernel, the
// flags come first, then the limit: a new key finds no room once max_elem
// keys are held (-7), a key held is replaced even then. A shortage of memory
// is reported only when the update could happen. The shard's lock is held
// from the take to the replaced element's removal (shard before bucket, the
// one order the two are taken in): one lock of the shard an update.
//
// A replacement puts the new element in the old one's place in the chain: a
// reader that reaches that place finds one of the two, and a reader standing
// on the old one goes on through its link, which stays as it was; so a
// lookup of the key finds the old or the new value and never neither.
static int _umap_hash_update(umap_header *map, const void *key, const void *value, uint64_t flags)
{
    if (!key || !value)
        return -22;
    umap_hash *m = (umap_hash *)map;
    uint32_t hash = UMAP_HashLittle(key, m->hdr.size_key, 0);
    umap_hash_bucket *b = _umap_hash_bucket(m, hash);
    umap_hash_shard *s = _umap_hash_shard(m);
    UMAP_SpinLock(&s->lock);
    umap_hash_elem *e = _umap_hash_pop(s);
    if (!e) {
        UMAP_SpinUnlock(&s->lock);
        e = _umap_hash_take(m, s);
        UMAP_SpinLock(&s->lock);
    }
    if (e) {
        e->hash = hash;
        memcpy(_umap_hash_key(e), key, m->hdr.size_key);
        memcpy(_umap_hash_value(m, e), value, m->hdr.size_value);
    }
    umap_hash_elem *gone = nullptr;  // replaced, removed after the bucket's lock is dropped
    int rc = 0;
    UMAP_SpinLock(&b->lock);
    umap_hash_elem **pp = _umap_hash_link_of(m, b, key, hash);
    if (!pp && flags == UMAP_EXIST) {
        rc = -2;
    } else if (pp && flags == UMAP_NOEXIST) {
        rc = -17;
    } else if (!e) {
        rc = !pp && std::atomic_ref<uint32_t>(m->count).load(std::memory_order_relaxed) >= map->max_elem ? -7 : -12;
    } else if (pp) {
        gone = *pp;
        e->next = gone->next;
        _umap_hash_publish(*pp, e);
        e = nullptr;
    } else if (!UMAP_ReservePlace(&m->count, m->hdr.max_elem)) {
        rc = -7;
    } else {
        e->next = b->head;
        _umap_hash_publish(b->head, e);
        std::atomic_ref<uint32_t>(m->inserts).fetch_add(1, std::memory_order_release);
        e = nullptr;
    }
    UMAP_SpinUnlock(&b->lock);
    bool armed = true;
    if (gone) {
        // Cancelling timers may wait for a callback: never under a lock.
        if (UMAP_TimersUsed()) {
            UMAP_SpinUnlock(&s->lock);
            UMAP_CancelTimers(_umap_hash_value(m, gone), m->hdr.size_value);
            UMAP_SpinLock(&s->lock);
        }
        armed = _umap_hash_removed(m, s, gone);
    }
    if (e)
        _umap_hash_give(s, e, e);  // nobody has seen it
    UMAP_SpinUnlock(&s->lock);
    if (!armed)
        _umap_hash_arm(m);
    return rc;
}

static int _umap_hash_delete(umap_header *map, const void *key)
{
    if (!key)
        return -2;
    umap_hash *m = (umap_hash *)map;
    uint32_t hash = UMAP_HashLittle(key, m->hdr.size_key, 0);
    umap_hash_bucket *b = _umap_hash_bucket(m, hash);
    UMAP_SpinLock(&b->lock);
    umap_hash_elem **pp = _umap_hash_link_of(m, b, key, hash);
    umap_hash_elem *e = pp ? *pp : nullptr;
    if (e) {
        // The element keeps its own link: a reader standing on it goes on.
        _umap_hash_publish(*pp, e->next);
        std::atomic_ref<uint32_t>(m->removals).fetch_add(1, std::memory_order_release);
        std::atomic_ref<uint32_t>(m->count).fetch_sub(1, std::memory_order_release);
    }
    UMAP_SpinUnlock(&b->lock);
    if (!e)
        return -2;
    _umap_hash_release(m, _umap_hash_shard(m), e);
    return 0;
}

// ---- iteration ----

// The keys in byte order as they were when `inserts` had this value: each
// walk step is a search in it (and a lookup once a key was deleted since),
// not a pass over the buckets. Taken again after an insertion of a new key;
// deletions leave it, since the walk skips a key no longer in the map.
// Replaced ones are released through the engine, used only inside a
// read-side section.
struct umap_hash_keys {
    uint32_t inserts;
    uint32_t removals;  // deletions when the keys were taken
    uint32_t count;
    uint8_t keys[];  // count keys of size_key bytes, ascending
};

// Where the calling thread's last step ended, so that a walk goes on without
// a search. Checked against the keys before it is used.
static thread_local struct {
    const umap_hash_keys *keys;
    uint32_t index;
} _umap_hash_walk;

// The key of size (1 to 8) bytes at p as a big-endian number: the numbers'
// order is the keys' memcmp order.
static inline uint64_t _umap_hash_be(const uint8_t *p, uint32_t size)
{
    uint64_t x = 0;
    for (uint32_t i = 0; i < size; i++)
        x = x << 8 | p[i];
    return x;
}

// Sorts n records by their numbers of `bytes` (1 to 8) significant bytes,
// one pass a byte from the lowest, so in time linear in n; tmp holds n
// records too. The histograms of all bytes come from one pass over the
// records, and a byte that is the same in every record costs no pass. The
// sorted records are in a or in tmp: the one returned.
template <class T, class By>
static T *_umap_hash_radix(T *a, T *tmp, uint32_t n, uint32_t bytes, By by)
{
    uint32_t counts[8][256];
    memset(counts, 0, sizeof(counts[0]) * bytes);
    for (uint32_t i = 0; i < n; i++) {
        uint64_t x = by(a[i]);
        for (uint32_t b = 0; b < bytes; b++)
            counts[b][(x >> (8 * b)) & 0xFF]++;
    }
    for (uint32_t b = 0; n && b < bytes; b++) {
        uint32_t *c = counts[b];
        if (c[(by(a[0]) >> (8 * b)) & 0xFF] == n)
            continue;
        uint32_t at = 0;
        for (uint32_t d = 0; d < 256; d++) {
            uint32_t k = c[d];
            c[d] = at;
            at += k;
        }
        for (uint32_t i = 0; i < n; i++)
            tmp[c[(by(a[i]) >> (8 * b)) & 0xFF]++] = a[i];
        std::swap(a, tmp);
    }
    return a;
}

// Keys longer than 8 bytes: n indexes of keys (size bytes each at flat) are
// put in the order of the keys' bytes from off on: by the next 8 bytes as a
// number, then each run of keys equal in those by the bytes after them. A
// short run is sorted by comparison.
struct umap_hash_part {
    uint64_t part;
    uint32_t index;
};

static void _umap_hash_sort_from(const uint8_t *flat, uint32_t size, uint32_t off, uint32_t *idx, uint32_t n,
                                 std::vector<umap_hash_part> &parts, std::vector<umap_hash_part> &tmp)
{
    uint32_t rest = size - off;
    if (n < 2 || rest == 0)
        return;
    if (n <= 32) {
        std::sort(idx, idx + n, [&](uint32_t a, uint32_t b) {
            return memcmp(flat + (size_t)a * size + off, flat + (size_t)b * size + off, rest) < 0;
        });
        return;
    }
    uint32_t w = rest < 8 ? rest : 8;
    parts.resize(n);
    tmp.resize(n);
    for (uint32_t i = 0; i < n; i++)
        parts[i] = {_umap_hash_be(flat + (size_t)idx[i] * size + off, w), idx[i]};
    umap_hash_part *s =
        _umap_hash_radix(parts.data(), tmp.data(), n, w, [](const umap_hash_part &p) { return p.part; });
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // of keys equal so far, longer than one
    for (uint32_t i = 0, first = 0; i < n; i++) {
        idx[i] = s[i].index;
        if (i + 1 == n || s[i + 1].part != s[first].part) {
            if (i > first && w < rest)
                runs.push_back({first, i + 1 - first});
            first = i + 1;
        }
    }
    for (auto &r : runs)
        _umap_hash_sort_from(flat, size, off + w, idx + r.first, r.second, parts, tmp);
}

// Calls f with the key of every element, bucket by bucket; the elements of
// the buckets a little ahead are fetched meanwhile.
template <class F>
static void _umap_hash_each_key(umap_hash *m, F f)
{
    const uint32_t ahead = 64;
    for (uint32_t i = 0; i < m->bucket_count; i++) {
        if (i + ahead < m->bucket_count)
            __builtin_prefetch(_umap_hash_load(m->buckets[i + ahead].head));
        for (umap_hash_elem *e = _umap_hash_load(m->buckets[i].head); e; e = _umap_hash_load(e->next))
            f(_umap_hash_key(e));
    }
}

// A key list for n keys of size bytes, or NULL when memory is short or its
// bytes would not fit 32 bits. A large list is mapped afresh by the
// allocator each time (the one it replaces goes only after a grace period)
// and would take a page fault for every page it is written to, which costs
// more than writing the keys: its whole pages are faulted in by one call
// instead (where the system offers it; otherwise page by page as before).
static umap_hash_keys *_umap_hash_new_keys(uint64_t n, uint32_t size)
{
    uint64_t bytes = sizeof(umap_hash_keys) + n * size;
    umap_hash_keys *s =
        bytes > UINT32_MAX ? nullptr : (umap_hash_keys *)MemRcu_Malloc((uint32_t)bytes, ZQ_MOD, __LINE__);
#ifdef MADV_POPULATE_WRITE
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    if (s && bytes >= 65536 && page && (page & (page - 1)) == 0) {
        uintptr_t from = ((uintptr_t)s + page - 1) & ~(page - 1), to = ((uintptr_t)s + bytes) & ~(page - 1);
        if (to > from)
            madvise((void *)from, to - from, MADV_POPULATE_WRITE);  // a refusal leaves the faults to the writes
    }
#endif
    return s;
}

// Keys of up to 8 bytes (up to 4 in T = uint32_t) for _umap_hash_take_keys:
// sorted as the numbers they are big-endian. The calling thread keeps its
// sorting space from walk to walk: a walk after a change does not fault in
// fresh pages for it.
template <class T>
static umap_hash_keys *_umap_hash_take_numbers(umap_hash *m, uint32_t room)
{
    static thread_local std::vector<T> nums, tmp;
    uint32_t size = m->hdr.size_key, n = 0;
    if (nums.size() < room)
        nums.resize(room);
    T *out = nums.data();
    size_t cap = nums.size();
    _umap_hash_each_key(m, [&](const uint8_t *k) {
        if (n == cap) {  // the map grew meanwhile
            nums.resize(cap * 2);
            out = nums.data();
            cap = nums.size();
        }
        out[n++] = (T)_umap_hash_be(k, size);
    });
    if (tmp.size() < n)
        tmp.resize(n);
    T *s = _umap_hash_radix(out, tmp.data(), n, size, [](T x) { return (uint64_t)x; });
    umap_hash_keys *fresh = _umap_hash_new_keys(n, size);
    if (!fresh)
        return nullptr;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (kept && s[i] == s[i - 1])
            continue;
        uint8_t *k = fresh->keys + (size_t)kept * size;
        for (uint32_t b = 0; b < size; b++)
            k[b] = (uint8_t)(s[i] >> (8 * (size - 1 - b)));
        kept++;
    }
    fresh->count = kept;
    return fresh;
}

// The keys of the elements, sorted, in a fresh key list (room is for about
// the number of keys expected); equal keys (a replacement seen twice by the
// walk) are kept once. Linear in the number of keys, whatever their size.
// NULL when memory is short.
static umap_hash_keys *_umap_hash_take_keys(umap_hash *m, uint32_t room)
{
    uint32_t size = m->hdr.size_key;
    uint32_t n = 0;
    if (size <= 4)
        return _umap_hash_take_numbers<uint32_t>(m, room);
    if (size <= 8)
        return _umap_hash_take_numbers<uint64_t>(m, room);
    std::vector<uint8_t> flat((size_t)room * size);
    _umap_hash_each_key(m, [&](const uint8_t *k) {
        if ((size_t)(n + 1) * size > flat.size())
            flat.resize(flat.size() * 2);  // the map grew meanwhile
        memcpy(flat.data() + (size_t)n * size, k, size);
        n++;
    });
    std::vector<uint32_t> idx(n);
    for (uint32_t i = 0; i < n; i++)
        idx[i] = i;
    std::vector<umap_hash_part> parts, tmp;
    _umap_hash_sort_from(flat.data(), size, 0, idx.data(), n, parts, tmp);
    umap_hash_keys *fresh = _umap_hash_new_keys(n, size);
    if (!fresh)
        return nullptr;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *k = flat.data() + (size_t)idx[i] * size;
        if (kept && memcmp(fresh->keys + (size_t)(kept - 1) * size, k, size) == 0)
            continue;
        memcpy(fresh->keys + (size_t)kept * size, k, size);
        kept++;
    }
    fresh->count = kept;
    return fresh;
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
    // Read before the keys: a deletion from now on makes the list stale.
    uint32_t removals = std::atomic_ref<uint32_t>(m->removals).load(std::memory_order_acquire);
    // Room for the keys held now and those of a few inserts meanwhile.
    uint32_t held = std::atomic_ref<uint32_t>(m->count).load(std::memory_order_relaxed);
    umap_hash_keys *fresh = _umap_hash_take_keys(m, held + held / 8 + 64);
    if (!fresh)
        return nullptr;
    fresh->inserts = inserts;
    fresh->removals = removals;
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

// No room for the sorted keys: the smallest key after key (of all when key
// is empty) in one pass over the buckets.
static int _umap_hash_next_by_pass(umap_hash *m, const void *key, void *next_key)
{
    uint32_t size = m->hdr.size_key;
    const uint8_t *best = nullptr;
    for (uint32_t i = 0; i < m->bucket_count; i++)
        for (umap_hash_elem *e = _umap_hash_load(m->buckets[i].head); e; e = _umap_hash_load(e->next)) {
            const uint8_t *k = _umap_hash_key(e);
            if ((!key || memcmp(k, key, size) > 0) && (!best || memcmp(k, best, size) < 0))
                best = k;
        }
    if (!best)
        return -1;
    memcpy(next_key, best, size);
    return 0;
}

static int _umap_hash_next_sorted(umap_hash *m, const void *key, void *next_key)
{
    uint32_t size = m->hdr.size_key;
    umap_hash_keys *s = _umap_hash_sorted(m);
    if (!s)
        return _umap_hash_next_by_pass(m, key, next_key);
    uint32_t i = 0;
    if (key) {
        uint32_t h = _umap_hash_walk.index;
        if (_umap_hash_walk.keys == s && h < s->count && memcmp(s->keys + (size_t)h * size, key, size) == 0)
            i = h + 1;
        else
            i = _umap_hash_upper(s, size, key);
    }
    // With no deletion since the keys were taken, every one of them is
    // still in the map; otherwise each is looked up.
    bool whole = std::atomic_ref<uint32_t>(m->removals).load(std::memory_order_acquire) == s->removals;
    for (; i < s->count; i++) {
        const uint8_t *k = s->keys + (size_t)i * size;
        if (whole || _umap_hash_find(m, k, UMAP_HashLittle(k, size, 0))) {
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
