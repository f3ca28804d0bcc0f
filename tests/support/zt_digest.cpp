/*
 * Checks a build's FNV-1a 64 digests of each fixture against a golden table, gathering this
 * build's rows as C initialisers to print when the test fails, and tells whether the fixtures'
 * clang version lets the digests hold at all.
 */
#include "tests/support/zt_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

uint64_t zt_fnv1a(const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

void zt_digest_expect(const zt_digest_row *want, size_t n, const char *fixture, const uint64_t digest[4],
                      std::string *table)
{
    char line[256];
    // The row is added before the check, so it is in the table even for a fixture the golden table
    // lacks.
    snprintf(line, sizeof line, "{\"%s\", {0x%016llxull, 0x%016llxull, 0x%016llxull, 0x%016llxull}},\n", fixture,
             (unsigned long long)digest[0], (unsigned long long)digest[1], (unsigned long long)digest[2],
             (unsigned long long)digest[3]);
    *table += line;
    bool found = false;
    for (size_t i = 0; i < n; i++) {
        const zt_digest_row &w = want[i];
        if (strcmp(w.fixture, fixture) != 0)
            continue;
        found = true;
        for (uint32_t arch = 0; arch < 4; arch++)
            EXPECT_EQ(digest[arch], w.digest[arch]) << fixture << " target " << arch;
    }
    // Every row with the fixture's name is checked; a name with no row fails the test.
    EXPECT_TRUE(found) << fixture;
}

void zt_digest_report(const std::string &table)
{
    if (::testing::Test::HasFailure())
        printf("digests of this build:\n%s", table.c_str());
}

std::string zt_digest_clang_mismatch(const char *want, const char *fixtures_by)
{
    std::string major = std::string(want) + ".";
    // Matches the major version and its dot: want "17" accepts "17.0.6" but not "170.1" or a bare
    // "17".
    if (strncmp(fixtures_by, major.c_str(), major.size()) == 0)
        return "";
    return std::string("the fixtures were compiled by clang ") + (*fixtures_by ? fixtures_by : "of unknown version") +
           ", the golden digests are of clang " + want + "'s objects (scripts/test.sh installs clang-" + want + ")";
}
