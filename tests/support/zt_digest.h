// Golden digests: FNV-1a 64 of what a build makes from each fixture, held
// against a table that the native build wrote (one row per fixture in an
// .inc file). Where they differ, the test prints this build's table, ready
// to replace the old one when the change of bytes is meant.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

uint64_t zt_fnv1a(const void *data, size_t len);

struct zt_digest_row {
    const char *fixture;
    uint64_t digest[4];  // plain, AArch64, x86-64, 32-bit ARM
};

// Expects the row of the fixture among the n rows of want to hold digest,
// and adds this build's row to *table.
void zt_digest_expect(const zt_digest_row *want, size_t n, const char *fixture, const uint64_t digest[4],
                      std::string *table);
// Prints the table when the running test has failed.
void zt_digest_report(const std::string &table);

// Why the digests cannot hold: the fixtures were compiled by clang of
// version fixtures_by (as it reports it), not by the major version want
// that the digests are of; "" when they can.
std::string zt_digest_clang_mismatch(const char *want, const char *fixtures_by);

#define ZT_NEED_DIGEST_CLANG()                                                                     \
    do {                                                                                           \
        std::string why_ = zt_digest_clang_mismatch(ZAV_DIGEST_CLANG_VERSION, ZAV_BPF_CLANG_VERSION); \
        if (!why_.empty())                                                                         \
            GTEST_SKIP() << why_;                                                                  \
    } while (0)
