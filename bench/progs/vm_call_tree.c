// A call tree three levels deep below its entry, every function taking five
// arguments: the entry calls the top level three times, each of those calls
// the middle level three times and each of those the leaf three times (39
// calls a run). Entry: R1 to R5.
typedef unsigned long long u64;

#define SEC(name) __attribute__((section(name), used))
#define NOINLINE __attribute__((noinline))

static NOINLINE u64 leaf(u64 a, u64 b, u64 c, u64 d, u64 e)
{
    return ((a * 3 + b) ^ (c + (d << 2))) + (e >> 1);
}

static NOINLINE u64 middle(u64 a, u64 b, u64 c, u64 d, u64 e)
{
    u64 x = leaf(a, b, c, d, e);
    u64 y = leaf(e, d, c, b, x);
    return leaf(x ^ y, a + 1, b, c ^ x, d) + y;
}

static NOINLINE u64 top(u64 a, u64 b, u64 c, u64 d, u64 e)
{
    u64 x = middle(a, b, c, d, e);
    u64 y = middle(b, c, d, e, x);
    return middle(y, x, a, b, c) ^ (x + y);
}

SEC("xdp") u64 tree(u64 a, u64 b, u64 c, u64 d, u64 e)
{
    u64 x = top(a, b, c, d, e);
    u64 y = top(x, a, b, c, d);
    return top(e, d, y, x, a) + x;
}

char _license[] SEC("license") = "GPL";
