// "load qel" and "load bare" through the real zavtool, against the module
// stand-in and the kernel's bpf(2), in a private bpf file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <linux/capability.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/zq_arch.h"
#include "tests/support/zt.h"
#include "tests/support/zt_load.h"
#include "tool/zavtool_lib.h"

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

// The module's name maps with the ids of their maps, as its list gives them.
static std::map<std::string, uint32_t> namemap_ids(const zt_standin *s)
{
    setenv("ZAV_STANDIN_PORT", std::to_string(s->port).c_str(), 1);
    std::vector<uint8_t> buf(ZAV_NAMEMAP_BUF_SIZE, 0);
    int r = NetLink_Call(
        [](netlink_handle *h, uint32_t, void *b, uint32_t) {
            return _zavtool_module_ioctl(h, ZAV_KHELPER_MODULE, ZAV_KHELPER_LIST_NAMEMAP, nullptr, 0, b,
                                         ZAV_NAMEMAP_BUF_SIZE);
        },
        0, buf.data(), 0);
    // The tools this test runs get the port of their own.
    unsetenv("ZAV_STANDIN_PORT");
    std::map<std::string, uint32_t> ids;
    for (size_t at = 0; r > 0 && at + sizeof(zav_namemap_rec) <= std::min((size_t)r, buf.size());
         at += sizeof(zav_namemap_rec)) {
        zav_namemap_rec rec;
        memcpy(&rec, buf.data() + at, sizeof rec);
        ids[std::string(rec.name, strnlen(rec.name, sizeof rec.name))] = rec.value;
    }
    return ids;
}

using Load = ZtLoadTest;

TEST_F(Load, MapsPinnedReusedAndRegistered)
{
    const std::string obj = fixtures + "/load_maps.o";
    zt_result r = tool({"load", "qel", obj});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // What went out, in order: the instance query, the module's name maps,
    // the name map, the load.
    std::vector<std::string> req = lines(&s, "req ");
    ASSERT_EQ(req.size(), 5u);
    EXPECT_EQ(req[1].substr(0, 36), "req cmd=0x30004 len=76 reply_size=0 ");
    EXPECT_EQ(req[1].substr(req[1].find("payload="), 8 + 16 + 18),
              "payload=01000000440000006c6f61645f6d617073");  // sub 1, 68 bytes, "load_maps"
    EXPECT_EQ(req[2].substr(0, 40), "req cmd=0x30005 len=40 reply_size=36864 ");
    EXPECT_EQ(req[3].substr(0, 36), "req cmd=0x30005 len=76 reply_size=0 ");
    EXPECT_EQ(req[4].substr(0, 16), "req cmd=0x30001 ");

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
        ASSERT_EQ(now.size(), before + 4) << "version, name map list, name map and load only";
        EXPECT_EQ(now[before + 2].substr(0, 36), "req cmd=0x30005 len=76 reply_size=0 ");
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
    EXPECT_EQ(r.err, "create map no_room failed, err:-1: Invalid argument \n");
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

// A load the module refuses exits non-zero, with its code where that is
// not 0 modulo 256; one it accepts exits 0, whatever it answered.
TEST_F(Load, ModuleRefusesLoad)
{
    const struct {
        const char *answer;
        int status;
        const char *text;  // of the red line; NULL: none
    } cases[] = {
        {"-1996", (-1996) & 0xff, "Already exist"},
        {"-256", 255, "-256"},
        {"-512", 255, "-512"},
        {"-2147483648", 255, "unknown"},
        {"5", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        zt_standin_stop(&s);
        ASSERT_TRUE(zt_standin_start(&s, {"--answer", std::string("0x30001=") + c.answer}));
        zt_result r = tool({"load", "qel", fixtures + "/nomaps.o"});
        EXPECT_EQ(r.status, c.status);
        if (c.text) {
            EXPECT_NE(r.out.find(std::string("] Error: ") + c.text + "\e[0m\r\n"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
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
    EXPECT_EQ(r.err, "Can't open " + dir + "/nothing \nErrInfo: No such file or directory \r\n");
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
         255, "create map no_room failed, err:-1: Invalid argument \n", "", "load ", ""},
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

// ---- Maps shared between programs, pin directories, concurrent loads ----

static void mkdir_mode(const std::string &p, mode_t mode)
{
    EXPECT_EQ(mkdir(p.c_str(), mode), 0) << p << ": " << strerror(errno);
    EXPECT_EQ(chmod(p.c_str(), mode), 0) << p;
}

// The pin directories as the tool makes them.
static void make_pin_dirs(void)
{
    mkdir("/sys/fs/bpf/zav", 0755);
    mkdir("/sys/fs/bpf/zav/maps", 0755);
}

static uint32_t map_id(int fd)
{
    uint8_t info[256] = {0}, attr[16] = {0};
    uint32_t len = sizeof info;
    uint64_t ptr = (uint64_t)(uintptr_t)info;
    memcpy(attr, &fd, 4);
    memcpy(attr + 4, &len, 4);
    memcpy(attr + 8, &ptr, 8);
    EXPECT_EQ(syscall(ZQ_SYS_BPF, 15 /* BPF_OBJ_GET_INFO_BY_FD */, attr, sizeof attr), 0);
    uint32_t id;
    memcpy(&id, info + 4, 4);
    return id;
}

// Pins a new map of that shape at path, as another program would; its id.
static std::string pin_map(const std::string &path, uint32_t type, uint32_t key, uint32_t value,
                           uint32_t max, uint32_t flags = 0)
{
    uint8_t attr[72] = {0};
    uint32_t v[5] = {type, key, value, max, flags};
    memcpy(attr, v, sizeof v);
    int fd = (int)syscall(ZQ_SYS_BPF, 0 /* BPF_MAP_CREATE */, attr, sizeof attr);
    EXPECT_GE(fd, 0) << strerror(errno);
    uint8_t pin[16] = {0};
    uint64_t pp = (uint64_t)(uintptr_t)path.c_str();
    memcpy(pin, &pp, 8);
    memcpy(pin + 8, &fd, 4);
    EXPECT_EQ(syscall(ZQ_SYS_BPF, 6 /* BPF_OBJ_PIN */, pin, sizeof pin), 0) << path << ": " << strerror(errno);
    std::string id = std::to_string(map_id(fd));
    close(fd);
    return id;
}

// Runs fn as the unprivileged user nobody (in this test's mount namespace).
static void as_nobody(const std::function<bool()> &fn)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        _exit(setgid(65534) == 0 && setuid(65534) == 0 && fn() ? 0 : 1);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the unprivileged user's step failed";
}

// The tool's command line for execv: the tool, then the words.
struct tool_argv {
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit tool_argv(const std::vector<std::string> &w, const std::string &tool = ZAV_TOOL_PATH) : words(w)
    {
        words.insert(words.begin(), tool);
        for (auto &a : words)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
    }
    tool_argv(const tool_argv &) = delete;
    tool_argv &operator=(const tool_argv &) = delete;
};

// The real zavtool run under ptrace, its standard input /dev/null: at the
// entry of each system call nr, stop runs while the tool stands still (given
// the tool and the call's six arguments) and returns true once it has done
// its part; the tool then runs on alone. never is the failure reported when
// stop never returned true.
static zt_result tool_stopped_at_syscall(const zt_standin *s, const std::string &dir,
                                         const std::vector<std::string> &words, long nr,
                                         const std::function<bool(pid_t, const uint64_t *)> &stop,
                                         const char *never)
{
    const std::string out = dir + "/traced.out", err = dir + "/traced.err";
    tool_argv args(words);
    const std::string port = std::to_string(s->port);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int n = open("/dev/null", O_RDONLY);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        setenv("ZAV_STANDIN_PORT", port.c_str(), 1);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(args.argv[0], args.argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);  // stopped at its exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void *)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    bool stopped = false;
    int sig = 0;
    while (!stopped) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, (void *)(long)sig);
        sig = 0;
        if (waitpid(pid, &st, 0) < 0 || WIFEXITED(st) || WIFSIGNALED(st))
            break;
        if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
            sig = WSTOPSIG(st);
            continue;
        }
        __ptrace_syscall_info info;
        memset(&info, 0, sizeof info);
        ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof info, &info);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && (long)info.entry.nr == nr &&
            stop(pid, (const uint64_t *)info.entry.args)) {
            stopped = true;
            ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            waitpid(pid, &st, 0);
        }
    }
    EXPECT_TRUE(stopped) << never;
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), zt_read_file(out), zt_read_file(err)};
}

