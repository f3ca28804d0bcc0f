// Timers in map values (declared in umap_utl.h). Apart from the front end:
// every map type calls it when a value goes, and the front end's table of
// types needs the types, so in one object the two would need each other.
#include <atomic>

#include "base/mtimer_zq.h"
#include "engines/umap_utl.h"

static std::atomic<bool> _umap_timers_used;

void UMAP_NoteTimers(void)
{
    _umap_timers_used.store(true, std::memory_order_release);
}

void UMAP_CancelTimers(const void *value, size_t size)
{
    if (value && _umap_timers_used.load(std::memory_order_acquire))
        MTimer_DelIn(value, size);
}
