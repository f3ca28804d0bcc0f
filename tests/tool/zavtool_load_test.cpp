// "load qel" and "load bare" through the real zavtool, against the module
// stand-in and the kernel's bpf(2), in a private bpf file system.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "base/zq_arch.h"
#include "tests/support/zt.h"
#include "tests/support/zt_load.h"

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
    return zt_write_file(dir + "/" + name, zt_read_file(fixtures + "/" + stem + ".o"));
}

using Load = ZtLoadTest;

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
        std::string path = zt_write_file(dir + "/bad.o", bad);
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
    std::string path = zt_write_file(dir + "/any.bin", "any bytes\xff\x00 at all", 18);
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

// An ELF64 object with the type of its section named sec set to type.
static std::string with_section_type(const std::string &elf, const std::string &sec, uint32_t type)
{
    std::string o = elf;
    auto u16 = [&](size_t at) { uint16_t v; memcpy(&v, o.data() + at, 2); return (size_t)v; };
    auto u32 = [&](size_t at) { uint32_t v; memcpy(&v, o.data() + at, 4); return (size_t)v; };
    auto u64 = [&](size_t at) { uint64_t v; memcpy(&v, o.data() + at, 8); return (size_t)v; };
    size_t shoff = u64(40), shnum = u16(60), strtab = shoff + 64 * u16(62);
    for (size_t i = 0; i < shnum; i++) {
        size_t h = shoff + 64 * i;
        if (o.compare(u64(strtab + 24) + u32(h), sec.size() + 1, sec.c_str(), sec.size() + 1) == 0)
            memcpy(&o[h + 4], &type, 4);
    }
    return o;
}

static void write_file(const std::string &path, const std::string &data)
{
    zt_write_file(path, data);
}

// A path of exactly n characters under dir, naming a file in dir.
static std::string path_of_length(const std::string &dir, size_t n, const std::string &tail = "")
{
    return dir + "/" + std::string(n - dir.size() - 1 - tail.size(), 'p') + tail;
}

