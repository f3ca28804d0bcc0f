// Module requests, replies and the kernel symbol push, run through the real
// zavtool against the module stand-in.
#include "tool/zavtool_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "elf/vimbo_qel_file.h"
#include "tests/support/zt.h"

// Each record size fixes the list reply buffers, which hold 1024 records: 72 × 1024 = 73728 and 68
// × 1024 = 69632 on 64-bit, 48 × 1024 = 49152 and 40 × 1024 = 40960 for id records.
TEST(ZavRecords, SizesForThisWordSize)
{
    // Pointer width picks the expected layout, so the same test runs on 32-bit and 64-bit builds.
    const bool w64 = sizeof(void *) == 8;
    EXPECT_EQ(sizeof(zav_namefunc_rec), w64 ? 72u : 68u);
    EXPECT_EQ(sizeof(zav_idfunc_rec), w64 ? 48u : 40u);
    EXPECT_EQ(offsetof(zav_idfunc_rec, func), w64 ? 40u : 36u);
    EXPECT_EQ((size_t)ZAV_NAMEFUNC_BUF_SIZE, w64 ? 73728u : 69632u);
    EXPECT_EQ((size_t)ZAV_IDFUNC_BUF_SIZE, w64 ? 49152u : 40960u);
    EXPECT_EQ(offsetof(zav_instance_rec, file), 32u);
    EXPECT_EQ(offsetof(zav_modinfo_rec, compile_time), 4u);
    // The argv slots begin after one 4-byte word and each is 128 bytes wide, which matches the
    // 127-character cut and terminating zero seen in the Run test.
    EXPECT_EQ(offsetof(zav_run_args, argv[1]), 4u + 128u);
}

// Only -1999 through -1993 have fixed texts, compared byte for byte. -1992 and anything above
// -1999 prints as its decimal value, and anything below -1999 prints "unknown".
TEST(ZavRecords, ResultTexts)
{
    const struct {
        int r;
        const char *text;
    } cases[] = {
        {-1999, "Failed"}, {-1998, "Bad pararm"}, {-1997, "No such"}, {-1996, "Already exist"},
        {-1995, "No memroy"}, {-1994, "Not ready"}, {-1993, "Permission denied"},
        {-1992, "-1992"}, {-2000, "unknown"}, {-2001, "unknown"}, {-16, "-16"}, {-10, "-10"},
        {-2147483647 - 1, "unknown"},
    };
    // The streamed code names the failing case, because the texts alone may repeat.
    for (const auto &c : cases)
        EXPECT_STREQ(ZAVTOOL_ResultText(c.r), c.text) << c.r;
}

// Kernel-function rows are indexed by their own id. Helper rows run 4, 5, … without gaps, except
// the last row, whose id is 1000470.
TEST(ZavKsym, Tables)
{
    const zav_ksym_row *a = ZAVTOOL_KFuncTable();
    for (int i = 0; i < ZAV_KFUNC_ROWS; i++)
        EXPECT_EQ(a[i].id, i);
    EXPECT_STREQ(a[0].name[0], "set_memory_x");
    EXPECT_STREQ(a[11].name[0], "bpf_jit_free_exec");
    EXPECT_STREQ(a[11].name[1], "execmem_free");
    EXPECT_STREQ(a[12].name[0], "execmem_alloc");

    const zav_ksym_row *b = ZAVTOOL_KHelperTable();
    // With ids starting at 4, row i carries 4 + i, so the last contiguous id is 4 + (rows − 2).
    for (int i = 0; i < ZAV_KHELPER_ROWS - 1; i++)
        EXPECT_EQ(b[i].id, 4 + i);
    EXPECT_EQ(b[ZAV_KHELPER_ROWS - 1].id, 1000470);

    // Gathers a row's non-null names in table order. An absent id yields the single word "missing"
    // so the comparison fails visibly rather than matching an empty list.
    auto names = [&](int32_t id) {
        for (int i = 0; i < ZAV_KHELPER_ROWS; i++)
            if (b[i].id == id) {
                std::vector<std::string> v;
                for (const char *n : b[i].name)
                    if (n)
                        v.push_back(n);
                return v;
            }
        return std::vector<std::string>{"missing"};
    };
    using V = std::vector<std::string>;
    // Within a row the names are ordered by priority: the primary kernel function first, then
    // alternates, then the stub as the last resort.
    EXPECT_EQ(names(4), (V{"bpf_probe_read", "bpf_probe_read_kernel", "_yav_ret_n1"}));
    EXPECT_EQ(names(5), (V{"bpf_ktime_get_ns", "_yav_ret_0"}));
    EXPECT_EQ(names(6), (V{"bpf_trace_printk", "_yav_ret_n1"}));
    EXPECT_EQ(names(12), (V{"_yav_ret_n1"}));
    EXPECT_EQ(names(47), (V{"bpf_get_socket_uid", "_yav_ret_65534"}));
    EXPECT_EQ(names(69), (V{"_yav_ret_0"}));
    EXPECT_EQ(names(82), (V{"sk_select_reuseport", "_yav_ret_n1"}));
    EXPECT_EQ(names(113), (V{"bpf_probe_read_kernel", "_yav_ret_n1"}));
    EXPECT_EQ(names(152), (V{"bpf_redirect_neigh", "_yav_ret_2"}));
    EXPECT_EQ(names(155), (V{"bpf_redirect_peer", "_yav_ret_2"}));
    EXPECT_EQ(names(165), (V{"bpf_snprintf", "zav_sprintf", "_yav_ret_n1"}));
    EXPECT_EQ(names(188), (V{"bpf_xdp_get_buff_len", "_yav_ret_0"}));
    EXPECT_EQ(names(191), (V{"bpf_copy_from_user_task", "_yav_ret_n1"}));
    EXPECT_EQ(names(1000470), (V{"kallsyms_lookup_name", "_yav_ret_0"}));

    // The stubs: 71 rows end in "_yav_ret_0", two in "_yav_ret_2", one in
    // "_yav_ret_65534", the other 115 in "_yav_ret_n1"; every primary is a
    // distinct kernel function.
    std::map<std::string, int> last;
    std::set<std::string> primaries;
    // k is the index of the last name among the first three. A row with one name counts as
    // stub-only and does not join the primaries.
    for (int i = 0; i < ZAV_KHELPER_ROWS; i++) {
        int k = b[i].name[2] ? 2 : b[i].name[1] ? 1 : 0;
        last[b[i].name[k]]++;
        if (k > 0) {
            // insert().second is false on a duplicate, and the streamed name shows which primary
            // repeats.
            EXPECT_TRUE(primaries.insert(b[i].name[0]).second) << b[i].name[0];
        }
    }
    // 71 + 2 + 1 + 115 = 189 rows, which is 188 contiguous ids from 4 through 191 plus the 1000470
    // row.
    EXPECT_EQ(last["_yav_ret_0"], 71);
    EXPECT_EQ(last["_yav_ret_2"], 2);
    EXPECT_EQ(last["_yav_ret_65534"], 1);
    EXPECT_EQ(last["_yav_ret_n1"], 115);
}

