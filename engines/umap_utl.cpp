/*
 * Dispatches every map operation through a table indexed by the BPF map type number, so one entry
 * point serves all map types. A type whose row is empty, or a type number past the table, is
 * refused by every call. Creation lets the type build its map from the definition and then fills
 * the common header itself. Closing drops one reference and destroys the map at zero.
 */
#include "engines/umap_utl.h"

#include <cstdio>
#include <cstring>

#include "base/errcode_utl.h"
#include "base/txt_lib.h"
#include "engines/umap_array.h"
#include "engines/umap_hash.h"
#include "engines/umap_percpu_hash.h"

static const char ZQ_MOD[] = "umap_utl";

// Indexed by type number like the operation table; UMAP_GetTypeName returns null past
// UMAP_TYPE_MAX.
static const char *const umap_type_names[UMAP_TYPE_MAX + 1] = {
    "unspec", "hash", "array", "prog_array", "perf_event_array", "percpu_hash", "percpu_array",
};

// Operations by map type; an empty row makes the type unusable.
static const umap_ops *const umap_type_ops[UMAP_TYPE_MAX + 1] = {
    nullptr,                // unspec
    &umap_hash_ops,         // hash
    &umap_array_ops,        // array
    nullptr,                // prog_array
    nullptr,                // perf_event_array
    &umap_percpu_hash_ops,  // percpu_hash
    nullptr,                // percpu_array
};

static const umap_ops *_umap_get_ops(uint32_t type)
{
    // The bound check comes before indexing, so an unknown type and an empty row both give null.
    return type <= UMAP_TYPE_MAX ? umap_type_ops[type] : nullptr;
}

const char *UMAP_GetTypeName(uint32_t type)
{
    return type <= UMAP_TYPE_MAX ? umap_type_names[type] : nullptr;
}

umap_header *UMAP_Create(const umap_def *def, const char *name)
{
    if (!def)
        return nullptr;
    const umap_ops *ops = _umap_get_ops(def->type);
    if (!ops)
        return nullptr;
    umap_header *map = ops->create(def);
    if (!map)
        return nullptr;
    // The header is filled only after the type's create returns, so create sees just the
    // definition; the map starts with one reference.
    map->refcount = 1;
    map->type = def->type;
    map->size_key = def->size_key;
    map->size_value = def->size_value;
    map->max_elem = def->max_elem;
    map->flags = def->flags;
    // A null name is stored as an empty one.
    TXT_Strlcpy(map->name, name ? name : "", sizeof(map->name));
    return map;
}

void UMAP_Close(umap_header *map)
{
    // While the guard word is set, close neither drops a reference nor destroys.
    if (!map || map->guard_word != 0)
        return;
    const umap_ops *ops = _umap_get_ops(map->type);
    if (!ops)
        return;
    map->refcount--;
    // With the creation's single reference, the first close destroys the map.
    if (map->refcount <= 0)
        ops->destroy(map);
}

void *UMAP_LookupElem(umap_header *map, const void *key)
{
    if (!map)
        return nullptr;
    const umap_ops *ops = _umap_get_ops(map->type);
    return ops ? ops->lookup(map, key) : nullptr;
}

int UMAP_DeleteElem(umap_header *map, const void *key)
{
    if (!map)
        return -22;
    const umap_ops *ops = _umap_get_ops(map->type);
    return ops ? ops->del(map, key) : -22;
}

int UMAP_UpdateElem(umap_header *map, const void *key, const void *value, uint64_t flags)
{
    // Flags past UMAP_EXIST (BPF_F_LOCK among them: these maps hold no lock
    // in their values) are refused, as the kernel refuses them, rather than
    // taken as a plain update.
    if (!map || flags > UMAP_EXIST)
        return -22;
    const umap_ops *ops = _umap_get_ops(map->type);
    return ops ? ops->update(map, key, value, flags) : -22;
}

int UMAP_GetNextKey(umap_header *map, const void *key, void *next_key)
{
    // Iteration reports -1 rather than -22, and also skips a guarded map.
    if (!map || map->guard_word != 0)
        return -1;
    const umap_ops *ops = _umap_get_ops(map->type);
    return ops ? ops->get_next_key(map, key, next_key) : -1;
}

int UMAP_DirectValue(umap_header *map, uint64_t *addr, uint32_t off)
{
    char msg[256];
    if (!map)
        return ZQ_ERR(-1, "Map is null");
    const umap_ops *ops = _umap_get_ops(map->type);
    if (!ops) {
        snprintf(msg, sizeof(msg), "Map type %u not support", map->type);
        return ZQ_ERR(-1, msg);
    }
    if (!ops->direct_value) {
        snprintf(msg, sizeof(msg), "Map type %s not support direct value", UMAP_GetTypeName(map->type));
        return ZQ_ERR(-1, msg);
    }
    return ops->direct_value(map, addr, off);
}

void UMAP_FreeChunks(void *first)
{
    // The next pointer sits in each chunk's first word and is read before the chunk is freed; a
    // null first frees nothing.
    for (void *c = first; c;) {
        void *next;
        memcpy(&next, c, sizeof(next));
        ZQ_FREE(c);
        c = next;
    }
}
