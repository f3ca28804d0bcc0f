/*
 * Tests the bpf system-call helpers in two stages: first the byte layouts of the attribute blocks
 * they build and the argument checks that return before any system call, then real maps in the
 * BpfLive fixture on a private bpf file system. The live tests create, pin and reopen maps. They
 * show that a mismatched or refused pin leaves no descriptor open by comparing the lowest free
 * descriptor before and after the call. They also walk updates, lookups, fills and clears on a
 * hash map. Each live test skips when bpf or the private mount is missing.
 */
#include "tool/bpfsys_utl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/zq_arch.h"
#include "tests/support/zt.h"

// Fields are copied out with memcpy, so no alignment of the attribute bytes is assumed.
static uint32_t rd32(const bpfsys_attr &a, size_t at) { uint32_t v; memcpy(&v, a.bytes + at, 4); return v; }
static uint64_t rd64(const bpfsys_attr &a, size_t at) { uint64_t v; memcpy(&v, a.bytes + at, 8); return v; }

TEST(BpfAttr, Layouts)
{
    bpfsys_attr a;
    // The name has 19 characters, and only 15 reach offset 28. The loop below requires every other
    // byte from 20 to 143 to be zero, including the terminator at 43.
    bpf_map_req req = {"", "a_name_of_twenty_ch", 2, 4, 8, 16, 1, 1};
    _bpfsys_map_create_attr(&a, &req);
    EXPECT_EQ(a.size, 144u);
    EXPECT_EQ(rd32(a, 0), 2u);
    EXPECT_EQ(rd32(a, 4), 4u);
    EXPECT_EQ(rd32(a, 8), 8u);
    EXPECT_EQ(rd32(a, 12), 16u);
    EXPECT_EQ(rd32(a, 16), 1u);
    EXPECT_EQ(std::string((const char *)a.bytes + 28), "a_name_of_twent") << "cut to 15 characters";
    for (size_t i = 20; i < 144; i++) {
        if (i < 28 || i >= 43) {
            EXPECT_EQ(a.bytes[i], 0) << i;
        }
    }
    // The same block is rebuilt, and byte 28 being zero shows that the old name was cleared rather
    // than left behind.
    req.name = nullptr;
    _bpfsys_map_create_attr(&a, &req);
    EXPECT_EQ(a.bytes[28], 0);

    int key = 0, value = 0;
    // Here the block is 32 bytes: descriptor, four zero bytes, key and value as 64-bit address
    // fields, then the flags. The flags -1 arrive sign-extended to all ones.
    _bpfsys_elem_attr(&a, BPFSYS_MAP_UPDATE_ELEM, 7, &key, &value, (uint64_t)(int64_t)-1);
    EXPECT_EQ(a.size, 32u);
    EXPECT_EQ(rd32(a, 0), 7u);
    EXPECT_EQ(rd32(a, 4), 0u);
    EXPECT_EQ(rd64(a, 8), (uint64_t)(uintptr_t)&key) << "pointers are 64-bit fields on every build";
    EXPECT_EQ(rd64(a, 16), (uint64_t)(uintptr_t)&value);
    EXPECT_EQ(rd64(a, 24), ~0ull) << "flags sign-extended";
    // A get-next-key block is 24 bytes, and a null key becomes a zero address field.
    _bpfsys_elem_attr(&a, BPFSYS_MAP_GET_NEXT_KEY, 7, nullptr, &value, 0);
    EXPECT_EQ(a.size, 24u);
    EXPECT_EQ(rd64(a, 8), 0u);
    _bpfsys_elem_attr(&a, BPFSYS_MAP_LOOKUP_ELEM, 7, &key, &value, 5);
    EXPECT_EQ(rd64(a, 24), 0u) << "only an update carries flags";

    const char *path = "/sys/fs/bpf/x";
    // The object block holds the path's address as a 64-bit field at 0 and the descriptor at 8,
    // followed by four zero bytes, 16 bytes in all.
    _bpfsys_obj_attr(&a, path, 9);
    EXPECT_EQ(a.size, 16u);
    EXPECT_EQ(rd64(a, 0), (uint64_t)(uintptr_t)path);
    EXPECT_EQ(rd32(a, 8), 9u);
    EXPECT_EQ(rd32(a, 12), 0u);
}

TEST(BpfArgs, RefusedWithoutSystemCall)
{
    // Each call has an argument the helpers refuse themselves: a null value, key or path, or a
    // negative descriptor. Closing -1 is made without checking any result.
    int key = 0;
    EXPECT_EQ(BpfSys_MapUpdateElem(3, &key, nullptr, 0), -1);
    EXPECT_EQ(BpfSys_MapUpdateElem(-1, &key, &key, 0), -1);
    EXPECT_EQ(BpfSys_MapLookupElem(3, nullptr, &key), -1);
    EXPECT_EQ(BpfSys_MapDeleteElem(-2, &key), -1);
    EXPECT_EQ(BpfSys_ObjPin(-1, "/sys/fs/bpf/x"), -13);
    EXPECT_EQ(BpfSys_ObjPin(3, nullptr), -22);
    BpfSys_CloseFd(-1);
}