// ---- Through the real tool ----

struct tool_case {
    // The words follow the tool name. out is standard output after unline(), err is standard error
    // compared exactly, and status is the exit status.
    std::vector<std::string> words;
    std::string out;
    std::string err;
    int status;
};

// The log lines of requests after the version query of each run.
static std::vector<std::string> requests(const zt_standin *s)
{
    // Drops "lookup" lines and the empty command-0 request each run sends first, so indexes count
    // only the requests the tested commands make.
    std::vector<std::string> r;
    for (const auto &l : zt_standin_log(s))
        if (l.rfind("lookup ", 0) != 0 && l != "req cmd=0x0 len=0 reply_size=0 payload=")
            r.push_back(l);
    return r;
}

// Two lowercase digits per byte in memory order, so an integer 2 on a little-endian host reads
// "02000000".
static std::string hex(const void *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        // Three bytes hold the two digits and snprintf's terminating zero.
        snprintf(b, sizeof b, "%02x", ((const uint8_t *)p)[i]);
        s += b;
    }
    return s;
}

static std::string red(const std::string &text)
{
    // The expected red error line: red on, the placeholder LINE where unline() puts it, red off,
    // and a CRLF ending.
    return "\e[31m[zavtool_lib:LINE] Error: " + text + "\e[0m\r\n";
}

// Red lines carry the reporting line; tests compare them without it.
static std::string unline(const std::string &s)
{
    std::string o = s;
    size_t at = 0;
    // "[zavtool_lib:" is 13 characters long. The text up to the next ']' is replaced, so
    // "[zavtool_lib:412]" becomes "[zavtool_lib:LINE]"; the search then resumes from that bracket.
    while ((at = o.find("[zavtool_lib:", at)) != std::string::npos) {
        size_t end = o.find(']', at);
        o.replace(at + 13, end - at - 13, "LINE");
        at = end;
    }
    return o;
}

static void run_cases(const zt_standin *s, const std::vector<tool_case> &cases)
{
    for (const auto &c : cases) {
        // Only standard output is passed through unline(), so expected red lines must be on
        // stdout, while stderr texts carry no line tag.
        zt_result r = zt_tool(s, c.words);
        std::string w;
        for (auto &x : c.words)
            w += x + " ";
        // The joined words label each failing expectation with the command that produced it.
        EXPECT_EQ(unline(r.out), c.out) << w;
        EXPECT_EQ(r.err, c.err) << w;
        EXPECT_EQ(r.status, c.status) << w;
    }
}

TEST(ZavTool, Lists)
{
    ZT_NEED_STANDIN();
    zt_standin s;
    ASSERT_TRUE(zt_standin_start_with_state(&s, {
        "instance alpha /opt/a.qel", "instance beta", "namefunc nf_one fn_one",
        "namefunc nf_two fn_two", "idfunc 7 fn_seven", "evob 3 ob_three", "namemap km_one",
        "namemap km_two"}));
    // "s ins" shows abbreviated words are accepted, and trailing words are ignored.
    run_cases(&s, {
        {{"show", "instance"}, " Instance:alpha, File:/opt/a.qel\n Instance:beta\n", "", 0},
        {{"s", "ins", "extra", "words"}, " Instance:alpha, File:/opt/a.qel\n Instance:beta\n", "", 0},
        {{"show", "namefunc"}, " Name:nf_one, Function:fn_one\n Name:nf_two, Function:fn_two\n", "", 0},
        {{"show", "idfunc"}, "ID:7, Function:fn_seven\n", "", 0},
        {{"show", "evob"}, " Event:3, Function:ob_three\n", "", 0},
        {{"show", "knamemap"}, " Name:km_one\n Name:km_two\n", "", 0},
    });
    // Each list request carries its sub-code in the first 4 payload bytes and a zero length in the
    // next 4. reply_size is the list's buffer size: 2176 for instances (sub 0), 73728 for
    // functions by name (2), and 49152 for ids (3) and event observers (4).
    std::vector<std::string> req = requests(&s);
    const std::string loader0 = "req cmd=0x30004 len=8 reply_size=2176 payload=0000000000000000";
    ASSERT_EQ(req.size(), 6u);
    EXPECT_EQ(req[0], loader0);
    EXPECT_EQ(req[1], loader0);
    EXPECT_EQ(req[2], "req cmd=0x30004 len=8 reply_size=73728 payload=0200000000000000");
    EXPECT_EQ(req[3], "req cmd=0x30004 len=8 reply_size=49152 payload=0300000000000000");
    EXPECT_EQ(req[4], "req cmd=0x30004 len=8 reply_size=49152 payload=0400000000000000");
    // The name-map list goes as command 0x30005: "kbase.khelper" in a 32-byte name field, then the
    // word 2 at offset 32.
    uint8_t mod[40] = {0};
    memcpy(mod, "kbase.khelper", 13);
    mod[32] = 2;
    EXPECT_EQ(req[5], "req cmd=0x30005 len=40 reply_size=36864 payload=" + hex(mod, 40));
    zt_standin_stop(&s);
}

