// "load qel" and "load bare" through the real zavtool, against the module
// stand-in and the kernel's bpf(2), in a private bpf file system.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/zq_arch.h"
#include "tests/support/zt.h"

static const std::string fixtures = ZAV_TOOL_FIXTURE_DIR;
static const std::string pins = "/sys/fs/bpf/zav/maps/";

static bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The log lines that start with prefix.
static std::vector<std::string> lines(const zt_standin *s, const std::string &prefix)
{
    std::vector<std::string> v;
    for (const auto &l : zt_standin_log(s))
        if (l.rfind(prefix, 0) == 0)
            v.push_back(l);
    return v;
}

// The value of "key=" in a log line.
static std::string field(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// "type/key/value/max" of a map field, without its id.
static std::string shape(const std::string &map)
{
    return map.substr(0, map.rfind('/'));
}

static std::string id_of(const std::string &map)
{
    return map.substr(map.rfind('/') + 1);
}

static std::string copy_fixture(const std::string &stem, const std::string &dir, const std::string &name)
{
    std::string data = zt_read_file(fixtures + "/" + stem + ".o");
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return path;
}

class Load : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        skip = zt_standin_unavailable();
        if (skip.empty())
            skip = zt_bpf_unavailable();
        if (skip.empty())
            skip = zt_private_bpffs();
    }
    void SetUp() override
    {
        if (!skip.empty())
            GTEST_SKIP() << skip;
        // Every test starts with no pins.
        zt_run({"/bin/rm", "-rf", "/sys/fs/bpf/zav"});
        dir = zt_temp_dir();
        ASSERT_TRUE(zt_standin_start(&s));
    }
    void TearDown() override
    {
        if (!skip.empty())
            return;
        zt_standin_stop(&s);
        zt_run({"/bin/rm", "-rf", dir});
    }
    zt_result tool(const std::vector<std::string> &w) { return zt_tool(&s, w); }
    static std::string skip;
    zt_standin s;
    std::string dir;
};
std::string Load::skip;