TEST_F(Load, RefusedInsteadOfMisleadingTheModule)
{
    const std::string d = dir;
    const std::string nomaps = fixtures + "/nomaps.o", load_maps = fixtures + "/load_maps.o";
    const std::string arch = ZQ_ARCH_NAME;
    // Expanded, this names a decoy of 255 characters ending in the build's
    // processor name.
    const std::string arch_decoy = path_of_length(d, 255, "_" + arch);
    const std::string arch_path = arch_decoy.substr(0, arch_decoy.size() - arch.size()) + "[ARCH].o";
    const struct {
        const char *what;
        std::vector<std::string> state;  // the stand-in's
        std::function<std::vector<std::string>()> words;
        int status;
        std::string err;
        std::string out;      // a part of standard output; "" for none
        std::string no_log;   // no stand-in log line starts with it
        std::string namemaps; // "show knamemap" afterwards
    } cases[] = {
        {"empty name to unload", {"instance a", "instance b"},
         [] { return std::vector<std::string>{"unload", "instance", ""}; },
         255, "empty instance name refused \ncan't unload instance  \n", "", "req cmd=0x30002", ""},
        {"empty -i", {},
         [&] { return std::vector<std::string>{"load", "qel", "-i", "", nomaps}; },
         256 - 13, "empty instance name refused \n", "", "req cmd=0x3000", ""},
        {"file whose stem is empty", {},
         [&] { return std::vector<std::string>{"load", "qel", copy_fixture("nomaps", d, ".prog")}; },
         256 - 13, "empty instance name refused \n", "", "req cmd=0x3000", ""},
        // The query is answered after the client gave up; its late "exists"
        // must not pass for the module's answer to the load.
        {"late reply", {"answer 0x30004.1 0", "delay 0x30004.1 5500", "answer 0x30001 -1996"},
         [&] { return std::vector<std::string>{"load", "qel", nomaps}; },
         (-1996) & 0xff, "", "] Error: Already exist\e[0m\r\n", "", ""},
        // A decoy stands at the first 255 characters of each long path.
        {"long path", {},
         [&] {
             std::string decoy = path_of_length(d, 255);
             write_file(decoy, zt_read_file(nomaps));
             write_file(decoy + "x.o", zt_read_file(load_maps));
             return std::vector<std::string>{"load", "qel", decoy + "x.o"};
         },
         256 - 24, "path longer than 255 characters refused: " + path_of_length(d, 255) + "x.o \n", "",
         "req cmd=0x3000", ""},
        {"long [ARCH] path", {},
         [&] {
             write_file(arch_decoy, zt_read_file(nomaps));
             write_file(arch_decoy + ".o", zt_read_file(load_maps));
             return std::vector<std::string>{"load", "qel", arch_path};
         },
         256 - 24, "path longer than 255 characters refused: " + arch_path + " \n", "", "req cmd=0x3000", ""},
        {"long bare path", {},
         [&] {
             std::string decoy = path_of_length(d, 255);
             write_file(decoy, "decoy");
             write_file(decoy + "y", "wanted");
             return std::vector<std::string>{"load", "bare", decoy + "y"};
         },
         256 - 24, "path longer than 255 characters refused: " + path_of_length(d, 255) + "y \n", "",
         "load-bare", ""},
        // Failed loads leave no name map of theirs registered.
        {"module refuses a load with a name map", {"answer 0x30001 -1999"},
         [&] { return std::vector<std::string>{"load", "qel", load_maps}; },
         (-1999) & 0xff, "", "] Error: Failed\e[0m\r\n", "", ""},
        {"kernel refuses a map after a name map", {},
         [&] { return std::vector<std::string>{"load", "qel", fixtures + "/namemap_refused.o"}; },
         255, "create map no_room failed, err:-1 \n", "", "load ", ""},
        // A program pinned where a map is looked for.
        {"pinned program", {},
         [&] {
             int fd = zt_bpf_prog_fd();
             EXPECT_GE(fd, 0);
             mkdir("/sys/fs/bpf/zav", 0755);
             mkdir("/sys/fs/bpf/zav/maps", 0755);
             uint8_t attr[16] = {0};
             std::string p = pins + "shared_cfg";
             uint64_t pp = (uint64_t)(uintptr_t)p.c_str();
             memcpy(attr, &pp, 8);
             memcpy(attr + 8, &fd, 4);
             EXPECT_EQ(syscall(ZQ_SYS_BPF, 6 /* BPF_OBJ_PIN */, attr, sizeof attr), 0);
             close(fd);
             return std::vector<std::string>{"load", "qel", load_maps};
         },
         255, "map shared_cfg: /sys/fs/bpf/zav/maps/shared_cfg is pinned but is not a map \n", "",
         "load ", ""},
        // Unpinned maps need no pin path, however long their names.
        {"long name, never pinned", {},
         [&] { return std::vector<std::string>{"load", "qel", fixtures + "/unpinned_long.o"}; },
         0, "", "", "load-bad", ""},
        {"maps section without data", {},
         [&] {
             std::string p = d + "/nobits.o";
             write_file(p, with_section_type(zt_read_file(load_maps), "maps", 8 /* SHT_NOBITS */));
             return std::vector<std::string>{"load", "qel", p};
         },
         255, "maps section of type 8 holds no data, PROGBITS expected \n", "", "req cmd=0x30001", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zt_standin_stop(&s);
        zt_run({"/bin/rm", "-rf", "/sys/fs/bpf/zav"});
        std::string state = d + "/state";
        std::string text;
        for (const auto &l : c.state)
            text += l + "\n";
        write_file(state, text);
        ASSERT_TRUE(zt_standin_start(&s, {"--state", state}));
        zt_result r = tool(c.words());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        if (!c.no_log.empty()) {
            EXPECT_EQ(lines(&s, c.no_log), std::vector<std::string>{});
        }
        EXPECT_EQ(tool({"show", "knamemap"}).out, c.namemaps);
    }
}