// A record of the given fields, each padded with zero bytes (or cut) to its width.
static std::string rec_hex(std::initializer_list<std::pair<std::string, size_t>> fields)
{
    std::string out;
    for (const auto &f : fields) {
        // Cuts a longer value to its width and then zero-pads it, so each field is exactly
        // f.second bytes.
        std::string b = f.first.substr(0, f.second);
        b.resize(f.second, '\0');
        out += hex(b.data(), b.size());
    }
    return out;
}

TEST(ZavTool, LyingReplies)
{
    ZT_NEED_STANDIN();
    const std::string n32(32, 'N'), n36(36, 'N'), f36(36, 'F');
    // Two 72-byte name-function records: a 32-byte name, a 32-byte function and 8 bytes of
    // padding.
    const std::string two_funcs = rec_hex({{"n0", 32}, {"f0", 32}, {"", 8}}) +
                                  rec_hex({{"n1", 32}, {"f1", 32}, {"", 8}});
    // The id 7 as four bytes, low byte first. The length argument is needed because a C-string
    // constructor would stop at the first zero.
    std::string id_le = std::string("\x07\0\0\0", 4);
    zt_standin s;
    ASSERT_TRUE(zt_standin_start_with_state(&s, {
        // 71 bytes hold no whole name-function record.
        "rawreply 0x30004.2 " + two_funcs, "claim 0x30004.2 71",
        // A count far past the buffer prints only the records the buffer holds;
        // a name without a zero byte stops at its width.
        "rawreply 0x30004.3 " + rec_hex({{id_le, 4}, {n32 + "tail", 32}, {"", 12}}),
        "claim 0x30004.3 100000000",
        // A failed list prints nothing, whatever the buffer holds.
        "rawreply 0x30004.4 " + two_funcs, "answer 0x30004.4 -1999",
        "rawreply 0x30004.0 " + rec_hex({{n32, 32}, {n36, 36}}) + rec_hex({{"b", 32}, {f36, 36}}),
        "claim 0x30004.0 9999999"}));
    // A claimed 71 bytes is under one 72-byte record, so nothing prints. The -1999 refusal exits
    // with its low byte, 49, and the filled buffer is not printed.
    run_cases(&s, {{{"show", "namefunc"}, "", "", 0},
                   {{"show", "evob"}, "", "can't list the module's event observers: Failed \n", (-1999) & 0xff}});

    zt_result r = zt_tool(&s, {"show", "idfunc"});
    std::string want = "ID:7, Function:" + n32 + "\n";
    // 49152 / 48 = 1024 records fit. The first shows id 7 with the name cut at 32 bytes (the
    // "tail" is dropped), and the other 1023 are zero-filled.
    for (int i = 1; i < 49152 / 48; i++)
        want += "ID:0, Function:\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);

    // 2176 bytes hold 32 instance records: the two written, then 30 empty ones.
    r = zt_tool(&s, {"show", "instance"});
    // A 32-byte name with no zero byte prints all 32 characters. An empty file field drops ",
    // File:", as the 30 trailing lines show.
    want = " Instance:" + n32 + ", File:" + n36 + "\n Instance:b, File:" + f36 + "\n";
    for (int i = 2; i < 32; i++)
        want += " Instance:\n";
    EXPECT_EQ(r.out, want);
    zt_standin_stop(&s);

    // 144 = 2 × 72, exactly the two records written, so both print.
    ASSERT_TRUE(zt_standin_start_with_state(&s, {"rawreply 0x30004.2 " + two_funcs, "claim 0x30004.2 144"}));
    run_cases(&s, {{{"show", "namefunc"}, " Name:n0, Function:f0\n Name:n1, Function:f1\n", "", 0}});
    zt_standin_stop(&s);
}

// Every answer is given both to the instance list and to the modinfo query (0x30005 with sub-code
// 1000001).
TEST(ZavTool, ResultTextsInRedLine)
{
    ZT_NEED_STANDIN();
    const struct {
        const char *answer;
        const char *text;
    } cases[] = {{"-1996", "Already exist"}, {"-2000", "unknown"}, {"-1992", "-1992"}, {"-1993", "Permission denied"}};
    for (const auto &c : cases) {
        zt_standin s;
        ASSERT_TRUE(zt_standin_start_with_state(&s, {std::string("answer 0x30004.0 ") + c.answer,
                                          std::string("answer 0x30005.1000001 ") + c.answer}));
        // The exit status is the code's low byte, or 255 when that byte is 0. For example, -1996 &
        // 0xff = 52, while -512 gives 0 and so 255.
        const int status = atoi(c.answer) & 0xff ? atoi(c.answer) & 0xff : 255;
        run_cases(&s, {
            {{"show", "instance"}, red(c.text), std::string("can't list the module's instances: ") + c.text + " \n",
             status},
            {{"show", "modinfo", "x"}, red(c.text), "can't get instance x modinfo \n", 255},
        });
        zt_standin_stop(&s);
    }
    // No reply at all: -16, after the client's timeout.
    zt_standin s;
    // With no reply, the tool reports -16, so the exit status is 256 − 16 = 240.
    ASSERT_TRUE(zt_standin_start_with_state(&s, {"silent 0x30004.0"}));
    run_cases(&s, {{{"show", "instance"}, red("-16"), "can't list the module's instances: no answer from the module \n",
                    256 - 16}});
    zt_standin_stop(&s);
}

