// Helper ids, the helper tables behind them and the helpers themselves.
//
// A BPF program calls an outside function by a 32-bit helper id (the CALL
// immediate). Ids fall into four ranges:
//   0 .. 1023              standard BPF helpers       yav_base_helpers[id]
//   1000000 .. 1001023     system-library and runtime yav_sys_helpers[id - 1000000]
//   2000000 .. 2000255     registered at run time     yav_user_helpers[id - 2000000]
//   3000001 .. 3999999     per-program table          prog_helpers[id - 3000000]
// A per-program table is an array of 64-bit words; the low 32 bits of word 0
// hold the number of words including word 0, word n the function of id
// 3000000 + n.
//
// Every table entry is called with five 64-bit arguments (R1 to R5) and
// returns one 64-bit value (R0). Functions with other parameter types are
// reached through adapters that narrow the arguments and widen the result
// (signed results sign-extended, pointers and unsigned values zero-extended).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "elf/bpf_helper_ids.h"
#include "elf/vimbo_insn.h"

typedef uint64_t (*yav_helper_fn)(uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t r5);

// The process-wide tables; empty entries are NULL.
extern std::array<yav_helper_fn, YAV_BASE_HELPER_COUNT> yav_base_helpers;
extern std::array<yav_helper_fn, YAV_SYS_HELPER_COUNT> yav_sys_helpers;
extern std::array<yav_helper_fn, YAV_USER_HELPER_COUNT> yav_user_helpers;

// The function of an id, or NULL; prog_helpers may be NULL.
yav_helper_fn yav_get_helper(uint32_t id, const uint64_t *prog_helpers);
// Stores fn for an id of the base, sys or user range (NULL stores _yav_ret_0,
// the value 1 _yav_ret_1, all bits set _yav_ret_n1); 0, or -13 (reported)
// for any other id.
int yav_set_helper(uint32_t id, yav_helper_fn fn);

