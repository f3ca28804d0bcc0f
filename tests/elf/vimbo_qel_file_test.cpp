/*
 * Converts BPF ELF objects into containers and checks the result byte by byte: a string table
 * first, the symbol table last, the debug sections stripped, and two sections appended for a
 * data-initialisation program and a list of helper ids. The code can optionally be compiled to
 * native code for one of three targets. Fixtures and objects built with tb_elf go through
 * convert(), and check_container() then checks the layout from the image bytes alone. The
 * StandinCompiler fixture installs standin_jit in the agent's compiler slot. Its predictable
 * output lets the tests see each instruction's target byte, and it reports through the globals
 * si_mode, si_calls and si_params. Other tests cover the container readers, in-place edits of map
 * definitions, [ARCH] name expansion, the file entry points, and which side owns the in and out
 * buffers after each kind of failure.
 */
#include "elf/vimbo_qel_file.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "base/zq_arch.h"
#include "elf/elf_encrypt.h"
#include "elf/vimbo_agent.h"
#include "engines/vimbo_jit.h"
#include "tests/elf/elf_build.h"
#include "tests/support/zt.h"
#include "tests/support/zt_digest.h"

static const char ZQ_MOD[] = "vimbo_qel_file_test";

namespace {

typedef std::vector<uint8_t> bytes;

// Objects that every fixture-wide test converts; FixturesPlain compares progs_g.o with progs.o as
// the debug build of the same code.
const char *const FIXTURES[] = {"progs.o", "progs_g.o", "deadfn.o", "deadfn_g.o", "maps36.o"};

// ------------------------------------------------------------ stand-in compiler
// Lays the functions out in record order; each BPF instruction becomes four
// bytes (opcode, registers, target, low byte of the immediate), so the code
// depends on the input and the target only.
enum { SI_OK, SI_FAIL, SI_EMPTY, SI_BAD_OFFSET };
int si_mode = SI_OK;
int si_calls = 0;
jit_params si_params;

int standin_jit(jit_req *req, const jit_params *p)
{
    // The count and the parameters are recorded before the mode check, so they are visible even
    // when SI_FAIL returns -5 and leaves req untouched.
    si_calls++;
    si_params = *p;
    if (si_mode == SI_FAIL)
        return -5;
    // Each 8-byte instruction yields 4 bytes, so the native total is half the BPF size: functions
    // of 16 and 24 bytes give 8 + 12 = 20.
    uint32_t total = 0;
    for (int i = 0; i < req->func_count; i++)
        total += req->funcs[i].size / 2;
    // When there is no code, one byte is requested, so the pointer handed back is still a real
    // allocation.
    uint8_t *nat = (uint8_t *)ZQ_MALLOC(total ? total : 1);
    uint32_t at = 0;
    for (int i = 0; i < req->func_count; i++) {
        func_rec &r = req->funcs[i];
        const uint8_t *src = (const uint8_t *)req->code + r.func_offset;
        for (uint32_t k = 0; k < r.size / 8; k++) {
            nat[at + 4 * k] = src[8 * k];
            nat[at + 4 * k + 1] = src[8 * k + 1];
            // Byte 2 of every native unit is the target, which the Compiled test checks at k = 2,
            // 6, 10 and so on.
            nat[at + 4 * k + 2] = p->arch;
            nat[at + 4 * k + 3] = src[8 * k + 4];
        }
        // Offsets become positions in the native buffer, packed in record order: records of 16 and
        // 24 bytes get native offsets 0 and 8 and sizes 8 and 12.
        r.func_offset = (int32_t)at;
        r.size /= 2;
        at += r.size;
    }
    // Moves the last function to two bytes before the end, so its native range runs past the code
    // and the converter must reject it.
    if (si_mode == SI_BAD_OFFSET && req->func_count)
        req->funcs[req->func_count - 1].func_offset = (int32_t)total - 2;
    req->code = nat;
    // SI_EMPTY still hands over the buffer but reports zero bytes, which the converter reports as
    // "No native code".
    req->code_len = si_mode == SI_EMPTY ? 0 : total;
    return 0;
}

struct StandinCompiler : ::testing::Test {
    void SetUp() override
    {
        // Each test starts with a working compiler and a zero call count; si_params is only read
        // after a conversion has set it.
        si_mode = SI_OK;
        si_calls = 0;
        VIMBO_AgentSetFunc(AGENT_JIT, (void *)standin_jit);
    }
    // the engines' start-up registration put the real driver there
    void TearDown() override { VIMBO_AgentSetFunc(AGENT_JIT, (void *)VIMBO_Jit); }
};

// ------------------------------------------------------------ helpers

struct conv {
    int ret;
    bytes out;
};

conv convert(const bytes &in, uint32_t arch, uint32_t flags = 0)
{
    // Checks the contract of the buffer entry point. On success the container sits alone at offset
    // 0 of an exactly sized buffer. On failure out stays entirely zero. The bytes are copied
    // before the buffer is released.
    elf_mem m = {(uint8_t *)in.data(), in.size()};
    vbuf out = {};
    qel_opts o = {arch, flags, 0};
    conv c;
    c.ret = VIMBO_QEL_ConvertBuf(&m, &out, &o);
    if (c.ret == 0) {
        EXPECT_EQ(out.data_offset, 0u);
        EXPECT_EQ(out.buf_size, out.data_size);
        c.out.assign(out.buf, out.buf + out.data_size);
    } else {
        EXPECT_EQ(out.buf, nullptr);
        EXPECT_EQ(out.data_size | out.buf_size | out.data_offset, 0u);
    }
    VBUF_Release(&out);
    return c;
}

std::string name_of(const elf_mem *m, uint32_t i)
{
    const char *n = ELFLIB_GetSecName(m, ELFLIB_GetSecByID(m, i));
    // Falls back to "?" when no name is found, because building a std::string from a null pointer
    // is undefined; a bad name index then shows up as a mismatch.
    return n ? n : "?";
}

std::vector<std::string> names(const bytes &img)
{
    elf_mem m = tb_mem(const_cast<bytes &>(img));
    std::vector<std::string> v;
    // Starts at 1 because section 0 is the null header, so section i sits at position i - 1, which
    // the Compiled test relies on.
    for (uint32_t i = 1; i < ELFLIB_GetSecNum(&m); i++)
        v.push_back(name_of(&m, i));
    return v;
}

bytes sec_data(const bytes &img, const char *name)
{
    elf_mem m = tb_mem(const_cast<bytes &>(img));
    Elf64_Shdr *s = ELFLIB_GetSecByName(&m, name);
    const uint8_t *d = s ? ELFLIB_GetSecData(&m, s) : nullptr;
    // A missing section, or one without data, gives an empty vector instead of failing.
    return d ? bytes(d, d + ELF_GET(s, sh_size)) : bytes();
}

// Helper ids of code, in first-occurrence order, as big-endian bytes.
bytes helper_ids(const bytes &code)
{
    std::vector<uint32_t> ids;
    // Walks whole 8-byte instructions only, so a trailing partial instruction is ignored.
    for (size_t i = 0; i + 8 <= code.size(); i += 8) {
        // Only call instructions count; a call whose source field is 1 targets a program, not a
        // helper.
        if (code[i] != 0x85 || (code[i + 1] >> 4) == 1)
            continue;
        // The immediate at byte 4 is the id. The linear search keeps first-occurrence order and
        // drops repeats, so 5, 1, 5 gives 5, 1.
        uint32_t id = tb_peek<uint32_t>(code, i + 4);
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    bytes out;
    for (uint32_t id : ids) {
        // Most significant byte first: 3000001 is 0x2DC6C1 and becomes 00 2d c6 c1.
        uint8_t be[4] = {(uint8_t)(id >> 24), (uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id};
        out.insert(out.end(), be, be + 4);
    }
    return out;
}

// Declared in the order sections must appear in a plain container, so sorting the observed classes
// gives the expected sequence.
enum sec_class { C_STRTAB, C_OTHER, C_CODE, C_TEXT, C_INIT, C_DEPENDS, C_REL, C_SYMTAB };

// Checks a container against the format, from its bytes alone: header,
// back-to-back data from 64, the order of section classes, the string
// table's tail, links, the last symbol, the helper list. jit_arch 0: plain.
void check_container(const bytes &img, const bytes &input, uint32_t jit_arch, bool input_order = false)
{
    SCOPED_TRACE("container check");
    // The ELF64 header alone is 64 bytes; anything shorter cannot be a container.
    ASSERT_GE(img.size(), 64u);
    // Every header field except the machine and the section-table fields must come over from the
    // input unchanged.
    Elf64_Ehdr eh = tb_peek<Elf64_Ehdr>(img, 0), ih = tb_peek<Elf64_Ehdr>(input, 0);
    EXPECT_EQ(memcmp(eh.e_ident, ih.e_ident, EI_NIDENT), 0);
    EXPECT_EQ(eh.e_type, ih.e_type);
    EXPECT_EQ(eh.e_version, ih.e_version);
    EXPECT_EQ(eh.e_entry, ih.e_entry);
    EXPECT_EQ(eh.e_phoff, ih.e_phoff);
    EXPECT_EQ(eh.e_flags, ih.e_flags);
    EXPECT_EQ(eh.e_ehsize, ih.e_ehsize);
    EXPECT_EQ(eh.e_phentsize, ih.e_phentsize);
    EXPECT_EQ(eh.e_phnum, ih.e_phnum);
    EXPECT_EQ(eh.e_shentsize, ih.e_shentsize);
    static const uint16_t machines[] = {247, 183, 62, 40};
    // The machine number is indexed by jit_arch; entry 0 is the plain value, which GetJitArch maps
    // back to 0.
    EXPECT_EQ(eh.e_machine, machines[jit_arch]);
    ASSERT_LE(eh.e_shnum, 128);
    // The section header table, 64 bytes per entry, must be the last thing in the image, with
    // nothing after it.
    ASSERT_EQ(eh.e_shoff + 64ull * eh.e_shnum, img.size());
    EXPECT_EQ(eh.e_shstrndx, 1);

    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    for (uint32_t i = 0; i < eh.e_shnum; i++)
        sh[i] = tb_peek<Elf64_Shdr>(img, eh.e_shoff + 64ull * i);
    Elf64_Shdr zero = {};
    // Entry 0 must be the all-zero null section header.
    EXPECT_EQ(memcmp(&sh[0], &zero, 64), 0);
    // Section data starts right after the 64-byte header, and each section follows the previous
    // one with no padding.
    uint64_t at = 64;
    for (uint32_t i = 1; i < eh.e_shnum; i++) {
        ASSERT_EQ(sh[i].sh_offset, at) << "section " << i;
        // A NOBITS section may take no file space. It counts only when the next section starts
        // past it: a 32-byte .bss at 200 followed by a section at 200 leaves at at 200.
        if (sh[i].sh_type != SHT_NOBITS || (i + 1 < eh.e_shnum && sh[i + 1].sh_offset != at))
            at += sh[i].sh_size;
    }
    // After the last section, the running offset must land exactly on the header table.
    EXPECT_EQ(at, eh.e_shoff);

    elf_mem m = tb_mem(const_cast<bytes &>(img));
    uint32_t last = eh.e_shnum - 1;
    std::vector<int> cls;
    for (uint32_t i = 1; i < eh.e_shnum; i++) {
        std::string n = name_of(&m, i);
        bool code = sh[i].sh_type == SHT_PROGBITS && (sh[i].sh_flags & SHF_EXECINSTR);
        // The type is tested before the name, so a REL section is classed as a relocation whatever
        // it is called.
        int c = sh[i].sh_type == SHT_STRTAB     ? C_STRTAB
                : sh[i].sh_type == SHT_SYMTAB   ? C_SYMTAB
                : sh[i].sh_type == SHT_REL      ? C_REL
                : n == ".qel.depends"           ? C_DEPENDS
                : n == ".qel.data.init"         ? C_INIT
                : code && n == ".text"          ? C_TEXT
                : code                          ? C_CODE
                                                : C_OTHER;
        EXPECT_NE(sh[i].sh_type, 0u);
        // Debug, BTF and llvm sections must never reach a container.
        EXPECT_FALSE(n.rfind(".debug", 0) == 0 || n.rfind(".BTF", 0) == 0 || n.rfind(".llvm", 0) == 0) << n;
        if (sh[i].sh_type == SHT_REL) {
            // Relocation sections link to the symbol table, which must be the last section.
            EXPECT_EQ(sh[i].sh_link, last);
        }
        // In a compiled container, .text and the init program are native code like any other
        // section, so they collapse into C_CODE; this is also why the C_INIT count below is zero.
        if (jit_arch && (c == C_CODE || c == C_TEXT || c == C_INIT))
            c = C_CODE;  // native sections, in code order
        else if (input_order && c == C_TEXT)
            c = C_CODE;
        cls.push_back(c);
    }
    std::vector<int> want_order = cls;
    if (jit_arch) {
        // compiled: ".qel.depends" before the native sections
        std::stable_sort(want_order.begin(), want_order.end(), [](int a, int b) {
            // The depends section gets C_OTHER's key, so it may sit among the data sections but
            // must precede all native code, relocations and the symbol table; stable_sort keeps
            // ties in their observed order.
            auto key = [](int k) { return k == C_DEPENDS ? C_CODE - 1 : k == C_CODE ? C_CODE + 0 : k; };
            return (key(a) < key(b));
        });
    } else {
        // Plain: the enum order itself, which is strtab, data, code, .text, init, depends,
        // relocations, symtab.
        std::stable_sort(want_order.begin(), want_order.end());
    }
    EXPECT_EQ(cls, want_order) << "section classes out of order";
    EXPECT_EQ(cls.front(), C_STRTAB);
    EXPECT_EQ(cls.back(), C_SYMTAB);
    // Every container has exactly one depends section, even when it is empty.
    EXPECT_EQ(std::count(cls.begin(), cls.end(), C_DEPENDS), 1);
    EXPECT_EQ(std::count(cls.begin(), cls.end(), C_INIT), jit_arch ? 0 : 1);

    // the string table ends with the two new names
    bytes str = sec_data(img, ".strtab");
    // The first name with its terminator takes 15 bytes and the second takes 13, giving 28.
    std::string tail(".qel.data.init\0.qel.depends\0", 28);
    ASSERT_GE(str.size(), tail.size());
    EXPECT_EQ(std::string(str.end() - 28, str.end()), tail);
    Elf64_Shdr dep = ELF_Load(ELFLIB_GetSecByName(&m, ".qel.depends"));
    // The depends name starts 13 bytes before the end of the table, right after the init name.
    EXPECT_EQ(dep.sh_name, str.size() - 13);
    EXPECT_EQ(dep.sh_type, (uint32_t)SHT_PROGBITS);
    // Apart from name, type, offset and size, every header field of the depends section is zero.
    EXPECT_EQ(dep.sh_flags | dep.sh_addr | dep.sh_link | dep.sh_info | dep.sh_addralign | dep.sh_entsize, 0u);
    // Only whole 4-byte ids, and at most 4096 bytes, which is 1024 ids: the limit that HelperList
    // tests.
    EXPECT_EQ(dep.sh_size % 4, 0u);
    EXPECT_LE(dep.sh_size, 4096u);

    // the last symbol is the data-initialisation program's
    Elf64_Shdr st = sh[last];
    ASSERT_EQ(st.sh_type, (uint32_t)SHT_SYMTAB);
    // Each ELF64 symbol is 24 bytes, so the last one starts 24 bytes before the end of the table.
    Elf64_Sym s = tb_peek<Elf64_Sym>(img, st.sh_offset + st.sh_size - 24);
    // Its name is the first of the two appended strings, 28 bytes from the end of the table.
    EXPECT_EQ(s.st_name, str.size() - 28);
    // An st_info of 2 marks a local function symbol; its value is 0 because the program starts its
    // section.
    EXPECT_EQ(s.st_info, 2);
    EXPECT_EQ(s.st_value, 0u);
    if (!jit_arch) {
        int init = ELFLIB_GetSecIDByName(&m, ".qel.data.init");
        EXPECT_EQ(s.st_shndx, init);
        EXPECT_EQ(s.st_size, sh[init].sh_size);
        EXPECT_EQ(sh[init].sh_flags, (uint64_t)SHF_EXECINSTR);
        // Besides the closing 8-byte instruction, the init program holds a whole number of 40-byte
        // groups; with no group it is 8 bytes long.
        EXPECT_EQ((sh[init].sh_size - 8) % 40, 0u);
        bytes d = sec_data(img, ".qel.data.init");
        EXPECT_EQ(bytes(d.end() - 8, d.end()), (bytes{0x95, 0, 0, 0, 0, 0, 0, 0}));

        // the helper list against the code
        bytes code;
        for (uint32_t i = 1; i < eh.e_shnum; i++)
            if (sh[i].sh_type == SHT_PROGBITS && (sh[i].sh_flags & SHF_EXECINSTR))
                code.insert(code.end(), img.begin() + (long)sh[i].sh_offset,
                            img.begin() + (long)(sh[i].sh_offset + sh[i].sh_size));
        EXPECT_EQ(sec_data(img, ".qel.depends"), helper_ids(code));
    }
}

uint64_t fnv1a(const bytes &b)
{
    return zt_fnv1a(b.data(), b.size());
}

bytes fixture(const char *name)
{
    bytes b = tb_fixture(name);
    // A missing fixture gives an empty vector plus a failed expectation, so the later asserts fail
    // with a clear cause.
    EXPECT_FALSE(b.empty()) << name << " missing";
    return b;
}

bytes scrambled(bytes b)
{
    // b is a copy taken by value and is scrambled in place through a view, so the caller's bytes
    // are left unchanged.
    elf_mem m = tb_mem(b);
    ELFLIB_Encrypt(&m);
    return b;
}

std::vector<bpf_insn> exit_code(size_t n)
{
    // Gives n - 1 filler instructions and then 0x95; n must be at least 1 because back() needs an
    // element.
    std::vector<bpf_insn> c(n, tb_insn(0xb7, 0, 0, 0, 0));
    c.back() = tb_insn(0x95, 0, 0, 0, 0);
    return c;
}

// An object whose one program calls the helpers of ids in order.
bytes helper_object(const std::vector<int32_t> &ids)
{
    std::vector<bpf_insn> c;
    for (int32_t id : ids)
        c.push_back(tb_insn(0x85, 0, 0, 0, id));
    c.push_back(tb_insn(0x95, 0, 0, 0, 0));
    tb_elf e;
    uint32_t p = e.add_code("xdp", c);
    // The single program symbol covers every instruction, at 8 bytes each.
    e.sym("prog", STT_FUNC, (uint16_t)p, 0, c.size() * 8);
    return e.build();
}

}  // namespace

// ------------------------------------------------------------ plain containers

TEST(QelConvert, FixturesPlain)
{
    for (const char *f : FIXTURES) {
        SCOPED_TRACE(f);
        bytes in = fixture(f);
        // Flag 0x40 is checked with the input order of code sections allowed; flag 0 must give the
        // standard class order.
        for (uint32_t flags : {0u, 0x40u}) {
            conv c = convert(in, 0, flags);
            ASSERT_EQ(c.ret, 0) << ErrCode_GetInfo();
            check_container(c.out, in, 0, flags != 0);
        }
    }
    // the debug build gives the same sections
    EXPECT_EQ(names(convert(fixture("progs_g.o"), 0).out), names(convert(fixture("progs.o"), 0).out));
    // The full plain layout: string table, data sections, program sections, .text after them, then
    // the two appended sections and the symbol table.
    std::vector<std::string> want = {".strtab", "maps", ".data", ".rodata.cst8", ".bss", ".rodata.str1.1",
                                     ".rodata.cst16", ".rodata", "socket/one", "kprobe/two", ".text",
                                     ".qel.data.init", ".qel.depends", ".symtab"};
    EXPECT_EQ(names(convert(fixture("progs.o"), 0).out), want);
}

// An object of maps only gets the data-initialisation program alone, which
// compiles for every target.
TEST(QelConvert, MapsOnlyObjectForEveryTarget)
{
    bytes in = fixture("mapsonly.o");
    // Four targets with two flag sets each, so eight conversions of the same object.
    for (uint32_t arch = 0; arch < 4; arch++) {
        for (uint32_t flags : {0x01u, 0x81u}) {
            conv c = convert(in, arch, flags);
            ASSERT_EQ(c.ret, 0) << "target " << arch << " flags 0x" << std::hex << flags << ": " << ErrCode_GetInfo();
            check_container(c.out, in, arch);
        }
    }
}

TEST(QelConvert, Reconversion)
{
    for (const char *f : FIXTURES) {
        SCOPED_TRACE(f);
        bytes in = fixture(f);
        conv c = convert(in, 0);
        ASSERT_EQ(c.ret, 0);
        // Feeding a conversion's output back in must reproduce it byte for byte.
        EXPECT_EQ(convert(c.out, 0).out, c.out) << "a plain container converts to itself";
        EXPECT_EQ(convert(scrambled(c.out), 0).out, c.out) << "also when stored scrambled";
        EXPECT_EQ(convert(scrambled(in), 0).out, c.out) << "a scrambled object is converted like a plain one";
    }
}

TEST(QelConvert, HelperList)
{
    // order of first occurrence, no duplicates, big-endian; program calls
    // (source 1) are no helpers
    std::vector<int32_t> ids = {5, 1, 5, 3000001, 1, 2000003};
    tb_elf e;
    std::vector<bpf_insn> c;
    for (int32_t id : ids)
        c.push_back(tb_insn(0x85, 0, 0, 0, id));
    // A call with source 1, to the sub-program, which both helper_ids and the converter must skip.
    c.push_back(tb_insn(0x85, 0, 1, 0, 1));
    c.push_back(tb_insn(0x95, 0, 0, 0, 0));
    c.push_back(tb_insn(0x95, 0, 0, 0, 0));
    uint32_t p = e.add_code("xdp", c);
    // prog covers all instructions but the last; sub is the final exit alone.
    e.sym("prog", STT_FUNC, (uint16_t)p, 0, (c.size() - 1) * 8);
    e.sym("sub", STT_FUNC, (uint16_t)p, (c.size() - 1) * 8, 8);
    bytes in = e.build();
    conv r = convert(in, 0);
    ASSERT_EQ(r.ret, 0) << ErrCode_GetInfo();
    EXPECT_EQ(sec_data(r.out, ".qel.depends"),
              (bytes{0, 0, 0, 5, 0, 0, 0, 1, 0, 0x2d, 0xc6, 0xc1, 0, 0x1e, 0x84, 0x83}));
    check_container(r.out, in, 0);

    // no helper: an empty section without data
    conv none = convert(helper_object({}), 0);
    ASSERT_EQ(none.ret, 0);
    elf_mem m = tb_mem(none.out);
    Elf64_Shdr *d = VIMBO_QEL_GetDependsSec(&m);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ELF_GET(d, sh_size), 0u);
    EXPECT_EQ(VIMBO_QEL_GetDependsCount(&m), 0u);
    // A zero-size section takes no bytes, so the section after it starts at the same offset.
    Elf64_Shdr *next = ELFLIB_GetSecByID(&m, ELFLIB_GetSecID(&m, d) + 1);
    EXPECT_EQ(ELF_GET(next, sh_offset), ELF_GET(d, sh_offset));

    // 1024 distinct ids convert; a 1025th fails with the red line
    std::vector<int32_t> many;
    // The ids 1000 to 2023, all distinct: exactly at the limit.
    for (int i = 0; i < 1024; i++)
        many.push_back(1000 + i);
    conv ok = convert(helper_object(many), 0);
    ASSERT_EQ(ok.ret, 0);
    elf_mem mo = tb_mem(ok.out);
    EXPECT_EQ(VIMBO_QEL_GetDependsCount(&mo), 1024u);
    // The last id, 2023, is stored big-endian at 4 * 1023 bytes into the section, the same byte
    // order htonl gives.
    EXPECT_EQ(tb_peek<uint32_t>(ok.out, ELF_GET(VIMBO_QEL_GetDependsSec(&mo), sh_offset) + 4 * 1023), htonl(2023));
    // 7 is not among 1000 to 2023, so the list now has 1025 distinct ids.
    many.push_back(7);
    zt_capture_begin();
    conv bad = convert(helper_object(many), 0);
    zt_captured out = zt_capture_end();
    EXPECT_LT(bad.ret, 0);
    EXPECT_EQ(out.out, "\e[91mhelper depends record error\e[0m\r\n");
}

TEST(QelConvert, UnreferencedGlobalData)
{
    tb_elf e;
    // The first instruction, with its empty second slot, is where the relocation to .rodata
    // points.
    uint32_t t = e.add_code("xdp", {tb_insn(0x18, 1, 0, 0, 0), tb_insn(0, 0, 0, 0, 0), tb_insn(0x95, 0, 0, 0, 0)});
    uint32_t used = e.add(".rodata", SHT_PROGBITS, SHF_ALLOC, bytes(8, 1));
    uint32_t unused = e.add(".rodata.x", SHT_PROGBITS, SHF_ALLOC, bytes(8, 2));
    uint32_t dbg_only = e.add(".rodata.y", SHT_PROGBITS, SHF_ALLOC, bytes(8, 3));
    uint32_t dbg = e.add(".debug_info", SHT_PROGBITS, 0, bytes(16, 0));
    e.sym("prog", STT_FUNC, (uint16_t)t, 0, 24);
    // Only .rodata is reached from code. .rodata.x has just an object symbol and .rodata.y is
    // referenced only from debug info, so both are dropped along with .debug_info.
    e.rel(t, 0, e.sec_sym((uint16_t)used));
    e.sym("x", STT_OBJECT, (uint16_t)unused, 0, 8);
    e.rel(dbg, 0, e.sec_sym((uint16_t)dbg_only));
    bytes in = e.build();
    conv c = convert(in, 0);
    ASSERT_EQ(c.ret, 0) << ErrCode_GetInfo();
    EXPECT_EQ(names(c.out), (std::vector<std::string>{".strtab", ".rodata", "xdp", ".qel.data.init", ".qel.depends",
                                                       ".symtab"}));
    check_container(c.out, in, 0);
}

// ------------------------------------------------------------ compiled containers

TEST_F(StandinCompiler, Compiled)
{
    for (const char *f : FIXTURES) {
        SCOPED_TRACE(f);
        bytes in = fixture(f);
        conv plain = convert(in, 0);
        ASSERT_EQ(plain.ret, 0);
        for (uint32_t arch : {1u, 2u, 3u}) {
            conv c = convert(in, arch, 0x181);
            ASSERT_EQ(c.ret, 0) << ErrCode_GetInfo();
            check_container(c.out, in, arch);
            EXPECT_EQ(si_params.arch, arch);
            EXPECT_EQ(si_params.flags, JIT_F_CTX_DATA | JIT_F_CTX_ARG | 1);
            // compiling a plain container gives the same
            EXPECT_EQ(convert(plain.out, arch, 0x181).out, c.out);
            // only compiled, once: same target unchanged, another refused
            int before = si_calls;
            // An already compiled container, converted for its own target, scrambled, or as plain,
            // comes back unchanged without calling the compiler.
            EXPECT_EQ(convert(c.out, arch).out, c.out);
            EXPECT_EQ(convert(scrambled(c.out), arch).out, c.out);
            EXPECT_EQ(convert(c.out, 0).out, c.out);
            EXPECT_EQ(si_calls, before);
            ErrCode_Clear();
            // arch % 3 + 1 maps 1, 2, 3 to 2, 3, 1, which is always a different target, and that
            // target is refused.
            EXPECT_EQ(convert(c.out, arch % 3 + 1).ret, -1);
            EXPECT_STREQ(ErrCode_GetInfo(), "Has jitted");

            // native sections replace the code sections with function
            // symbols, in the same order; symbol values stay BPF offsets
            elf_mem pm = tb_mem(plain.out), cm = tb_mem(c.out);
            std::vector<std::string> pn = names(plain.out), cn = names(c.out);
            std::vector<std::string> code_p, code_c;
            for (uint32_t i = 1; i < ELFLIB_GetSecNum(&pm); i++) {
                Elf64_Shdr *s = ELFLIB_GetSecByID(&pm, i);
                // In the plain container a program section counts only if it holds a function
                // symbol; sections without one are not written in compiled form.
                if (ELFLIB_IsProgSec(s) && ELFLIB_GetSymNumInSec(&pm, i, STT_FUNC) > 0)
                    code_p.push_back(pn[i - 1]);
            }
            for (uint32_t i = 1; i < ELFLIB_GetSecNum(&cm); i++) {
                Elf64_Shdr *s = ELFLIB_GetSecByID(&cm, i);
                if (ELFLIB_IsProgSec(s)) {
                    code_c.push_back(cn[i - 1]);
                    // each BPF instruction of the section's functions gave 4 bytes
                    bytes nat = sec_data(c.out, cn[i - 1].c_str());
                    ASSERT_EQ(nat.size(), ELF_GET(s, sh_size));
                    for (size_t k = 2; k < nat.size(); k += 4)
                        ASSERT_EQ(nat[k], arch);
                }
            }
            EXPECT_EQ(code_c, code_p);
            Elf64_Shdr *ps = ELFLIB_GetSymtabSec(&pm), *cs = ELFLIB_GetSymtabSec(&cm);
            ASSERT_EQ(ELF_GET(ps, sh_size), ELF_GET(cs, sh_size));
            // Symbol values are compared index by index, so both symbol tables must also list
            // their symbols in the same order.
            for (uint32_t k = 0; k < ELFLIB_GetSymNum(ps); k++)
                EXPECT_EQ(ELF_GET(ELFLIB_GetSymByID(&pm, k), st_value), ELF_GET(ELFLIB_GetSymByID(&cm, k), st_value));
            // Compilation leaves the helper list exactly as the plain container had it.
            EXPECT_EQ(sec_data(c.out, ".qel.depends"), sec_data(plain.out, ".qel.depends"));
        }
    }
}

// A code section whose only symbol is its section symbol is not written.
TEST_F(StandinCompiler, SectionWithoutFunctions)
{
    tb_elf e;
    uint32_t a = e.add_code("xdp", exit_code(2));
    uint32_t b = e.add_code("tc", exit_code(3));
    e.sym("prog", STT_FUNC, (uint16_t)a, 0, 16);
    // tc has only its section symbol, so it is left out; only xdp and the init program become
    // native.
    e.sec_sym((uint16_t)b);
    bytes in = e.build();
    conv c = convert(in, 1);
    ASSERT_EQ(c.ret, 0) << ErrCode_GetInfo();
    EXPECT_EQ(names(c.out), (std::vector<std::string>{".strtab", ".qel.depends", "xdp", ".qel.data.init", ".symtab"}));
    check_container(c.out, in, 1);
    // Two 8-byte instructions become 8 native bytes; the init program is its lone closing
    // instruction, 8 bytes halved to 4.
    EXPECT_EQ(sec_data(c.out, "xdp").size(), 8u);
    EXPECT_EQ(sec_data(c.out, ".qel.data.init").size(), 4u);
}

// The same bytes from every build, for every target: digests of the
// containers made by the native build.
TEST_F(StandinCompiler, SameBytesOnEveryBuild)
{
    ZT_NEED_DIGEST_CLANG();
    const zt_digest_row want[] = {
#include "tests/elf/qel_digests.inc"
    };
    std::string table;
    for (const char *f : FIXTURES) {
        uint64_t d[4];
        for (uint32_t arch = 0; arch < 4; arch++)
            d[arch] = fnv1a(convert(fixture(f), arch, 0x81).out);
        zt_digest_expect(want, std::size(want), f, d, &table);
    }
    zt_digest_report(table);
}

// The same with the real driver and back ends: every build compiles the
// fixtures for all three targets and must give the native build's bytes.
TEST(QelConvert, RealCompilerSameBytesOnEveryBuild)
{
    ZT_NEED_DIGEST_CLANG();
    const zt_digest_row want[] = {
#include "tests/elf/qel_digests_jit.inc"
    };
    std::string table;
    for (const char *f : FIXTURES) {
        bytes in = fixture(f);
        uint64_t d[4];
        for (uint32_t arch = 0; arch < 4; arch++) {
            conv c = convert(in, arch, 0x81);
            // Every target must convert with the real compiler and pass the same layout checks
            // before its digest is taken.
            ASSERT_EQ(c.ret, 0) << f << " target " << arch << ": " << ErrCode_GetInfo();
            check_container(c.out, in, arch);
            d[arch] = fnv1a(c.out);
        }
        zt_digest_expect(want, std::size(want), f, d, &table);
    }
    zt_digest_report(table);
}

TEST_F(StandinCompiler, CompilerFailures)
{
    bytes in = fixture("progs.o");
    struct {
        int mode;
        int code;
        const char *msg;
    } cases[] = {
        {SI_FAIL, -5, nullptr},
        {SI_EMPTY, -1, "No native code"},
        {SI_BAD_OFFSET, -1, "Native func out of code"},
    };
    // Each mode is tried on its own: an error code from the compiler is passed on unchanged, while
    // bad native output gives -1 with its own message.
    for (auto &c : cases) {
        si_mode = c.mode;
        ErrCode_Clear();
        conv r = convert(in, 2);
        EXPECT_EQ(r.ret, c.code) << c.mode;
        if (c.msg) {
            EXPECT_STREQ(ErrCode_GetInfo(), c.msg);
        }
    }
    // no compiler installed
    VIMBO_AgentSetFunc(AGENT_JIT, nullptr);
    zt_capture_begin();
    conv r = convert(in, 1);
    zt_capture_end();
    // With no compiler installed, the conversion fails with -34; TearDown puts the real driver
    // back afterwards.
    EXPECT_EQ(r.ret, -34);
}

// Who owns what after each step fails, and after success; the sanitizers
// of the native build catch any leak or double free.
TEST_F(StandinCompiler, OwnershipOnFailure)
{
    bytes object = fixture("progs.o");
    bytes plain = convert(object, 0).out;
    bytes compiled = convert(object, 1).out;

    tb_elf u;  // fails at the data-initialisation step
    uint32_t t = u.add_code("prog", exit_code(2));
    uint32_t d = u.add(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, bytes(8, 0));
    u.sym("prog", STT_FUNC, (uint16_t)t, 0, 16);
    // The .data relocation targets ext, a symbol with no section.
    u.rel(d, 0, u.sym("ext", STT_NOTYPE, 0, 0));
    u.rel(t, 0, u.sym("held", STT_OBJECT, (uint16_t)d, 0, 8));  // keeps .data
    std::vector<int32_t> ids;
    // 1025 distinct ids, one past the limit of the depends section.
    for (int i = 0; i < 1025; i++)
        ids.push_back(i);

    struct {
        const char *what;
        bytes input;
        uint32_t arch;
        int mode;
        bool in_kept;  // in still holds the caller's own buffer
    } cases[] = {
        {"header", bytes(object.begin(), object.begin() + 63), 0, SI_OK, true},
        {"data init", u.build(), 0, SI_OK, false},
        {"depends", helper_object(ids), 0, SI_OK, false},
        {"compiler", object, 1, SI_FAIL, false},
        {"native size", object, 1, SI_EMPTY, false},
        {"has jitted", compiled, 2, SI_OK, true},
        {"compile a container", plain, 3, SI_FAIL, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        si_mode = c.mode;
        // The input is a heap copy because the converter may replace in's buffer, and the test
        // must free whatever buffer is left there.
        elf_mem in = {(uint8_t *)ZQ_MALLOC(c.input.size()), c.input.size()};
        memcpy(in.buf, c.input.data(), c.input.size());
        uint8_t *mine = in.buf;
        vbuf out = {};
        qel_opts o = {c.arch, 0, 0};
        zt_capture_begin();
        // The internal step takes over in: after a failure in still owns a buffer, and after
        // success it is emptied.
        int r = _vimbo_qel_convert(&in, &out, &o);
        zt_capture_end();
        EXPECT_LT(r, 0);
        EXPECT_EQ(out.buf, nullptr);
        EXPECT_EQ(out.buf_size | out.data_size | out.data_offset | out.flags, 0u);
        ASSERT_NE(in.buf, nullptr);
        if (c.in_kept) {
            EXPECT_EQ(in.buf, mine);
        }
        // A replaced buffer holds an intermediate image, so only a header's 64 bytes are required
        // of it.
        EXPECT_GE(in.len, c.in_kept ? c.input.size() : 64u);
        ZQ_FREE(in.buf);
    }

    // success: in emptied, out holds the container alone
    for (uint32_t arch : {0u, 1u}) {
        // A direct conversion with flags 0 must give the same bytes as the convert() calls above,
        // both plain and for target 1.
        si_mode = SI_OK;
        elf_mem in = {(uint8_t *)ZQ_MALLOC(object.size()), object.size()};
        memcpy(in.buf, object.data(), object.size());
        vbuf out = {};
        qel_opts o = {arch, 0, 0};
        ASSERT_EQ(_vimbo_qel_convert(&in, &out, &o), 0);
        EXPECT_EQ(in.buf, nullptr);
        EXPECT_EQ(in.len, 0u);
        EXPECT_EQ(out.data_offset, 0u);
        EXPECT_EQ(out.buf_size, out.data_size);
        EXPECT_EQ(bytes(out.buf, out.buf + out.data_size), arch ? compiled : plain);
        VBUF_Release(&out);
    }
}

#ifdef ZAV_TEST_HOOKS
// Every allocation of the pipeline fails once in turn, plain and compiled
// by the real driver: each failure leaves out empty and the last image in
// in, never a leak or a double free.
TEST(QelConvert, EveryAllocationFails)
{
    bytes object = fixture("progs.o");
    bytes plain = convert(object, 0).out;
    for (uint32_t arch : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(arch);
        long n = 0;
        // n is the number of allocations allowed before one fails; raising it one step at a time
        // reaches every allocation until the whole conversion succeeds.
        for (;; n++) {
            elf_mem in = {(uint8_t *)ZQ_MALLOC(object.size()), object.size()};
            memcpy(in.buf, object.data(), object.size());
            vbuf out = {};
            qel_opts o = {arch, 0x81, 0};
            MEM_TestFailAfter(n);
            int r = _vimbo_qel_convert(&in, &out, &o);
            // Failure injection is switched off before any check, so the test's own code allocates
            // normally.
            MEM_TestFailAfter(-1);
            if (r == 0) {
                EXPECT_EQ(in.buf, nullptr);
                if (arch == 0) {
                    EXPECT_EQ(bytes(out.buf, out.buf + out.data_size), plain);
                }
                VBUF_Release(&out);
                break;
            }
            EXPECT_LT(r, 0);
            EXPECT_EQ(out.buf, nullptr) << n;
            EXPECT_EQ(out.buf_size | out.data_size | out.data_offset | out.flags, 0u);
            EXPECT_NE(in.buf, nullptr) << n;
            ZQ_FREE(in.buf);
            ASSERT_LT(n, 100000);
        }
        // More than four allocations must have been passed before the conversion succeeded.
        EXPECT_GT(n, 4) << "allocations of the pipeline";
    }
    // the public entry points
    std::string src = std::string(ZAV_ELF_FIXTURE_DIR) + "/progs.o";
    std::string dst = zt_temp_dir() + "/x.qel";
    // The same budget is set afresh for each of the three entry points, and the loop ends only
    // when all three succeed with it.
    for (long n = 0;; n++) {
        elf_mem m = {nullptr, 0};
        qel_opts o = {0, 0, 0};
        MEM_TestFailAfter(n);
        int a = VIMBO_QEL_ConvertFile2Mem(src.c_str(), &m, &o);
        MEM_TestFailAfter(n);
        int b = VIMBO_QEL_ConvertFile2File(src.c_str(), dst.c_str(), &o);
        MEM_TestFailAfter(n);
        vbuf v = {};
        elf_mem obj = {object.data(), object.size()};
        int c = VIMBO_QEL_ConvertBuf(&obj, &v, &o);
        MEM_TestFailAfter(-1);
        if (a == 0)
            VIMBO_QEL_FreeMem(&m);
        else
            EXPECT_EQ(m.buf, nullptr);
        // A buffer exists exactly when the call succeeded.
        EXPECT_EQ(c == 0, v.buf != nullptr);
        VBUF_Release(&v);
        if (a == 0 && b == 0 && c == 0)
            break;
        ASSERT_LT(n, 100000);
    }
}
#endif

TEST(QelConvert, ShortInput)
{
    bytes in = fixture("progs.o");
    // One byte short of the 64-byte ELF64 header.
    in.resize(63);
    ErrCode_Clear();
    EXPECT_EQ(convert(in, 0).ret, -1);
    EXPECT_STREQ(ErrCode_GetInfo(), "Can't get elf header");
    elf_mem m = tb_mem(in);
    EXPECT_FALSE(VIMBO_QEL_IsQelMem(&m));
}

// ------------------------------------------------------------ readers

TEST(QelReaders, DependsJitArchAndProgs)
{
    conv c = convert(fixture("progs.o"), 0);
    ASSERT_EQ(c.ret, 0);
    elf_mem m = tb_mem(c.out);
    EXPECT_TRUE(VIMBO_QEL_IsQelMem(&m));
    Elf64_Shdr *d = VIMBO_QEL_GetDependsSec(&m);
    ASSERT_NE(d, nullptr);
    // The count is the section size in whole 4-byte ids.
    EXPECT_EQ(VIMBO_QEL_GetDependsCount(&m), ELF_GET(d, sh_size) / 4);
    EXPECT_EQ(VIMBO_QEL_GetDependsData(&m), c.out.data() + ELF_GET(d, sh_offset));
    EXPECT_EQ(VIMBO_QEL_GetProgsSize(&m), ELFLIB_GetProgsSize(&m));
    Elf64_Shdr *first = ELFLIB_GetSecByName(&m, "socket/one");
    EXPECT_EQ(VIMBO_QEL_GetFirstProgData(&m), c.out.data() + ELF_GET(first, sh_offset));
    EXPECT_EQ(VIMBO_QEL_GetJitArch(&m), 0) << "e_machine 247";

    bytes six = c.out;
    // Patches the depends header's sh_size to 6; the count rounds down to one id.
    tb_poke<uint64_t>(six, (uint64_t)((uint8_t *)d - c.out.data()) + offsetof(Elf64_Shdr, sh_size), 6);
    elf_mem m6 = tb_mem(six);
    EXPECT_EQ(VIMBO_QEL_GetDependsCount(&m6), 1u);

    // Machines with no target, 0 and 3, read as 0, the same as the plain value.
    struct {
        uint16_t machine;
        int arch;
    } machines[] = {{183, 1}, {62, 2}, {40, 3}, {247, 0}, {0, 0}, {3, 0}};
    for (auto &t : machines) {
        // A 20-byte image is just long enough to hold e_machine at offset 18.
        bytes h(20, 0);
        tb_poke<uint16_t>(h, 18, t.machine);
        elf_mem hm = tb_mem(h);
        EXPECT_EQ(VIMBO_QEL_GetJitArch(&hm), t.arch) << t.machine;
        // With 19 bytes the two-byte field would end past the image, so the reader gives 0 instead
        // of reading beyond it.
        hm.len = 19;
        EXPECT_EQ(VIMBO_QEL_GetJitArch(&hm), 0) << "the field is not inside the image";
    }

    bytes obj = fixture("progs.o");
    elf_mem om = tb_mem(obj);
    EXPECT_FALSE(VIMBO_QEL_IsQelMem(&om));
    EXPECT_EQ(VIMBO_QEL_GetDependsSec(&om), nullptr);
    EXPECT_EQ(VIMBO_QEL_GetDependsCount(&om), 0u);
    EXPECT_EQ(VIMBO_QEL_GetDependsData(&om), nullptr);
}

TEST(QelReaders, Maps)
{
    conv c = convert(fixture("progs.o"), 0);
    ASSERT_EQ(c.ret, 0);
    elf_mem m = tb_mem(c.out);
    map_sec_info info = {};
    // progs.o has three 28-byte definitions, back to back from info.defs.
    ASSERT_EQ(VIMBO_QEL_GetMapInfo(&m, &info), 3);
    EXPECT_EQ(info.def_size, 28u);
    EXPECT_EQ(VIMBO_QEL_GetMapIndexByName(&m, "counts"), 0);
    EXPECT_EQ(VIMBO_QEL_GetMapIndexByName(&m, "events"), 1);
    EXPECT_EQ(VIMBO_QEL_GetMapIndexByName(&m, "names"), 2);
    EXPECT_EQ(VIMBO_QEL_GetMapIndexByName(&m, "nothing"), -1);

    const uint32_t def[5] = {9, 8, 7, 6, 5};
    // 0x05 sets bits 0 and 2, so only fields 0 and 2 are written; 0x1f sets all five bits.
    uint8_t all = 0x1f, some = 0x05;
    ASSERT_EQ(_vimbo_qel_modify_map(&m, 1, def, &some), 0);
    // Map 1 starts at 28: field 0 takes 9, field 1 keeps its 4, and field 2 takes 7.
    EXPECT_EQ(tb_peek<uint32_t>(c.out, (uint64_t)(info.defs - c.out.data()) + 28), 9u);
    EXPECT_EQ(tb_peek<uint32_t>(c.out, (uint64_t)(info.defs - c.out.data()) + 28 + 4), 4u) << "bit 1 clear";
    EXPECT_EQ(tb_peek<uint32_t>(c.out, (uint64_t)(info.defs - c.out.data()) + 28 + 8), 7u);
    ASSERT_EQ(_vimbo_qel_modify_map(&m, 2, def, &all), 0);
    // Map 2 starts at 56. Field 4, at +16, takes the fifth value, while the word at +24, past the
    // five fields, is kept.
    EXPECT_EQ(tb_peek<uint32_t>(c.out, (uint64_t)(info.defs - c.out.data()) + 56 + 16), 5u);
    EXPECT_EQ(tb_peek<uint32_t>(c.out, (uint64_t)(info.defs - c.out.data()) + 56 + 24), 0x1000000u) << "pinning kept";
    // Index 3 is past the three maps and gives -20.
    EXPECT_EQ(_vimbo_qel_modify_map(&m, 3, def, &all), -20);

    // definitions of 16 and of 8 bytes: nothing is written past them
    for (uint32_t size : {16u, 8u}) {
        tb_elf e;
        e.add_code(".text", exit_code(1));
        uint32_t maps = e.add("maps", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, bytes(2 * size, 0xaa));
        e.sym("a", STT_OBJECT, (uint16_t)maps, 0, size);
        e.sym("b", STT_OBJECT, (uint16_t)maps, size, size);
        bytes img = e.build();
        elf_mem em = tb_mem(img);
        uint64_t at = ELF_GET(ELFLIB_GetSecByName(&em, "maps"), sh_offset);
        ASSERT_EQ(_vimbo_qel_modify_map(&em, 0, def, &all), 0);
        for (uint32_t k = 0; k < size / 4; k++)
            EXPECT_EQ(tb_peek<uint32_t>(img, at + 4 * k), def[k]);
        EXPECT_EQ(tb_peek<uint32_t>(img, at + size), 0xaaaaaaaau) << "the next definition is untouched";
    }

    // no maps at all
    tb_elf n;
    n.add_code(".text", exit_code(1));
    bytes ni = n.build();
    elf_mem nm = tb_mem(ni);
    EXPECT_EQ(_vimbo_qel_modify_map(&nm, 0, def, &all), -20);
    EXPECT_EQ(VIMBO_QEL_GetMapIndexByName(&nm, "a"), -1);
}

TEST(QelReaders, ExpandArchName)
{
    char buf[256];
    struct {
        const char *src;
        uint32_t size;
        std::string want;
    } cases[] = {
        {"/opt/prog_[ARCH].o", 256, std::string("/opt/prog_") + ZQ_ARCH_NAME + ".o"},
        {"[ARCH]/[ARCH].o", 256, std::string(ZQ_ARCH_NAME) + "/" + ZQ_ARCH_NAME + ".o"},
        {"/opt/plain.o", 256, "/opt/plain.o"},
        {"/opt/prog_[ARCH].o", 8, "/opt/pr"},
    };
    // Every [ARCH] is replaced; with room for 8 bytes the result is cut to 7 characters plus a
    // terminator.
    for (auto &c : cases) {
        EXPECT_EQ(VIMBO_QEL_ExpandArchName(c.src, buf, c.size), 0);
        EXPECT_EQ(std::string(buf), c.want) << c.src;
    }
}

#ifdef ZAV_TEST_HOOKS
// Without memory for the expansion the name is empty, never unterminated,
// and the failure is passed on.
TEST(QelReaders, ExpandArchNameWithoutMemory)
{
    std::string src = "/opt/" + std::string(300, 'p') + "_[ARCH].o";
    char buf[512];
    // The buffer is filled with 'z' beforehand, so a missing terminator would show.
    memset(buf, 'z', sizeof buf);
    MEM_TestFailAfter(0);
    int r = VIMBO_QEL_ExpandArchName(src.c_str(), buf, sizeof buf);
    MEM_TestFailAfter(-1);
    EXPECT_EQ(r, ZQ_ERR_NO_MEMORY);
    EXPECT_EQ(buf[0], 0);
}
#endif

// ------------------------------------------------------------ files

TEST(QelFiles, EntryPoints)
{
    std::string dir = zt_temp_dir();
    std::string src = std::string(ZAV_ELF_FIXTURE_DIR) + "/progs.o";
    bytes plain = convert(fixture("progs.o"), 0).out;
    ASSERT_FALSE(plain.empty());

    elf_mem m = {nullptr, 0};
    // Converting the file with default options must equal the in-memory plain conversion.
    ASSERT_EQ(VIMBO_QEL_ConvertFile(src.c_str(), &m), 0);
    EXPECT_EQ(bytes(m.buf, m.buf + m.len), plain);
    VIMBO_QEL_FreeMem(&m);
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_EQ(m.len, 0u);
    // FreeMem accepts a null pointer.
    VIMBO_QEL_FreeMem(nullptr);

    // Points at unrelated memory with length 77, to show that failed calls leave the caller's view
    // untouched.
    elf_mem untouched = {(uint8_t *)&m, 77};
    qel_opts o = {0, 0, 0};
    EXPECT_EQ(VIMBO_QEL_ConvertFile2Mem((dir + "/missing.o").c_str(), &untouched, &o), -1);
    EXPECT_EQ(untouched.len, 77u);
    bytes short_obj = fixture("progs.o");
    // 40 bytes, shorter than an ELF64 header.
    short_obj.resize(40);
    std::string shortp = dir + "/short.o";
    FILE_WriteFile(shortp.c_str(), short_obj.data(), (int)short_obj.size());
    EXPECT_EQ(VIMBO_QEL_ConvertFile2Mem(shortp.c_str(), &untouched, &o), -1);
    EXPECT_EQ(untouched.len, 77u);

    // the file writer scrambles; every reader descrambles
    std::string dst = dir + "/progs.qel";
    ASSERT_EQ(VIMBO_QEL_ConvertFile2File(src.c_str(), dst.c_str(), &o), 0);
    std::string stored = zt_read_file(dst);
    bytes sb(stored.begin(), stored.end());
    elf_mem sm = tb_mem(sb);
    EXPECT_TRUE(ELFLIB_IsEncrypted(&sm));
    // The stored file is exactly the plain container, scrambled.
    EXPECT_EQ(scrambled(plain), sb);
    EXPECT_TRUE(VIMBO_QEL_IsQelFile(dst.c_str()));
    EXPECT_FALSE(VIMBO_QEL_IsQelFile(src.c_str()));
    EXPECT_FALSE(VIMBO_QEL_IsQelFile((dir + "/missing").c_str()));
    ASSERT_EQ(VIMBO_QEL_LoadFile(dst.c_str(), &m), 0);
    EXPECT_EQ(bytes(m.buf, m.buf + m.len), plain);
    VIMBO_QEL_FreeMem(&m);
    ASSERT_EQ(VIMBO_QEL_ConvertFile(dst.c_str(), &m), 0) << "a scrambled container file converts to itself";
    EXPECT_EQ(bytes(m.buf, m.buf + m.len), plain);
    VIMBO_QEL_FreeMem(&m);
    EXPECT_EQ(VIMBO_QEL_ConvertFile2File((dir + "/missing.o").c_str(), (dir + "/x.qel").c_str(), &o), -1);
    // A failed file conversion creates no output file.
    EXPECT_FALSE(FILE_IsFileExist((dir + "/x.qel").c_str()));

    // a file marked as a container is taken as one only if it is one: an
    // object with an empty .qel.depends still holds its relocations
    std::string marked = std::string(ZAV_ELF_FIXTURE_DIR) + "/qel_mark.o";
    ASSERT_TRUE(VIMBO_QEL_IsQelFile(marked.c_str()));
    m = {nullptr, 0};
    // The load fails and leaves the view empty; the error text names the leftover relocation
    // section.
    EXPECT_LT(VIMBO_QEL_LoadFile(marked.c_str(), &m), 0);
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_NE(std::string(ErrCode_GetInfo()).find("relocation section"), std::string::npos) << ErrCode_GetInfo();

    // an object is converted by the loader with code sections in input order
    ASSERT_EQ(VIMBO_QEL_LoadFile(src.c_str(), &m), 0);
    // Loading an object equals converting it with flags 0x70.
    EXPECT_EQ(bytes(m.buf, m.buf + m.len), convert(fixture("progs.o"), 0, 0x70).out);
    VIMBO_QEL_FreeMem(&m);

    vbuf b = {};
    // A scrambled container file converts into a vbuf holding the plain container.
    ASSERT_EQ(VIMBO_QEL_ConvertFile2Vbuf(dst.c_str(), &b, &o), 0);
    EXPECT_EQ(bytes(b.buf, b.buf + b.data_size), plain);
    VBUF_Release(&b);
}