// A list the module refuses, or that no one answers, says so on standard
// error and exits non-zero; an empty list is a list.
TEST(ZavTool, ListsRefusedOrUnanswered)
{
    ZT_NEED_STANDIN();
    const struct {
        std::vector<std::string> words;
        const char *key;
        const char *what;
        bool red;  // the instance list also prints the red line
    } lists[] = {
        {{"show", "instance"}, "0x30004.0", "instances", true},
        {{"show", "namefunc"}, "0x30004.2", "functions by name", false},
        {{"show", "idfunc"}, "0x30004.3", "functions by id", false},
        {{"show", "evob"}, "0x30004.4", "event observers", false},
        {{"show", "knamemap"}, "0x30005.2", "name maps", false},
    };
    // The instance list alone also prints the red line, so the stdout expectation depends on
    // l.red.
    for (const auto &l : lists) {
        SCOPED_TRACE(l.words[1]);
        const std::string head = std::string("can't list the module's ") + l.what + ": ";
        zt_standin s;
        // Refused, with a code of its own and with one that is 0 modulo 256.
        ASSERT_TRUE(zt_standin_start_with_state(&s, {std::string("answer ") + l.key + " -1999"}));
        // -1999 & 0xff is 49, the same status the other commands give for this refusal.
        run_cases(&s, {{l.words, l.red ? red("Failed") : "", head + "Failed \n", (-1999) & 0xff}});
        zt_standin_stop(&s);
        ASSERT_TRUE(zt_standin_start_with_state(&s, {std::string("answer ") + l.key + " -512"}));
        // -512 & 0xff is 0, which would read as success, so the tool exits 255 instead.
        run_cases(&s, {{l.words, l.red ? red("-512") : "", head + "-512 \n", 255}});
        zt_standin_stop(&s);
        // The module is gone after the version query.
        ASSERT_TRUE(zt_standin_start_with_state(&s, {"vanish 0"}));
        run_cases(&s, {{l.words, l.red ? red("-16") : "", head + "no answer from the module \n", 256 - 16}});
        zt_standin_stop(&s);
        // Empty.
        ASSERT_TRUE(zt_standin_start(&s));
        run_cases(&s, {{l.words, "", "", 0}});
        zt_standin_stop(&s);
    }
}

