/*
 * Implements an intrusive chained hash table: buckets holds mask + 1 heads and a hash's bucket is
 * hash & mask. Each node keeps its hash, a next link and pprev, the address of the link pointing
 * at it, so deleting needs no search. Adds go to the bucket head and publish the node with a
 * release store once its fields are set, so look-ups and walks, which follow only heads and next
 * through acquire loads, may run beside a writer. Adds and deletes must not run beside one
 * another: pprev is written plainly and count by a separate load and store.
 */
#include "base/hash_utl.h"

#include <atomic>
#include <cstddef>

// Links that lock-free readers follow (bucket heads and `next`) are written
// and read atomically; `pprev` and `count` belong to the writer (the count is
// still read atomically, so a reader may ask for it).
static hash_node *_hash_load(hash_node *const *link)
{
    return std::atomic_ref<hash_node *>(const_cast<hash_node *&>(*link)).load(std::memory_order_acquire);
}

static void _hash_store(hash_node **link, hash_node *value)
{
    std::atomic_ref<hash_node *>(*link).store(value, std::memory_order_release);
}

static void _hash_count_add(hash_table *table, uint32_t delta)
{
    std::atomic_ref<uint32_t> c(table->count);
    // A load then a store, not an atomic add, so two writers at once can lose a count.
    c.store(c.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

static hash_node **_hash_bucket(const hash_table *table, uint32_t hash)
{
    return &table->buckets[hash & table->mask];
}

// The head of the first non-empty bucket from index `from` on, or NULL.
static hash_node *_hash_first_from(const hash_table *table, uint64_t from)
{
    // A start past the last bucket returns NULL at once.
    for (uint64_t i = from; i <= table->mask; i++) {
        hash_node *n = _hash_load(&table->buckets[i]);
        if (n)
            return n;
    }
    return nullptr;
}

void HASH_AddWithIndex(hash_table *table, hash_node *node, uint32_t hash)
{
    hash_node **head = _hash_bucket(table, hash);
    // There is no duplicate check: a second node with an equal key goes in front and is the one
    // found.
    hash_node *first = *head;
    // The stored hash is compared in look-ups and picks the bucket in HASH_GetNext.
    node->hash = hash;
    node->pprev = head;
    _hash_store(&node->next, first);
    // The node is complete before any reader can reach it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (first)
        first->pprev = &node->next;
    _hash_store(head, node);
    _hash_count_add(table, 1);
}

void HASH_Add(hash_table *table, hash_node *node)
{
    // The index function gets the node here but the key in HASH_Find, so it must give the same
    // value for a node and for that node's key.
    HASH_AddWithIndex(table, node, table->index_fn(node, table));
}

void HASH_Del(hash_table *table, hash_node *node)
{
    hash_node *next = node->next;
    // The link that pointed at the node now skips it; the node's own next is left as is, so a
    // reader standing on it can still move on.
    _hash_store(node->pprev, next);
    if (next)
        next->pprev = node->pprev;
    // Adding the wrapped value of -1 subtracts one.
    _hash_count_add(table, static_cast<uint32_t>(-1));
}

void HASH_DelAll(hash_table *table, hash_walk_fn fn, void *user)
{
    if (table->count == 0)
        return;
    if (fn) {
        for (uint64_t i = 0; i <= table->mask; i++) {
            hash_node **head = &table->buckets[i];
            hash_node *n = *head;
            while (n) {
                // Read before fn runs, since fn may free n; the node is already unlinked when fn
                // sees it.
                hash_node *next = n->next;
                _hash_store(head, next);
                if (next)
                    next->pprev = head;
                fn(table, n, user);
                n = next;
            }
        }
    }
    std::atomic_ref<uint32_t>(table->count).store(0, std::memory_order_relaxed);
}

hash_node *HASH_FindWithIndex(const hash_table *table, uint32_t hash, hash_cmp_fn cmp, const void *key, void *user)
{
    for (hash_node *n = _hash_load(_hash_bucket(table, hash)); n; n = _hash_load(&n->next)) {
        // The stored hash is checked first, so cmp, which returns 0 on equal, runs only for nodes
        // with the same full hash.
        if (n->hash == hash && cmp(key, n, user) == 0)
            return n;
    }
    return nullptr;
}

hash_node *HASH_Find(const hash_table *table, hash_cmp_fn cmp, const void *key, void *user)
{
    return HASH_FindWithIndex(table, table->index_fn(key, table), cmp, key, user);
}

hash_node *HASH_FindByFunc(const hash_table *table, hash_cmp_fn cmp, hash_key_fn hash_fn, const void *key, void *user)
{
    // hash_fn must give the value the node was added with, or the wrong bucket is searched.
    return HASH_FindWithIndex(table, hash_fn(key, user), cmp, key, user);
}

uint32_t HASH_Count(const hash_table *table)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(table->count)).load(std::memory_order_relaxed);
}

int HASH_Walk(hash_table *table, hash_walk_fn fn, void *user)
{
    for (uint64_t i = 0; i <= table->mask; i++) {
        hash_node *n = _hash_load(&table->buckets[i]);
        while (n) {
            // next is loaded before fn runs, so fn may delete the current node; a negative return
            // stops the walk and is returned.
            hash_node *next = _hash_load(&n->next);
            int rc = fn(table, n, user);
            if (rc < 0)
                return rc;
            n = next;
        }
    }
    return 0;
}

hash_node *HASH_GetNext(const hash_table *table, const hash_node *node)
{
    if (!node)
        return _hash_first_from(table, 0);
    hash_node *next = _hash_load(&node->next);
    if (next)
        return next;
    // The node's bucket comes from the hash it was added with, which is the
    // index function's value for nodes added by HASH_Add and the only right
    // one for nodes added with an index of their own.
    return _hash_first_from(table, static_cast<uint64_t>(node->hash & table->mask) + 1);
}

hash_node *HASH_GetNextDict(const hash_table *table, hash_cmp_fn cmp, const void *key, void *user)
{
    // Scans every node for the lowest one cmp ranks above key; a NULL key gives the lowest of all.
    // cand is passed to cmp as a key, so cmp must accept a node there. Feeding each result back in
    // lists the table in order, at a full scan per step.
    hash_node *cand = nullptr;
    for (uint64_t i = 0; i <= table->mask; i++) {
        for (hash_node *n = _hash_load(&table->buckets[i]); n; n = _hash_load(&n->next)) {
            if (key && cmp(key, n, user) >= 0)
                continue;
            if (!cand || cmp(cand, n, user) > 0)
                cand = n;
        }
    }
    return cand;
}

hash_node *HASH_IterNext(const hash_table *table, hash_cursor *cursor)
{
    // Within a bucket nodes come in ascending address order, each step taking the lowest address
    // above the last one returned, so the cursor does not need last to still be linked. Nodes at
    // 0x300, 0x100 and 0x200 come as 0x100, 0x200, 0x300, then the next bucket.
    while (cursor->bucket <= table->mask) {
        uintptr_t last = reinterpret_cast<uintptr_t>(cursor->last);
        hash_node *best = nullptr;
        for (hash_node *n = _hash_load(&table->buckets[cursor->bucket]); n; n = _hash_load(&n->next)) {
            uintptr_t a = reinterpret_cast<uintptr_t>(n);
            if ((!cursor->last || a > last) && (!best || a < reinterpret_cast<uintptr_t>(best)))
                best = n;
        }
        if (best) {
            cursor->last = best;
            return best;
        }
        // Starting from bucket 0 with last NULL covers the whole table.
        cursor->bucket++;
        cursor->last = nullptr;
    }
    return nullptr;
}
