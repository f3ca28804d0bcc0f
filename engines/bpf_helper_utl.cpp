#include "engines/bpf_helper_utl.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "base/errcode_utl.h"
#include "base/local_info.h"
#include "base/mtimer_zq.h"
#include "base/rand_utl.h"
#include "base/rcu_engine.h"
#include "base/sprintf_utl.h"
#include "base/sys_utl.h"
#include "base/time_utl.h"
#include "base/txt_lib.h"
#include "base/vclock_utl.h"
#include "engines/umap_utl.h"

static const char ZQ_MOD[] = "bpf_helper_utl";

// ---------------------------------------------------------------------------
// The interpreter's runs, as it hands them over at start-up

static void _yav_no_unwind(const void *) {}
static int _yav_no_run_owns(const void *, uint32_t) { return 0; }
static uint32_t *_yav_no_run_sections(void) { return nullptr; }
static bool _yav_any_stack_own(const void *) { return true; }

// Written once by the interpreter's start-up registration, read afterwards.
static yav_run_hooks _yav_runs = {_yav_no_unwind, _yav_no_run_owns, _yav_no_run_sections, _yav_any_stack_own};

void yav_set_run_hooks(const yav_run_hooks *hooks)
{
    if (!hooks)
        return;
    _yav_runs.unwind_below = hooks->unwind_below ? hooks->unwind_below : _yav_no_unwind;
    _yav_runs.run_owns = hooks->run_owns ? hooks->run_owns : _yav_no_run_owns;
    _yav_runs.run_read_sections = hooks->run_read_sections ? hooks->run_read_sections : _yav_no_run_sections;
    _yav_runs.stack_is_own = hooks->stack_is_own ? hooks->stack_is_own : _yav_any_stack_own;
}

// ---------------------------------------------------------------------------
// Adapters: a function of any signature with at most five parameters called
// with five 64-bit arguments. Integer arguments are cut to the parameter's
// width, pointers taken from the low bits; signed results are sign-extended.

template <typename T>
static inline T _yav_arg(uint64_t v)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<uintptr_t>(v));
    else
        return static_cast<T>(v);
}

template <typename R>
static inline uint64_t _yav_res(R r)
{
    if constexpr (std::is_pointer_v<R>) {
        // The library's failure pointer (void *)-1 (MAP_FAILED, SIG_ERR) is
        // all ones for the program too; zero-extended from 32 bits it
        // would never equal the program's own -1.
        uintptr_t v = reinterpret_cast<uintptr_t>(r);
        return v == UINTPTR_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
    } else if constexpr (std::is_signed_v<R>) {
        return static_cast<uint64_t>(static_cast<int64_t>(r));
    } else {
        return static_cast<uint64_t>(r);
    }
}

template <typename R, typename... A>
struct yav_adapter_base {
    static_assert(sizeof...(A) <= 5, "a helper takes at most five arguments");
    template <typename F, size_t... I>
    static uint64_t invoke(F f, const uint64_t *v, std::index_sequence<I...>)
    {
        (void)v;
        if constexpr (std::is_void_v<R>) {
            f(_yav_arg<A>(v[I])...);
            return 0;
        } else {
            return _yav_res<R>(f(_yav_arg<A>(v[I])...));
        }
    }
};

template <auto F>
struct yav_adapter;

template <typename R, typename... A, bool NE, R (*F)(A...) noexcept(NE)>
struct yav_adapter<F> : yav_adapter_base<R, A...> {
    static uint64_t call(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5)
    {
        const uint64_t v[5] = {a1, a2, a3, a4, a5};
        return yav_adapter_base<R, A...>::invoke(F, v, std::index_sequence_for<A...>{});
    }
};

#define YAV_A(f) (&yav_adapter<&f>::call)

// True when a program's size fits the host's size_t: on a 32-bit host a
// size of 4 GiB or more would otherwise be cut to its low bits and a short
// block, copy or read reported as success.
static inline bool _yav_size_fits(uint64_t n)
{
    return n <= SIZE_MAX;
}

// The result a function gives for a refused call: NULL (ENOMEM) for a
// pointer, -1 for a signed and 0 for an unsigned result (EINVAL).
template <typename R>
static inline uint64_t _yav_refused(void)
{
    if constexpr (std::is_pointer_v<R>) {
        errno = ENOMEM;
        return 0;
    } else {
        errno = EINVAL;
        if constexpr (std::is_signed_v<R>)
            return UINT64_MAX;
        else
            return 0;
    }
}

// The adapter of a system-library function some of whose parameters are
// sizes (bit i of Sizes for parameter i, each a size_t): a size the host
// cannot hold refuses the call instead of reaching the function cut short.
template <auto F, unsigned Sizes>
struct yav_sized_adapter;

template <typename R, typename... A, bool NE, R (*F)(A...) noexcept(NE), unsigned Sizes>
struct yav_sized_adapter<F, Sizes> : yav_adapter_base<R, A...> {
    static constexpr bool sizes_are_size_t(void)
    {
        constexpr bool is_size[] = {std::is_same_v<A, size_t>...};
        for (unsigned i = 0; i < sizeof...(A); i++)
            if ((Sizes >> i & 1) && !is_size[i])
                return false;
        return Sizes >> sizeof...(A) == 0;
    }
    static_assert(sizes_are_size_t(), "a parameter marked as a size is not a size_t");

    static uint64_t call(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5)
    {
        const uint64_t v[5] = {a1, a2, a3, a4, a5};
        for (unsigned i = 0; i < 5; i++)
            if ((Sizes >> i & 1) && !_yav_size_fits(v[i]))
                return _yav_refused<R>();
        return yav_adapter_base<R, A...>::invoke(F, v, std::index_sequence_for<A...>{});
    }
};

#define YAV_SIZED(f, sizes) (&yav_sized_adapter<&f, sizes>::call)

// ---------------------------------------------------------------------------
// Context save and restore