// Stand-ins for missing implementations; they ignore their arguments.
uint64_t _yav_ret_0(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _yav_ret_1(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _yav_ret_n1(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// Anchor mode: a call carries the helper's address minus the anchor's,
// truncated to 32 bits; the target is the anchor plus the immediate
// sign-extended. 0 stands for "no helper", also for a helper too far from
// the anchor for that round trip.
extern "C" void yav_helper_anchor(void);
uint32_t yav_get_helper_offset(uint32_t id, const uint64_t *prog_helpers);
// Rewrites every helper-id immediate of the code (len in bytes) into its
// anchor offset; -7 at the first id without a helper.
int yav_fixup_ext_calls(bpf_insn *insns, int32_t len, const uint64_t *prog_helpers);

// What the helpers need to know of the interpreter's runs on the calling
// thread. The interpreter hands its functions over at start-up; until then,
// and in a program without it, no thread is inside a run. A member left NULL
// keeps the answer for no run.
struct yav_run_hooks {
    // Closes every level of the calling thread's runs that lies on the host
    // stack below sp: the context restore calls it before it jumps to a
    // save whose stack pointer is sp.
    void (*unwind_below)(const void *sp);
    // Whether the n bytes at p lie in memory the calling thread's innermost
    // run owns; 0 outside a run.
    int (*run_owns)(const void *p, uint32_t n);
    // The read-side section counts (by epoch) of the program of the calling
    // thread's innermost run; NULL outside a run.
    uint32_t *(*run_read_sections)(void);
    // Whether sp lies on the calling thread's own stack, or the caller runs
    // where that cannot be told; without it every stack counts as the
    // thread's own.
    bool (*stack_is_own)(const void *sp);
};
void yav_set_run_hooks(const yav_run_hooks *hooks);

// What the helpers of the static tables do with memory: for each argument
// (R1 to R5) that names memory the helper reads or writes, how many bytes.
// A run with bounds checks tests them against the memory the run allows
// before it calls the helper; without checks the caller vouches for them.
enum yav_mem_kind : uint8_t {
    YAV_MEM_NONE = 0,  // a number, a handle or an address the helper does not touch
    YAV_MEM_BYTES,     // size bytes, read or written
    YAV_MEM_TEXT,      // a text read up to its NUL, or size bytes when given
    YAV_MEM_SPECIAL,   // the helper's own rule (the size kind names it)
};
enum yav_size_kind : uint8_t {
    YAV_SZ_CONST = 0,   // n bytes; for a text: no bound but its NUL
    YAV_SZ_ARG,         // the value of argument from
    YAV_SZ_ARG32,       // its low 32 bits
    YAV_SZ_ARG32_WORDS, // its low 32 bits counted in 8-byte words, at most n of them when n is not 0
    YAV_SZ_ARG32_DOWN8, // its low 32 bits rounded down to 8
    YAV_SZ_ARG_TIMES,   // argument from times argument n
    YAV_SZ_DEREF32,     // the 32-bit word argument from points at
    YAV_SZ_MAP_KEY,     // the key size of the map in argument from
    YAV_SZ_MAP_VALUE,   // its value size
    // special rules
    YAV_SP_ATOMIC,      // the ARM back end's atomic operation: its width at its address
    YAV_SP_FSCANF,      // a word into the buffer (no pointers), or a format and pointers
    YAV_SP_FCNTL,       // the record of the commands that take one
    YAV_SP_MMAP,        // the range a fixed mapping replaces
    YAV_SP_PROG_TABLE,  // the words of a per-program table that the lookup reads
};
#define YAV_MEM_NULL_OK 0x01  // NULL passes: the helper does not touch it then
struct yav_mem_arg {
    uint8_t kind;   // yav_mem_kind
    uint8_t size;   // yav_size_kind
    uint8_t from;   // argument index (0 for R1) the size comes from
    uint8_t flags;  // YAV_MEM_*
    uint32_t n;
};
struct yav_helper_mem {
    yav_mem_arg arg[5];
};

// How many bytes from address a on lie in memory the run allows; 0 when a
// lies outside it.
typedef uint64_t (*yav_room_fn)(const void *run, uint64_t a);
// Tests the memory arguments r[0] to r[4] (R1 to R5) of a call of fn: 0 when
// each lies in the run's memory (room), or when fn is no helper of the static
// tables (its caller vouches for it); otherwise the failing argument, 1 to
// 5, with *id a helper id of fn and *why what is wrong with it. called_id is
// the id of a call by id (it finds the row at once), or 0.
int yav_check_helper_args(yav_helper_fn fn, uint32_t called_id, const uint64_t *r, yav_room_fn room,
                          const void *run, uint32_t *id, const char **why);
// The memory description of fn, or NULL for no helper of the static tables.
const yav_helper_mem *yav_get_helper_mem(yav_helper_fn fn, uint32_t *id);

// A non-local jump pair. Save keeps the platform register, the callee-saved
// general registers, the frame pointer, the return address and the stack
// pointer in buf (14 words are enough everywhere) and returns 0. Restore
// puts them back and returns from that save once more, with value, or 1 for
// 0; valid only while the function that called save has not returned, on
// the thread that called it: a restore of a save on another thread's stack
// returns -22 (reported) instead. Floating-point registers are not kept.
#define YAV_CONTEXT_WORDS 14
extern "C" uint64_t _yav_save_context(uint64_t *buf) __attribute__((returns_twice));
uint64_t _yav_restore_context(uint64_t *buf, uint64_t value);

// ---- standard BPF helpers ----
// Copies the low 32 bits of size bytes; -1 for a NULL pointer, -14 with dst
// zeroed when a source byte cannot be read (no signal is taken).
uint64_t _yav_probe_read(void *dst, uint64_t size, const void *src);
// The copy of probe_read where process_vm_readv is missing: through a pipe
// of the calling thread. 0, -14 for an unreadable byte, or another negated
// errno; dst is undefined after a failure.
int _yav_read_through_pipe(void *dst, const void *src, size_t n);
// The raw monotonic clock in nanoseconds.
uint64_t _yav_ktime_get_ns(void);
// The format ends at its first NUL or after fmt_size bytes.
uint64_t _yav_trace_printk(const char *fmt, uint64_t fmt_size, uint64_t a1, uint64_t a2, uint64_t a3);
uint64_t _yav_get_prandom_u32(void);
uint64_t _yav_get_smp_processor_id(void);
uint64_t _yav_get_current_pid_tgid(void);
uint64_t _yav_get_current_uid_gid(void);
// The process name cut to size: 0, or -1 when there is no name.
uint64_t _yav_get_current_comm(char *buf, uint64_t size);
// 0, or -22 for a NULL lock.
uint64_t _yav_spin_lock(uint32_t *lock);
uint64_t _yav_spin_unlock(uint32_t *lock);
// *res = the number read from at most buf_len bytes (the text may end
// earlier with a NUL); returns the length of text read, -22 for a NULL buf.
uint64_t _yav_strtol(const char *buf, uint64_t buf_len, uint64_t base, int64_t *res);
uint64_t _yav_strtoul(const char *buf, uint64_t buf_len, uint64_t base, uint64_t *res);
int64_t _yav_snprintf(char *str, uint64_t size, const char *fmt, const uint64_t *data, uint64_t data_len);

// ---- formatted output ----
int _yav_printf(const char *fmt, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4);
int _yav_puts(const char *s);
int _yav_sprintf(char *buf, const char *fmt, uint64_t a1, uint64_t a2, uint64_t a3);
int _yav_printf_array(const char *fmt, const uint64_t *args, uint64_t n);
int _yav_fprintf_array(uint64_t stream, const char *fmt, const uint64_t *args, uint64_t n);

// ---- streams: 0, 1 and 2 stand for standard input, output and error ----
FILE *_yav_stream(uint64_t stream);
int _yav_getc(uint64_t stream);
int _yav_ungetc(int c, uint64_t stream);
long _yav_ftell(uint64_t stream);
int _yav_fseek(uint64_t stream, long offset, int whence);
// fread and fwrite refuse (0, EINVAL) a product of size and n that the host
// cannot hold and a NULL buffer for a product above 0.
size_t _yav_fread(void *buf, uint64_t size, uint64_t n, uint64_t stream);
int _yav_fclose(uint64_t stream);
// NULL (EINVAL) for a NULL s or a size above INT_MAX.
char *_yav_fgets(char *s, uint64_t size, uint64_t stream);
size_t _yav_fwrite(const void *buf, uint64_t size, uint64_t n, uint64_t stream);
int _yav_ferror(uint64_t stream);
int _yav_feof(uint64_t stream);
int _yav_fputs(const char *s, uint64_t stream);  // EOF for a NULL s
int _yav_fputc(int c, uint64_t stream);
int _yav_fflush(uint64_t stream);
int _yav_setvbuf(uint64_t stream, char *buf, int mode, uint64_t size);
void _yav_clearerr(uint64_t stream);
// n 1 to 10: fscanf with the pointers in the 64-bit words list[0 .. n-1]
// (-1 when list, fmt or one of the n pointers is NULL); n 0: one word into
// the buffer fmt, whose size list holds: at most size - 1 characters (255 at
// most) and the NUL, -1 for a size below 2; n above 10: -1.
int _yav_fscanf(uint64_t stream, char *fmt, uint64_t list, uint64_t n);

// ---- other services ----
// 0; -22 for a NULL pointer or a size the host cannot hold (n above 0).
uint64_t _yav_memcpy(void *dst, const void *src, uint64_t n);
uint64_t _yav_memcpy2(void *dst, const void *src, uint64_t n);
uint64_t _yav_word_size(void);
char *_yav_strerror(int errnum);
char *_yav_tmpnam(char *buf);
int _yav_open(const char *path, int flags, uint32_t mode);
int _yav_usleep(uint32_t usec);
int _yav_fcntl(int fd, int cmd, uint64_t arg);
int _yav_get_errno(void);
void _yav_set_errno(int value);
int _yav_timer_set_cb(void *timer, void *cb, uint64_t size);
int _yav_timer_start(void *timer, uint32_t ms);
int _yav_timer_stop(void *timer);
// MAP_FAILED (ENOMEM) for a length the host cannot hold.
void *_yav_mmap(void *addr, uint64_t len, uint64_t prot_flags, uint64_t fd, int64_t off);
int _yav_munmap(void *addr, uint64_t len);
uint64_t _yav_kallsyms_lookup_name(const char *name);
int64_t _yav_set_global_slot(uint64_t i, uint64_t v);
uint64_t _yav_get_global_slot(uint64_t i);
void *_yav_same_addr(void *p);
uint64_t _yav_ret_true(void);
yav_helper_fn *_yav_get_base_helpers(void);
yav_helper_fn *_yav_get_sys_helpers(void);
yav_helper_fn *_yav_get_user_helpers(void);
const char *_yav_env_name(void);
void *_yav_set_user_ctx(void *p);
void *_yav_get_user_ctx(void);

// ---- internal helpers of the 32-bit ARM back end ----
// op: low 4 bits the operation (0 add, 1 and, 2 or, 3 xor, 4 exchange,
// 5 compare and exchange), bit 7 set for 8 bytes, clear for 4; returns the
// value memory held before.
uint64_t _yav_atomic_op(uint32_t op, void *addr, uint64_t val, uint64_t expected);
uint64_t _yav_udiv64(uint64_t a, uint64_t b);
uint64_t _yav_umod64(uint64_t a, uint64_t b);
void _yav_debug_regs(uint32_t a, uint32_t b);
