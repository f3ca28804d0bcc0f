// Golden digests: FNV-1a 64 of what a build makes from each fixture, held
// against a table that the native build wrote (one row per fixture in an
// .inc file). Where they differ, the test prints this build's table, ready
// to replace the old one when the change of bytes is meant.
#pragma once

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