// The save routine under a second name, typed as a table entry: it takes the
// buffer in the first argument register on every target.
extern "C" uint64_t _yav_h_save_context(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
extern "C" [[noreturn]] void _yav_context_jump(const uint64_t *buf, uint64_t value);

#if defined(__x86_64__)
// Words: rbx, r12, r13, r14, r15, rbp, return address, stack pointer.
asm(R"(
    .pushsection .text
    .globl _yav_save_context
    .globl _yav_h_save_context
    .type _yav_save_context, @function
    .type _yav_h_save_context, @function
    .p2align 4
_yav_save_context:
_yav_h_save_context:
    movq %rbx, 0(%rdi)
    movq %r12, 8(%rdi)
    movq %r13, 16(%rdi)
    movq %r14, 24(%rdi)
    movq %r15, 32(%rdi)
    movq %rbp, 40(%rdi)
    movq (%rsp), %rax
    movq %rax, 48(%rdi)
    leaq 8(%rsp), %rax
    movq %rax, 56(%rdi)
    xorl %eax, %eax
    ret
    .size _yav_save_context, .-_yav_save_context
    .size _yav_h_save_context, .-_yav_h_save_context

    .globl _yav_context_jump
    .type _yav_context_jump, @function
    .p2align 4
_yav_context_jump:
    movq %rsi, %rax
    testq %rax, %rax
    jnz 1f
    movl $1, %eax
1:
    movq 0(%rdi), %rbx
    movq 8(%rdi), %r12
    movq 16(%rdi), %r13
    movq 24(%rdi), %r14
    movq 32(%rdi), %r15
    movq 40(%rdi), %rbp
    movq 56(%rdi), %rsp
    jmpq *48(%rdi)
    .size _yav_context_jump, .-_yav_context_jump
    .popsection
)");
static uintptr_t _yav_context_sp(const uint64_t *buf)
{
    return (uintptr_t)buf[7];
}
#elif defined(__aarch64__)
// Words: x18 (platform), x19 to x28, x29 (frame), x30 (return), sp.
asm(R"(
    .pushsection .text
    .globl _yav_save_context
    .globl _yav_h_save_context
    .type _yav_save_context, %function
    .type _yav_h_save_context, %function
    .p2align 2
_yav_save_context:
_yav_h_save_context:
    stp x18, x19, [x0, #0]
    stp x20, x21, [x0, #16]
    stp x22, x23, [x0, #32]
    stp x24, x25, [x0, #48]
    stp x26, x27, [x0, #64]
    stp x28, x29, [x0, #80]
    mov x2, sp
    stp x30, x2, [x0, #96]
    mov x0, #0
    ret
    .size _yav_save_context, .-_yav_save_context
    .size _yav_h_save_context, .-_yav_h_save_context

    .globl _yav_context_jump
    .type _yav_context_jump, %function
    .p2align 2
_yav_context_jump:
    ldp x18, x19, [x0, #0]
    ldp x20, x21, [x0, #16]
    ldp x22, x23, [x0, #32]
    ldp x24, x25, [x0, #48]
    ldp x26, x27, [x0, #64]
    ldp x28, x29, [x0, #80]
    ldp x30, x2, [x0, #96]
    mov sp, x2
    cmp x1, #0
    csinc x0, x1, xzr, ne
    ret
    .size _yav_context_jump, .-_yav_context_jump
    .popsection
)");
static uintptr_t _yav_context_sp(const uint64_t *buf)
{
    return (uintptr_t)buf[13];
}
#elif defined(__arm__)
// Words: r9 (platform), r4 to r8, r10, r11 (frame), lr, sp; ARM state code,
// reached from Thumb code through interworking branches. The value of the
// jump arrives in r2:r3 (a 64-bit argument after a pointer).
#if defined(__thumb__)
#define YAV_ASM_STATE ".thumb"
#else
#define YAV_ASM_STATE ".arm"
#endif
asm(R"(
    .pushsection .text
    .arm
    .globl _yav_save_context
    .globl _yav_h_save_context
    .type _yav_save_context, %function
    .type _yav_h_save_context, %function
    .p2align 2
_yav_save_context:
_yav_h_save_context:
    str r9, [r0, #0]
    add r1, r0, #4
    stmia r1, {r4, r5, r6, r7, r8, r10, r11, lr}
    str sp, [r0, #36]
    mov r0, #0
    mov r1, #0
    bx lr
    .size _yav_save_context, .-_yav_save_context
    .size _yav_h_save_context, .-_yav_h_save_context

    .globl _yav_context_jump
    .type _yav_context_jump, %function
    .p2align 2
_yav_context_jump:
    ldr r9, [r0, #0]
    add r1, r0, #4
    ldmia r1, {r4, r5, r6, r7, r8, r10, r11, lr}
    ldr sp, [r0, #36]
    orrs r12, r2, r3
    moveq r0, #1
    moveq r1, #0
    movne r0, r2
    movne r1, r3
    bx lr
    .size _yav_context_jump, .-_yav_context_jump
    .popsection
    )" YAV_ASM_STATE "\n");
// The words are 32 bits wide here.
static uintptr_t _yav_context_sp(const uint64_t *buf)
{
    uint32_t sp;
    memcpy(&sp, (const uint8_t *)buf + 36, sizeof sp);
    return sp;
}
#else
#error "no context save and restore for this processor"
#endif

uint64_t _yav_restore_context(uint64_t *buf, uint64_t value)
{
    // A save of another thread would put this thread onto that thread's
    // live stack.
    if (!_yav_runs.stack_is_own((const void *)_yav_context_sp(buf))) {
        ZQ_ERR(ZQ_ERR_BAD_PARAM, "Context restore (helper 1000404) of a save made on another thread");
        return _yav_res(-EINVAL);
    }
    // Interpreter runs and calls between the save and here are left: their
    // read-side sections, call depths and contexts are closed first.
    _yav_runs.unwind_below((const void *)_yav_context_sp(buf));
#if defined(__SANITIZE_ADDRESS__)
    // The frames between here and the save are left without returning: their
    // stack poisoning must go with them.
    __asan_handle_no_return();
#endif
    _yav_context_jump(buf, value);
}

// ---------------------------------------------------------------------------
// Read-side sections of programs

// Sections a program opened through the read-lock row, by epoch: those of
// the interpreter's run on this thread, which leaves them when it ends, or,
// outside a run (native code), the thread's. An unlock row call for none of
// them (another thread's lock, or none) is refused: it would close a section
// the program does not hold (the one its run holds, or nobody's, driving a
// reader count below 0).
static thread_local uint32_t t_prog_rcu[2];

static uint32_t *_yav_rcu_sections(void)
{
    uint32_t *s = _yav_runs.run_read_sections();
    return s ? s : t_prog_rcu;
}

static uint32_t _yav_rcu_read_lock(void)
{
    uint32_t epoch = RcuEngine_ReadLock();
    _yav_rcu_sections()[epoch]++;
    return epoch;
}

static uint64_t _yav_rcu_read_unlock(uint32_t epoch)
{
    uint32_t *s = _yav_rcu_sections();
    if (epoch > 1 || s[epoch] == 0) {
        ZQ_ERR(ZQ_ERR_BAD_PARAM, "RCU read unlock (helper 1000354) of a section not locked by this run on this thread");
        return _yav_res(-EINVAL);
    }
    s[epoch]--;
    RcuEngine_ReadUnlock(epoch);
    return 0;
}

// ---------------------------------------------------------------------------
// Stubs and the anchor

uint64_t _yav_ret_0(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }
uint64_t _yav_ret_1(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 1; }
uint64_t _yav_ret_n1(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return UINT64_MAX; }

extern "C" __attribute__((noinline, used)) void yav_helper_anchor(void)
{
    asm volatile("");
}

// ---------------------------------------------------------------------------
// Standard BPF helpers

// Programs read through probe_read what they cannot trust to be mapped, so
// the copy goes through the kernel, which reports an unreadable byte as
// EFAULT where a plain copy would take a signal. process_vm_readv on the
// process itself does it in one call; where that call is missing (qemu-user
// gives ENOSYS, a seccomp filter EPERM) a pipe of the thread carries the
// bytes instead. Memory the calling thread's run owns (its stacks, the
// memory region it was given) is copied directly.
static std::atomic<bool> _yav_no_vm_readv;

// The pipe of a thread. Its descriptor numbers are the host's to close and
// reuse: before each use, and before it is closed, the numbers must still
// name its two ends (the pipe's own inode, read end and write end);
// numbers that no longer do are forgotten, never used nor closed. A read
// that interrupts one under way on the same thread (a signal handler) takes
// a pipe of its own for the one call.
struct yav_probe_pipe {
    int fd[2] = {-1, -1};
    pid_t owner = 0;  // a child of fork shares the pipe: it makes its own
    dev_t dev = 0;
    ino_t ino = 0;
    volatile sig_atomic_t busy = 0;
    ~yav_probe_pipe();
};

static thread_local yav_probe_pipe _yav_pipe;

// Whether fd is still the end of the pipe dev:ino open for the access given.
static bool _yav_pipe_end(int fd, dev_t dev, ino_t ino, int access)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_dev != dev || st.st_ino != ino)
        return false;
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) == access;
}

static bool _yav_pipe_ours(const yav_probe_pipe &p)
{
    return p.fd[0] >= 0 && _yav_pipe_end(p.fd[0], p.dev, p.ino, O_RDONLY) &&
           _yav_pipe_end(p.fd[1], p.dev, p.ino, O_WRONLY);
}

// Closes the two ends when they are still the pipe's; forgets them anyway.
static void _yav_pipe_drop(yav_probe_pipe &p)
{
    if (_yav_pipe_ours(p)) {
        close(p.fd[0]);
        close(p.fd[1]);
    }
    p.fd[0] = p.fd[1] = -1;
}

yav_probe_pipe::~yav_probe_pipe()
{
    if (owner == getpid())
        _yav_pipe_drop(*this);
}

static int _yav_pipe_make(yav_probe_pipe &p)
{
    int fd[2];
    struct stat st;
    if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0)
        return -errno;
    if (fstat(fd[0], &st) != 0) {
        int e = -errno;
        close(fd[0]);
        close(fd[1]);
        return e;
    }
    p.fd[0] = fd[0];
    p.fd[1] = fd[1];
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    p.owner = getpid();
    return 0;
}

// The n bytes at src through the pipe: 0, -14 for an unreadable byte, or
// another negated errno; *spoilt when bytes may have stayed in the pipe.
static int _yav_pipe_copy(const int fd[2], void *dst, const void *src, size_t n, bool *spoilt)
{
    // Chunks of PIPE_BUF always fit the emptied pipe whole.
    for (size_t done = 0; done < n;) {
        size_t k = std::min(n - done, (size_t)PIPE_BUF);
        ssize_t w = write(fd[1], static_cast<const char *>(src) + done, k);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return w < 0 && errno != EFAULT ? -errno : -EFAULT;  // nothing is left in the pipe
        ssize_t r = read(fd[0], static_cast<char *>(dst) + done, (size_t)w);
        if (r != w) {
            *spoilt = true;
            return -EFAULT;
        }
        done += (size_t)w;
    }
    return 0;
}

// Without a descriptor: each page the n bytes at src touch is tried with a
// system call that reads 8 bytes of it and changes nothing for long (the
// signal mask, blocked further and put back), then the bytes are copied.
static int _yav_read_without_fd(void *dst, const void *src, size_t n)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const size_t kset = 8;  // the kernel's signal set
    uintptr_t a = (uintptr_t)src, end = a + n;
    if (end < a)
        return -EFAULT;
    for (uintptr_t at = a; at < end; at = (at / page + 1) * page) {
        uintptr_t probe = std::min(at, (at / page + 1) * page - kset);
        uint64_t old[2] = {};
        if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, (const void *)probe, old, kset) != 0)
            return -EFAULT;
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, old, nullptr, kset);
    }
    memcpy(dst, src, n);
    return 0;
}

int _yav_read_through_pipe(void *dst, const void *src, size_t n)
{
    yav_probe_pipe &p = _yav_pipe;
    bool spoilt = false;
    if (p.busy) {
        // A read interrupted on this thread: a pipe for this call alone.
        yav_probe_pipe own;
        int rc = _yav_pipe_make(own);
        if (rc == -EMFILE || rc == -ENFILE)
            return _yav_read_without_fd(dst, src, n);
        if (rc != 0)
            return rc;
        rc = _yav_pipe_copy(own.fd, dst, src, n, &spoilt);
        _yav_pipe_drop(own);
        return rc;
    }
    p.busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    int rc = 0;
    if (p.fd[0] >= 0 && (p.owner != getpid() || !_yav_pipe_ours(p)))
        _yav_pipe_drop(p);
    if (p.fd[0] < 0)
        rc = _yav_pipe_make(p);
    if (rc == -EMFILE || rc == -ENFILE)
        rc = _yav_read_without_fd(dst, src, n);
    else if (rc == 0)
        rc = _yav_pipe_copy(p.fd, dst, src, n, &spoilt);
    // Bytes left in the pipe would come out of the next read.
    if (spoilt)
        _yav_pipe_drop(p);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    p.busy = 0;
    return rc;
}

static inline int _yav_read_checked(void *dst, const void *src, size_t n)
{
    if (n <= UINT32_MAX && _yav_runs.run_owns(src, (uint32_t)n)) {
        memcpy(dst, src, n);
        return 0;
    }
    if (!_yav_no_vm_readv.load(std::memory_order_relaxed)) {
        struct iovec local = {dst, n};
        struct iovec remote = {const_cast<void *>(src), n};
        ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (r == (ssize_t)n)
            return 0;
        if (r >= 0 || errno == EFAULT)
            return -EFAULT;
        if (errno == ENOSYS || errno == EPERM)
            _yav_no_vm_readv.store(true, std::memory_order_relaxed);
    }
    return _yav_read_through_pipe(dst, src, n);
}

uint64_t _yav_probe_read(void *dst, uint64_t size, const void *src)
{
    if (!dst)
        return UINT64_MAX;
    uint32_t n = (uint32_t)size;
    if (n == 0)
        return 0;
    // NULL is memory like any other that cannot be read: -14, zeroed.
    int rc = src ? _yav_read_checked(dst, src, n) : -EFAULT;
    if (rc != 0) {
        // As the kernel's helper does: no partial copy is left behind.
        memset(dst, 0, n);
        return _yav_res(rc);
    }
    return 0;
}

// A copy taken from a program's memory: len elements at s, which is room
// while they fit, else heap (freed with the copy).
template <typename T, size_t N>
struct yav_copy {
    T room[N];
    T *heap = nullptr;
    const T *s = nullptr;
    size_t len = 0;
    ~yav_copy() { free(heap); }
};

// A terminated copy of the text at p, which ends at its first NUL or after
// len bytes, whichever comes first: no byte past len is read, and every byte
// is read through the copy of probe_read, in pieces that end at page
// boundaries, so a text that ends before an unreadable page is read whole.
using yav_text = yav_copy<char, 256>;

#define YAV_READ_PIECE 256u
#define YAV_READ_BOUNDARY 4096u  // a multiple of every page size divides this

// 0; -14 when a byte of the text cannot be read; -12 without memory.
static int _yav_text_open(yav_text *t, const char *p, uint64_t len)
{
    char *out = t->room;
    size_t cap = sizeof t->room, n = 0;
    while (n < len) {
        uintptr_t at = (uintptr_t)p + n;
        size_t k = YAV_READ_BOUNDARY - at % YAV_READ_BOUNDARY;
        k = std::min<uint64_t>({k, YAV_READ_PIECE, len - n});
        if (cap - n <= k) {
            if (cap > SIZE_MAX / 2)
                return -ENOMEM;
            char *bigger = static_cast<char *>(realloc(t->heap, cap * 2));
            if (!bigger)
                return -ENOMEM;
            if (!t->heap)
                memcpy(bigger, t->room, n);
            t->heap = out = bigger;
            cap *= 2;
        }
        if (_yav_read_checked(out + n, p + n, k) != 0)
            return -EFAULT;
        const void *z = memchr(out + n, 0, k);
        if (z) {
            n = (size_t)(static_cast<const char *>(z) - out);
            break;
        }
        n += k;
    }
    out[n] = 0;
    t->s = out;
    t->len = n;
    return 0;
}

// The values of a format: a copy of the n words at v read through the copy
// of probe_read. A format takes at most one value per character, so no more
// than the format's length is read.
using yav_values = yav_copy<uint64_t, 32>;

static int _yav_values_open(yav_values *a, const uint64_t *v, uint32_t n, const yav_text &fmt)
{
    n = (uint32_t)std::min<uint64_t>(n, fmt.len);
    uint64_t *out = a->room;
    if (n > sizeof a->room / sizeof a->room[0]) {
        out = a->heap = static_cast<uint64_t *>(malloc((size_t)n * sizeof *out));
        if (!out)
            return -ENOMEM;
    }
    if (n && _yav_read_checked(out, v, (size_t)n * sizeof *out) != 0)
        return -EFAULT;
    a->s = out;
    a->len = n;
    return 0;
}

// Formats with the values into buf and returns the formatter's result; the
// text is then written with "%s" by the callers, never read as a format again.
// What a value points at (%s, the address forms of %p) is read through the
// copy of probe_read: memory it cannot read prints as the kernel prints it,
// an empty string or an address of zeros.
static int _yav_format_values(char *buf, size_t size, const char *fmt, const uint64_t *v, uint32_t n)
{
    return ZQ_VsnprintfArgsRead(buf, size, fmt, v, n, _yav_read_checked);
}

// The same for a program's format (empty: as the formatter takes it) and
// values (taken from the program's memory when from_program is set): both
// are read through that copy first. 0 with *out the formatter's result, or
// -14, with nothing written to buf, when a byte of either cannot be read;
// -12 without memory.
static int _yav_format(char *buf, size_t size, const char *fmt, const uint64_t *v, uint32_t n, int *out,
                       bool from_program, uint64_t fmt_len = UINT64_MAX)
{
    yav_text t;
    if (fmt) {
        int rc = _yav_text_open(&t, fmt, fmt_len);
        if (rc != 0)
            return rc;
    }
    yav_values a;
    if (from_program && fmt) {
        int rc = _yav_values_open(&a, v, n, t);
        if (rc != 0)
            return rc;
        v = a.s;
        n = (uint32_t)a.len;
    }
    *out = _yav_format_values(buf, size, t.s, v, n);
    return 0;
}

uint64_t _yav_trace_printk(const char *fmt, uint64_t fmt_size, uint64_t a1, uint64_t a2, uint64_t a3)
{
    char buf[512];
    const uint64_t v[3] = {a1, a2, a3};
    int len;
    int rc = _yav_format(buf, sizeof buf, fmt, v, 3, &len, false, fmt_size);
    if (rc != 0)
        return _yav_res(rc);
    printf("%s", buf);
    return 0;
}

uint64_t _yav_ktime_get_ns(void)
{
    return TM_NowInNs();
}

uint64_t _yav_get_prandom_u32(void)
{
    return RAND_Get();
}

uint64_t _yav_get_smp_processor_id(void)
{
    return _yav_res(sched_getcpu());
}

uint64_t _yav_get_current_pid_tgid(void)
{
    return ((uint64_t)(uint32_t)getpid() << 32) | (uint32_t)OS_GetTid();
}

uint64_t _yav_get_current_uid_gid(void)
{
    return ((uint64_t)getgid() << 32) | (uint32_t)getuid();
}

uint64_t _yav_get_current_comm(char *buf, uint64_t size)
{
    const char *name = SYSINFO_GetSelfName();
    if (!name || !buf)
        return UINT64_MAX;
    TXT_Strlcpy(buf, name, (uint32_t)size);
    return 0;
}

uint64_t _yav_spin_lock(uint32_t *lock)
{
    if (!lock)
        return _yav_res(-EINVAL);
    UMAP_SpinLock(lock);
    return 0;
}

uint64_t _yav_spin_unlock(uint32_t *lock)
{
    if (!lock)
        return _yav_res(-EINVAL);
    UMAP_SpinUnlock(lock);
    return 0;
}

// The numbers are read in 64 bits on every build, as a BPF program sees
// them, from at most buf_len bytes of text; *res receives the 64-bit word.
static uint64_t _yav_parse_number(const char *buf, uint64_t buf_len, uint64_t base, bool is_signed, void *res)
{
    if (!buf)
        return _yav_res(-EINVAL);
    yav_text t;
    int rc = _yav_text_open(&t, buf, buf_len);
    if (rc != 0)
        return _yav_res(rc);
    char *end = const_cast<char *>(t.s);
    uint64_t w = is_signed ? (uint64_t)strtoll(t.s, &end, (int)base) : strtoull(t.s, &end, (int)base);
    if (res)
        memcpy(res, &w, sizeof w);
    return (uint64_t)(end - t.s);
}

uint64_t _yav_strtol(const char *buf, uint64_t buf_len, uint64_t base, int64_t *res)
{
    return _yav_parse_number(buf, buf_len, base, true, res);
}

uint64_t _yav_strtoul(const char *buf, uint64_t buf_len, uint64_t base, uint64_t *res)
{
    return _yav_parse_number(buf, buf_len, base, false, res);
}

int64_t _yav_snprintf(char *str, uint64_t size, const char *fmt, const uint64_t *data, uint64_t data_len)
{
    int len;
    int rc = _yav_format(str, (uint32_t)size, fmt, data, (uint32_t)data_len / 8, &len, true);
    return (int32_t)(rc != 0 ? rc : len);
}

// ---------------------------------------------------------------------------
// Formatted output

int _yav_printf(const char *fmt, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4)
{
    char buf[1024];
    const uint64_t v[4] = {a1, a2, a3, a4};
    int len;
    int rc = _yav_format(buf, sizeof buf, fmt, v, 4, &len, false);
    if (rc != 0)
        return rc;
    return printf("%s", buf);
}

int _yav_puts(const char *s)
{
    return printf("%s\n", s);
}

int _yav_sprintf(char *buf, const char *fmt, uint64_t a1, uint64_t a2, uint64_t a3)
{
    const uint64_t v[3] = {a1, a2, a3};
    int len;
    int rc = _yav_format(buf, 4096, fmt, v, 3, &len, false);
    return rc != 0 ? rc : len;
}

#define YAV_PRINTF_ARRAY_MAX 64

int _yav_printf_array(const char *fmt, const uint64_t *args, uint64_t n)
{
    char buf[2048];
    uint32_t count = n < YAV_PRINTF_ARRAY_MAX ? (uint32_t)n : YAV_PRINTF_ARRAY_MAX;
    if (count && !args)
        return -1;
    int len;
    int rc = _yav_format(buf, sizeof buf, fmt, args, count, &len, true);
    if (rc != 0)
        return rc;
    return printf("%s", buf);
}

int _yav_fprintf_array(uint64_t stream, const char *fmt, const uint64_t *args, uint64_t n)
{
    char buf[4096];
    if (n && !args)
        return -1;
    int len;
    int rc = _yav_format(buf, sizeof buf, fmt, args, (uint32_t)n, &len, true);
    if (rc != 0)
        return rc;
    return fprintf(_yav_stream(stream), "%s", buf);
}

// ---------------------------------------------------------------------------
// Streams

FILE *_yav_stream(uint64_t stream)
{
    switch (stream) {
    case 0: return stdin;
    case 1: return stdout;
    case 2: return stderr;
    default: return reinterpret_cast<FILE *>(static_cast<uintptr_t>(stream));
    }
}

int _yav_getc(uint64_t stream) { return getc(_yav_stream(stream)); }
int _yav_ungetc(int c, uint64_t stream) { return ungetc(c, _yav_stream(stream)); }
long _yav_ftell(uint64_t stream) { return ftell(_yav_stream(stream)); }
int _yav_fseek(uint64_t stream, long offset, int whence) { return fseek(_yav_stream(stream), offset, whence); }

// True when size times n records fit the host's size_t (the library would
// compute the product cut to its low bits) and come with a buffer when
// there is anything to move; else false, with errno EINVAL.
static bool _yav_record_bytes(const void *buf, uint64_t size, uint64_t n)
{
    uint64_t bytes;
    if (__builtin_mul_overflow(size, n, &bytes) || !_yav_size_fits(bytes) || (bytes && !buf)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

size_t _yav_fread(void *buf, uint64_t size, uint64_t n, uint64_t stream)
{
    if (!_yav_record_bytes(buf, size, n))
        return 0;
    return fread(buf, (size_t)size, (size_t)n, _yav_stream(stream));
}

int _yav_fclose(uint64_t stream) { return fclose(_yav_stream(stream)); }

char *_yav_fgets(char *s, uint64_t size, uint64_t stream)
{
    if (!s || size > INT_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    return fgets(s, (int)size, _yav_stream(stream));
}

size_t _yav_fwrite(const void *buf, uint64_t size, uint64_t n, uint64_t stream)
{
    if (!_yav_record_bytes(buf, size, n))
        return 0;
    return fwrite(buf, (size_t)size, (size_t)n, _yav_stream(stream));
}

int _yav_ferror(uint64_t stream) { return ferror(_yav_stream(stream)); }
int _yav_feof(uint64_t stream) { return feof(_yav_stream(stream)); }

int _yav_fputs(const char *s, uint64_t stream)
{
    if (!s) {
        errno = EINVAL;
        return EOF;
    }
    return fputs(s, _yav_stream(stream));
}

int _yav_fputc(int c, uint64_t stream) { return fputc(c, _yav_stream(stream)); }
int _yav_fflush(uint64_t stream) { return fflush(_yav_stream(stream)); }

int _yav_setvbuf(uint64_t stream, char *buf, int mode, uint64_t size)
{
    if (!_yav_size_fits(size)) {
        errno = EINVAL;
        return -1;
    }
    return setvbuf(_yav_stream(stream), buf, mode, (size_t)size);
}

void _yav_clearerr(uint64_t stream) { clearerr(_yav_stream(stream)); }

#define YAV_FSCANF_MAX 10
#define YAV_FSCANF_WORD_MAX 255

// The pointers a scanf format stores through: one per conversion, %n
// included, but for %% and the conversions that '*' suppresses; -1 for a
// positional conversion ("%1$d"), whose count this does not tell.
static int _yav_scanf_stores(const char *fmt)
{
    int stores = 0;
    for (const char *p = fmt; *p; p++) {
        if (*p != '%')
            continue;
        if (*++p == '%')
            continue;
        bool store = *p != '*';
        if (!store)
            p++;
        while (*p >= '0' && *p <= '9')
            p++;
        if (*p == '$')
            return -1;
        while (*p && strchr("hljztLqm", *p))
            p++;
        if (!*p)
            break;
        if (*p == '[') {
            // A ']' first in the set (after '^') belongs to the set.
            p += p[1] == '^' ? 2 : 1;
            if (*p == ']')
                p++;
            while (*p && *p != ']')
                p++;
            if (!*p)
                break;
        }
        if (store)
            stores++;
    }
    return stores;
}

int _yav_fscanf(uint64_t stream, char *fmt, uint64_t list, uint64_t n)
{
    if (n > YAV_FSCANF_MAX || !fmt)
        return -1;
    FILE *f = _yav_stream(stream);
    if (n == 0) {
        // One word into the buffer fmt, whose size comes in place of the
        // list: at most size - 1 characters and the NUL, 255 at most.
        if (list < 2)
            return -1;
        char word_fmt[16];
        snprintf(word_fmt, sizeof word_fmt, "%%%us",
                 (unsigned)std::min<uint64_t>(list - 1, YAV_FSCANF_WORD_MAX));
        return fscanf(f, word_fmt, fmt);
    }
    // A conversion past the n pointers would store through one the list
    // does not hold.
    int stores = _yav_scanf_stores(fmt);
    if (stores < 0 || (uint64_t)stores > n)
        return -22;
    const uint64_t *ptrs = _yav_arg<const uint64_t *>(list);
    if (!ptrs)
        return -1;
    // The program's pointers are 64-bit words, narrowed one by one; a NULL
    // one refuses the call before anything is read. Only the n given are
    // read; the rest of the list is NULL and unused by a format with n
    // conversions.
    void *p[YAV_FSCANF_MAX] = {};
    for (uint32_t i = 0; i < (uint32_t)n; i++) {
        uint64_t w;
        memcpy(&w, ptrs + i, sizeof w);
        p[i] = _yav_arg<void *>(w);
        if (!p[i])
            return -1;
    }
    return fscanf(f, fmt, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9]);
}

// freopen with the stream numbers of this system.
static FILE *_yav_freopen(const char *path, const char *mode, uint64_t stream)
{
    return freopen(path, mode, _yav_stream(stream));
}

// ---------------------------------------------------------------------------
// Other services

uint64_t _yav_memcpy(void *dst, const void *src, uint64_t n)
{
    if (!n)
        return 0;
    if (!dst || !src || !_yav_size_fits(n))
        return _yav_res(-EINVAL);
    memcpy(dst, src, (size_t)n);
    return 0;
}

uint64_t _yav_memcpy2(void *dst, const void *src, uint64_t n)
{
    return _yav_memcpy(dst, src, n);
}

uint64_t _yav_word_size(void)
{
    return sizeof(void *);
}

char *_yav_strerror(int errnum)
{
    return strerror(errnum);
}

static char _yav_tmpnam_buf[32];

char *_yav_tmpnam(char *buf)
{
    char name[] = "/tmp/dravoXXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return nullptr;
    close(fd);
    char *out = buf ? buf : _yav_tmpnam_buf;
    memcpy(out, name, sizeof name);
    return out;
}

int _yav_open(const char *path, int flags, uint32_t mode)
{
    return open(path, flags, (mode_t)mode);
}

int _yav_usleep(uint32_t usec)
{
    return usleep((useconds_t)usec);
}

int _yav_fcntl(int fd, int cmd, uint64_t arg)
{
    // The third argument is an integer or a pointer, as the command has it;
    // both travel as one machine word.
    return fcntl(fd, cmd, reinterpret_cast<void *>(static_cast<uintptr_t>(arg)));
}

int _yav_get_errno(void)
{
    return errno;
}

void _yav_set_errno(int value)
{
    errno = value;
}

int _yav_timer_set_cb(void *timer, void *cb, uint64_t size)
{
    if (!timer || size < VCLOCK_TIMER_SIZE)
        return -1;
    // The timer thread may be reading the callback of a running timer.
    MTimer_SetFunc(static_cast<vclock_timer *>(timer), reinterpret_cast<vclock_timer_fn>(cb));
    return 0;
}

int _yav_timer_start(void *timer, uint32_t ms)
{
    vclock_timer *t = static_cast<vclock_timer *>(timer);
    if (!t)
        return ZQ_ERR_NO_SUCH;
    // The record may lie in a map value: from now on the maps cancel the
    // timers of what they remove.
    UMAP_NoteTimers();
    if (MTimer_IsRunning(t))
        return MTimer_Restart(t, ms);
    return MTimer_Add(t, ms, 0, t->fn, nullptr);
}

int _yav_timer_stop(void *timer)
{
    return MTimer_Del(static_cast<vclock_timer *>(timer));
}

void *_yav_mmap(void *addr, uint64_t len, uint64_t prot_flags, uint64_t fd, int64_t off)
{
    if (!_yav_size_fits(len)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return mmap(addr, (size_t)len, (int)(uint32_t)(prot_flags >> 32), (int)(uint32_t)prot_flags, (int)(uint32_t)fd,
                (off_t)off);
}

// The whole length on a 64-bit host; on a 32-bit one a length it cannot
// hold is refused rather than cut to its low bits, which would remove less
// than asked and report success.
int _yav_munmap(void *addr, uint64_t len)
{
    if (!_yav_size_fits(len)) {
        errno = EINVAL;
        return -1;
    }
    return munmap(addr, (size_t)len);
}

uint64_t _yav_kallsyms_lookup_name(const char *name)
{
    if (!name)
        return 0;
    return _yav_res(dlsym(RTLD_DEFAULT, name));
}

#define YAV_GLOBAL_SLOTS 16

static uint64_t _yav_global_slots[YAV_GLOBAL_SLOTS];

int64_t _yav_set_global_slot(uint64_t i, uint64_t v)
{
    if (i >= YAV_GLOBAL_SLOTS)
        return -1;
    _yav_global_slots[i] = v;
    return 0;
}

uint64_t _yav_get_global_slot(uint64_t i)
{
    return i < YAV_GLOBAL_SLOTS ? _yav_global_slots[i] : 0;
}

void *_yav_same_addr(void *p)
{
    return p;
}

uint64_t _yav_ret_true(void)
{
    return 1;
}

yav_helper_fn *_yav_get_base_helpers(void)
{
    return yav_base_helpers.data();
}

yav_helper_fn *_yav_get_sys_helpers(void)
{
    return yav_sys_helpers.data();
}

yav_helper_fn *_yav_get_user_helpers(void)
{
    return yav_user_helpers.data();
}

const char *_yav_env_name(void)
{
    return "user-space";
}

static void *_yav_user_ctx;

void *_yav_set_user_ctx(void *p)
{
    _yav_user_ctx = p;
    return p;
}

void *_yav_get_user_ctx(void)
{
    return _yav_user_ctx;
}

// ---------------------------------------------------------------------------
// Internal helpers of the 32-bit ARM back end

template <typename T>
static uint64_t _yav_atomic_on(T *p, uint32_t op, T val, T expected)
{
    std::atomic_ref<T> m(*p);
    switch (op) {
    case 0: return m.fetch_add(val, std::memory_order_acq_rel);
    case 1: return m.fetch_and(val, std::memory_order_acq_rel);
    case 2: return m.fetch_or(val, std::memory_order_acq_rel);
    case 3: return m.fetch_xor(val, std::memory_order_acq_rel);
    case 4: return m.exchange(val, std::memory_order_acq_rel);
    default:
        // expected receives the old value whether or not the exchange happened.
        m.compare_exchange_strong(expected, val, std::memory_order_acq_rel, std::memory_order_acquire);
        return expected;
    }
}

// Exclusive loads and stores fault on an address that is not a multiple of
// the width, yet BPF allows such an access (x86-64 code carries it out). The
// helper does it with plain loads and stores under this one lock: it is
// then atomic with respect to every other misaligned operation of the
// helper, though not to an aligned atomic on overlapping bytes, which no
// processor offers either.
static uint32_t _yav_misaligned_lock;

template <typename T>
static uint64_t _yav_atomic_misaligned(uint8_t *p, uint32_t op, T val, T expected)
{
    UMAP_SpinLock(&_yav_misaligned_lock);
    T old;
    memcpy(&old, p, sizeof old);
    T now = val;
    switch (op) {
    case 0: now = (T)(old + val); break;
    case 1: now = old & val; break;
    case 2: now = old | val; break;
    case 3: now = old ^ val; break;
    default: break;  // exchange, compare and exchange
    }
    if (op != 5 || old == expected)
        memcpy(p, &now, sizeof now);
    UMAP_SpinUnlock(&_yav_misaligned_lock);
    return old;
}

uint64_t _yav_atomic_op(uint32_t op, void *addr, uint64_t val, uint64_t expected)
{
    uint32_t kind = op & 0x0F;
    if (kind > 5) {
        printf("Not support op:%u\r\n", kind);
        return 0;
    }
    bool w64 = op & 0x80;
    if ((uintptr_t)addr % (w64 ? std::atomic_ref<uint64_t>::required_alignment
                                : std::atomic_ref<uint32_t>::required_alignment)) {
        if (w64)
            return _yav_atomic_misaligned((uint8_t *)addr, kind, val, expected);
        return _yav_atomic_misaligned((uint8_t *)addr, kind, (uint32_t)val, (uint32_t)expected);
    }
    if (w64)
        return _yav_atomic_on(static_cast<uint64_t *>(addr), kind, val, expected);
    return _yav_atomic_on(static_cast<uint32_t *>(addr), kind, (uint32_t)val, (uint32_t)expected);
}

uint64_t _yav_udiv64(uint64_t a, uint64_t b)
{
    return b ? a / b : 0;
}

uint64_t _yav_umod64(uint64_t a, uint64_t b)
{
    return b ? a % b : a;
}

static uint32_t _yav_debug_calls;
static uint32_t _yav_debug_base;

void _yav_debug_regs(uint32_t a, uint32_t b)
{
    _yav_debug_calls++;
    if (_yav_debug_calls == 1)
        return;
    if (_yav_debug_base == 0) {
        _yav_debug_base = a;
        printf("r0=0x%08x r1=0x%08x, stack-used=%u\n", a, b, 0u);
        return;
    }
    printf("r0=0x%08x r1=0x%08x, stack-used=%u\n", a, b, _yav_debug_base - a);
}

// Table entries of the internal helpers. The 32-bit ARM back end passes the
// operation and the address (or the two words of the entry hook) in R0 and
// R1, which a 32-bit build's entry receives as the halves of its first
// 64-bit argument; the value and the expected value follow as the second and
// third. A 64-bit build takes one argument per register.
static uint64_t _yav_h_atomic_op(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t)
{
#if UINTPTR_MAX == 0xFFFFFFFFu
    return _yav_atomic_op((uint32_t)a1, _yav_arg<void *>(a1 >> 32), a2, a3);
#else
    return _yav_atomic_op((uint32_t)a1, _yav_arg<void *>(a2), a3, a4);
#endif
}

static uint64_t _yav_h_debug_regs(uint64_t a1, uint64_t a2, uint64_t, uint64_t, uint64_t)
{
#if UINTPTR_MAX == 0xFFFFFFFFu
    _yav_debug_regs((uint32_t)a1, (uint32_t)(a1 >> 32));
#else
    _yav_debug_regs((uint32_t)a1, (uint32_t)a2);
#endif
    return 0;
}

// ---------------------------------------------------------------------------
// The tables

struct yav_row {
    uint32_t id;
    yav_helper_fn fn;
    yav_helper_mem mem;  // what it does with memory its arguments name
};

// Argument memory of the rows ("0": NULL passes, the helper leaves it alone).
#define YM_X {}
#define YM_B(n) {YAV_MEM_BYTES, YAV_SZ_CONST, 0, 0, (uint32_t)(n)}
#define YM_B0(n) {YAV_MEM_BYTES, YAV_SZ_CONST, 0, YAV_MEM_NULL_OK, (uint32_t)(n)}
#define YM_BA(i) {YAV_MEM_BYTES, YAV_SZ_ARG, i, 0, 0}
#define YM_BA0(i) {YAV_MEM_BYTES, YAV_SZ_ARG, i, YAV_MEM_NULL_OK, 0}
#define YM_BA32(i) {YAV_MEM_BYTES, YAV_SZ_ARG32, i, 0, 0}
#define YM_BA32_0(i) {YAV_MEM_BYTES, YAV_SZ_ARG32, i, YAV_MEM_NULL_OK, 0}
#define YM_WORDS0(i, most) {YAV_MEM_BYTES, YAV_SZ_ARG32_WORDS, i, YAV_MEM_NULL_OK, most}
#define YM_RECORDS(i, j) {YAV_MEM_BYTES, YAV_SZ_ARG_TIMES, i, 0, j}
#define YM_T {YAV_MEM_TEXT, YAV_SZ_CONST, 0, 0, 0}
#define YM_T0 {YAV_MEM_TEXT, YAV_SZ_CONST, 0, YAV_MEM_NULL_OK, 0}
#define YM_TA0(i) {YAV_MEM_TEXT, YAV_SZ_ARG, i, YAV_MEM_NULL_OK, 0}
#define YM_KEY(i) {YAV_MEM_BYTES, YAV_SZ_MAP_KEY, i, 0, 0}
#define YM_KEY0(i) {YAV_MEM_BYTES, YAV_SZ_MAP_KEY, i, YAV_MEM_NULL_OK, 0}
#define YM_VALUE(i) {YAV_MEM_BYTES, YAV_SZ_MAP_VALUE, i, 0, 0}
#define YM_SP(rule) {YAV_MEM_SPECIAL, rule, 0, 0, 0}

// The save buffer of the context pair: 14 machine words.
#define YAV_CONTEXT_BYTES (YAV_CONTEXT_WORDS * sizeof(uintptr_t))
// The name _yav_tmpnam writes, with its NUL.
#define YAV_TMPNAM_BYTES sizeof("/tmp/dravoXXXXXX")

static constexpr yav_row yav_base_rows[] = {
    {1, YAV_A(UMAP_LookupElem), {{YM_X, YM_KEY(0)}}},
    {2, YAV_A(UMAP_UpdateElem), {{YM_X, YM_KEY(0), YM_VALUE(0)}}},
    {3, YAV_A(UMAP_DeleteElem), {{YM_X, YM_KEY(0)}}},
    // the source is read through the checked copy, wherever it lies
    {4, YAV_A(_yav_probe_read), {{YM_BA32(1)}}},
    {5, YAV_A(_yav_ktime_get_ns), {}},
    {6, YAV_A(_yav_trace_printk), {{YM_TA0(1)}}},
    {7, YAV_A(_yav_get_prandom_u32), {}},
    {8, YAV_A(_yav_get_smp_processor_id), {}},
    {14, YAV_A(_yav_get_current_pid_tgid), {}},
    {15, YAV_A(_yav_get_current_uid_gid), {}},
    {16, YAV_A(_yav_get_current_comm), {{YM_BA32_0(1)}}},
    {93, YAV_A(_yav_spin_lock), {{YM_B0(4)}}},
    {94, YAV_A(_yav_spin_unlock), {{YM_B0(4)}}},
    {105, YAV_A(_yav_strtol), {{YM_TA0(1), YM_X, YM_X, YM_B0(8)}}},
    {106, YAV_A(_yav_strtoul), {{YM_TA0(1), YM_X, YM_X, YM_B0(8)}}},
    {165, YAV_A(_yav_snprintf),
     {{YM_BA32(1), YM_X, YM_T0, {YAV_MEM_BYTES, YAV_SZ_ARG32_DOWN8, 4, YAV_MEM_NULL_OK, 0}}}},
};

// Blocks of the allocator, streams, maps, threads and functions are handles,
// not memory of the run: only what the helpers read or write through their
// arguments is described.
static constexpr yav_row yav_sys_rows[] = {
    // Memory
    {1000001, YAV_SIZED(malloc, 0b1), {}},
    {1000002, YAV_A(free), {}},
    {1000003, YAV_SIZED(malloc, 0b1), {}},
    {1000004, YAV_A(free), {}},
    {1000005, YAV_SIZED(realloc, 0b10), {}},
    {1000006, YAV_SIZED(malloc, 0b1), {}},
    {1000007, YAV_A(free), {}},
    // Internal; a row under a name is called by that number elsewhere (bpf_helper_ids.h)
    {1000008, YAV_A(_yav_memcpy), {{YM_BA(2), YM_BA(2)}}},
    {1000009, YAV_A(_yav_memcpy2), {{YM_BA(2), YM_BA(2)}}},
    {YAV_ID_ATOMIC_OP, _yav_h_atomic_op, {{YM_SP(YAV_SP_ATOMIC)}}},
    {YAV_ID_UDIV64, YAV_A(_yav_udiv64), {}},
    {YAV_ID_UMOD64, YAV_A(_yav_umod64), {}},
    {1000013, YAV_A(_yav_word_size), {}},
    {YAV_ID_DEBUG_REGS, _yav_h_debug_regs, {}},
    // Standard I/O
    {YAV_ID_PRINTF, YAV_A(_yav_printf), {{YM_T0}}},
    {YAV_ID_PUTS, YAV_A(_yav_puts), {{YM_T0}}},
    {1000052, YAV_A(_yav_sprintf), {{YM_B(4096), YM_T0}}},
    {1000053, YAV_A(_yav_getc), {}},
    {1000054, YAV_A(_yav_ungetc), {}},
    {1000055, YAV_A(_yav_strerror), {}},
    {1000056, YAV_A(_yav_ftell), {}},
    {1000057, YAV_A(_yav_fseek), {}},
    {1000058, YAV_A(fopen), {{YM_T, YM_T}}},
    {1000059, YAV_A(_yav_fread), {{YM_RECORDS(1, 2)}}},
    {1000060, YAV_A(_yav_fclose), {}},
    {1000061, YAV_A(_yav_fgets), {{YM_BA0(1)}}},
    {1000062, YAV_A(_yav_fwrite), {{YM_RECORDS(1, 2)}}},
    {1000063, YAV_A(_yav_freopen), {{YM_T0, YM_T}}},
    {1000064, YAV_A(_yav_ferror), {}},
    {1000065, YAV_A(_yav_feof), {}},
    {1000066, YAV_A(_yav_fputs), {{YM_T0}}},
    {1000067, YAV_A(_yav_fputc), {}},
    {1000068, YAV_A(_yav_fflush), {}},
    // the stream keeps the buffer: it must outlive its use
    {1000069, YAV_A(_yav_setvbuf), {{YM_X, YM_BA0(3)}}},
    {1000070, YAV_A(_yav_clearerr), {}},
    {1000071, YAV_A(_yav_fprintf_array), {{YM_X, YM_T0, YM_WORDS0(3, 0)}}},
    {1000072, YAV_A(_yav_fscanf), {{YM_X, YM_SP(YAV_SP_FSCANF)}}},
    {1000073, YAV_A(tmpfile), {}},
    {1000074, YAV_A(_yav_tmpnam), {{YM_B0(YAV_TMPNAM_BYTES)}}},
    {1000075, YAV_A(_yav_open), {{YM_T}}},
    {1000076, YAV_SIZED(read, 0b100), {{YM_X, YM_BA(2)}}},
    {1000077, YAV_A(_yav_printf_array), {{YM_T0, YM_WORDS0(2, YAV_PRINTF_ARRAY_MAX)}}},
    // Process, environment and time
    {1000100, YAV_A(stat), {{YM_T, YM_B(sizeof(struct stat))}}},
    {1000101, YAV_A(access), {{YM_T}}},
    {1000102, YAV_A(localeconv), {}},
    {1000103, YAV_A(setlocale), {{YM_X, YM_T0}}},
    {1000104, YAV_A(_yav_usleep), {}},
    {YAV_ID_EXIT, YAV_A(exit), {}},
    {1000108, YAV_A(getenv), {{YM_T}}},
    {1000109, YAV_A(clock), {}},
    {1000110, YAV_A(time), {{YM_B0(sizeof(time_t))}}},
    {1000111, YAV_A(gmtime), {{YM_B(sizeof(time_t))}}},
    {1000112, YAV_A(localtime), {{YM_B(sizeof(time_t))}}},
    {1000113, YAV_A(mktime), {{YM_B(sizeof(struct tm))}}},
    {1000114, YAV_SIZED(strftime, 0b10), {{YM_BA(1), YM_X, YM_T, YM_B(sizeof(struct tm))}}},
    {1000115, YAV_A(system), {{YM_T0}}},
    {1000116, YAV_A(remove), {{YM_T}}},
    {1000117, YAV_A(rename), {{YM_T, YM_T}}},
    {1000118, YAV_A(signal), {}},
    {YAV_ID_ABORT, YAV_A(abort), {}},
    {1000120, YAV_A(_yav_fcntl), {{YM_X, YM_X, YM_SP(YAV_SP_FCNTL)}}},
    // Sockets
    {1000200, YAV_A(socket), {}},
    {1000201, YAV_A(bind), {{YM_X, YM_BA32(2)}}},
    {1000202, YAV_A(connect), {{YM_X, YM_BA32(2)}}},
    {1000203, YAV_A(listen), {}},
    {1000204, YAV_A(accept), {{YM_X, {YAV_MEM_BYTES, YAV_SZ_DEREF32, 2, YAV_MEM_NULL_OK, 0}, YM_B0(4)}}},
    {1000205, YAV_SIZED(recv, 0b100), {{YM_X, YM_BA(2)}}},
    {1000206, YAV_SIZED(send, 0b100), {{YM_X, YM_BA(2)}}},
    {1000207, YAV_A(close), {}},
    {1000208, YAV_A(setsockopt), {{YM_X, YM_X, YM_X, YM_BA32_0(4)}}},
    {1000209, YAV_A(shutdown), {}},
    // Threads
    {1000300, YAV_A(pthread_create), {{YM_B(sizeof(pthread_t)), YM_B0(sizeof(pthread_attr_t))}}},
    {1000301, YAV_A(pthread_detach), {}},
    {1000302, YAV_A(pthread_setname_np), {{YM_X, YM_T}}},
    // RCU; a queued head is the engine's until its release runs
    {1000352, YAV_A(RcuEngine_Call), {{YM_B(sizeof(rcu_head))}}},
    {1000353, YAV_A(_yav_rcu_read_lock), {}},
    {1000354, YAV_A(_yav_rcu_read_unlock), {}},
    {1000355, YAV_A(RcuEngine_Sync), {}},
    {1000356, YAV_A(RcuEngine_Sync2), {}},
    // Errors, contexts and timers; a started timer's record is the timer
    // service's until it is stopped
    {1000402, YAV_A(_yav_get_errno), {}},
    {1000403, _yav_h_save_context, {{YM_B(YAV_CONTEXT_BYTES)}}},
    {1000404, YAV_A(_yav_restore_context), {{YM_B(YAV_CONTEXT_BYTES)}}},
    {1000405, YAV_A(_yav_set_errno), {}},
    {1000410, YAV_A(_yav_timer_set_cb), {{YM_B0(VCLOCK_TIMER_SIZE)}}},
    {1000411, YAV_A(_yav_timer_start), {{YM_B0(VCLOCK_TIMER_SIZE)}}},
    {1000412, YAV_A(_yav_timer_stop), {{YM_B0(VCLOCK_TIMER_SIZE)}}},
    // Memory mapping: what is unmapped or changed must be the run's
    {1000450, YAV_A(_yav_mmap), {{YM_SP(YAV_SP_MMAP)}}},
    {1000451, YAV_A(_yav_munmap), {{YM_BA(1)}}},
    {1000452, YAV_SIZED(mprotect, 0b10), {{YM_BA(1)}}},
    // Kernel names
    {YAV_ID_KALLSYMS_LOOKUP_NAME, YAV_A(_yav_kallsyms_lookup_name), {{YM_T0}}},
    // Runtime
    {1000480, YAV_A(_yav_set_global_slot), {}},
    {1000481, YAV_A(_yav_get_global_slot), {}},
    {1000490, YAV_A(_yav_same_addr), {}},
    {1000491, YAV_A(_yav_ret_true), {}},
    {1000492, YAV_A(yav_set_helper), {}},
    {1000493, YAV_A(yav_get_helper), {{YM_X, YM_SP(YAV_SP_PROG_TABLE)}}},
    {1000494, YAV_A(_yav_get_base_helpers), {}},
    {1000495, YAV_A(_yav_get_sys_helpers), {}},
    {1000496, YAV_A(_yav_get_user_helpers), {}},
    {1000497, YAV_A(_yav_env_name), {}},
    // Maps
    {1000500, YAV_A(UMAP_LookupElem), {{YM_X, YM_KEY(0)}}},
    {1000501, YAV_A(UMAP_UpdateElem), {{YM_X, YM_KEY(0), YM_VALUE(0)}}},
    {1000502, YAV_A(UMAP_DeleteElem), {{YM_X, YM_KEY(0)}}},
    {1000503, YAV_A(UMAP_GetNextKey), {{YM_X, YM_KEY0(0), YM_KEY(0)}}},
    {1000504, YAV_A(UMAP_LookupElem), {{YM_X, YM_KEY(0)}}},
    {1000505, YAV_A(UMAP_UpdateElem), {{YM_X, YM_KEY(0), YM_VALUE(0)}}},
    {1000506, YAV_A(UMAP_DeleteElem), {{YM_X, YM_KEY(0)}}},
    // User context
    {1000600, YAV_A(_yav_set_user_ctx), {}},
    {1000601, YAV_A(_yav_get_user_ctx), {}},
};

// True when no id appears twice in the rows: a second row of an id would
// silently replace the first in its table.
template <size_t M>
static constexpr bool _yav_ids_unique(const yav_row (&rows)[M])
{
    for (size_t i = 0; i < M; i++)
        for (size_t j = i + 1; j < M; j++)
            if (rows[i].id == rows[j].id)
                return false;
    return true;
}

static constexpr yav_row _yav_rows_with_twin[] = {{7, nullptr, {}}, {9, nullptr, {}}, {7, nullptr, {}}};
static_assert(!_yav_ids_unique(_yav_rows_with_twin), "the check finds a repeated id");
static_assert(_yav_ids_unique(yav_base_rows), "an id is listed twice in the base rows");
static_assert(_yav_ids_unique(yav_sys_rows), "an id is listed twice in the sys rows");

template <size_t N, size_t M>
static constexpr std::array<yav_helper_fn, N> _yav_fill(const yav_row (&rows)[M], uint32_t first)
{
    std::array<yav_helper_fn, N> t{};
    for (const yav_row &r : rows)
        t[r.id - first] = r.fn;  // an id outside the range stops the compilation
    return t;
}

constinit std::array<yav_helper_fn, YAV_BASE_HELPER_COUNT> yav_base_helpers =
    _yav_fill<YAV_BASE_HELPER_COUNT>(yav_base_rows, 0);
constinit std::array<yav_helper_fn, YAV_SYS_HELPER_COUNT> yav_sys_helpers =
    _yav_fill<YAV_SYS_HELPER_COUNT>(yav_sys_rows, YAV_SYS_HELPER_BASE);
constinit std::array<yav_helper_fn, YAV_USER_HELPER_COUNT> yav_user_helpers{};

// ---------------------------------------------------------------------------
// Memory arguments of the static rows, as checked runs test them

// The rows by function, for the lookup of a function called by id, by anchor
// offset or by address (functions of several rows have one description).
struct yav_mem_index {
    const yav_row *row[std::size(yav_base_rows) + std::size(yav_sys_rows)];
    size_t n;
};

static const yav_mem_index &_yav_mem_index(void)
{
    static const yav_mem_index index = [] {
        yav_mem_index x = {};
        for (const yav_row &r : yav_base_rows)
            x.row[x.n++] = &r;
        for (const yav_row &r : yav_sys_rows)
            x.row[x.n++] = &r;
        std::sort(x.row, x.row + x.n, [](const yav_row *a, const yav_row *b) {
            return std::less<uintptr_t>()((uintptr_t)a->fn, (uintptr_t)b->fn);
        });
        return x;
    }();
    return index;
}

// Made before main, so that no run (in a signal handler, say) waits for it.
__attribute__((constructor)) static void _yav_mem_index_init(void)
{
    (void)_yav_mem_index();
}

// Bit i for each argument i that names memory.
static constexpr uint8_t _yav_mem_mask(const yav_helper_mem &m)
{
    uint8_t mask = 0;
    for (int i = 0; i < 5; i++)
        if (m.arg[i].kind != YAV_MEM_NONE)
            mask |= (uint8_t)(1u << i);
    return mask;
}

// The row of each base and sys id, for a call by id: found without a search.
struct yav_row_ref {
    const yav_row *row;
    uint8_t mem_mask;
};

template <size_t N, size_t M>
static constexpr std::array<yav_row_ref, N> _yav_row_of(const yav_row (&rows)[M], uint32_t first)
{
    std::array<yav_row_ref, N> t{};
    for (const yav_row &r : rows)
        t[r.id - first] = {&r, _yav_mem_mask(r.mem)};
    return t;
}

static constinit const std::array<yav_row_ref, YAV_BASE_HELPER_COUNT> _yav_base_row =
    _yav_row_of<YAV_BASE_HELPER_COUNT>(yav_base_rows, 0);
static constinit const std::array<yav_row_ref, YAV_SYS_HELPER_COUNT> _yav_sys_row =
    _yav_row_of<YAV_SYS_HELPER_COUNT>(yav_sys_rows, YAV_SYS_HELPER_BASE);

// The row of id when fn is still its function, else NULL.
static inline const yav_row_ref *_yav_row_by_id(uint32_t id, yav_helper_fn fn)
{
    yav_id_split sp = YAV_SplitHelperId(id);
    const yav_row_ref *r = nullptr;
    if (sp.table == YAV_TABLE_BASE && sp.index < _yav_base_row.size())
        r = &_yav_base_row[sp.index];
    else if (sp.table == YAV_TABLE_SYS && sp.index < _yav_sys_row.size())
        r = &_yav_sys_row[sp.index];
    return r && r->row && r->row->fn == fn ? r : nullptr;
}

const yav_helper_mem *yav_get_helper_mem(yav_helper_fn fn, uint32_t *id)
{
    const yav_mem_index &x = _yav_mem_index();
    const yav_row *const *at = std::lower_bound(x.row, x.row + x.n, (uintptr_t)fn,
                                                [](const yav_row *r, uintptr_t f) { return (uintptr_t)r->fn < f; });
    if (at == x.row + x.n || (*at)->fn != fn)
        return nullptr;
    if (id)
        *id = (*at)->id;
    return &(*at)->mem;
}

static const char _yav_outside[] = "outside the run's memory";

// Whether the n bytes at p lie in the run's memory.
static bool _yav_in_run(yav_room_fn room, const void *run, uint64_t p, uint64_t n)
{
    return n == 0 || (p && room(run, p) >= n);
}

// A text at p of at most most bytes (UINT64_MAX: up to its NUL) within the
// run's memory.
static bool _yav_text_in_run(yav_room_fn room, const void *run, uint64_t p, uint64_t most)
{
    if (most == 0)
        return true;  // nothing is read
    uint64_t have = p ? room(run, p) : 0;
    if (have == 0)
        return false;
    if (most <= have)
        return true;  // bounded, and the bound lies inside
    return have <= SIZE_MAX && memchr((const void *)(uintptr_t)p, 0, (size_t)have) != nullptr;
}

// The key or value size of the map at p, read through the checked copy: a
// map header that cannot be read names no map.
static bool _yav_map_size(uint64_t p, bool value, uint64_t *size)
{
    umap_header h;
    if (p == 0) {
        *size = 0;  // the map helpers refuse an empty map
        return true;
    }
    if ((uint64_t)(uintptr_t)p != p || _yav_read_checked(&h, (const void *)(uintptr_t)p, sizeof h) != 0)
        return false;
    *size = value ? h.size_value : h.size_key;
    return true;
}

// The bytes an argument of r names by its description m, or false with
// *why when they cannot be told (a map that cannot be read: the map's
// argument is the one at fault).
static bool _yav_arg_bytes(const yav_mem_arg &m, const uint64_t *r, yav_room_fn room, const void *run, uint64_t *n,
                           const char **why)
{
    uint64_t v = r[m.from % 5];
    switch (m.size) {
    case YAV_SZ_CONST: *n = m.n; return true;
    case YAV_SZ_ARG: *n = v; return true;
    case YAV_SZ_ARG32: *n = (uint32_t)v; return true;
    case YAV_SZ_ARG32_WORDS: *n = (uint64_t)(m.n && (uint32_t)v > m.n ? m.n : (uint32_t)v) * 8; return true;
    case YAV_SZ_ARG32_DOWN8: *n = (uint32_t)v / 8 * 8; return true;
    case YAV_SZ_ARG_TIMES:
        if (__builtin_mul_overflow(v, r[m.n % 5], n))
            *n = UINT64_MAX;  // refused by the helper, and never inside
        return true;
    case YAV_SZ_DEREF32: {
        // The word is an argument of its own, tested first.
        uint32_t w = 0;
        if (v && _yav_in_run(room, run, v, 4))
            memcpy(&w, (const void *)(uintptr_t)v, 4);
        *n = w;
        return true;
    }
    case YAV_SZ_MAP_KEY:
    case YAV_SZ_MAP_VALUE:
        if (!_yav_map_size(v, m.size == YAV_SZ_MAP_VALUE, n)) {
            *why = "is no map that can be read";
            return false;
        }
        return true;
    default:
        *why = "of an unknown size";
        return false;
    }
}

// The special rules: 0, or the failing argument (1 to 5) with *why.
static int _yav_check_special(uint8_t rule, const uint64_t *r, yav_room_fn room, const void *run, const char **why)
{
    *why = _yav_outside;
    switch (rule) {
    case YAV_SP_ATOMIC: {
        // The operation and, on a 32-bit build, the address share R1.
#if UINTPTR_MAX == 0xFFFFFFFFu
        uint64_t addr = r[0] >> 32;
        int arg = 1;
#else
        uint64_t addr = r[1];
        int arg = 2;
#endif
        uint32_t op = (uint32_t)r[0];
        if ((op & 0x0F) > 5)
            return 0;  // nothing is touched
        return _yav_in_run(room, run, addr, op & 0x80 ? 8 : 4) ? 0 : arg;
    }
    case YAV_SP_FSCANF: {
        uint64_t list = r[2], n = r[3];
        if (n > YAV_FSCANF_MAX || !r[1])
            return 0;  // refused by the helper
        if (n == 0) {
            // One word into the buffer: at most list - 1 characters and the NUL.
            if (list < 2)
                return 0;
            return _yav_in_run(room, run, r[1], std::min<uint64_t>(list - 1, YAV_FSCANF_WORD_MAX) + 1) ? 0 : 2;
        }
        if (!_yav_text_in_run(room, run, r[1], UINT64_MAX))
            return 2;
        // How much a conversion stores through a pointer of the list is the
        // format's to say.
        *why = "cannot be checked: the format decides what its pointers receive";
        return 3;
    }
    case YAV_SP_FCNTL: {
        uint64_t size = 0;
        switch ((int)r[1]) {
        case F_GETLK: case F_SETLK: case F_SETLKW:
#ifdef F_OFD_GETLK
        case F_OFD_GETLK: case F_OFD_SETLK: case F_OFD_SETLKW:
#endif
            size = sizeof(struct flock);
            break;
#ifdef F_GETOWN_EX
        case F_GETOWN_EX: case F_SETOWN_EX:
            size = sizeof(struct f_owner_ex);
            break;
#endif
#ifdef F_GET_RW_HINT
        case F_GET_RW_HINT: case F_SET_RW_HINT: case F_GET_FILE_RW_HINT: case F_SET_FILE_RW_HINT:
            size = sizeof(uint64_t);
            break;
#endif
        default:
            return 0;  // an integer argument
        }
        return _yav_in_run(room, run, r[2], size) ? 0 : 3;
    }
    case YAV_SP_MMAP: {
        // A fixed mapping replaces what lies at its address; a hint is an
        // address the call does not touch.
        int flags = (int)(uint32_t)r[2];
#ifdef MAP_FIXED_NOREPLACE
        flags &= MAP_FIXED | MAP_FIXED_NOREPLACE;
#else
        flags &= MAP_FIXED;
#endif
        return !flags || _yav_in_run(room, run, r[0], r[1]) ? 0 : 1;
    }
    case YAV_SP_PROG_TABLE: {
        uint32_t id = (uint32_t)r[0];
        yav_id_split sp = YAV_SplitHelperId(id);
        if (!r[1] || sp.table != YAV_TABLE_PROG || sp.index == 0 || id > YAV_PROG_HELPER_LAST)
            return 0;  // the table is not read
        if (!_yav_in_run(room, run, r[1], 8))
            return 2;
        uint64_t count;
        memcpy(&count, (const void *)(uintptr_t)r[1], 8);
        return sp.index >= (uint32_t)count || _yav_in_run(room, run, r[1], ((uint64_t)sp.index + 1) * 8) ? 0 : 2;
    }
    default:
        *why = "cannot be checked";
        return 1;
    }
}

int yav_check_helper_args(yav_helper_fn fn, uint32_t called_id, const uint64_t *r, yav_room_fn room,
                          const void *run, uint32_t *id, const char **why)
{
    const yav_helper_mem *mem;
    uint32_t mask;
    if (const yav_row_ref *ref = _yav_row_by_id(called_id, fn)) {
        mask = ref->mem_mask;
        if (mask == 0)
            return 0;
        mem = &ref->row->mem;
        *id = ref->row->id;
    } else {
        mem = yav_get_helper_mem(fn, id);
        if (!mem)
            return 0;
        mask = _yav_mem_mask(*mem);
    }
    *why = _yav_outside;
    for (; mask; mask &= mask - 1) {
        int i = __builtin_ctz(mask);
        const yav_mem_arg &m = mem->arg[i];
        if (m.kind == YAV_MEM_SPECIAL) {
            int bad = _yav_check_special(m.size, r, room, run, why);
            if (bad)
                return bad;
            continue;
        }
        uint64_t p = r[i];
        if (p == 0 && (m.flags & YAV_MEM_NULL_OK))
            continue;
        if (m.kind == YAV_MEM_TEXT) {
            uint64_t most = m.size == YAV_SZ_ARG ? r[m.from % 5] : UINT64_MAX;
            if (!_yav_text_in_run(room, run, p, most))
                return i + 1;
            continue;
        }
        uint64_t n = 0;
        if (!_yav_arg_bytes(m, r, room, run, &n, why))
            return m.size == YAV_SZ_MAP_KEY || m.size == YAV_SZ_MAP_VALUE ? m.from % 5 + 1 : i + 1;
        if (!_yav_in_run(room, run, p, n))
            return i + 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Lookup and registration

// Each entry is one pointer-sized word, read and written whole: a lookup that
// races with a registration sees the old or the new function.
static inline yav_helper_fn _yav_load(yav_helper_fn &entry)
{
    return std::atomic_ref<yav_helper_fn>(entry).load(std::memory_order_relaxed);
}

static inline void _yav_store(yav_helper_fn &entry, yav_helper_fn fn)
{
    std::atomic_ref<yav_helper_fn>(entry).store(fn, std::memory_order_relaxed);
}

// The entry of an id in the process-wide tables, or NULL for an id they do
// not hold (a program's own ids included).
static inline yav_helper_fn *_yav_entry(uint32_t id)
{
    yav_id_split s = YAV_SplitHelperId(id);
    switch (s.table) {
    case YAV_TABLE_BASE:
        return s.index < yav_base_helpers.size() ? &yav_base_helpers[s.index] : nullptr;
    case YAV_TABLE_SYS:
        return s.index < yav_sys_helpers.size() ? &yav_sys_helpers[s.index] : nullptr;
    case YAV_TABLE_USER:
        return s.index < yav_user_helpers.size() ? &yav_user_helpers[s.index] : nullptr;
    default:
        return nullptr;
    }
}

yav_helper_fn yav_get_helper(uint32_t id, const uint64_t *prog_helpers)
{
    yav_id_split s = YAV_SplitHelperId(id);
    if (s.table != YAV_TABLE_PROG) {
        yav_helper_fn *e = _yav_entry(id);
        return e ? _yav_load(*e) : nullptr;
    }
    // A program's own id: word 0 of its table holds the count of words.
    if (s.index != 0 && id <= YAV_PROG_HELPER_LAST && prog_helpers && s.index < (uint32_t)prog_helpers[0])
        return reinterpret_cast<yav_helper_fn>(static_cast<uintptr_t>(prog_helpers[s.index]));
    return nullptr;
}

int yav_set_helper(uint32_t id, yav_helper_fn fn)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(fn);
    if (v == 0)
        fn = _yav_ret_0;
    else if (v == 1)
        fn = _yav_ret_1;
    else if (v == UINTPTR_MAX)
        fn = _yav_ret_n1;
    yav_helper_fn *e = _yav_entry(id);
    if (!e)
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "Helper id out of the registrable ranges");
    _yav_store(*e, fn);
    return 0;
}

uint32_t yav_get_helper_offset(uint32_t id, const uint64_t *prog_helpers)
{
    yav_helper_fn fn = yav_get_helper(id, prog_helpers);
    if (!fn)
        return 0;
    uintptr_t anchor = reinterpret_cast<uintptr_t>(&yav_helper_anchor);
    uintptr_t target = reinterpret_cast<uintptr_t>(fn);
    uint32_t off = (uint32_t)(target - anchor);
    // A helper whose distance does not survive the sign-extension of the
    // 32-bit immediate (a shared-library function, a heap trampoline more
    // than 2 GiB away) has no offset: a call would land elsewhere.
    if (anchor + (uintptr_t)(intptr_t)(int32_t)off != target)
        return 0;
    return off;
}

static int32_t _yav_offset_of_id(int32_t id, void *user)
{
    return (int32_t)yav_get_helper_offset((uint32_t)id, static_cast<const uint64_t *>(user));
}

int yav_fixup_ext_calls(bpf_insn *insns, int32_t len, const uint64_t *prog_helpers)
{
    return VIMBO_INSN_FixupExtCalls(insns, len, _yav_offset_of_id,
                                    const_cast<void *>(static_cast<const void *>(prog_helpers)));
}