// The map id behind a descriptor.
static uint32_t map_id(int fd)
{
    // The call's attribute holds the descriptor, the info buffer's length and the buffer's address
    // as a 64-bit field. The id is read from offset 4 of the filled buffer, and 0 stands for a
    // failed call.
    uint8_t info[128] = {0};
    uint8_t attr[16] = {0};
    uint32_t len = sizeof info;
    uint64_t ptr = (uint64_t)(uintptr_t)info;
    memcpy(attr, &fd, 4);
    memcpy(attr + 4, &len, 4);
    memcpy(attr + 8, &ptr, 8);
    if (syscall(ZQ_SYS_BPF, 15, attr, sizeof attr) < 0)
        return 0;
    uint32_t id;
    memcpy(&id, info + 4, 4);
    return id;
}

// The lowest free descriptor: a descriptor closed on a failure is free again.
static int next_fd(void)
{
    // open returns the lowest free number, so equal results before and after a call show that the
    // call left no descriptor open.
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

class BpfLive : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The private file system is mounted once per suite and only when bpf is usable. Any error
        // it gives makes every test skip in SetUp.
        if (zt_bpf_unavailable().empty())
            bpffs_error = zt_private_bpffs();
    }
    void SetUp() override
    {
        ZT_NEED_BPF();
        if (!bpffs_error.empty())
            GTEST_SKIP() << bpffs_error;
    }
    static std::string bpffs_error;
};
std::string BpfLive::bpffs_error;

TEST_F(BpfLive, CreatePinReopen)
{
    struct stat st;
    // Because the path does not exist yet, the directory found below must have been created by
    // BpfSys_MapCreateOrGet.
    ASSERT_NE(stat("/sys/fs/bpf/zav", &st), 0) << "a fresh bpf file system";
    // The mask is cleared so that the 0755 check sees the mode the helper asked for, not one
    // narrowed by the process mask. It is restored right after.
    mode_t old_mask = umask(0);
    bpf_map_req req = {"/sys/fs/bpf/zav/maps/m1", "m1", 2 /* array */, 4, 8, 4, 0, 1};
    int fd = BpfSys_MapCreateOrGet(&req);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(stat("/sys/fs/bpf/zav/maps", &st), 0) << "the pin directory is created";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    umask(old_mask);
    ASSERT_EQ(stat("/sys/fs/bpf/zav/maps/m1", &st), 0);

    // Reopened, not created, when type and sizes agree: entries and flags
    // may differ.
    bpf_map_req other = {"/sys/fs/bpf/zav/maps/m1", "m1", 2, 4, 8, 99, 1, 2};
    // The entries (99), the flags and the pinning all differ from the pinned map, yet the same map
    // id comes back.
    int fd2 = BpfSys_MapCreateOrGet(&other);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(map_id(fd2), map_id(fd));
    // Refused, with the pinned map's shape, when one of them differs.
    const struct {
        uint32_t type, key, value;
        const char *field;
    } differ[] = {{1, 4, 8, "type"}, {2, 8, 8, "key size"}, {2, 4, 16, "value size"}};
    for (const auto &c : differ) {
        bpf_map_req want = {"/sys/fs/bpf/zav/maps/m1", "m1", c.type, c.key, c.value, 4, 0, 2};
        bpfsys_map_info pinned;
        // The lowest free descriptor is taken before each call, so an equal value after it shows
        // the reopened map was closed on the mismatch.
        int before = next_fd();
        EXPECT_EQ(BpfSys_MapCreateOrGetInfo(&want, &pinned), BPFSYS_ERR_MISMATCH) << c.field;
        EXPECT_EQ(next_fd(), before) << "the pinned map's descriptor was closed";
        uint32_t have = 0, wanted = 0;
        // BpfSys_MapMismatch names the differing field. max_entries 4 shows that pinned holds the
        // pinned map's shape, not the request's.
        EXPECT_STREQ(BpfSys_MapMismatch(&pinned, &want, &have, &wanted), c.field);
        EXPECT_EQ(pinned.max_entries, 4u);
    }

    // Without a pin path: a new map, no pin.
    bpf_map_req plain = {"", "plain", 2, 4, 8, 4, 0, 1};
    int fd3 = BpfSys_MapCreateOrGet(&plain);
    ASSERT_GE(fd3, 0);
    EXPECT_NE(map_id(fd3), map_id(fd));
    EXPECT_NE(stat("/sys/fs/bpf/plain", &st), 0);

    // A pin path with pinning 0 reopens but never pins.
    int fd4 = BpfSys_MapCreate("/sys/fs/bpf/zav/maps/unpinned", 2, 4, 4, 1, 0);
    ASSERT_GE(fd4, 0);
    EXPECT_NE(stat("/sys/fs/bpf/zav/maps/unpinned", &st), 0);
    for (int f : {fd, fd2, fd3, fd4})
        BpfSys_CloseFd(f);
}

