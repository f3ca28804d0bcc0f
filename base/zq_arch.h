// The build's own processor, decided once from the compiler's target.
#pragma once

#include <sys/syscall.h>

#if defined(__aarch64__)
#define ZQ_ARCH_NAME "arm64"
#define ZQ_JIT_ARCH 1
#define ZQ_SYS_BPF 280
#elif defined(__arm__)
#define ZQ_ARCH_NAME "arm32"
#define ZQ_JIT_ARCH 3
#define ZQ_SYS_BPF 386
#elif defined(__x86_64__)
// Development and test build, not a deliverable.
#define ZQ_ARCH_NAME "x86_64"
#define ZQ_JIT_ARCH 2
#define ZQ_SYS_BPF SYS_bpf
#else
#error "unsupported processor: zavtool is built for AArch64, 32-bit ARM or x86-64"
#endif