TEST(ZavTool, ModinfoAndOptions)
{
    ZT_NEED_STANDIN();
    zt_standin s;
    // A modinfo entry is an instance name, a version and a compile-time text.
    ASSERT_TRUE(zt_standin_start_with_state(&s, {"modinfo inst 3 2026-12-01T10:00", "namemap km"}));
    // The second unload of "km" fails because the first removed it, so each call depends on the
    // state the previous one left.
    run_cases(&s, {
        {{"show", "modinfo", "inst"}, " Ver:3, Compile_time:2026-12-01T10:00\n", "", 0},
        {{"s", "mod", "nope"}, red("No such"), "can't get instance nope modinfo \n", 255},
        {{"unload", "knamemap", "km"}, "", "", 0},
        {{"unload", "knamemap", "km"}, "", "can't unload instance km \n", 255},
        {{"unload", "instance", "ghost"}, "", "can't unload instance ghost \n", 255},
        {{"unload", "instance", "inst"}, "", "", 0},
    });
    // Missing parameters: the last error's message line, then the help.
    zt_result r = zt_tool(&s, {"show", "modinfo"});
    // The missing name is refused with 255, an ErrInfo line on stderr and the help on stdout.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ErrInfo: Not complete \r\n");
    EXPECT_NE(r.out.find("Instance"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("instance name"), std::string::npos) << r.out;
    r = zt_tool(&s, {"unload", "knamemap"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("namemap name"), std::string::npos) << r.out;

    // req[0] is the modinfo query for "inst", req[1] the one for "nope", req[2] and req[3] the two
    // name-map unloads, and req[4] the unload of "ghost".
    std::vector<std::string> req = requests(&s);
    ASSERT_GE(req.size(), 5u);
    uint8_t mod[40] = {0};
    memcpy(mod, "inst", 4);
    // The modinfo sub-code is written in host byte order at offset 32, after the 32-byte name.
    uint32_t sub = 1000001;
    memcpy(mod + 32, &sub, 4);
    // reply_size 36 matches a modinfo record, whose compile time starts at offset 4.
    EXPECT_EQ(req[0], "req cmd=0x30005 len=40 reply_size=36 payload=" + hex(mod, 40));
    // Unloading a name map uses the word 1 at offset 32, the length 36 at offset 36, and the map
    // name from offset 40.
    uint8_t del[76] = {0};
    memcpy(del, "kbase.khelper", 13);
    del[32] = 1;
    del[36] = 36;
    memcpy(del + 40, "km", 2);
    EXPECT_EQ(req[2], "req cmd=0x30005 len=76 reply_size=0 payload=" + hex(del, 76));
    // An instance unload is a 208-byte record with the name in its first 32 bytes and zeros after.
    uint8_t hdr[208] = {0};
    memcpy(hdr, "ghost", 5);
    EXPECT_EQ(req[4], "req cmd=0x30002 len=208 reply_size=0 payload=" + hex(hdr, 208));
    zt_standin_stop(&s);
}

TEST(ZavTool, UnloadAllAndUseCounts)
{
    ZT_NEED_STANDIN();
    zt_standin s;
    // Use counts start at 0 for impl and 2 for base, and every 0x30002 request is refused with
    // -1999.
    ASSERT_TRUE(zt_standin_start_with_state(&s, {"instance a", "instance b", "usecount base 2",
                                      "answer 0x30002 -1999"}));
    // impl goes 0→1→2→1 and base 2→1→2. impl then drops to 0, and one more decrement is refused
    // with -1998, exiting 50.
    run_cases(&s, {
        {{"unload", "all-instance"}, "", "can't unload all instances: Failed \n", (-1999) & 0xff},
        // A count the module answers is a success.
        {{"incuse", "impl"}, "", "", 0},
        {{"incuse", "impl"}, "", "", 0},
        {{"decuse", "impl"}, "", "", 0},
        {{"decuse", "base"}, "", "", 0},
        {{"incuse", "base", "x"}, "", "", 0},
        {{"decuse", "impl"}, "", "", 0},
        {{"decuse", "impl"}, "", "", (-1998) & 0xff},  // below 0
    });
    std::vector<std::string> req = requests(&s);
    ASSERT_EQ(req.size(), 8u);
    // Unloading all instances sends a 208-byte record of zeros: 416 hex digits, no name.
    EXPECT_EQ(req[0], "req cmd=0x30002 len=208 reply_size=0 payload=" + std::string(416, '0'));
    // In the logged requests, incuse impl is command 0x2, decuse impl 0x1 and decuse base 0x3, all
    // with empty payloads.
    EXPECT_EQ(req[1], "req cmd=0x2 len=0 reply_size=0 payload=");
    EXPECT_EQ(req[3], "req cmd=0x1 len=0 reply_size=0 payload=");
    EXPECT_EQ(req[4], "req cmd=0x3 len=0 reply_size=0 payload=");
    zt_standin_stop(&s);
}

TEST(ZavTool, Run)
{
    ZT_NEED_STANDIN();
    zt_standin s;
    ASSERT_TRUE(zt_standin_start_with_state(&s, {"instance inst"}));
    // "inst" plus 15 words gives 16 words after "run", which is logged as argc=16.
    std::vector<std::string> w16 = {"run", "inst"};
    for (int i = 0; i < 15; i++)
        w16.push_back("w" + std::to_string(i));
    std::string long_word(200, 'L');
    // "run" alone prints its usage and exits 255. A 200-character word is cut to 127, and an
    // unknown instance exits with -1997 & 0xff = 51.
    run_cases(&s, {
        {{"run"}, " Usage: run instance [ARGS] \n", "", 255},
        {{"run", "inst", "a", "b"}, "ran inst a b\n", "", 0},
        {{"r", "inst", long_word}, "ran inst " + std::string(127, 'L') + "\n", "", 0},
        {{"run", "ghost"}, red("No such"), "", (-1997) & 0xff},
    });
    zt_result r = zt_tool(&s, w16);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> runs;
    for (const auto &l : zt_standin_log(&s))
        if (l.rfind("run ", 0) == 0)
            runs.push_back(l);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0], "run argc=3 words=inst a b");
    EXPECT_EQ(runs[1], "run argc=2 words=inst " + std::string(127, 'L'));
    EXPECT_EQ(runs[3].substr(0, 13), "run argc=16 w");
    zt_standin_stop(&s);
}

TEST(ZavTool, RunTextLimits)
{
    ZT_NEED_STANDIN();
    // 1 MiB of text without a zero byte is printed up to the buffer's end.
    zt_standin s;
    // The run output is exactly 1048576 bytes of 'x' with no zero byte, so the whole buffer is
    // printed and nothing past it.
    ASSERT_TRUE(zt_standin_start_with_state(&s, {"instance inst", "runfill 1048576 x"}));
    zt_result r = zt_tool(&s, {"run", "inst"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 1048576u);
    EXPECT_EQ(r.out.find_first_not_of('x'), std::string::npos);
    zt_standin_stop(&s);

    // The state line carries backslash-n pairs, and the output shows them as newlines.
    ASSERT_TRUE(zt_standin_start_with_state(&s, {"instance inst", "runtext line one\\nline two\\n"}));
    r = zt_tool(&s, {"run", "inst"});
    EXPECT_EQ(r.out, "line one\nline two\n");
    zt_standin_stop(&s);
}

TEST(ZavTool, RunTooManyWords)
{
    // 17 words: refused with -13 before any request.
    ZT_NEED_STANDIN();
    zt_standin s;
    ASSERT_TRUE(zt_standin_start_with_state(&s, {"instance inst"}));
    std::vector<std::string> w = {"run", "inst"};
    // "inst" plus 16 words is 17 words, one past the 16 the Run test accepts.
    for (int i = 0; i < 16; i++)
        w.push_back("x");
    zt_result r = zt_tool(&s, w);
    // The status is 256 − 13 = 243, and after the version query is filtered out no request
    // remains.
    EXPECT_EQ(r.status, 256 - 13);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(requests(&s), std::vector<std::string>{});
    zt_standin_stop(&s);
}

// ---- init ----

// The symbol requests the stand-in received, as "kfunc ID ADDR" / "khelper ID ADDR".
static std::vector<std::string> ksyms(const zt_standin *s)
{
    std::vector<std::string> v;
    for (const auto &l : zt_standin_log(s)) {
        char table[16];
        unsigned id;
        unsigned long long addr;
        // %15s keeps the table word within the 16-byte buffer, and a line counts only if all three
        // fields parse.
        if (sscanf(l.c_str(), "ksym %15s id=%u addr=0x%llx", table, &id, &addr) == 3)
            v.push_back(std::string(table) + " " + std::to_string(id) + " " + std::to_string(addr));
        EXPECT_EQ(l.find("pad-not-zero"), std::string::npos);
    }
    return v;
}

// Runs "zavtool init" with a fixture mounted over /proc/kallsyms in a
// private mount namespace.
static zt_result init_with_kallsyms(const zt_standin *s, const std::string &content)
{
    std::string dir = zt_temp_dir();
    std::string path = zt_write_file(dir + "/kallsyms", content);
    // The private mount namespace keeps the bind mount over /proc/kallsyms away from the rest of
    // the system. "sh" fills $0 so that the file path and tool path become $1 and $2.
    zt_result r = zt_run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                          "mount --bind \"$1\" /proc/kallsyms && exec \"$2\" init extra", "sh", path,
                          ZAV_TOOL_PATH},
                         {"ZAV_STANDIN_PORT=" + std::to_string(s->port)});
    unlink(path.c_str());
    rmdir(dir.c_str());
    return r;
}