TEST_F(BpfLive, RefusedPinClosesTheMap)
{
    // A pin outside the bpf file system is refused by the kernel.
    std::string dir = zt_temp_dir();
    // sub does not exist under the temporary directory. The rmdir calls below ignore failures, so
    // cleanup works either way.
    std::string path = dir + "/sub/m2";
    bpf_map_req req = {path.c_str(), "m2", 2, 4, 8, 4, 0, 1};
    int before = next_fd();
    EXPECT_EQ(BpfSys_MapCreateOrGet(&req), -1);
    EXPECT_EQ(next_fd(), before) << "the new map's descriptor was closed";
    rmdir((dir + "/sub").c_str());
    rmdir(dir.c_str());

    // The kernel's own refusal of a map passes on its -1.
    bpf_map_req bad = {"", "bad", 2, 4, 8, 0 /* no entries */, 0, 0};
    EXPECT_EQ(BpfSys_MapCreateOrGet(&bad), -1);

    // A directory at the pin path holds no map and takes no pin: a pin there
    // is refused before a map is made; without a pin a new map is made.
    ASSERT_EQ(mkdir("/sys/fs/bpf/a_dir", 0755), 0);
    // Both pin modes must be refused, and the unchanged lowest descriptor shows that no map was
    // made.
    for (uint32_t pinning : {1u, 2u}) {
        bpf_map_req at_dir = {"/sys/fs/bpf/a_dir", "d", 2, 4, 8, 4, 0, pinning};
        before = next_fd();
        EXPECT_EQ(BpfSys_MapCreateOrGet(&at_dir), BPFSYS_ERR_IS_DIR) << pinning;
        EXPECT_EQ(next_fd(), before);
    }
    bpf_map_req unpinned = {"/sys/fs/bpf/a_dir", "d", 2, 4, 8, 4, 0, 0};
    int fd = BpfSys_MapCreateOrGet(&unpinned);
    EXPECT_GE(fd, 0);
    BpfSys_CloseFd(fd);
    rmdir("/sys/fs/bpf/a_dir");
}

TEST_F(BpfLive, Elements)
{
    // Keys are 4 bytes and values 8, to match key and v below.
    int fd = BpfSys_MapCreate("", 1 /* hash */, 4, 8, 16, 0);
    ASSERT_GE(fd, 0);
    uint32_t key = 0;
    // The walk uses key as its buffer. -ENOENT marks the end of the walk, which an empty map
    // reaches at once and a full one reaches after clearing, as below.
    EXPECT_EQ(BpfSys_MapClear(fd, &key), -ENOENT) << "an empty map ends the walk at once";
    uint64_t v = 42, got = 0;
    for (uint32_t k = 0; k < 5; k++)
        ASSERT_EQ(BpfSys_MapUpdateElem(fd, &k, &v, 0), 0);
    key = 3;
    EXPECT_EQ(BpfSys_MapLookupElem(fd, &key, &got), 0);
    EXPECT_EQ(got, 42u);
    v = 7;
    // With a count of 4, key 3 takes the new value 7 while key 4 keeps 42, as the lookups that
    // follow check.
    BpfSys_MapFillKeys(fd, 4, &v);  // existing keys only
    key = 3;
    BpfSys_MapLookupElem(fd, &key, &got);
    EXPECT_EQ(got, 7u);
    key = 4;
    BpfSys_MapLookupElem(fd, &key, &got);
    EXPECT_EQ(got, 42u);
    key = 99;
    EXPECT_EQ(BpfSys_MapLookupElem(fd, &key, &got), -ENOENT);
    EXPECT_EQ(BpfSys_MapDeleteElem(fd, &key), -ENOENT);
    EXPECT_EQ(BpfSys_MapUpdateElem(fd, &key, &v, 2 /* exists only */), -ENOENT);
    uint32_t next;
    // A null key asks for the first key. One exists before the clear, and none after it.
    EXPECT_EQ(BpfSys_MapGetNextKey(fd, nullptr, &next), 0);
    EXPECT_EQ(BpfSys_MapClear(fd, &key), -ENOENT);
    EXPECT_EQ(BpfSys_MapGetNextKey(fd, nullptr, &next), -ENOENT) << "cleared";
    BpfSys_CloseFd(fd);
}
