#include "engines/umap_percpu_hash.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "base/errcode_utl.h"
#include "base/rcu_engine.h"
#include "engines/umap_hash.h"

static const char ZQ_MOD[] = "umap_percpu_hash";

// Lock-free readers walk the lists while one writer per bucket links and
// unlinks: the forward links are read and written atomically.
static percpu_link *_umap_percpu_next(percpu_link *l)
{
    return std::atomic_ref<percpu_link *>(l->next).load(std::memory_order_acquire);
}

static void _umap_percpu_set_next(percpu_link *l, percpu_link *next)
{
    std::atomic_ref<percpu_link *>(l->next).store(next, std::memory_order_release);
}

static uint32_t _umap_percpu_hash(umap_percpu_hash *m, const void *key)
{
    return UMAP_HashLittle(key, m->hdr.size_key, 0);
}

static percpu_bucket *_umap_percpu_bucket(umap_percpu_hash *m, uint32_t hash)
{
    return &m->buckets[hash & (m->bucket_count - 1)];
}

static percpu_group *_umap_percpu_group(umap_percpu_hash *m, uint32_t hash)
{
    return &m->groups[(hash & (m->bucket_count - 1)) >> m->group_shift];
}

// Oldest element first; no lock.
static percpu_hash_elem *_umap_percpu_find(umap_percpu_hash *m, percpu_bucket *b, const void *key, uint32_t hash)
{
    for (percpu_link *l = _umap_percpu_next(&b->head); l != &b->head; l = _umap_percpu_next(l)) {
        percpu_hash_elem *e = (percpu_hash_elem *)l;
        if (e->hash == hash && memcmp(e->key, key, m->hdr.size_key) == 0)
            return e;
    }
    return nullptr;
}

// Every CPU's copy of the value loses its timers. A lookup standing on a
// removed element may still install a copy: the slots are read atomically.
static void _umap_percpu_cancel_timers(percpu_hash_values *v)
{
    if (!UMAP_TimersUsed())
        return;
    for (void *&slot : v->values.slots)
        if (void *copy = std::atomic_ref<void *>(slot).load(std::memory_order_acquire))
            UMAP_CancelTimers(copy, v->values.size);
}

// The element's timers are cancelled when it is removed (deletion, the
// map's release) and again when its values are freed, for one started in
// it since.
static void _umap_percpu_free_values(percpu_hash_values *v)
{
    _umap_percpu_cancel_timers(v);
    PERCPU_VALUE_Fini(&v->values);
    ZQ_FREE(v);
}