// The tool stopped at the entry of its first bpf(2) call of command cmd:
// hook runs while the tool stands still.
static zt_result tool_stopped_at_bpf(const zt_standin *s, const std::string &dir,
                                     const std::vector<std::string> &words, unsigned cmd,
                                     const std::function<void()> &hook)
{
    return tool_stopped_at_syscall(
        s, dir, words, SYS_bpf,
        [&](pid_t, const uint64_t *a) {
            if (a[0] != cmd)
                return false;
            hook();
            return true;
        },
        "the tool never made that bpf(2) call");
}

TEST_F(Load, SharedPinsDirectoriesAndConcurrentLoads)
{
    const std::string d = dir;
    const std::string load_maps = fixtures + "/load_maps.o";
    const std::string cfg = pins + "shared_cfg";
    const std::string n31(31, 'n'), i31(31, 'i');
    std::string pinned_id;  // the id of a map the case pinned itself
    std::map<std::string, uint32_t> before;  // the module's name maps before the load
    const std::string sysfs = "/sys/devices/system/cpu/online";
    const std::string not_elf = "Can't get elf header";
    const auto refused_at = [](const std::string &p, const std::string &why) {
        return "pin directory " + p + " " + why + " \n";
    };
    const struct {
        const char *what;
        std::vector<std::string> state;  // the stand-in's
        std::function<zt_result()> run;  // sets the scene and runs the tool
        int status;
        std::string err;                 // standard error, whole
        std::string namemaps;            // "show knamemap" afterwards
        std::function<void(const zt_result &)> check;  // more to check, or null
    } cases[] = {
        // A pin is reused only when its type and sizes are the definition's.
        {"two programs, one map name", {},
         [&] {
             EXPECT_EQ(tool({"load", "qel", fixtures + "/stats_a.o"}).status, 0);
             return tool({"load", "qel", fixtures + "/stats_b.o"});
         },
         255, "map stats: /sys/fs/bpf/zav/maps/stats is pinned with type 2, wanted 1 \n", "",
         [&](const zt_result &) { EXPECT_EQ(lines(&s, "load instance=stats_b").size(), 0u); }},
        {"pinned key size differs", {},
         [&] { make_pin_dirs(); pin_map(cfg, 1, 8, 16, 32); return tool({"load", "qel", load_maps}); },
         255, "map shared_cfg: " + cfg + " is pinned with key size 8, wanted 4 \n", "", nullptr},
        {"pinned value size differs", {},
         [&] { make_pin_dirs(); pin_map(cfg, 1, 4, 4, 32); return tool({"load", "qel", load_maps}); },
         255, "map shared_cfg: " + cfg + " is pinned with value size 4, wanted 16 \n", "", nullptr},
        {"pinned with other entries and flags: reused", {},
         [&] {
             make_pin_dirs();
             pinned_id = pin_map(cfg, 1, 4, 16, 8, 1 /* BPF_F_NO_PREALLOC */);
             return tool({"load", "qel", load_maps});
         },
         0, "", " Name:names\n",
         [&](const zt_result &) {
             std::vector<std::string> l = lines(&s, "load ");
             ASSERT_EQ(l.size(), 1u);
             EXPECT_EQ(field(l[0], "map1"), "1/4/16/8/" + pinned_id);
         }},
        // Pin directories that someone else controls are refused.
        {"zav/ made by another user", {},
         [&] {
             as_nobody([] { return mkdir("/sys/fs/bpf/zav", 0755) == 0; });
             return tool({"load", "qel", load_maps});
         },
         255, refused_at("/sys/fs/bpf/zav/", "is owned by uid 65534, not root or the caller"), "",
         [&](const zt_result &) { EXPECT_EQ(lines(&s, "load ").size(), 0u); }},
        {"another user's zav/maps/ with a link to another map", {},
         [&] {
             pin_map("/sys/fs/bpf/victim", 1, 4, 16, 32);
             as_nobody([] {
                 return mkdir("/sys/fs/bpf/zav", 0755) == 0 && mkdir("/sys/fs/bpf/zav/maps", 0755) == 0 &&
                        symlink("/sys/fs/bpf/victim", "/sys/fs/bpf/zav/maps/shared_cfg") == 0;
             });
             return tool({"load", "qel", load_maps});
         },
         255, refused_at("/sys/fs/bpf/zav/", "is owned by uid 65534, not root or the caller"), "",
         [&](const zt_result &) {
             EXPECT_EQ(lines(&s, "load ").size(), 0u);
             unlink("/sys/fs/bpf/victim");
         }},
        {"zav/maps/ made by another user", {},
         [&] {
             mkdir_mode("/sys/fs/bpf/zav", 01777);
             as_nobody([] { return mkdir("/sys/fs/bpf/zav/maps", 0755) == 0; });
             chmod("/sys/fs/bpf/zav", 0755);
             return tool({"load", "qel", load_maps});
         },
         255, refused_at("/sys/fs/bpf/zav/maps/", "is owned by uid 65534, not root or the caller"), "", nullptr},
        {"zav/ writable by its group", {},
         [&] { mkdir_mode("/sys/fs/bpf/zav", 0775); return tool({"load", "qel", load_maps}); },
         255, refused_at("/sys/fs/bpf/zav/", "may be written by group or others"), "", nullptr},
        {"zav/maps/ writable by others", {},
         [&] {
             mkdir_mode("/sys/fs/bpf/zav", 0755);
             mkdir_mode("/sys/fs/bpf/zav/maps", 0757);
             return tool({"load", "qel", load_maps});
         },
         255, refused_at("/sys/fs/bpf/zav/maps/", "may be written by group or others"), "", nullptr},
        {"zav/ is a link", {},
         [&] {
             as_nobody([] {
                 return mkdir("/sys/fs/bpf/elsewhere", 0755) == 0 &&
                        symlink("/sys/fs/bpf/elsewhere", "/sys/fs/bpf/zav") == 0;
             });
             return tool({"load", "qel", load_maps});
         },
         255, refused_at("/sys/fs/bpf/zav/", "is a symlink"), "",
         [&](const zt_result &) { zt_run({"/bin/rm", "-rf", "/sys/fs/bpf/elsewhere"}); }},
        {"pin path is a link to another map", {},
         [&] {
             make_pin_dirs();
             pin_map("/sys/fs/bpf/victim", 1, 4, 16, 32);
             EXPECT_EQ(symlink("/sys/fs/bpf/victim", cfg.c_str()), 0);
             return tool({"load", "qel", load_maps});
         },
         255, "pin path " + cfg + " is a symlink \n", "",
         [&](const zt_result &) {
             EXPECT_EQ(lines(&s, "load ").size(), 0u);
             unlink("/sys/fs/bpf/victim");
         }},
        // A failed load removes only the name maps it registered itself,
        // and a name registered before names its earlier map again.
        {"refused -r load", {"instance load_maps", "namemap names", "answer 0x30001 -1999"},
         [&] {
             before = namemap_ids(&s);
             return tool({"load", "qel", "-r", load_maps});
         },
         (-1999) & 0xff, "", " Name:names\n",
         [&](const zt_result &) {
             ASSERT_NE(before["names"], 0u);
             EXPECT_EQ(namemap_ids(&s), before) << "names points at its earlier map";
             EXPECT_EQ(lines(&s, "namemap add names").size(), 2u) << "registered, then given its map back";
         }},
        {"refused second instance", {"instance first", "namemap names", "answer 0x30001 -1996"},
         [&] {
             before = namemap_ids(&s);
             return tool({"load", "qel", "-i", "second", load_maps});
         },
         (-1996) & 0xff, "", " Name:names\n",
         [&](const zt_result &) { EXPECT_EQ(namemap_ids(&s), before); }},
        {"refused registration after a name map held before", {"namemap names", "answer 0x30005.0 -1999"},
         [&] {
             before = namemap_ids(&s);
             return tool({"load", "qel", load_maps});
         },
         255, "add namemap names error\n", " Name:names\n",
         [&](const zt_result &) { EXPECT_EQ(namemap_ids(&s), before); }},
        // Access flags of a pin: a program may not be kept from what its
        // definition lets it do.
        {"pinned read-only for programs", {},
         [&] { make_pin_dirs(); pin_map(cfg, 1, 4, 16, 32, 0x80); return tool({"load", "qel", load_maps}); },
         255, "map shared_cfg: " + cfg + " is pinned with BPF_F_RDONLY_PROG, which its definition does not have \n",
         "", [&](const zt_result &) { EXPECT_EQ(lines(&s, "load ").size(), 0u); }},
        {"pinned write-only for programs", {},
         [&] { make_pin_dirs(); pin_map(cfg, 1, 4, 16, 32, 0x100); return tool({"load", "qel", load_maps}); },
         255, "map shared_cfg: " + cfg + " is pinned with BPF_F_WRONLY_PROG, which its definition does not have \n",
         "", [&](const zt_result &) { EXPECT_EQ(lines(&s, "namemap add").size(), 0u); }},
        {"two loads of one object at once", {},
         [&] {
             zt_result a, b;
             std::thread ta([&] { a = tool({"load", "qel", load_maps}); });
             std::thread tb([&] { b = tool({"load", "qel", load_maps}); });
             ta.join();
             tb.join();
             EXPECT_TRUE(a.status == 0 || b.status == 0) << a.out << a.err << b.out << b.err;
             // The later one may have had to wait for the lock, and then says so.
             zt_result later = a.status == 0 ? b : a;
             const std::string waited = std::string("waiting for another load to end (") + ZAV_LOAD_LOCK +
                                        " is locked) \n";
             if (later.err.rfind(waited, 0) == 0)
                 later.err.erase(0, waited.size());
             return later;
         },
         255, "Instance load_maps exist\n", " Name:names\n", nullptr},
        // Name maps the module would keep under one cut name.
        {"name maps alike in 31 characters", {},
         [&] { return tool({"load", "qel", fixtures + "/namemap_twins.o"}); },
         255,
         "name map session_counters_of_every_user_a refused: the module keeps names of at most 31 "
         "characters \n",
         "",
         [&](const zt_result &) {
             EXPECT_EQ(lines(&s, "namemap add").size(), 0u);
             EXPECT_FALSE(exists("/sys/fs/bpf/zav")) << "refused before any map is made";
         }},
        // Names the module would cut to another instance's.
        {"unload a name of 32 characters", {"instance " + i31},
         [&] { return tool({"unload", "instance", i31 + "x"}); },
         255, "name longer than 31 characters refused: " + i31 + "x \ncan't unload instance " + i31 + "x \n", "",
         [&](const zt_result &) { EXPECT_EQ(lines(&s, "req cmd=0x30002").size(), 0u); }},
        {"modinfo of a name of 32 characters", {"modinfo " + i31 + " 1 today"},
         [&] { return tool({"show", "modinfo", i31 + "x"}); },
         255, "name longer than 31 characters refused: " + i31 + "x \ncan't get instance " + i31 + "x modinfo \n",
         "",
         [&](const zt_result &r) { EXPECT_EQ(r.out, ""); }},
        {"unload a name map of 32 characters", {"namemap " + n31},
         [&] { return tool({"unload", "knamemap", n31 + "x"}); },
         255, "name longer than 31 characters refused: " + n31 + "x \ncan't unload instance " + n31 + "x \n",
         " Name:" + n31 + "\n", nullptr},
        // Another program pins the map between the tool's look-up and its pin.
        {"pinned meanwhile, same shape", {},
         [&] {
             return tool_stopped_at_bpf(&s, d, {"load", "qel", load_maps}, 0 /* BPF_MAP_CREATE */, [&] {
                 make_pin_dirs();
                 pinned_id = pin_map(pins + "hits", 2, 4, 8, 16);
             });
         },
         0, "", " Name:names\n",
         [&](const zt_result &) {
             std::vector<std::string> l = lines(&s, "load ");
             ASSERT_EQ(l.size(), 1u);
             EXPECT_EQ(field(l[0], "map0"), "2/4/8/16/" + pinned_id) << "the map pinned meanwhile";
         }},
        {"pinned meanwhile, another shape", {},
         [&] {
             return tool_stopped_at_bpf(&s, d, {"load", "qel", load_maps}, 0 /* BPF_MAP_CREATE */, [&] {
                 make_pin_dirs();
                 pin_map(pins + "hits", 2, 4, 4, 16);
             });
         },
         255, "map hits: /sys/fs/bpf/zav/maps/hits is pinned with value size 4, wanted 8 \n", "", nullptr},
        // Registrations that end in a timeout or a signal are taken back.
        // Registered but never answered: the tool cannot tell it from a refusal.
        {"registration unanswered", {"silent 0x30005.0"},
         [&] { return tool({"load", "qel", load_maps}); },
         255, "add namemap names error\n", "", nullptr},
        {"SIGINT during the registration", {"signal 0x30005.0 2"},
         [&] { return tool({"load", "qel", load_maps}); },
         128 + SIGINT, "", "",
         [&](const zt_result &) { EXPECT_EQ(lines(&s, "load ").size(), 0u); }},
        {"SIGTERM during the registration", {"signal 0x30005.0 15"},
         [&] { return tool({"load", "qel", load_maps}); },
         128 + SIGTERM, "", "", nullptr},
        // Files whose size the system does not tell.
        {"bare load of a device", {},
         [&] { return tool({"load", "bare", "/dev/zero"}); },
         255, "Can't open /dev/zero \nErrInfo: not a regular file \r\n", "",
         [&](const zt_result &) { EXPECT_EQ(lines(&s, "load-bare").size(), 0u); }},
        // A sysfs file states a page, whatever it holds.
        {"bare load of a sysfs file", {},
         [&] { return tool({"load", "bare", sysfs}); },
         0, "", "",
         [&](const zt_result &) {
             std::vector<std::string> l = lines(&s, "load-bare size=");
             ASSERT_EQ(l.size(), 1u);
             EXPECT_EQ(field(l[0], "size"), std::to_string(zt_read_file(sysfs).size())) << l[0];
         }},
        {"load qel of a sysfs file", {},
         [&] { return tool({"load", "qel", sysfs}); },
         255, "Can't open " + sysfs + " \nErrInfo: " + not_elf + " \r\n", "",
         [&](const zt_result &) { EXPECT_EQ(lines(&s, "load").size(), 0u); }},
        {"bare load of a file of no stated size", {},
         [&] { return tool({"load", "bare", "/proc/self/status"}); },
         0, "", "",
         [&](const zt_result &) {
             std::vector<std::string> l = lines(&s, "load-bare size=");
             ASSERT_EQ(l.size(), 1u);
             EXPECT_GT(std::stoul(field(l[0], "size")), 100u) << l[0];
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zt_standin_stop(&s);
        zt_run({"/bin/rm", "-rf", "/sys/fs/bpf/zav"});
        std::string state = d + "/state", text;
        for (const auto &l : c.state)
            text += l + "\n";
        write_file(state, text);
        ASSERT_TRUE(zt_standin_start(&s, {"--state", state}));
        zt_result r = c.run();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(tool({"show", "knamemap"}).out, c.namemaps);
        if (c.check)
            c.check(r);
    }
}

TEST_F(Load, FailuresSayWhy)
{
    const std::string d = dir;
    const std::string load_maps = fixtures + "/load_maps.o";
    const struct {
        const char *what;
        std::function<zt_result()> run;  // sets the scene and runs the tool
        int status;
        std::string err;                 // the start of standard error
        std::function<void()> undo;      // puts the scene back, or null
    } cases[] = {
        {"container larger than one message", [&] { return tool({"load", "qel", fixtures + "/big_data.o"}); },
         256 - 24, "load of ", nullptr},
        {"bare file larger than one message",
         [&] {
             write_file(d + "/big.bin", std::string(3 << 20, 'b'));
             return tool({"load", "bare", d + "/big.bin"});
         },
         256 - 24, "load of 3145792 bytes is larger than one message of 2097120 bytes \n", nullptr},
        {"no bpf file system",
         [&] {
             EXPECT_EQ(mount("tmpfs", "/sys/fs/bpf", "tmpfs", 0, nullptr), 0);
             return tool({"load", "qel", load_maps});
         },
         255, "pin directory /sys/fs/bpf/zav/maps/ is not on a bpf file system \n",
         [] { umount2("/sys/fs/bpf", MNT_DETACH); }},
        {"read-only bpf file system",
         [&] {
             EXPECT_EQ(mount("bpf", "/sys/fs/bpf", "bpf", MS_RDONLY, nullptr), 0);
             return tool({"load", "qel", load_maps});
         },
         255, "cannot make pin directory /sys/fs/bpf/zav/: Read-only file system \n",
         [] { umount2("/sys/fs/bpf", MNT_DETACH); }},
        {"read-only bpf file system with the directories",
         [&] {
             EXPECT_EQ(mount("bpf", "/sys/fs/bpf", "bpf", 0, nullptr), 0);
             make_pin_dirs();
             EXPECT_EQ(mount(nullptr, "/sys/fs/bpf", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
             return tool({"load", "qel", load_maps});
         },
         255, "create map hits failed, err:-1: Read-only file system \n",
         [] { umount2("/sys/fs/bpf", MNT_DETACH); }},
        {"directory at the pin path",
         [&] {
             make_pin_dirs();
             mkdir((pins + "hits").c_str(), 0755);
             return tool({"load", "qel", load_maps});
         },
         255, "pin path /sys/fs/bpf/zav/maps/hits is a directory \n", nullptr},
        {"dangling link at the pin path",
         [&] {
             make_pin_dirs();
             EXPECT_EQ(symlink("/sys/fs/bpf/gone", (pins + "hits").c_str()), 0);
             return tool({"load", "qel", load_maps});
         },
         255, "pin path /sys/fs/bpf/zav/maps/hits is a symlink \n", nullptr},
        {"a directory to load", [&] { return tool({"load", "qel", d + "/"}); },
         255, "Can't open " + d + "/ \nErrInfo: Is a directory \r\n", nullptr},
        {"a file that is not there", [&] { return tool({"load", "qel", "/nonexistent"}); },
         255, "Can't open /nonexistent \nErrInfo: No such file or directory \r\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zt_run({"/bin/rm", "-rf", "/sys/fs/bpf/zav"});
        zt_result r = c.run();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        if (c.what == std::string("container larger than one message")) {
            EXPECT_NE(r.err.find(" bytes is larger than one message of 2097120 bytes \n"), std::string::npos) << r.err;
        }
        EXPECT_EQ(lines(&s, "load").size(), 0u) << "nothing reached the module";
        if (c.undo)
            c.undo();
    }
}

// ---- Loads that wait, loads without a bpf file system, the module's lists ----

// The real zavtool running beside the test, its standard error read as it
// comes.
struct tool_proc {
    pid_t pid;
    int out, err;
    std::string err_text;
};

// before_exec, when given, runs in the child first; the tool is not started
// when it fails. tool: the binary to run (a copy, for another user).
static tool_proc tool_start(const zt_standin *s, const std::vector<std::string> &words,
                            const std::function<bool()> &before_exec = nullptr,
                            const std::string &tool = ZAV_TOOL_PATH)
{
    tool_argv args(words, tool);
    std::vector<char *> &argv = args.argv;
    const std::string port = std::to_string(s->port);
    int po[2], pe[2];
    EXPECT_EQ(pipe2(po, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(pe, O_CLOEXEC), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(po[1], 1);
        dup2(pe[1], 2);
        setenv("ZAV_STANDIN_PORT", port.c_str(), 1);
        if (before_exec && !before_exec())
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(po[1]);
    close(pe[1]);
    return {pid, po[0], pe[0], ""};
}

// Reads the tool's standard error until it holds text (true) or ends
// (false). A tool that does neither within a minute is a failure, not a
// step of the test.
static bool tool_says(tool_proc *p, const std::string &text)
{
    while (p->err_text.find(text) == std::string::npos) {
        pollfd f = {p->err, POLLIN, 0};
        int r = poll(&f, 1, 60000);
        if (r == 0) {
            ADD_FAILURE() << "the tool neither ended nor said \"" << text << "\"";
            kill(p->pid, SIGKILL);
            return false;
        }
        char buf[512];
        ssize_t n = read(p->err, buf, sizeof buf);
        if (n <= 0)
            return false;
        p->err_text.append(buf, (size_t)n);
    }
    return true;
}

static zt_result tool_end(tool_proc *p)
{
    tool_says(p, std::string(1, '\0'));  // reads standard error to its end
    zt_result r{-1, "", p->err_text};
    char buf[4096];
    ssize_t n;
    while ((n = read(p->out, buf, sizeof buf)) > 0)
        r.out.append(buf, (size_t)n);
    close(p->out);
    close(p->err);
    int st = 0;
    waitpid(p->pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// A process of this test's that takes what hold takes and keeps it until
// holder_end. Its pipes are not inherited by the tool, which would keep it
// waiting.
struct holder_proc {
    pid_t pid = -1;
    int release = -1;  // closed by holder_end: the holder ends
};

// 1 when hold got what it takes, 0 when not, -1 when the holder never said.
static int holder_start(holder_proc *h, const std::function<bool()> &hold)
{
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(release[1]);
        char ok = hold() ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    h->pid = pid;
    h->release = release[1];
    char ok = 0;
    int got = pid > 0 && read(ready[0], &ok, 1) == 1 ? ok == '1' : -1;
    close(ready[0]);
    return got;
}

static void holder_end(holder_proc *h)
{
    close(h->release);
    if (h->pid > 0)
        waitpid(h->pid, nullptr, 0);
}

TEST_F(Load, NoOtherUserStallsALoad)
{
    const std::string nomaps = fixtures + "/nomaps.o", load_maps = fixtures + "/load_maps.o";
    ASSERT_EQ(tool({"load", "qel", "-i", "first", nomaps}).status, 0);
    struct stat st;
    ASSERT_EQ(stat(ZAV_LOAD_LOCK, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    // The user nobody holds every lock he can take, the bpf file system's
    // root among them, and cannot open the load lock.
    holder_proc holder;
    int held = holder_start(&holder, [] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return false;
        int root = open("/sys/fs/bpf", O_RDONLY | O_DIRECTORY);
        int lock = open(ZAV_LOAD_LOCK, O_RDONLY);
        return root >= 0 && flock(root, LOCK_EX) == 0 && lock < 0 && errno == EACCES;
    });
    ASSERT_GE(held, 0) << "the holder never said";
    EXPECT_EQ(held, 1) << "nobody could not hold the bpf root, or could open the load lock";
    for (const std::string &obj : {nomaps, load_maps}) {
        tool_proc p = tool_start(&s, {"load", "qel", "-r", obj});
        zt_result r = tool_end(&p);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }
    holder_end(&holder);

    // Another load holds the lock: this one says what it waits for, at
    // once, and goes on once the lock is free.
    int lock = open(ZAV_LOAD_LOCK, O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const std::string waiting = std::string("waiting for another load to end (") + ZAV_LOAD_LOCK + " is locked) \n";
    tool_proc p = tool_start(&s, {"load", "qel", "-i", "waiter", nomaps});
    EXPECT_TRUE(tool_says(&p, waiting));
    size_t loads = lines(&s, "load instance=").size();
    close(lock);
    zt_result r = tool_end(&p);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, waiting);
    EXPECT_EQ(lines(&s, "load instance=waiter").size(), 1u);
    EXPECT_EQ(loads, 3u) << "nothing was loaded while it waited";
}

TEST_F(Load, WithoutBpfFileSystem)
{
    // No /sys/fs/bpf at all: only a load that pins needs one.
    ASSERT_EQ(mount("tmpfs", "/sys/fs", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    struct unmount {
        ~unmount() { umount2("/sys/fs", MNT_DETACH); }
    } undo;
    ASSERT_FALSE(exists("/sys/fs/bpf"));
    zt_result r = tool({"load", "qel", fixtures + "/nomaps.o"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = tool({"load", "qel", fixtures + "/namemap_only.o"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(&s, "load instance=").size(), 2u);
    EXPECT_EQ(lines(&s, "namemap add lookup_tab").size(), 1u);
    EXPECT_EQ(tool({"show", "knamemap"}).out, " Name:lookup_tab\n");
    r = tool({"load", "qel", fixtures + "/load_maps.o"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "pin directory /sys/fs/bpf/zav/maps/ is not on a bpf file system \n");
    EXPECT_EQ(lines(&s, "load instance=").size(), 2u);
}

TEST_F(Load, FullNameMapListRefusedBeforeRegistering)
{
    // 1024 names fill the module's list: it may hold more, among them one
    // of this load's, and a refused load could not tell its own to remove.
    for (int held : {1024, 1023}) {
        SCOPED_TRACE(held);
        zt_standin_stop(&s);
        std::string text = "answer 0x30001 -1999\n";
        for (int i = 0; i < held; i++)
            text += "namemap held" + std::to_string(i) + "\n";
        write_file(dir + "/state", text);
        ASSERT_TRUE(zt_standin_start(&s, {"--state", dir + "/state"}));
        zt_result r = tool({"load", "qel", fixtures + "/load_maps.o"});
        std::map<std::string, uint32_t> after = namemap_ids(&s);
        EXPECT_EQ(after.count("names"), 0u) << "the load's name map is not left behind";
        if (held == 1024) {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, "the module's list of name maps is full (1024 names): this load's name maps could not "
                             "be told from others' \n");
            EXPECT_EQ(lines(&s, "namemap add").size(), 0u) << "nothing registered";
            EXPECT_EQ(lines(&s, "req cmd=0x30001").size(), 0u);
        } else {
            EXPECT_EQ(r.status, (-1999) & 0xff) << r.err;
            EXPECT_EQ(lines(&s, "namemap add names").size(), 1u) << "registered, then removed";
            EXPECT_EQ(after.size(), 1023u);
        }
    }
}

TEST_F(Load, ArgumentsAfterTheFile)
{
    const std::string nomaps = fixtures + "/nomaps.o";
    zt_result r = tool({"load", "qel", nomaps, "extra"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ErrInfo: Unexpected argument 'extra' \r\n");
    EXPECT_NE(r.out.find("replace instance if exist"), std::string::npos) << r.out;
    EXPECT_EQ(zt_standin_log(&s), std::vector<std::string>{}) << "refused before the module is asked";

    // "--" ends the options: a file whose name begins with '-'.
    copy_fixture("nomaps", dir, "-r.o");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    r = tool({"load", "qel", "-i", "dashed", "--", "-r.o"});
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> l = lines(&s, "load instance=");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(field(l[0], "instance"), "dashed");
    EXPECT_EQ(field(l[0], "file"), "-r.o");
    EXPECT_EQ(field(l[0], "flags"), "1") << "-r after -- is no option";
}

TEST_F(Load, InstanceNamesThatAreNoNames)
{
    const std::string nomaps = fixtures + "/nomaps.o";
    ASSERT_EQ(tool({"load", "qel", "-i", "held", nomaps}).status, 0);
    const std::string refused =
        "instance name refused: it may hold no control characters, no '/' and only UTF-8, and may not be . or .. \n";
    const std::string names[] = {
        "a\n Instance:forged, File:x.o", "a/b", "/", ".", "..", "tab\there", "del\x7f", "\xff",
        "\xc0\xaf",      // '/' in an overlong form
        "\xe2\x82",      // cut short
        "\xed\xa0\x80",  // a surrogate
        "\xc2\x85",      // a C1 control character
    };
    // Every name with "load qel"; the first three also with each other
    // command that takes an instance name.
    int k = 0;
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        size_t sent = lines(&s, "req ").size();
        zt_result r = tool({"load", "qel", "-i", n, nomaps});
        EXPECT_EQ(r.status, 256 - 13);
        EXPECT_EQ(r.err, refused);
        if (k++ >= 3) {
            EXPECT_EQ(lines(&s, "req ").size(), sent + 1) << "the version query only";
            continue;
        }
        r = tool({"unload", "instance", n});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, refused + "can't unload instance " + n + " \n");
        r = tool({"show", "modinfo", n});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, refused + "can't get instance " + n + " modinfo \n");
        r = tool({"run", n, "x"});
        EXPECT_EQ(r.status, 256 - 13);
        EXPECT_EQ(r.err, refused);
        EXPECT_EQ(lines(&s, "req ").size(), sent + 4) << "the version queries only";
    }
    // A name made from the file's name is checked the same way.
    std::string forged = copy_fixture("nomaps", dir, "a\n Instance:forged.o");
    zt_result r = tool({"load", "qel", forged});
    EXPECT_EQ(r.status, 256 - 13);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(tool({"show", "instance"}).out, " Instance:held, File:nomaps.o\n");

    // UTF-8 names and blanks are names.
    r = tool({"load", "qel", "-i", "caf\xc3\xa9 \xe2\x82\xac", nomaps});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tool({"run", "caf\xc3\xa9 \xe2\x82\xac", "x"}).status, 0);
}

// ---- Names at the module's limits ----

// An object file with one symbol name replaced by another of at most its
// length (the rest of the old name's room zeroed).
static std::string with_symbol_name(const std::string &obj, const std::string &from, const std::string &to)
{
    std::string o = obj;
    size_t at = o.find(from + std::string(1, '\0'));
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_LE(to.size(), from.size());
    if (at != std::string::npos)
        o.replace(at, from.size(), to + std::string(from.size() - to.size(), '\0'));
    return o;
}

TEST_F(Load, NameMapNamesLongerThanTheModuleKeeps)
{
    const std::string obj = zt_read_file(fixtures + "/namemap_long.o");
    const std::string long_name = "per_interface_packet_counters_by_protocol";
    const std::string refused = " refused: the module keeps names of at most 31 characters \n";
    const struct {
        std::string name;
        bool loads;
    } cases[] = {
        {long_name, false},
        // Alike in their first 31 characters: the module would keep both
        // under one name.
        {"per_interface_packet_counters_by_cpu_slot", false},
        {"per_interface_packet_counters_by", false},  // 32
        {"per_interface_packet_counters_b", true},    // 31
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zt_standin_stop(&s);
        zt_run({"/bin/rm", "-rf", "/sys/fs/bpf/zav"});
        ASSERT_TRUE(zt_standin_start(&s));
        std::string path = zt_write_file(dir + "/counters.o", with_symbol_name(obj, long_name, c.name));
        zt_result r = tool({"load", "qel", path});
        if (c.loads) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(lines(&s, "namemap add " + c.name + " ").size(), 1u);
            EXPECT_EQ(tool({"show", "knamemap"}).out, " Name:" + c.name + "\n");
            EXPECT_TRUE(exists(pins + "pinned_first"));
            continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "name map " + c.name + refused);
        // Refused before anything is made, pinned, registered or loaded.
        EXPECT_FALSE(exists("/sys/fs/bpf/zav"));
        EXPECT_EQ(lines(&s, "req cmd=0x30005"), std::vector<std::string>{});
        EXPECT_EQ(lines(&s, "req cmd=0x30001"), std::vector<std::string>{});
        EXPECT_EQ(tool({"show", "knamemap"}).out, "");
    }
}

TEST_F(Load, NamesCutAtCharacters)
{
    const std::string a30(30, 'a'), e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
    const struct {
        std::string file;      // the object's file name
        std::string instance;  // -i, or "" for none
        std::string want_instance, want_file;
    } cases[] = {
        // 30 letters and a 2-byte character: 32 bytes, cut before it.
        {a30 + e_acute + ".o", "", a30, a30},
        {a30 + e_acute + ".o", "given", "given", a30},
        // A 3-byte character over the 31st byte.
        {std::string(29, 'a') + euro + ".o", "", std::string(29, 'a'), std::string(29, 'a')},
        // A 4-byte character that ends at the 31st byte is kept whole.
        {std::string(27, 'a') + smile + ".o", "", std::string(27, 'a') + smile, std::string(27, 'a') + smile},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + " -i " + c.instance);
        copy_fixture("nomaps", dir, c.file);
        std::vector<std::string> words = {"load", "qel", "-r"};
        if (!c.instance.empty())
            words.insert(words.end(), {"-i", c.instance});
        words.push_back(dir + "/" + c.file);
        zt_result r = tool(words);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> l = lines(&s, "load instance=");
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(field(l.back(), "instance"), c.want_instance);
        EXPECT_EQ(field(l.back(), "file"), c.want_file);
    }
    EXPECT_EQ(tool({"show", "instance"}).out,
              " Instance:" + a30 + ", File:" + a30 + "\n Instance:given, File:" + a30 + "\n Instance:" +
                  std::string(29, 'a') + ", File:" + std::string(29, 'a') + "\n Instance:" + std::string(27, 'a') +
                  smile + ", File:" + std::string(27, 'a') + smile + "\n");
}

// ---- Loads by a network administrator ----

// Makes the calling process the user nobody holding exactly the
// capabilities caps (bits of CAP_*), also across an exec; false when it
// cannot.
static bool become_nobody_with(uint64_t caps)
{
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        return false;
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    memset(data, 0, sizeof data);
    for (int i = 0; i < 2; i++)
        data[i].effective = data[i].permitted = data[i].inheritable = (uint32_t)(caps >> (32 * i));
    if (syscall(SYS_capset, &hdr, data) != 0)
        return false;
    for (int cap = 0; cap < 64; cap++)
        if ((caps >> cap & 1) && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            return false;
    return true;
}

static const uint64_t net_admin_and_bpf = 1ull << CAP_NET_ADMIN | 1ull << CAP_BPF;

TEST_F(Load, NetworkAdministratorLoads)
{
    const std::string nomaps = fixtures + "/nomaps.o";
    // Who may hold the load lock: the user nobody with no capability or
    // with CAP_BPF alone cannot open it; with CAP_NET_ADMIN and CAP_BPF he
    // can, as root can.
    const struct {
        const char *who;
        uint64_t caps;
        bool opens;
    } holders[] = {
        {"no capability", 0, false},
        {"CAP_BPF", 1ull << CAP_BPF, false},
        {"CAP_NET_ADMIN and CAP_BPF", net_admin_and_bpf, true},
    };
    for (const auto &h : holders) {
        SCOPED_TRACE(h.who);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            if (!become_nobody_with(h.caps))
                _exit(2);
            int fd = open(ZAV_LOAD_LOCK, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                _exit(errno == EACCES ? 1 : 3);
            _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 4);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), h.opens ? 0 : 1);
    }

    // Such a user loads programs without maps, with a name map, and with
    // pins (in a pin directory of his own). He runs copies of the tool and
    // the objects in a directory he can reach, wherever the build lies (a
    // checkout under a private directory is not his to enter).
    const std::string reach = zt_temp_dir();
    ASSERT_EQ(chmod(reach.c_str(), 0755), 0);
    const std::string tool_copy = reach + "/zavtool";
    ASSERT_TRUE(std::filesystem::copy_file(ZAV_TOOL_PATH, tool_copy));
    for (const std::string stem : {"nomaps", "namemap_only", "load_maps"})
        ASSERT_TRUE(std::filesystem::copy_file(fixtures + "/" + stem + ".o", reach + "/" + stem + ".o"));
    const std::string nomaps_copy = reach + "/nomaps.o";
    const auto as_admin = [] { return become_nobody_with(net_admin_and_bpf); };
    for (const std::string stem : {"nomaps", "namemap_only", "load_maps"}) {
        SCOPED_TRACE(stem);
        tool_proc p = tool_start(&s, {"load", "qel", reach + "/" + stem + ".o"}, as_admin, tool_copy);
        zt_result r = tool_end(&p);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines(&s, "load instance=" + stem + " ").size(), 1u);
    }
    EXPECT_EQ(tool({"show", "knamemap"}).out, " Name:lookup_tab\n Name:names\n");
    struct stat st;
    ASSERT_EQ(stat((pins + "hits").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);

    // His load and root's wait for each other, whichever holds the lock.
    const std::string waiting = std::string("waiting for another load to end (") + ZAV_LOAD_LOCK + " is locked) \n";
    {
        int lock = open(ZAV_LOAD_LOCK, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        tool_proc p = tool_start(&s, {"load", "qel", "-i", "admin_waited", nomaps_copy}, as_admin, tool_copy);
        EXPECT_TRUE(tool_says(&p, waiting));
        EXPECT_EQ(lines(&s, "load instance=admin_waited").size(), 0u);
        close(lock);
        zt_result r = tool_end(&p);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, waiting);
        EXPECT_EQ(lines(&s, "load instance=admin_waited").size(), 1u);
    }
    {
        holder_proc holder;
        int held = holder_start(&holder, [] {
            int fd = become_nobody_with(net_admin_and_bpf) ? open(ZAV_LOAD_LOCK, O_RDONLY) : -1;
            return fd >= 0 && flock(fd, LOCK_EX) == 0;
        });
        ASSERT_GE(held, 0) << "the holder never said";
        EXPECT_EQ(held, 1);
        tool_proc p = tool_start(&s, {"load", "qel", "-i", "root_waited", nomaps});
        EXPECT_TRUE(tool_says(&p, waiting));
        EXPECT_EQ(lines(&s, "load instance=root_waited").size(), 0u);
        holder_end(&holder);
        zt_result r = tool_end(&p);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, waiting);
        EXPECT_EQ(lines(&s, "load instance=root_waited").size(), 1u);
    }
}

// ---- Signals during the registrations ----

TEST_F(Load, EverySignalThatEndsTheProcessRollsTheRegistrationBack)
{
    const std::string load_maps = fixtures + "/load_maps.o";
    // Signals that dump core must not leave files behind.
    rlimit core;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    const rlimit no_core = {0, core.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    const struct {
        int sig;
        bool ignored;  // by the tool, from its start
    } cases[] = {
        {SIGHUP, false},  {SIGQUIT, false},  {SIGUSR1, false},   {SIGUSR2, false}, {SIGPIPE, false},
        {SIGALRM, false}, {SIGXCPU, false},  {SIGXFSZ, false},   {SIGVTALRM, false}, {SIGPROF, false},
        {SIGIO, false},   {SIGPWR, false},   {SIGSTKFLT, false}, {SIGRTMIN, false}, {SIGRTMAX, false},
        // An ignored signal changes nothing: the load goes on (as under nohup).
        {SIGHUP, true},   {SIGUSR1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored ? ", ignored" : ""));
        zt_standin_stop(&s);
        zt_run({"/bin/rm", "-rf", "/sys/fs/bpf/zav"});
        // A name held before and one this load registers anew.
        zt_write_file(dir + "/state", "namemap names\nsignal 0x30005.0 " + std::to_string(c.sig) + "\n");
        ASSERT_TRUE(zt_standin_start(&s, {"--state", dir + "/state"}));
        std::map<std::string, uint32_t> before = namemap_ids(&s);
        // The tool starts with the signal's action ignored or the default.
        struct sigaction act, saved;
        memset(&act, 0, sizeof act);
        act.sa_handler = c.ignored ? SIG_IGN : SIG_DFL;
        ASSERT_EQ(sigaction(c.sig, &act, &saved), 0);
        zt_result r = tool({"load", "qel", load_maps});
        sigaction(c.sig, &saved, nullptr);
        // Sent for the registration (and again for the one that gives
        // names its earlier map back).
        EXPECT_GE(lines(&s, "signal ").size(), 1u);
        if (c.ignored) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(lines(&s, "load instance=load_maps").size(), 1u);
            continue;
        }
        EXPECT_EQ(r.status, 128 + c.sig) << r.out << r.err;
        EXPECT_EQ(lines(&s, "req cmd=0x30001"), std::vector<std::string>{});
        EXPECT_EQ(namemap_ids(&s), before) << "names names its earlier map again";
    }
    setrlimit(RLIMIT_CORE, &core);
}

// ---- Requests that name another process ----

// The tool stopped at the entry of each sendto(2) of a request to the
// module; edit may change the datagram (its address and length given) in the
// tool's memory, and returns true once it did so.
static zt_result tool_editing_sends(const zt_standin *s, const std::string &dir,
                                    const std::vector<std::string> &words,
                                    const std::function<bool(pid_t, uint64_t, size_t)> &edit)
{
    return tool_stopped_at_syscall(
        s, dir, words, SYS_sendto, [&](pid_t pid, const uint64_t *a) { return edit(pid, a[1], (size_t)a[2]); },
        "the tool never sent that request");
}

// Memory of another process, read or written by this (root) one.
static bool other_memory(pid_t pid, uint64_t addr, void *buf, size_t n, bool write)
{
    iovec local = {buf, n}, remote = {(void *)(uintptr_t)addr, n};
    ssize_t r = write ? process_vm_writev(pid, &local, 1, &remote, 1, 0)
                      : process_vm_readv(pid, &local, 1, &remote, 1, 0);
    return r == (ssize_t)n;
}

// What a process that sends nothing to the module holds: a page of bytes
// and a map.
static char bystander_page[4096];

TEST_F(Load, RequestsActOnTheirSenderOnly)
{
    // The bystander: a process of this test's, with the page filled and a
    // map open, that waits to be killed.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    memset(bystander_page, 'B', sizeof bystander_page);
    fflush(stdout);
    pid_t by = fork();
    if (by == 0) {
        close(ready[0]);
        int fd = zt_bpf_map_fd(1);
        if (write(ready[1], &fd, sizeof fd) != (ssize_t)sizeof fd)
            _exit(1);
        for (;;)
            pause();
    }
    struct end_bystander {
        pid_t pid;
        ~end_bystander()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } end_by{by};
    close(ready[1]);
    int by_map = -1;
    ASSERT_EQ(read(ready[0], &by_map, sizeof by_map), (ssize_t)sizeof by_map);
    ASSERT_GE(by_map, 0);
    const uint32_t by_pid = (uint32_t)by;

    zt_standin_stop(&s);
    zt_write_file(dir + "/state", "instance listed listed.o\n");
    ASSERT_TRUE(zt_standin_start(&s, {"--state", dir + "/state"}));
    const size_t pid_at = offsetof(nlmsghdr, nlmsg_pid), buf_at = offsetof(zav_nl_msg, reply_buf);
    const struct {
        const char *what;
        std::vector<std::string> words;
        uint32_t command;
        int64_t sub;  // -1: any
        bool into_bystander_page;
        bool with_bystander_map;
    } cases[] = {
        // The list of instances claimed for the bystander, to be written
        // into his page.
        {"reply data", {"show", "instance"}, ZAV_CMD_LOADER_IOCTL, ZAV_LOADER_LIST_INSTANCES, true, false},
        // A name map claimed for the bystander, to be taken from his map.
        {"map descriptor", {"load", "qel", fixtures + "/namemap_only.o"}, ZAV_CMD_MODULE_IOCTL,
         ZAV_KHELPER_ADD_NAMEMAP, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string refusal = "bad-sender claimed=" + std::to_string(by_pid) + " sender=";
        const size_t refused = lines(&s, refusal).size();
        zt_result r = tool_editing_sends(&s, dir, c.words, [&](pid_t tool, uint64_t msg, size_t len) {
            const size_t sub_at = ZAV_NL_HDR_SIZE + (c.command == ZAV_CMD_MODULE_IOCTL ? 32 : 0);
            const size_t fd_at = ZAV_NL_HDR_SIZE + 40 + 32;  // the name map record's value
            std::vector<uint8_t> m(len);
            if (len < (c.with_bystander_map ? fd_at : sub_at) + 4 || !other_memory(tool, msg, m.data(), len, false))
                return false;
            zav_nl_msg h;
            memcpy(&h, m.data(), sizeof h);
            uint32_t sub;
            memcpy(&sub, m.data() + sub_at, 4);
            if (h.command != c.command || (c.sub >= 0 && sub != (uint32_t)c.sub))
                return false;
            uint32_t claimed = by_pid;
            bool ok = other_memory(tool, msg + pid_at, &claimed, sizeof claimed, true);
            if (c.into_bystander_page) {
                void *page = bystander_page;
                ok = ok && other_memory(tool, msg + buf_at, &page, sizeof page, true);
            }
            if (c.with_bystander_map) {
                uint32_t fd = (uint32_t)by_map;
                ok = ok && other_memory(tool, msg + fd_at, &fd, sizeof fd, true);
            }
            EXPECT_TRUE(ok) << "the request could not be changed";
            return true;
        });
        EXPECT_EQ(lines(&s, refusal).size(), refused + 1) << r.out << r.err;
        EXPECT_EQ(r.out.find(" Instance:listed"), std::string::npos) << r.out;
        EXPECT_EQ(lines(&s, "namemap add"), std::vector<std::string>{});
        std::vector<char> page(sizeof bystander_page);
        ASSERT_TRUE(other_memory(by, (uint64_t)(uintptr_t)bystander_page, page.data(), page.size(), false));
        EXPECT_EQ(std::count(page.begin(), page.end(), 'B'), (long)page.size())
            << "bytes of the bystander's page were written";
    }
    close(ready[0]);
}