TEST_F(Load, MapsPinnedReusedAndRegistered)
{
    const std::string obj = fixtures + "/load_maps.o";
    zt_result r = tool({"load", "qel", obj});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // What went out, in order: the instance query, the name map, the load.
    std::vector<std::string> req = lines(&s, "req ");
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(req[1].substr(0, 36), "req cmd=0x30004 len=76 reply_size=0 ");
    EXPECT_EQ(req[1].substr(req[1].find("payload="), 8 + 16 + 18),
              "payload=01000000440000006c6f61645f6d617073");  // sub 1, 68 bytes, "load_maps"
    EXPECT_EQ(req[2].substr(0, 36), "req cmd=0x30005 len=76 reply_size=0 ");
    EXPECT_EQ(req[3].substr(0, 16), "req cmd=0x30001 ");

    std::vector<std::string> load = lines(&s, "load ");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(field(load[0], "instance"), "load_maps");
    EXPECT_EQ(field(load[0], "file"), "load_maps.o");
    EXPECT_EQ(field(load[0], "flags"), "1");
    EXPECT_EQ(field(load[0], "maps"), "3");
    EXPECT_EQ(shape(field(load[0], "map0")), "2/4/8/16");
    EXPECT_EQ(shape(field(load[0], "map1")), "1/4/16/32");
    EXPECT_EQ(shape(field(load[0], "map2")), "1/8/4/64");
    std::vector<std::string> nm = lines(&s, "namemap add names ");
    ASSERT_EQ(nm.size(), 1u);
    EXPECT_EQ(field(nm[0], "map"), field(load[0], "map2")) << "the name map is the one loaded";

    // Pins: 1 and 2 pin, the name map never does; the directory is 0755.
    EXPECT_TRUE(exists(pins + "hits"));
    EXPECT_TRUE(exists(pins + "shared_cfg"));
    EXPECT_FALSE(exists(pins + "names"));
    struct stat st;
    ASSERT_EQ(stat("/sys/fs/bpf/zav/maps", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // The instance exists now: refused without -r, nothing new made.
    r = tool({"load", "qel", obj});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Instance load_maps exist\n");
    EXPECT_EQ(lines(&s, "load ").size(), 1u);
    EXPECT_EQ(lines(&s, "namemap add").size(), 1u);

    // Replacing: no query; the pinned maps are reopened (same ids), the name
    // map is a new one.
    for (const char *opt : {"-r", "--replace"}) {
        size_t before = lines(&s, "req ").size();
        r = tool({"load", "qel", opt, obj});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> now = lines(&s, "req ");
        ASSERT_EQ(now.size(), before + 3) << "version, name map and load only";
        EXPECT_EQ(now[before + 1].substr(0, 16), "req cmd=0x30005 ");
        std::string l = lines(&s, "load ").back();
        EXPECT_EQ(field(l, "flags"), "3");
        EXPECT_EQ(id_of(field(l, "map0")), id_of(field(load[0], "map0")));
        EXPECT_EQ(id_of(field(l, "map1")), id_of(field(load[0], "map1")));
        EXPECT_NE(id_of(field(l, "map2")), id_of(field(load[0], "map2")));
    }

    // The module shows and unloads what was loaded.
    r = tool({"show", "instance"});
    EXPECT_EQ(r.out, " Instance:load_maps, File:load_maps.o\n");
    r = tool({"unload", "instance", "load_maps"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tool({"show", "instance"}).out, "");
}

TEST_F(Load, ReusedPinIsNotCompared)
{
    // A map already pinned under a map's name is taken as it is.
    ASSERT_EQ(tool({"load", "qel", "-i", "first", fixtures + "/maps36.o"}).status, 0);
    // maps36 pins wide_a (type 2, 4/4/8); load_maps's shared_cfg is not
    // there yet, so pin a look-alike under that name by renaming.
    ASSERT_EQ(rename((pins + "wide_a").c_str(), (pins + "shared_cfg").c_str()), 0);
    ASSERT_EQ(tool({"load", "qel", fixtures + "/load_maps.o"}).status, 0);
    std::string l = lines(&s, "load ").back();
    EXPECT_EQ(shape(field(l, "map1")), "2/4/4/8") << "reused unchanged, definition not compared";
}

TEST_F(Load, MapRecordsAndCounts)
{
    zt_result r = tool({"load", "qel", fixtures + "/maps36.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string l = lines(&s, "load ").back();
    EXPECT_EQ(field(l, "maps"), "2");
    EXPECT_EQ(shape(field(l, "map0")), "2/4/4/8");
    EXPECT_EQ(shape(field(l, "map1")), "1/4/8/8");
    EXPECT_TRUE(exists(pins + "wide_a"));
    EXPECT_FALSE(exists(pins + "wide_b"));

    r = tool({"load", "qel", fixtures + "/nomaps.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    l = lines(&s, "load ").back();
    EXPECT_EQ(field(l, "instance"), "nomaps");
    EXPECT_EQ(field(l, "maps"), "0");
}

TEST_F(Load, RefusedMaps)
{
    // 33 maps: refused before any map is made.
    zt_result r = tool({"load", "qel", fixtures + "/maps33.o"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err, "");
    EXPECT_FALSE(exists("/sys/fs/bpf/zav"));

    // The kernel refuses the second map: the first stays pinned, the third
    // is never made, nothing is loaded.
    r = tool({"load", "qel", fixtures + "/refused.o"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "create map no_room failed, err:-1 \n");
    EXPECT_TRUE(exists(pins + "first_ok"));
    EXPECT_FALSE(exists(pins + "no_room"));
    EXPECT_FALSE(exists(pins + "never_made"));

    // Maps of another kind of section are not loaded as if there were none.
    r = tool({"load", "qel", fixtures + "/btf_maps.o"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "maps section .maps holds no map definitions this loader reads \n");
    EXPECT_EQ(lines(&s, "load ").size(), 0u);
}

TEST_F(Load, MapNamesThatWouldEscape)
{
    // Names come from the object file and become paths.
    std::string data = zt_read_file(fixtures + "/load_maps.o");
    const struct {
        std::string from, to;
        const char *shown;
    } cases[] = {
        {std::string("hits\0", 5), std::string("h/ts\0", 5), "h/ts"},
        {std::string("hits\0", 5), std::string("..\0ts", 5), ".."},
        {std::string("hits\0", 5), std::string("h-ts\0", 5), "h-ts"},
    };
    for (const auto &c : cases) {
        std::string bad = data;
        size_t at = bad.find(c.from);
        ASSERT_NE(at, std::string::npos);
        bad.replace(at, c.from.size(), c.to);
        std::string path = dir + "/bad.o";
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bad.data(), 1, bad.size(), f);
        fclose(f);
        zt_result r = tool({"load", "qel", path});
        EXPECT_EQ(r.status, 255) << c.shown;
        EXPECT_EQ(r.err, std::string("bad map name ") + c.shown + " \n");
        EXPECT_FALSE(exists("/sys/fs/bpf/zav")) << "nothing made before the refusal";
    }
}

TEST_F(Load, NamesAndOptions)
{
    // "[ARCH]" names this build's processor in the file name.
    std::string arch = copy_fixture("nomaps", dir, std::string("prog_") + ZQ_ARCH_NAME + ".o");
    zt_result r = tool({"load", "qel", dir + "/prog_[ARCH].o"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string l = lines(&s, "load ").back();
    EXPECT_EQ(field(l, "instance"), std::string("prog_") + ZQ_ARCH_NAME);
    EXPECT_EQ(field(l, "file"), std::string("prog_") + ZQ_ARCH_NAME + ".o");

    // A long base name gives its first 31 characters.
    std::string long_name(40, 'q');
    copy_fixture("nomaps", dir, long_name + ".o");
    r = tool({"load", "qel", dir + "/" + long_name + ".o"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field(lines(&s, "load ").back(), "instance"), std::string(31, 'q'));

    // -i: 31 characters pass, 32 fail with -24 and print nothing.
    r = tool({"load", "qel", "-i", std::string(31, 'i'), fixtures + "/nomaps.o"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field(lines(&s, "load ").back(), "instance"), std::string(31, 'i'));
    size_t sent = lines(&s, "req ").size();
    r = tool({"load", "qel", "--instance", std::string(32, 'i'), fixtures + "/nomaps.o"});
    EXPECT_EQ(r.status, 256 - 24);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(&s, "req ").size(), sent + 1) << "only the version query";

    // No file: the option help after the message line.
    r = tool({"load", "qel"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ErrInfo: Not complete \r\n");
    EXPECT_NE(r.out.find("replace instance if exist"), std::string::npos) << r.out;

    // A file that cannot be read.
    r = tool({"load", "qel", dir + "/missing.o"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("Can't open " + dir + "/missing.o \n", 0), 0u) << r.err;
}

TEST_F(Load, ModuleRefusesLoad)
{
    zt_standin_stop(&s);
    ASSERT_TRUE(zt_standin_start(&s, {"--answer", "0x30001=-1996"}));
    zt_result r = tool({"load", "qel", fixtures + "/nomaps.o"});
    EXPECT_EQ(r.status, (-1996) & 0xff);
    EXPECT_NE(r.out.find("] Error: Already exist\e[0m\r\n"), std::string::npos) << r.out;
}

TEST_F(Load, Bare)
{
    std::string path = dir + "/any.bin";
    FILE *f = fopen(path.c_str(), "wb");
    fwrite("any bytes\xff\x00 at all", 1, 18, f);
    fclose(f);
    zt_result r = tool({"load", "bare", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = lines(&s, "load-bare ");
    ASSERT_EQ(l.size(), 1u);
    // FNV-1a 64 of the 18 bytes, computed here independently.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : std::string("any bytes\xff\x00 at all", 18))
        h = (h ^ c) * 0x100000001b3ull;
    char want[64];
    snprintf(want, sizeof want, "load-bare size=18 fnv=%016llx", (unsigned long long)h);
    EXPECT_EQ(l[0], want);

    r = tool({"load", "bare", dir + "/nothing"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Can't open " + dir + "/nothing \n");
}