// Same text as ksyms() produces, so expectations compare as strings.
static std::string k(const char *table, unsigned id, unsigned long long addr)
{
    return std::string(table) + " " + std::to_string(id) + " " + std::to_string(addr);
}

TEST(ZavInit, KallsymsFixtures)
{
    ZT_NEED_STANDIN();
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "unshare is not installed";
    zt_standin s;
    ASSERT_TRUE(zt_standin_start(&s));

    // set_memory_nx is accepted with a lowercase type letter and a module suffix. execmem_free is
    // pushed for row 11, and then the higher-ranked bpf_jit_free_exec is pushed too. The later
    // execmem_free is not pushed. A zero address is pushed without ending the search, so the real
    // set_memory_ro follows even without a final newline.
    zt_result r = init_with_kallsyms(&s, "ffff800010001000 T set_memory_x\n"
                                         "ffff800010002000 t set_memory_nx\t[some_mod]\n"
                                         "ffff800010003000 T execmem_free\n"
                                         "ffff800010004000 T bpf_jit_free_exec\n"
                                         "ffff800010005000 T execmem_free\n"
                                         "0000000000000000 T set_memory_ro\n"
                                         "ffff800010006000 T set_memory_ro");  // no final newline
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ksyms(&s), (std::vector<std::string>{
                             k("kfunc", 0, 0xffff800010001000ull), k("kfunc", 1, 0xffff800010002000ull),
                             k("kfunc", 11, 0xffff800010003000ull), k("kfunc", 11, 0xffff800010004000ull),
                             k("kfunc", 2, 0), k("kfunc", 2, 0xffff800010006000ull)}));
    zt_standin_stop(&s);

    // Priority within a row, and one symbol serving many rows.
    ASSERT_TRUE(zt_standin_start(&s));
    // bpf_probe_read_kernel first serves rows 4, 45 and 113. The primary bpf_probe_read then
    // replaces it in row 4. The repeated bpf_probe_read_kernel and the second stub are not pushed
    // again.
    r = init_with_kallsyms(&s, "ffff000000000001 T bpf_probe_read_kernel\n"
                               "ffff000000000002 T bpf_probe_read\n"
                               "ffff000000000003 T bpf_probe_read_kernel\n"
                               "ffff000000000004 T _yav_ret_n1\n"
                               "ffff000000000005 T _yav_ret_n1\n");
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> want = {k("khelper", 4, 0xffff000000000001ull),
                                     k("khelper", 45, 0xffff000000000001ull),
                                     k("khelper", 113, 0xffff000000000001ull),
                                     k("khelper", 4, 0xffff000000000002ull)};
    // The stub of "returns -1" serves every row whose neutral result it is,
    // except 4 and 45, whose alternates were found; 113 has its primary.
    const std::set<int> ret0 = {5, 7, 8, 14, 15, 17, 23, 24, 29, 34, 35, 41, 42, 46, 48, 51, 52, 58,
                                60, 61, 62, 69, 71, 72, 77, 78, 79, 80, 81, 83, 84, 85, 92, 93, 94,
                                95, 96, 97, 98, 99, 107, 118, 123, 125, 128, 129, 131, 132, 133, 134,
                                136, 137, 138, 139, 140, 145, 151, 153, 154, 156, 158, 160, 162,
                                167, 173, 174, 175, 178, 185, 188};
    // Ids 152, 155 and 47 end in other stubs, and the listed ids end in "_yav_ret_0", so none of
    // them takes this address.
    for (int id = 4; id <= 191; id++)
        if (!ret0.count(id) && id != 152 && id != 155 && id != 47 && id != 4 && id != 45 && id != 113)
            want.push_back(k("khelper", (unsigned)id, 0xffff000000000004ull));
    EXPECT_EQ(ksyms(&s), want) << "the second stub line finds every row closed";
    zt_standin_stop(&s);

    // A line that cannot be read stops the walk; the command still succeeds.
    ASSERT_TRUE(zt_standin_start(&s));
    // Parsing stops at "not-a-line" with a message on stderr, yet init exits 0, and set_memory_nx
    // after it is never pushed.
    r = init_with_kallsyms(&s, "ffff800010001000 T set_memory_x\nnot-a-line\nffff800010002000 T set_memory_nx\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "failed to read kallsyms entry: 0\n");
    EXPECT_EQ(ksyms(&s), (std::vector<std::string>{k("kfunc", 0, 0xffff800010001000ull)}));
    zt_standin_stop(&s);
}