// The map's memory goes once it is closed and every removed element is
// released: the groups' element chunks, the buckets with the groups and the
// record.
static void _umap_percpu_unref(umap_percpu_hash *m)
{
    if (std::atomic_ref<uint32_t>(m->refs).fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    for (uint32_t i = 0; i < m->bucket_count >> m->group_shift; i++)
        UMAP_FreeChunks(m->groups[i].chunks);
    ZQ_FREE(m->buckets);
    ZQ_FREE(m);
}

// Back to the free elements of its key's group, or to the shared pool once
// the group keeps enough: one nobody reaches any more.
static void _umap_percpu_put(umap_percpu_hash *m, percpu_hash_elem *e)
{
    percpu_group *g = _umap_percpu_group(m, e->hash);
    UMAP_SpinLock(&g->lock);
    bool kept = g->kept < UMAP_PERCPU_GROUP_KEEP;
    if (kept) {
        e->link.next = (percpu_link *)g->free;
        g->free = e;
        g->kept++;
    }
    UMAP_SpinUnlock(&g->lock);
    if (kept)
        return;
    UMAP_SpinLock(&m->free_lock);
    e->link.next = (percpu_link *)m->free;
    m->free = e;
    UMAP_SpinUnlock(&m->free_lock);
}

// A free element of the group of the buckets holding hash, else one of the
// shared pool, else the first of a new chunk for the group (the others
// become the group's free ones); NULL when memory is short.
static percpu_hash_elem *_umap_percpu_take(umap_percpu_hash *m, uint32_t hash)
{
    percpu_group *g = _umap_percpu_group(m, hash);
    UMAP_SpinLock(&g->lock);
    percpu_hash_elem *e = g->free;
    if (e) {
        g->free = (percpu_hash_elem *)e->link.next;
        g->kept--;
    }
    UMAP_SpinUnlock(&g->lock);
    if (e)
        return e;
    UMAP_SpinLock(&m->free_lock);
    e = m->free;
    if (e)
        m->free = (percpu_hash_elem *)e->link.next;
    UMAP_SpinUnlock(&m->free_lock);
    if (e)
        return e;
    uint32_t n = m->chunk_elems;
    uint8_t *c = (uint8_t *)ZQ_MALLOC(8 + (size_t)n * m->elem_size);
    if (!c)
        return nullptr;
    UMAP_SpinLock(&g->lock);
    memcpy(c, &g->chunks, sizeof(g->chunks));
    g->chunks = c;
    // Taken in address order: a group's elements made one after the other
    // lie one after the other.
    for (uint32_t i = n; i-- > 1;) {
        percpu_hash_elem *f = (percpu_hash_elem *)(c + 8 + (size_t)i * m->elem_size);
        f->link.next = (percpu_link *)g->free;
        g->free = f;
        g->kept++;
    }
    UMAP_SpinUnlock(&g->lock);
    return (percpu_hash_elem *)(c + 8);
}

// An element that nobody has seen.
static void _umap_percpu_drop(umap_percpu_hash *m, percpu_hash_elem *e)
{
    if (e->vals)
        _umap_percpu_free_values(e->vals);
    _umap_percpu_put(m, e);
}

static void _umap_percpu_hash_rcu_free_node(rcu_head *head)
{
    percpu_hash_values *v = (percpu_hash_values *)head;
    umap_percpu_hash *m = v->map;
    percpu_hash_elem *e = v->elem;
    _umap_percpu_free_values(v);
    _umap_percpu_put(m, e);
    _umap_percpu_unref(m);
}

static std::atomic<uint64_t> _umap_percpu_serials;

// A key too long for one element's allocation size is refused.
static umap_header *_umap_percpu_hash_create(const umap_def *def)
{
    if (!def || def->max_elem == 0 || def->size_key == 0)
        return nullptr;
    uint64_t elem_size = (sizeof(percpu_hash_elem) + (uint64_t)def->size_key + 7) & ~(uint64_t)7;
    if (elem_size + 8 > (SIZE_MAX < UINT32_MAX ? SIZE_MAX : UINT32_MAX))
        return nullptr;
    umap_percpu_hash *m = (umap_percpu_hash *)ZQ_MALLOC(sizeof(umap_percpu_hash));
    if (!m)
        return nullptr;
    memset(m, 0, sizeof(*m));
    m->serial = _umap_percpu_serials.fetch_add(1, std::memory_order_relaxed) + 1;
    m->elem_size = (uint32_t)elem_size;
    // Chunks of about 4 KiB, at most 64 elements, and not above the limit.
    uint32_t per = 4096 / m->elem_size;
    m->chunk_elems = per < 1 ? 1 : per > 64 ? 64 : per;
    if (m->chunk_elems > def->max_elem)
        m->chunk_elems = def->max_elem;
    m->refs = 1;
    // Above 2^31 the rounding gives 0; the cap applies all the same.
    uint32_t count = UMAP_RoundUpPow2(def->max_elem);
    m->bucket_count = count == 0 || count > UMAP_PERCPU_MAX_BUCKETS ? UMAP_PERCPU_MAX_BUCKETS : count;
    // Groups of buckets expected to hold 256 elements or more when the map
    // is full: a walk reads a group's buckets one after the other from a
    // few chunks, and what a group's last chunk leaves unused is a small
    // part of the group.
    uint32_t groups = m->bucket_count;
    while (groups > 1 && (uint64_t)groups * 256 > def->max_elem) {
        groups >>= 1;
        m->group_shift++;
    }
    size_t buckets_size = ((size_t)m->bucket_count * sizeof(percpu_bucket) + 7) & ~(size_t)7;
    size_t size = buckets_size + (size_t)groups * sizeof(percpu_group);
    m->buckets = (percpu_bucket *)ZQ_MALLOC(size);
    if (!m->buckets) {
        ZQ_FREE(m);
        return nullptr;
    }
    memset(m->buckets, 0, size);
    m->groups = (percpu_group *)((uint8_t *)m->buckets + buckets_size);
    for (uint32_t i = 0; i < m->bucket_count; i++)
        m->buckets[i].head.next = m->buckets[i].head.prev = &m->buckets[i].head;
    return &m->hdr;
}

// Elements and their values are freed at once, not through the RCU engine;
// the map's memory goes with the last release of an element removed before.
static void _umap_percpu_hash_destroy(umap_header *map)
{
    umap_percpu_hash *m = (umap_percpu_hash *)map;
    for (uint32_t i = 0; i < m->bucket_count; i++) {
        percpu_link *head = &m->buckets[i].head;
        for (percpu_link *l = head->next; l != head;) {
            percpu_link *next = l->next;
            _umap_percpu_free_values(((percpu_hash_elem *)l)->vals);
            l = next;
        }
        head->next = head->prev = head;
    }
    _umap_percpu_unref(m);
}

static void *_umap_percpu_hash_lookup(umap_header *map, const void *key)
{
    if (!map || !key)
        return nullptr;
    umap_percpu_hash *m = (umap_percpu_hash *)map;
    uint32_t hash = _umap_percpu_hash(m, key);
    percpu_hash_elem *e = _umap_percpu_find(m, _umap_percpu_bucket(m, hash), key, hash);
    return e ? PERCPU_VALUE_Get(&e->vals->values) : nullptr;
}

// A new element holding value as the calling CPU's copy, or empty when
// memory is short. Not yet seen by anyone.
static percpu_hash_elem *_umap_percpu_build(umap_percpu_hash *m, const void *key, uint32_t hash, const void *value)
{
    percpu_hash_elem *e = _umap_percpu_take(m, hash);
    if (!e)
        return nullptr;
    memset(e, 0, m->elem_size);
    e->hash = hash;
    e->key = (uint8_t *)(e + 1);
    memcpy(e->key, key, m->hdr.size_key);
    percpu_hash_values *v = (percpu_hash_values *)ZQ_MALLOC(sizeof(percpu_hash_values));
    if (!v) {
        _umap_percpu_drop(m, e);
        return nullptr;
    }
    memset(v, 0, sizeof(*v));
    v->map = m;
    v->elem = e;
    PERCPU_VALUE_Init(&v->values, m->hdr.size_value);
    e->vals = v;
    void *mine = PERCPU_VALUE_Get(&v->values);
    if (!mine) {
        _umap_percpu_drop(m, e);
        return nullptr;
    }
    memcpy(mine, value, m->hdr.size_value);
    return e;
}

// Nothing is allocated or freed under the bucket's lock. A pass under the
// lock checks the flags and either does the update or finds what it lacks:
// a new element, or a block for this CPU's copy of an existing element;
// that is made with the lock dropped and the pass is repeated (the bucket
// may have changed meanwhile). What was made and not used is freed at the
// end; a shortage of memory is reported only when the flags would have let
// the update happen.
static int _umap_percpu_hash_update(umap_header *map, const void *key, const void *value, uint64_t flags)
{
    if (!map || !key || !value)
        return -22;
    umap_percpu_hash *m = (umap_percpu_hash *)map;
    uint32_t hash = _umap_percpu_hash(m, key);
    percpu_bucket *b = _umap_percpu_bucket(m, hash);
    // A copy about to be overwritten in place loses its timers first, with
    // no lock held (cancelling may wait for a callback): found under the
    // lock, cancelled inside a read-side section, which keeps it from being
    // freed meanwhile.
    if (flags != UMAP_NOEXIST && UMAP_TimersUsed()) {
        uint32_t epoch = RcuEngine_ReadLock();
        UMAP_SpinLock(&b->lock);
        percpu_hash_elem *old = _umap_percpu_find(m, b, key, hash);
        void *mine = old ? PERCPU_VALUE_Peek(&old->vals->values) : nullptr;
        UMAP_SpinUnlock(&b->lock);
        UMAP_CancelTimers(mine, map->size_value);
        RcuEngine_ReadUnlock(epoch);
    }
    percpu_hash_elem *fresh = nullptr;  // built for a missing element
    void *block = nullptr;              // a copy for an existing element
    bool tried_fresh = false, tried_block = false;
    int rc;
    for (;;) {
        bool need_fresh = false, need_block = false;
        UMAP_SpinLock(&b->lock);
        percpu_hash_elem *e = _umap_percpu_find(m, b, key, hash);
        if (e) {
            void *mine = PERCPU_VALUE_Peek(&e->vals->values);
            if (!mine && block) {
                mine = PERCPU_VALUE_Install(&e->vals->values, block);
                if (mine == block)
                    block = nullptr;
            }
            if (flags == UMAP_NOEXIST) {
                rc = -17;
            } else if (mine) {
                memcpy(mine, value, map->size_value);
                rc = 0;
            } else {
                need_block = true;
                rc = -12;
            }
        } else if (flags == UMAP_EXIST) {
            rc = -2;
        } else if (fresh && !UMAP_ReservePlace(&m->count, m->hdr.max_elem)) {
            rc = -7;  // max_elem keys are held (the flags come first, as in the kernel)
        } else if (fresh) {
            // Linked as the bucket's newest only once it is filled.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            percpu_link *head = &b->head, *last = head->prev;
            fresh->link.next = head;
            fresh->link.prev = last;
            head->prev = &fresh->link;
            _umap_percpu_set_next(last, &fresh->link);
            fresh = nullptr;
            rc = 0;
        } else if (std::atomic_ref<uint32_t>(m->count).load(std::memory_order_relaxed) >= map->max_elem) {
            rc = -7;
        } else {
            need_fresh = true;
            rc = -12;
        }
        UMAP_SpinUnlock(&b->lock);
        if (need_fresh && !tried_fresh) {
            tried_fresh = true;
            fresh = _umap_percpu_build(m, key, hash, value);
            if (fresh)
                continue;
        } else if (need_block && !tried_block) {
            tried_block = true;
            uint32_t size = map->size_value ? map->size_value : 1;
            block = ZQ_MALLOC(size);
            if (block) {
                memset(block, 0, size);
                continue;
            }
        }
        break;
    }
    if (fresh)
        _umap_percpu_drop(m, fresh);
    if (block)
        ZQ_FREE(block);
    return rc;
}

static int _umap_percpu_hash_delete(umap_header *map, const void *key)
{
    if (!map || !key)
        return -2;
    umap_percpu_hash *m = (umap_percpu_hash *)map;
    uint32_t hash = _umap_percpu_hash(m, key);
    percpu_bucket *b = _umap_percpu_bucket(m, hash);
    UMAP_SpinLock(&b->lock);
    percpu_hash_elem *e = _umap_percpu_find(m, b, key, hash);
    if (e) {
        // The element keeps its own links: a reader standing on it goes on.
        percpu_link *prev = e->link.prev, *next = e->link.next;
        next->prev = prev;
        _umap_percpu_set_next(prev, next);
        std::atomic_ref<uint32_t>(m->unlinks).fetch_add(1, std::memory_order_release);
        std::atomic_ref<uint32_t>(m->count).fetch_sub(1, std::memory_order_release);
    }
    UMAP_SpinUnlock(&b->lock);
    if (!e)
        return -2;
    _umap_percpu_cancel_timers(e->vals);
    std::atomic_ref<uint32_t>(m->refs).fetch_add(1, std::memory_order_relaxed);
    UMAP_Retire(&e->vals->retired, _umap_percpu_hash_rcu_free_node, nullptr, 0);
    return 0;
}

// Where the calling thread's last step ended, so that a walk goes on without
// a search of the key's bucket: used only while no element of the map has
// been unlinked since (the element is then still linked, so still there).
static thread_local struct {
    uint64_t serial;
    uint32_t unlinks;
    percpu_hash_elem *elem;
} _umap_percpu_walk;

static percpu_hash_elem *_umap_percpu_walk_from(umap_percpu_hash *m, const void *key)
{
    uint32_t unlinks = std::atomic_ref<uint32_t>(m->unlinks).load(std::memory_order_acquire);
    if (_umap_percpu_walk.serial == m->serial && _umap_percpu_walk.unlinks == unlinks &&
        memcmp(_umap_percpu_walk.elem->key, key, m->hdr.size_key) == 0)
        return _umap_percpu_walk.elem;
    return nullptr;
}

// By bucket and insertion order: after the given key's element, or from the
// start when the key is empty or not in the map.
static int _umap_percpu_next_key(umap_percpu_hash *m, const void *key, void *next_key)
{
    uint32_t unlinks = std::atomic_ref<uint32_t>(m->unlinks).load(std::memory_order_acquire);
    percpu_link *found = nullptr;
    uint32_t start = 0;
    if (key) {
        percpu_hash_elem *e = _umap_percpu_walk_from(m, key);
        if (!e) {
            uint32_t hash = _umap_percpu_hash(m, key);
            e = _umap_percpu_find(m, _umap_percpu_bucket(m, hash), key, hash);
        }
        if (e) {
            percpu_bucket *b = _umap_percpu_bucket(m, e->hash);
            percpu_link *l = _umap_percpu_next(&e->link);
            if (l != &b->head)
                found = l;
            start = (uint32_t)(b - m->buckets) + 1;
        }
    }
    for (uint32_t i = start; !found && i < m->bucket_count; i++) {
        percpu_link *l = _umap_percpu_next(&m->buckets[i].head);
        if (l != &m->buckets[i].head)
            found = l;
    }
    if (!found)
        return -1;
    percpu_hash_elem *e = (percpu_hash_elem *)found;
    memcpy(next_key, e->key, m->hdr.size_key);
    // The next step's element is fetched while the caller uses this key.
    __builtin_prefetch(_umap_percpu_next(found));
    // Read before the walk: an unlink during it makes the mark stale.
    _umap_percpu_walk.serial = m->serial;
    _umap_percpu_walk.unlinks = unlinks;
    _umap_percpu_walk.elem = e;
    return 0;
}

// The walk takes a read-side section of its own: no element it reads is
// released under it.
static int _umap_percpu_hash_get_next_key(umap_header *map, const void *key, void *next_key)
{
    if (!map || !next_key)
        return -1;
    uint32_t epoch = RcuEngine_ReadLock();
    int rc = _umap_percpu_next_key((umap_percpu_hash *)map, key, next_key);
    RcuEngine_ReadUnlock(epoch);
    return rc;
}

const umap_ops umap_percpu_hash_ops = {
    _umap_percpu_hash_create,
    _umap_percpu_hash_destroy,
    _umap_percpu_hash_lookup,
    _umap_percpu_hash_delete,
    _umap_percpu_hash_update,
    _umap_percpu_hash_get_next_key,
    nullptr,
};
