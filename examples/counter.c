// An example program for zavtool: counts calls per CPU slot in a map that
// "load qel" creates and pins under /sys/fs/bpf/zav/maps/.
//   clang -O2 -target bpf -c examples/counter.c -o counter.o
//   zavtool load qel counter.o
#define SEC(name) __attribute__((section(name), used))

struct map_def {
    unsigned int type, key_size, value_size, max_entries, flags, id, pinning;
};

// An array of 8 counters, pinned so that other programs can share it.
struct map_def call_counts SEC("maps") = {2, 4, 8, 8, 0, 0, 1};

static long (*map_lookup_elem)(void *map, const void *key) = (void *)1;
static long (*get_smp_processor_id)(void) = (void *)8;

SEC("prog") int count_call(void *ctx)
{
    int slot = (int)(get_smp_processor_id() & 7);
    long *count = (long *)map_lookup_elem(&call_counts, &slot);
    if (!count)
        return 0;
    __sync_fetch_and_add(count, 1);
    return 1;
}

char prog_license[] SEC("license") = "GPL";
