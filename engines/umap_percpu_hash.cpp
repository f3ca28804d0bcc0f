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

static percpu_bucket *_umap_percpu_bucket(umap_percpu_hash *m, const void *key)
{
    return &m->buckets[UMAP_HashLittle(key, m->hdr.size_key, 0) & (m->bucket_count - 1)];
}

// Oldest element first; no lock.
static percpu_hash_elem *_umap_percpu_find(umap_percpu_hash *m, percpu_bucket *b, const void *key)
{
    for (percpu_link *l = _umap_percpu_next(&b->head); l != &b->head; l = _umap_percpu_next(l)) {
        percpu_hash_elem *e = (percpu_hash_elem *)l;
        if (memcmp(e->key, key, m->hdr.size_key) == 0)
            return e;
    }
    return nullptr;
}

// Every CPU's copy of the value loses its timers. A lookup standing on a
// removed element may still install a copy: the slots are read atomically.
static void _umap_percpu_cancel_timers(percpu_hash_elem *e)
{
    if (!UMAP_TimersUsed())
        return;
    for (void *&slot : e->values.slots)
        if (void *copy = std::atomic_ref<void *>(slot).load(std::memory_order_acquire))
            UMAP_CancelTimers(copy, e->values.size);
}

// The element's timers are cancelled when it is removed (deletion, the
// map's release) and again when it is freed, for one started in it since.
static void _umap_percpu_free_elem(percpu_hash_elem *e)
{
    _umap_percpu_cancel_timers(e);
    PERCPU_VALUE_Fini(&e->values);
    ZQ_FREE(e);
}

static void _umap_percpu_hash_rcu_free_node(rcu_head *head)
{
    _umap_percpu_free_elem((percpu_hash_elem *)((uint8_t *)head - offsetof(percpu_hash_elem, retired)));
}

static std::atomic<uint64_t> _umap_percpu_serials;

// A key too long for one element's allocation size is refused.
static umap_header *_umap_percpu_hash_create(const umap_def *def)
{
    if (!def || def->max_elem == 0 || def->size_key == 0)
        return nullptr;
    if ((uint64_t)sizeof(percpu_hash_elem) + def->size_key > SIZE_MAX)
        return nullptr;
    umap_percpu_hash *m = (umap_percpu_hash *)ZQ_MALLOC(sizeof(umap_percpu_hash));
    if (!m)
        return nullptr;
    memset(m, 0, sizeof(*m));
    m->serial = _umap_percpu_serials.fetch_add(1, std::memory_order_relaxed) + 1;
    // Above 2^31 the rounding gives 0; the cap applies all the same.
    uint32_t count = UMAP_RoundUpPow2(def->max_elem);
    m->bucket_count = count == 0 || count > UMAP_PERCPU_MAX_BUCKETS ? UMAP_PERCPU_MAX_BUCKETS : count;
    m->buckets = (percpu_bucket *)ZQ_MALLOC(m->bucket_count * sizeof(percpu_bucket));
    if (!m->buckets) {
        ZQ_FREE(m);
        return nullptr;
    }
    memset(m->buckets, 0, m->bucket_count * sizeof(percpu_bucket));
    for (uint32_t i = 0; i < m->bucket_count; i++)
        m->buckets[i].head.next = m->buckets[i].head.prev = &m->buckets[i].head;
    return &m->hdr;
}

// Elements are freed at once, not through the RCU engine.
static void _umap_percpu_hash_destroy(umap_header *map)
{
    umap_percpu_hash *m = (umap_percpu_hash *)map;
    for (uint32_t i = 0; i < m->bucket_count; i++) {
        percpu_link *head = &m->buckets[i].head;
        for (percpu_link *l = head->next; l != head;) {
            percpu_link *next = l->next;
            _umap_percpu_free_elem((percpu_hash_elem *)l);
            l = next;
        }
        head->next = head->prev = head;
    }
    ZQ_FREE(m->buckets);
    ZQ_FREE(m);
}

static void *_umap_percpu_hash_lookup(umap_header *map, const void *key)
{
    if (!map || !key)
        return nullptr;
    umap_percpu_hash *m = (umap_percpu_hash *)map;
    percpu_hash_elem *e = _umap_percpu_find(m, _umap_percpu_bucket(m, key), key);
    return e ? PERCPU_VALUE_Get(&e->values) : nullptr;
}

// A new element holding value as the calling CPU's copy, or empty when
// memory is short. Not yet seen by anyone.
static percpu_hash_elem *_umap_percpu_build(umap_header *map, const void *key, const void *value)
{
    size_t size = sizeof(percpu_hash_elem) + map->size_key;
    percpu_hash_elem *e = (percpu_hash_elem *)ZQ_MALLOC(size);
    if (!e)
        return nullptr;
    memset(e, 0, size);
    e->key = (uint8_t *)(e + 1);
    memcpy(e->key, key, map->size_key);
    PERCPU_VALUE_Init(&e->values, map->size_value);
    void *mine = PERCPU_VALUE_Get(&e->values);
    if (!mine) {
        _umap_percpu_free_elem(e);
        return nullptr;
    }
    memcpy(mine, value, map->size_value);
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
    percpu_bucket *b = _umap_percpu_bucket(m, key);
    // A copy about to be overwritten in place loses its timers first, with
    // no lock held (cancelling may wait for a callback): found under the
    // lock, cancelled inside a read-side section, which keeps it from being
    // freed meanwhile.
    if (flags != UMAP_NOEXIST && UMAP_TimersUsed()) {
        uint32_t epoch = RcuEngine_ReadLock();
        UMAP_SpinLock(&b->lock);
        percpu_hash_elem *old = _umap_percpu_find(m, b, key);
        void *mine = old ? PERCPU_VALUE_Peek(&old->values) : nullptr;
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
        percpu_hash_elem *e = _umap_percpu_find(m, b, key);
        if (e) {
            void *mine = PERCPU_VALUE_Peek(&e->values);
            if (!mine && block) {
                mine = PERCPU_VALUE_Install(&e->values, block);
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
            fresh = _umap_percpu_build(map, key, value);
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
        _umap_percpu_free_elem(fresh);
    if (block)
        ZQ_FREE(block);
    return rc;
}

static int _umap_percpu_hash_delete(umap_header *map, const void *key)
{
    if (!map || !key)
        return -2;
    umap_percpu_hash *m = (umap_percpu_hash *)map;
    percpu_bucket *b = _umap_percpu_bucket(m, key);
    UMAP_SpinLock(&b->lock);
    percpu_hash_elem *e = _umap_percpu_find(m, b, key);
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
    _umap_percpu_cancel_timers(e);
    UMAP_Retire(&e->retired, _umap_percpu_hash_rcu_free_node, nullptr, 0);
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
        percpu_bucket *b = _umap_percpu_bucket(m, key);
        percpu_hash_elem *e = _umap_percpu_walk_from(m, key);
        if (!e)
            e = _umap_percpu_find(m, b, key);
        if (e) {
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