// A push the module refuses says so, and the others still go out; "init"
// then exits with the first refusal. At the first request no one answers,
// "init" stops: the module went away, or stopped answering, and every
// further request would only wait.
TEST(ZavInit, PushesRefusedOrUnanswered)
{
    ZT_NEED_STANDIN();
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "unshare is not installed";
    // Two kernel functions (rows 0 and 1) and one helper (id 5), so a full run makes three pushes.
    const std::string syms = "ffff800010001000 T set_memory_x\n"
                             "ffff800010002000 T bpf_ktime_get_ns\n"
                             "ffff800010003000 T set_memory_nx\n";
    auto pushes = [](const zt_standin *s) {
        size_t n = 0;
        for (const auto &l : zt_standin_log(s))
            n += l.rfind("req cmd=0x10000 ", 0) == 0 || l.rfind("req cmd=0x20000 ", 0) == 0;
        return n;
    };
    const struct {
        const char *what;
        std::vector<std::string> state;
        int status;
        std::string err;
        size_t pushes;  // requests that reached the stand-in
    } cases[] = {
        {"kernel functions refused", {"answer 0x10000 -1999"}, (-1999) & 0xff,
         "can't set kernel function 0 (set_memory_x): Failed \n"
         "can't set kernel function 1 (set_memory_nx): Failed \n",
         3},
        {"helpers refused with -256", {"answer 0x20000 -256"}, 255, "can't set helper 5 (bpf_ktime_get_ns): -256 \n", 3},
        {"the module gone after the version query", {"vanish 0"}, 256 - 16,
         "can't set kernel function 0 (set_memory_x): no answer from the module; init stops here \n", 0},
        {"the module answers no push", {"silent 0x10000"}, 256 - 16,
         "can't set kernel function 0 (set_memory_x): no answer from the module; init stops here \n", 1},
        {"every push answered", {}, 0, "", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zt_standin s;
        ASSERT_TRUE(zt_standin_start_with_state(&s, c.state));
        zt_result r = init_with_kallsyms(&s, syms);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(pushes(&s), c.pushes);
        zt_standin_stop(&s);
    }
}

TEST(ZavInit, RealKallsyms)
{
    ZT_NEED_STANDIN();
    std::string real = zt_read_file("/proc/kallsyms");
    // Only a global text symbol on its own line is used as the reference address.
    size_t at = real.find(" T bpf_map_lookup_elem\n");
    // An all-zero first address means the kernel hides addresses, so the comparison would be
    // meaningless.
    if (at == std::string::npos || real.compare(0, 16, "0000000000000000") == 0)
        GTEST_SKIP() << "/proc/kallsyms shows no addresses here";
    // rfind returns npos when the match is on the first line, and npos + 1 wraps to 0, so the
    // address is still read from the line start.
    unsigned long long want = strtoull(real.substr(real.rfind('\n', at) + 1, 16).c_str(), nullptr, 16);
    zt_standin s;
    ASSERT_TRUE(zt_standin_start(&s));
    zt_result r = zt_tool(&s, {"init"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got = ksyms(&s);
    // The real address of bpf_map_lookup_elem must be pushed for kernel function 6.
    EXPECT_NE(std::find(got.begin(), got.end(), k("kfunc", 6, want)), got.end());
    EXPECT_GT(got.size(), 50u);
    zt_standin_stop(&s);
}

// ---- The stand-in refuses what the module refuses ----

// A record holding name in its first 32 bytes, size bytes in all.
static std::vector<uint8_t> named(const std::string &name, size_t size)
{
    std::vector<uint8_t> r(size, 0);
    memcpy(r.data(), name.data(), name.size());
    return r;
}

static std::vector<uint8_t> loader_ioctl(uint32_t sub, const std::vector<uint8_t> &data)
{
    // Loader request layout: a 4-byte sub-code, a 4-byte data length, and then the data.
    std::vector<uint8_t> p(8 + data.size(), 0);
    uint32_t len = (uint32_t)data.size();
    memcpy(&p[0], &sub, 4);
    memcpy(&p[4], &len, 4);
    std::copy(data.begin(), data.end(), p.begin() + 8);
    return p;
}

static std::vector<uint8_t> add_namemap(const std::string &name, int fd)
{
    // Same 76-byte layout as the name-map unload, with the word at offset 32 left at 0 and the
    // descriptor at offset 72.
    std::vector<uint8_t> p = named("kbase.khelper", 76);
    uint32_t len = 36, v = (uint32_t)fd;
    memcpy(&p[36], &len, 4);
    memcpy(&p[40], name.data(), name.size());
    memcpy(&p[72], &v, 4);
    return p;
}

static std::vector<uint8_t> load_qel(const std::string &name, uint32_t flags, std::vector<int> fds,
                                     const elf_mem &image)
{
    // 208-byte header: name at 0, object name at 32, flags at 64, descriptor count at 68,
    // descriptors from 72, a 64-bit image length at 200, and the image from 208.
    std::vector<uint8_t> p = named(name, 208 + (size_t)image.len);
    uint32_t n = (uint32_t)fds.size();
    memcpy(&p[64], &flags, 4);
    memcpy(&p[68], &n, 4);
    for (uint32_t i = 0; i < n; i++)
        memcpy(&p[72 + 4 * i], &fds[i], 4);
    uint64_t len = image.len;
    memcpy(&p[32], "nomaps.o", 8);
    memcpy(&p[200], &len, 8);
    memcpy(&p[208], image.buf, (size_t)image.len);
    return p;
}

TEST(ZavStandin, RefusesWhatTheModuleRefuses)
{
    ZT_NEED_STANDIN();
    ZT_NEED_BPF();
    elf_mem image = {nullptr, 0}, image3 = {nullptr, 0};
    qel_opts opts = {ZQ_JIT_ARCH, 0x81, 0};
    ASSERT_EQ(VIMBO_QEL_ConvertFile2Mem((std::string(ZAV_TOOL_FIXTURE_DIR) + "/nomaps.o").c_str(),
                                        &image, &opts), 0);
    // A container of three maps.
    ASSERT_EQ(VIMBO_QEL_ConvertFile2Mem((std::string(ZAV_TOOL_FIXTURE_DIR) + "/load_maps.o").c_str(),
                                        &image3, &opts), 0);
    const int map = zt_bpf_map_fd(4), prog = zt_bpf_prog_fd();
    ASSERT_GE(map, 0);
    ASSERT_GE(prog, 0);
    // dup() returns a free descriptor number; closing it leaves a number this process does not
    // hold.
    const int closed = dup(1);
    close(closed);

    std::vector<uint8_t> after_name = named("known", 208), after_empty = named("", 208),
                         in_field = named("known", 208);
    after_name[40] = 1;
    after_empty[100] = 1;
    in_field[10] = 'x';
    const struct {
        const char *what;
        uint32_t cmd;
        std::vector<uint8_t> payload;
        int result;
    } cases[] = {
        {"unload, a byte behind the name", 0x30002, after_name, -1998},
        {"unload, a byte behind an empty name", 0x30002, after_empty, -1998},
        {"unload, a byte in the name's field after its end", 0x30002, in_field, -1998},
        {"instance query of 32 bytes", 0x30004, loader_ioctl(1, named("known", 32)), -1998},
        {"instance query of 69 bytes", 0x30004, loader_ioctl(1, named("known", 69)), -1998},
        {"instance query, empty name", 0x30004, loader_ioctl(1, named("", 68)), -1998},
        {"instance query", 0x30004, loader_ioctl(1, named("known", 68)), 0},
        {"load without flag bit 0", 0x30001, load_qel("new", 2, {}, image), -1998},
        {"load, empty name", 0x30001, load_qel("", 1, {}, image), -1998},
        {"load, a descriptor the sender does not hold", 0x30001, load_qel("new", 1, {closed}, image), -1998},
        {"load, a program as a map", 0x30001, load_qel("new", 1, {map, prog}, image), -1998},
        {"load", 0x30001, load_qel("new", 1, {map}, image), 0},
        {"load of 3 maps with no descriptor", 0x30001, load_qel("three", 3, {}, image3), -1998},
        {"load of 3 maps with 1 descriptor", 0x30001, load_qel("three", 3, {map}, image3), -1998},
        {"load of 3 maps with 2 descriptors", 0x30001, load_qel("three", 3, {map, map}, image3), -1998},
        {"load of 3 maps", 0x30001, load_qel("three", 3, {map, map, map}, image3), 0},
        {"name map, a descriptor the sender does not hold", 0x30005, add_namemap("nm", closed), -1998},
        {"name map, a program", 0x30005, add_namemap("nm", prog), -1998},
        {"name map, empty name", 0x30005, add_namemap("", map), -1998},
        {"name map", 0x30005, add_namemap("nm", map), 0},
        {"unload by name", 0x30002, named("new", 208), 0},
        {"unload everything", 0x30002, named("", 208), 0},
        {"unloaded", 0x30004, loader_ioctl(1, named("known", 68)), -1997},
    };
    zt_standin s;
    ASSERT_TRUE(zt_standin_start_with_state(&s, {"instance known"}));
    setenv("ZAV_STANDIN_PORT", std::to_string(s.port).c_str(), 1);
    netlink_handle h;
    NetLink_HandleInit(&h);
    ASSERT_EQ(NetLink_Open(&h, ZAV_NL_FAMILY), 0);
    for (const auto &c : cases)
        EXPECT_EQ(NetLink_Request(&h, c.cmd, c.payload.data(), (int)c.payload.size(), nullptr, 0), c.result)
            << c.what;
    NetLink_Close(&h);
    unsetenv("ZAV_STANDIN_PORT");
    zt_standin_stop(&s);
    close(map);
    close(prog);
    MEM_Free(image.buf, __FILE__, __LINE__);
    MEM_Free(image3.buf, __FILE__, __LINE__);
}

// A field of /proc/PID/status in kB, or -1.
static long proc_status_kb(int pid, const std::string &key)
{
    std::string all = zt_read_file("/proc/" + std::to_string(pid) + "/status");
    // The leading newline anchors the key at a line start, so "VmSize" cannot match inside another
    // key.
    size_t at = all.find("\n" + key + ":");
    if (at == std::string::npos)
        return -1;
    // Skips the newline and the colon, and strtol skips the tab and spaces before the number of
    // kB.
    return strtol(all.c_str() + at + key.size() + 2, nullptr, 10);
}

TEST(ZavStandin, ServesAsSoonAsItAnnounces)
{
    ZT_NEED_STANDIN();
    zt_standin s;
    ASSERT_TRUE(zt_standin_start(&s));
    // The receive buffer is taken before the port is announced ...
    EXPECT_GE(proc_status_kb(s.pid, "VmSize"), 64 * 1024);
    // ... and not cleared: serving a request touches only what it received.
    zt_result r = zt_tool(&s, {"show", "instance"});
    EXPECT_EQ(r.status, 0) << r.err;
    long rss = proc_status_kb(s.pid, "RssAnon");
    EXPECT_GE(rss, 0);
    // Resident anonymous memory stays under 48 MiB after serving a request, so the buffer was not
    // cleared.
    EXPECT_LT(rss, 48 * 1024) << "kB resident";
    zt_standin_stop(&s);
}
