// Small objects built to trip the conversion, compiled by clang for BPF (and
// one by the build's C compiler for its own processor): each converts to the
// container the format's rules give, worked out here from the input file
// with a reader of this test's own, or is refused with a message that names
// the cause. "load qel" is then run on them against the module stand-in.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/errcode_utl.h"
#include "elf/vimbo_qel_file.h"
#include "tests/support/zt.h"
#include "tests/support/zt_load.h"

namespace {

typedef std::vector<uint8_t> bytes;

const std::string fixtures = ZAV_ELF_FIXTURE_DIR;

bytes read_fixture(const std::string &name)
{
    std::string s = zt_read_file(fixtures + "/" + name);
    return bytes(s.begin(), s.end());
}

template <typename T> T peek(const bytes &b, uint64_t at)
{
    T v{};
    if (at <= b.size() && sizeof v <= b.size() - at)
        memcpy(&v, b.data() + at, sizeof v);
    return v;
}

template <typename T> void poke(bytes &b, uint64_t at, T v)
{
    memcpy(b.data() + at, &v, sizeof v);
}

// ------------------------------------------------------------ plain reader
// Reads an object as the ELF standard lays it out, without the library.

struct sec {
    uint32_t index;
    std::string name;
    Elf64_Shdr h;
};

struct sym {
    std::string name;
    Elf64_Sym s;
};

struct obj {
    bytes b;
    std::vector<sec> secs;
    std::vector<sym> syms;

    const sec *by_name(const std::string &n) const
    {
        for (const sec &s : secs)
            if (s.name == n)
                return &s;
        return nullptr;
    }
    bytes data(const sec &s) const
    {
        if (s.h.sh_offset > b.size() || s.h.sh_size > b.size() - s.h.sh_offset)
            return {};
        return bytes(b.begin() + s.h.sh_offset, b.begin() + s.h.sh_offset + s.h.sh_size);
    }
    const sym *sym_named(const std::string &n) const
    {
        for (const sym &s : syms)
            if (s.name == n)
                return &s;
        return nullptr;
    }
};

std::string str_at(const bytes &b, const Elf64_Shdr &tab, uint64_t off)
{
    std::string s;
    for (uint64_t i = tab.sh_offset + off; i < b.size() && i < tab.sh_offset + tab.sh_size && b[i]; i++)
        s += (char)b[i];
    return s;
}

obj parse(const bytes &b)
{
    obj o;
    o.b = b;
    Elf64_Ehdr eh = peek<Elf64_Ehdr>(b, 0);
    std::vector<Elf64_Shdr> hs;
    for (uint32_t i = 0; i < eh.e_shnum; i++)
        hs.push_back(peek<Elf64_Shdr>(b, eh.e_shoff + (uint64_t)i * sizeof(Elf64_Shdr)));
    Elf64_Shdr strtab = eh.e_shstrndx < hs.size() ? hs[eh.e_shstrndx] : Elf64_Shdr{};
    for (uint32_t i = 0; i < hs.size(); i++)
        o.secs.push_back({i, str_at(b, strtab, hs[i].sh_name), hs[i]});
    for (const sec &s : o.secs) {
        if (s.h.sh_type != SHT_SYMTAB)
            continue;
        for (uint64_t k = 0; k < s.h.sh_size / sizeof(Elf64_Sym); k++) {
            Elf64_Sym st = peek<Elf64_Sym>(b, s.h.sh_offset + k * sizeof(Elf64_Sym));
            o.syms.push_back({str_at(b, strtab, st.st_name), st});
        }
        break;
    }
    return o;
}

bool starts(const std::string &s, const char *p)
{
    return s.compare(0, strlen(p), p) == 0;
}

bool is_rodata(const sec &s)
{
    return s.h.sh_type == SHT_PROGBITS && !(s.h.sh_flags & SHF_EXECINSTR) && starts(s.name, ".rodata");
}

bool is_global_data(const sec &s)
{
    return (s.h.sh_type == SHT_NOBITS && s.name == ".bss") || is_rodata(s) ||
           (s.h.sh_type == SHT_PROGBITS && !(s.h.sh_flags & SHF_EXECINSTR) && s.name == ".data");
}

bool is_debug_rel(const sec &s)
{
    return starts(s.name, ".rel.debug") || starts(s.name, ".rel.BTF");
}

// Global-data sections that a relocation outside debug and type information
// names through a symbol defined in them: the ones a container keeps.
std::vector<bool> kept_data(const obj &o)
{
    std::vector<bool> kept(o.secs.size(), false);
    for (const sec &r : o.secs) {
        if (r.h.sh_type != SHT_REL || is_debug_rel(r))
            continue;
        for (uint64_t k = 0; k < r.h.sh_size / 16; k++) {
            uint64_t id = ELF64_R_SYM(peek<Elf64_Rel>(o.b, r.h.sh_offset + 16 * k).r_info);
            if (id < o.syms.size() && o.syms[id].s.st_shndx < kept.size())
                kept[o.syms[id].s.st_shndx] = true;
        }
    }
    for (size_t i = 0; i < kept.size(); i++)
        kept[i] = kept[i] && is_global_data(o.secs[i]);
    return kept;
}

void put_insn(bytes &out, uint8_t code, uint8_t dst, uint8_t src, uint32_t imm)
{
    uint8_t i[8] = {code, (uint8_t)(dst | (src << 4)), 0, 0,
                    (uint8_t)imm, (uint8_t)(imm >> 8), (uint8_t)(imm >> 16), (uint8_t)(imm >> 24)};
    out.insert(out.end(), i, i + 8);
}

// The data-initialisation program of an object whose pointers are held in
// kept .data or .rodata sections and point into global data: one record per
// entry of their relocation sections, then the exit.
bytes expected_data_init(const obj &o)
{
    std::vector<bool> kept = kept_data(o);
    // global-data ids of the kept sections, read-only data counted in order
    std::vector<int64_t> id(o.secs.size(), -1);
    int64_t k = 0;
    for (const sec &s : o.secs) {
        if (!kept[s.index])
            continue;
        id[s.index] = s.name == ".bss" ? 0 : s.name == ".data" ? 1 : 2 + k++;
    }
    bytes out;
    for (const sec &r : o.secs) {
        if (r.h.sh_type != SHT_REL || r.h.sh_info >= o.secs.size() || !kept[r.h.sh_info])
            continue;
        const sec &holder = o.secs[r.h.sh_info];
        for (uint64_t e = 0; e < r.h.sh_size / 16; e++) {
            Elf64_Rel rel = peek<Elf64_Rel>(o.b, r.h.sh_offset + 16 * e);
            const Elf64_Sym &s = o.syms.at(ELF64_R_SYM(rel.r_info)).s;
            uint32_t word = peek<uint32_t>(o.b, holder.h.sh_offset + rel.r_offset);
            EXPECT_GE(id.at(s.st_shndx), 0) << "pointee outside kept global data";
            put_insn(out, 0x18, 1, 2, (uint32_t)id[holder.index]);
            put_insn(out, 0, 0, 0, (uint32_t)rel.r_offset);
            put_insn(out, 0x18, 2, 2, (uint32_t)id[s.st_shndx]);
            put_insn(out, 0, 0, 0, word + (uint32_t)s.st_value);
            put_insn(out, 0x7b, 1, 2, 0);
        }
    }
    put_insn(out, 0x95, 0, 0, 0);
    return out;
}

// The map loads of every code section: by the relocation entries against
// symbols of "maps", whose definitions are all of one size, the index is
// the offset over that size.
void expect_map_loads(const obj &in, const obj &out)
{
    const sec *maps = in.by_name("maps");
    ASSERT_TRUE(maps);
    uint32_t count = 0;
    for (const sym &s : in.syms)
        if (s.s.st_shndx == maps->index && ELF64_ST_TYPE(s.s.st_info) != STT_SECTION)
            count++;
    ASSERT_GT(count, 0u);
    uint64_t def = maps->h.sh_size / count;
    int loads = 0;
    for (const sec &r : in.secs) {
        if (r.h.sh_type != SHT_REL || !(in.secs[r.h.sh_info].h.sh_flags & SHF_EXECINSTR))
            continue;
        const sec &code = in.secs[r.h.sh_info];
        const sec *code_out = out.by_name(code.name);
        ASSERT_TRUE(code_out) << code.name;
        for (uint64_t e = 0; e < r.h.sh_size / 16; e++) {
            Elf64_Rel rel = peek<Elf64_Rel>(in.b, r.h.sh_offset + 16 * e);
            const Elf64_Sym &s = in.syms.at(ELF64_R_SYM(rel.r_info)).s;
            if (s.st_shndx != maps->index)
                continue;
            int32_t imm = peek<int32_t>(in.b, code.h.sh_offset + rel.r_offset + 4);
            uint64_t place = (uint64_t)((int64_t)imm + (int64_t)s.st_value);
            ASSERT_EQ(place % def, 0u);
            uint8_t regs = peek<uint8_t>(out.b, code_out->h.sh_offset + rel.r_offset + 1);
            EXPECT_EQ(regs >> 4, 1) << "map load at " << rel.r_offset;
            EXPECT_EQ(peek<uint32_t>(out.b, code_out->h.sh_offset + rel.r_offset + 4), place / def)
                << "map load at " << rel.r_offset;
            loads++;
        }
    }
    EXPECT_GT(loads, 0);
    // The container's maps section counts the same maps.
    const sec *maps_out = out.by_name("maps");
    ASSERT_TRUE(maps_out);
    uint32_t count_out = 0;
    for (const sym &s : out.syms)
        if (s.s.st_shndx == maps_out->index && ELF64_ST_TYPE(s.s.st_info) != STT_SECTION)
            count_out++;
    EXPECT_EQ(count_out, count);
    EXPECT_EQ(maps_out->h.sh_size, maps->h.sh_size);
}

// Every symbol of the container either names a section of the same name as
// in the input, or none at all.
void expect_symbols_keep_sections(const obj &in, const obj &out)
{
    for (const sym &so : out.syms) {
        uint16_t x = so.s.st_shndx;
        if (x == SHN_UNDEF || x >= SHN_LORESERVE || so.name.empty())
            continue;
        const sym *si = in.sym_named(so.name);
        if (!si || ELF64_ST_TYPE(si->s.st_info) == STT_SECTION || si->s.st_shndx >= in.secs.size())
            continue;
        ASSERT_LT(x, out.secs.size()) << so.name;
        EXPECT_EQ(out.secs[x].name, in.secs[si->s.st_shndx].name) << so.name;
    }
}

bool all_exits(const bytes &code, uint64_t from, uint64_t size)
{
    for (uint64_t k = from; k < from + size; k += 8)
        if (peek<uint64_t>(code, k) != 0x95)
            return false;
    return size != 0;
}

// ------------------------------------------------------------ conversion

struct conv {
    int ret;
    bytes out;
    std::string err;
};

conv convert(const bytes &in, uint32_t arch)
{
    elf_mem m = {(uint8_t *)in.data(), in.size()};
    vbuf out = {};
    qel_opts o = {arch, 0x81, 0};
    ErrCode_Clear();
    conv c;
    c.ret = VIMBO_QEL_ConvertBuf(&m, &out, &o);
    if (c.ret == 0)
        c.out.assign(out.buf, out.buf + out.data_size);
    const char *info = ErrCode_GetInfo();
    c.err = info ? info : "";
    VBUF_Release(&out);
    return c;
}

// The plain container the conversion makes of an object.
bytes container_of(const bytes &in)
{
    conv c = convert(in, 0);
    EXPECT_EQ(c.ret, 0) << c.err;
    return c.out;
}

// Where a field of section header i lies in the file.
uint64_t shdr_field(const bytes &b, uint32_t i, size_t field)
{
    return peek<Elf64_Ehdr>(b, 0).e_shoff + (uint64_t)i * sizeof(Elf64_Shdr) + field;
}

// A section's sh_offset moved to where at(file) says.
bytes with_offset_at(bytes b, const std::string &name, std::function<uint64_t(const bytes &)> at)
{
    obj o = parse(b);
    const sec *s = o.by_name(name);
    EXPECT_TRUE(s) << name;
    if (!s)
        return b;
    poke<uint64_t>(b, shdr_field(b, s->index, offsetof(Elf64_Shdr, sh_offset)), at(b));
    return b;
}

// A section's sh_offset moved past the end of the file.
bytes with_offset_outside(bytes b, const std::string &name)
{
    return with_offset_at(std::move(b), name, [](const bytes &) { return 0x7fffffffull; });
}

uint64_t table_offset(const bytes &b)
{
    return peek<Elf64_Ehdr>(b, 0).e_shoff;
}

std::function<uint64_t(const bytes &)> offset_of_section(const std::string &name)
{
    return [name](const bytes &b) {
        obj o = parse(b);
        const sec *s = o.by_name(name);
        return s ? s->h.sh_offset : 0;
    };
}

// The file without its last byte: the section header table comes last.
bytes cut_last_byte(bytes b)
{
    if (!b.empty())
        b.pop_back();
    return b;
}

// A container whose data-init section is made a relocation section for a
// section it does not have, emptied or not.
bytes container_with_rel_to_nowhere(bool empty)
{
    bytes b = container_of(read_fixture("dropped_rel.o"));
    obj o = parse(b);
    const sec *s = o.by_name(".qel.data.init");
    if (!s)
        return bytes();
    poke<uint32_t>(b, shdr_field(b, s->index, offsetof(Elf64_Shdr, sh_type)), SHT_REL);
    poke<uint32_t>(b, shdr_field(b, s->index, offsetof(Elf64_Shdr, sh_info)), 0x30000000);
    if (empty)
        poke<uint64_t>(b, shdr_field(b, s->index, offsetof(Elf64_Shdr, sh_size)), 0);
    return b;
}

// Where a string stands in the string table: the offset of the first name
// that is text followed by its zero (as a name, so a suffix of a longer one
// counts), or the table's size when there is none.
uint64_t name_offset(const bytes &b, const std::string &text)
{
    obj o = parse(b);
    const Elf64_Ehdr eh = peek<Elf64_Ehdr>(b, 0);
    const Elf64_Shdr &tab = o.secs.at(eh.e_shstrndx).h;
    std::string all(b.begin() + tab.sh_offset, b.begin() + tab.sh_offset + tab.sh_size);
    size_t at = all.find(text + std::string(1, '\0'));
    return at == std::string::npos ? tab.sh_size : at;
}

uint64_t strtab_size(const bytes &b)
{
    obj o = parse(b);
    return o.secs.at(peek<Elf64_Ehdr>(b, 0).e_shstrndx).h.sh_size;
}

// One field of the header of the section named name set to v.
template <typename T> bytes with_field(bytes b, const std::string &name, size_t field, T v)
{
    obj o = parse(b);
    const sec *s = o.by_name(name);
    EXPECT_TRUE(s) << name;
    if (!s)
        return bytes();
    poke<T>(b, shdr_field(b, s->index, field), v);
    return b;
}

// The section named name renamed to a name the string table holds.
bytes renamed(bytes b, const std::string &name, const std::string &to)
{
    uint64_t at = name_offset(b, to);
    EXPECT_LT(at, strtab_size(b)) << to;
    return with_field<uint32_t>(std::move(b), name, offsetof(Elf64_Shdr, sh_name), (uint32_t)at);
}

// Sections i and j of a container change places in its header table, with
// everything that names them by index following: the same container but
// for the order of its sections.
bytes swap_sections(bytes b, uint32_t i, uint32_t j)
{
    obj o = parse(b);
    if (i >= o.secs.size() || j >= o.secs.size())
        return bytes();
    auto renum = [&](uint32_t x) { return x == i ? j : x == j ? i : x; };
    poke<Elf64_Shdr>(b, shdr_field(b, i, 0), o.secs[j].h);
    poke<Elf64_Shdr>(b, shdr_field(b, j, 0), o.secs[i].h);
    Elf64_Ehdr eh = peek<Elf64_Ehdr>(b, 0);
    poke<uint16_t>(b, offsetof(Elf64_Ehdr, e_shstrndx), (uint16_t)renum(eh.e_shstrndx));
    for (const sec &s : parse(b).secs) {
        if (s.h.sh_type == SHT_REL) {
            poke<uint32_t>(b, shdr_field(b, s.index, offsetof(Elf64_Shdr, sh_info)), renum(s.h.sh_info));
            poke<uint32_t>(b, shdr_field(b, s.index, offsetof(Elf64_Shdr, sh_link)), renum(s.h.sh_link));
        }
        if (s.h.sh_type != SHT_SYMTAB)
            continue;
        for (uint64_t k = 0; k < s.h.sh_size / sizeof(Elf64_Sym); k++) {
            uint64_t at = s.h.sh_offset + k * sizeof(Elf64_Sym) + offsetof(Elf64_Sym, st_shndx);
            uint16_t x = peek<uint16_t>(b, at);
            if (x != SHN_UNDEF && x < SHN_LORESERVE)
                poke<uint16_t>(b, at, (uint16_t)renum(x));
        }
    }
    return b;
}

// One field of the symbol named name set to v.
template <typename T> bytes with_sym_field(bytes b, const std::string &name, size_t field, T v)
{
    obj o = parse(b);
    const sec *tab = o.by_name(".symtab");
    for (size_t k = 0; tab && k < o.syms.size(); k++)
        if (o.syms[k].name == name) {
            poke<T>(b, tab->h.sh_offset + k * sizeof(Elf64_Sym) + field, v);
            return b;
        }
    ADD_FAILURE() << name;
    return bytes();
}

// The data of the section named name replaced by data: the sections after
// it and the header table move with it, so the container stays back to
// back.
bytes with_data(const bytes &b, const std::string &name, const bytes &data)
{
    obj o = parse(b);
    const sec *s = o.by_name(name);
    if (!s) {
        ADD_FAILURE() << name;
        return bytes();
    }
    uint64_t start = s->h.sh_offset, end = start + (s->h.sh_type == SHT_NOBITS ? 0 : s->h.sh_size);
    int64_t delta = (int64_t)data.size() - (int64_t)(end - start);
    bytes out(b.begin(), b.begin() + start);
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), b.begin() + end, b.end());
    Elf64_Ehdr eh = peek<Elf64_Ehdr>(b, 0);
    eh.e_shoff += delta;
    poke<Elf64_Ehdr>(out, 0, eh);
    for (const sec &x : o.secs) {
        Elf64_Shdr h = x.h;
        if (x.index == s->index && h.sh_type != SHT_NOBITS)
            h.sh_size = data.size();
        else if (x.index != 0 && x.index != s->index && h.sh_offset >= end)
            h.sh_offset += delta;
        poke<Elf64_Shdr>(out, shdr_field(out, x.index, 0), h);
    }
    return out;
}

// The plain container of progs.o: helper calls, calls across sections, and
// data and function pointers for the data-initialisation program.
bytes progs_container()
{
    return container_of(read_fixture("progs.o"));
}

// The container with instruction k of the section named name changed by
// edit; k negative counts from the end.
bytes with_insn(bytes b, const std::string &name, int64_t k, std::function<void(uint8_t *)> edit)
{
    obj o = parse(b);
    const sec *s = o.by_name(name);
    if (!s || s->h.sh_size < 8) {
        ADD_FAILURE() << name;
        return bytes();
    }
    uint64_t n = s->h.sh_size / 8, i = k < 0 ? n + k : (uint64_t)k;
    edit(b.data() + s->h.sh_offset + 8 * i);
    return b;
}

// The first data-initialisation record whose target has source field src
// (2 global data, 4 a function), changed by edit (the record's 40 bytes).
bytes with_init_record(bytes b, uint8_t src, std::function<void(uint8_t *)> edit)
{
    obj o = parse(b);
    const sec *s = o.by_name(".qel.data.init");
    for (uint64_t r = 0; s && r + 40 <= s->h.sh_size; r += 40) {
        uint8_t *rec = b.data() + s->h.sh_offset + r;
        if ((rec[17] >> 4) == src) {
            edit(rec);
            return b;
        }
    }
    ADD_FAILURE() << "no record of source " << (int)src;
    return bytes();
}

void set_imm(uint8_t *insn, uint32_t imm)
{
    memcpy(insn + 4, &imm, 4);
}

uint32_t get_imm(const uint8_t *insn)
{
    uint32_t v;
    memcpy(&v, insn + 4, 4);
    return v;
}

// The plain code as one image (every code section in header order) and
// the file offset of each of its instructions.
std::vector<uint64_t> code_image(const obj &o)
{
    std::vector<uint64_t> at;
    for (const sec &s : o.secs)
        if (s.h.sh_type == SHT_PROGBITS && (s.h.sh_flags & SHF_EXECINSTR))
            for (uint64_t k = 0; k + 8 <= s.h.sh_size; k += 8)
                at.push_back(s.h.sh_offset + k);
    return at;
}

// The first call of a function in the container aimed instead at where
// target(image, index of the call) says.
bytes with_call_to(bytes b, std::function<int64_t(const bytes &, const std::vector<uint64_t> &, int64_t)> target)
{
    std::vector<uint64_t> at = code_image(parse(b));
    for (int64_t k = 0; k < (int64_t)at.size(); k++) {
        uint8_t *i = b.data() + at[k];
        if (i[0] != 0x85 || (i[1] >> 4) != 1)
            continue;
        int64_t t = target(b, at, k);
        if (t < 0)
            break;
        set_imm(i, (uint32_t)(t - k - 1));
        return b;
    }
    ADD_FAILURE() << "no call to aim";
    return bytes();
}

// The first 64-bit load of the plain code (the data-initialisation
// program's aside) of source field src that which accepts (any when NULL),
// changed by edit (its two slots, 16 bytes).
bytes with_load(bytes b, uint8_t src, std::function<bool(const uint8_t *)> which, std::function<void(uint8_t *)> edit)
{
    obj o = parse(b);
    for (const sec &s : o.secs) {
        if (s.h.sh_type != SHT_PROGBITS || !(s.h.sh_flags & SHF_EXECINSTR) || s.name == ".qel.data.init")
            continue;
        for (uint64_t k = 0; k + 16 <= s.h.sh_size; k += 8) {
            uint8_t *i = b.data() + s.h.sh_offset + k;
            if (i[0] != 0x18)
                continue;
            if ((i[1] >> 4) == src && (!which || which(i))) {
                edit(i);
                return b;
            }
            k += 8;
        }
    }
    ADD_FAILURE() << "no load of source " << (int)src;
    return bytes();
}

// The global-data id of the section named name in a container: 0 .bss,
// 1 .data, 2 + k the k-th read-only-data section.
uint32_t data_id(const bytes &b, const std::string &name)
{
    uint32_t k = 0;
    for (const sec &s : parse(b).secs) {
        if (s.name == name)
            return name == ".bss" ? 0 : name == ".data" ? 1 : 2 + k;
        k += is_rodata(s);
    }
    ADD_FAILURE() << name;
    return 0;
}

// The progs container whose first load of the global data named section
// has its offset moved by delta.
bytes with_data_load_moved(const std::string &section, int32_t delta)
{
    bytes b = progs_container();
    uint32_t id = data_id(b, section);
    return with_load(
        b, 2, [id](const uint8_t *i) { return get_imm(i) == id; },
        [delta](uint8_t *i) { set_imm(i + 8, get_imm(i + 8) + (uint32_t)delta); });
}

// The progs container whose first function address (the load of twice in
// prog_two) is set to where at(old address) says.
bytes with_func_address(std::function<uint32_t(uint32_t)> at)
{
    return with_load(progs_container(), 4, nullptr, [at](uint8_t *i) { set_imm(i, at(get_imm(i))); });
}

// The layout of a container: the ELF header, the data of the sections in
// the order of their headers, back to back (NOBITS sections hold none),
// then the header table.
void expect_back_to_back(const obj &out)
{
    uint64_t at = sizeof(Elf64_Ehdr);
    for (const sec &s : out.secs) {
        if (s.index == 0)
            continue;
        EXPECT_EQ(s.h.sh_offset, at) << s.name;
        if (s.h.sh_type != SHT_NOBITS)
            at += s.h.sh_size;
    }
    EXPECT_EQ(peek<Elf64_Ehdr>(out.b, 0).e_shoff, at);
}

struct crafted {
    const char *what;
    std::function<bytes()> make;
    const char *refusal;  // a part of the message, or NULL: converts
    std::function<void(const obj &in, const obj &out)> check;
    // Refused only when compiled: the plain container converts, and the
    // check applies to it.
    bool plain_converts = false;
};

// Where the data of the section named name lie in the file.
uint64_t data_at(const bytes &b, const std::string &name)
{
    obj o = parse(b);
    const sec *s = o.by_name(name);
    EXPECT_TRUE(s) << name;
    return s ? s->h.sh_offset : 0;
}

// The value of the symbol named name.
uint64_t sym_value(const bytes &b, const std::string &name)
{
    obj o = parse(b);
    const sym *s = o.sym_named(name);
    EXPECT_TRUE(s) << name;
    return s ? s->s.st_value : 0;
}

// A byte, or the immediate, of the instruction at offset off of the code
// section named name.
bytes with_insn_byte(bytes b, const std::string &name, uint64_t off, size_t at, uint8_t v)
{
    b.at(data_at(b, name) + off + at) = v;
    return b;
}
bytes with_insn_imm(bytes b, const std::string &name, uint64_t off, int32_t imm)
{
    poke<int32_t>(b, data_at(b, name) + off + 4, imm);
    return b;
}
int32_t insn_imm(const bytes &b, const std::string &name, uint64_t off)
{
    return peek<int32_t>(b, data_at(b, name) + off + 4);
}

// The entry of relocation section rel at r_offset off, changed by edit.
bytes with_rel_at(bytes b, const std::string &rel, uint64_t off, std::function<void(Elf64_Rel &)> edit)
{
    obj o = parse(b);
    const sec *s = o.by_name(rel);
    for (uint64_t k = 0; s && k < s->h.sh_size / sizeof(Elf64_Rel); k++) {
        uint64_t at = s->h.sh_offset + k * sizeof(Elf64_Rel);
        Elf64_Rel e = peek<Elf64_Rel>(b, at);
        if (e.r_offset != off)
            continue;
        edit(e);
        poke<Elf64_Rel>(b, at, e);
        return b;
    }
    ADD_FAILURE() << rel << " has no entry at " << off;
    return bytes();
}

uint64_t sym_index(const bytes &b, const std::string &name)
{
    obj o = parse(b);
    for (size_t k = 0; k < o.syms.size(); k++)
        if (o.syms[k].name == name)
            return k;
    ADD_FAILURE() << name;
    return 0;
}

// The 64-bit word that .data of progs.o holds for the pointer named ptr.
bytes with_data_word(bytes b, const std::string &ptr, uint64_t word)
{
    poke<uint64_t>(b, data_at(b, ".data") + sym_value(b, ptr), word);
    return b;
}

// The section named name renamed to to, and given the type type.
bytes retyped(bytes b, const std::string &name, const std::string &to, uint32_t type)
{
    return with_field<uint32_t>(renamed(std::move(b), name, to), to, offsetof(Elf64_Shdr, sh_type), type);
}

// One field of the ELF header set to v.
template <typename T> bytes with_header(bytes b, size_t at, T v)
{
    poke<T>(b, at, v);
    return b;
}

void check_dropped_rel(const obj &in, const obj &out)
{
    // The unread .data goes, and its relocation section with it; the
    // pointer held in .rodata is the one initialised.
    EXPECT_FALSE(out.by_name(".data"));
    for (const sec &s : out.secs)
        EXPECT_NE(s.h.sh_type, (uint32_t)SHT_REL) << s.name;
    const sec *init = out.by_name(".qel.data.init");
    ASSERT_TRUE(init);
    bytes want = expected_data_init(in);
    EXPECT_EQ(want.size(), 48u);
    EXPECT_EQ(out.data(*init), want);
    expect_symbols_keep_sections(in, out);
}

void check_maps_dropped(const obj &in, const obj &out)
{
    EXPECT_FALSE(out.by_name(".data"));
    expect_map_loads(in, out);
    EXPECT_EQ(out.data(*out.by_name(".qel.data.init")), expected_data_init(in));
    expect_symbols_keep_sections(in, out);
}

void check_pending_call(const obj &in, const obj &out)
{
    // The unused caller goes in the first pass, its callee in the next; the
    // function the program calls stays as compiled.
    const sec *text_in = in.by_name(".text"), *text_out = out.by_name(".text");
    ASSERT_TRUE(text_in && text_out);
    bytes before = in.data(*text_in), after = out.data(*text_out);
    const sym *caller = in.sym_named("unused_caller"), *callee = in.sym_named("callee_only"),
              *kept = in.sym_named("kept");
    ASSERT_TRUE(caller && callee && kept);
    EXPECT_TRUE(all_exits(after, caller->s.st_value, caller->s.st_size));
    EXPECT_TRUE(all_exits(after, callee->s.st_value, callee->s.st_size));
    EXPECT_EQ(bytes(after.begin() + kept->s.st_value, after.begin() + kept->s.st_value + kept->s.st_size),
              bytes(before.begin() + kept->s.st_value, before.begin() + kept->s.st_value + kept->s.st_size));
    expect_symbols_keep_sections(in, out);
}

void check_big_bss(const obj &in, const obj &out)
{
    // Only the size of .bss counts; the code after it is the program's.
    const sec *bss = out.by_name(".bss");
    ASSERT_TRUE(bss);
    EXPECT_EQ(bss->h.sh_size, 4096u);
    expect_back_to_back(out);
    const sec *code_in = in.by_name("prog"), *code_out = out.by_name("prog");
    ASSERT_TRUE(code_in && code_out);
    EXPECT_EQ(code_out->h.sh_size, code_in->h.sh_size);
    expect_symbols_keep_sections(in, out);
}

void check_alias(const obj &in, const obj &out)
{
    // Both names stay, on the one copy of the code.
    const sym *a = out.sym_named("prog"), *b = out.sym_named("prog_again");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->s.st_value, b->s.st_value);
    EXPECT_EQ(out.data(*out.by_name("xdp")), in.data(*in.by_name("xdp")));
    expect_symbols_keep_sections(in, out);
}

void check_two_progs(const obj &in, const obj &out)
{
    // The plain container keeps both programs in their one section, and
    // their callee.
    const sec *xdp_in = in.by_name("xdp"), *xdp_out = out.by_name("xdp");
    ASSERT_TRUE(xdp_in && xdp_out);
    EXPECT_EQ(xdp_out->h.sh_size, xdp_in->h.sh_size);
    for (const char *name : {"prog", "prog2", "shared"}) {
        const sym *a = in.sym_named(name), *b = out.sym_named(name);
        ASSERT_TRUE(a && b) << name;
        EXPECT_EQ(b->s.st_value, a->s.st_value) << name;
    }
    const sec *text = out.by_name(".text");
    ASSERT_TRUE(text);
    EXPECT_FALSE(all_exits(out.data(*text), 0, text->h.sh_size)) << "the callee stays";
    expect_symbols_keep_sections(in, out);
}

// The three loads of data_ids.o name .bss, .data and .rodata by their ids.
void check_data_ids(const obj &in, const obj &out)
{
    const sec *code = out.by_name("prog");
    ASSERT_TRUE(code);
    bytes c = out.data(*code);
    const struct {
        uint64_t at;
        uint32_t id;
    } loads[] = {{8, 0}, {0x20, 1}, {0x40, 2}};
    for (const auto &l : loads) {
        EXPECT_EQ(c.at(l.at), 0x18) << l.at;
        EXPECT_EQ(c.at(l.at + 1) >> 4, 2) << l.at;
        EXPECT_EQ(peek<uint32_t>(c, l.at + 4), l.id) << l.at;
    }
    expect_symbols_keep_sections(in, out);
}

std::vector<crafted> crafted_objects()
{
    auto file = [](const char *name) { return [name] { return read_fixture(name); }; };
    return {
        {"dropped_rel.o", file("dropped_rel.o"), nullptr, check_dropped_rel},
        {"dropped_rel_g.o", file("dropped_rel_g.o"), nullptr, check_dropped_rel},
        {"maps_dropped.o", file("maps_dropped.o"), nullptr, check_maps_dropped},
        {"maps_dropped_g.o", file("maps_dropped_g.o"), nullptr, check_maps_dropped},
        {"pending_call.o", file("pending_call.o"), nullptr, check_pending_call},
        {"pending_call_g.o", file("pending_call_g.o"), nullptr, check_pending_call},
        {"host_add.o (the C compiler's)", file("host_add.o"), "e_machine", nullptr},
        {"maps_unequal.o", file("maps_unequal.o"), "unequal sizes", nullptr},
        {"maps_unequal_g.o", file("maps_unequal_g.o"), "unequal sizes", nullptr},
        {"string table outside the file", [] { return with_offset_outside(read_fixture("dropped_rel.o"), ".strtab"); },
         "outside the file", nullptr},
        {"code section outside the file", [] { return with_offset_outside(read_fixture("maps_dropped.o"), "prog"); },
         "outside the file", nullptr},
        {"maps section outside the file",
         [] { return with_offset_outside(read_fixture("maps_dropped.o"), "maps"); }, "outside the file", nullptr},
        {"symbol table named as the string table",
         [] {
             bytes b = read_fixture("dropped_rel.o");
             poke<uint16_t>(b, offsetof(Elf64_Ehdr, e_shstrndx), (uint16_t)parse(b).by_name(".symtab")->index);
             return b;
         },
         "not a string table", nullptr},
        // a container is handed on as it is: one whose headers point
        // outside it is refused, not passed to the module
        {"container with a relocation section naming no section", [] { return container_with_rel_to_nowhere(false); },
         "names no section", nullptr},
        {"container with its ELF magic broken",
         [] {
             bytes b = container_of(read_fixture("dropped_rel.o"));
             if (!b.empty())
                 b[0] = '.';
             return b;
         },
         "wrong magic", nullptr},
        {"container with a section outside the file",
         [] { return with_offset_outside(container_of(read_fixture("dropped_rel.o")), ".qel.data.init"); },
         "outside the file", nullptr},
        {"container with a symbol of a section it lacks",
         [] {
             bytes b = container_of(read_fixture("dropped_rel.o"));
             obj o = parse(b);
             const sec *tab = o.by_name(".symtab");
             if (!tab || tab->h.sh_size < 2 * sizeof(Elf64_Sym))
                 return bytes();
             poke<uint16_t>(b, tab->h.sh_offset + sizeof(Elf64_Sym) + offsetof(Elf64_Sym, st_shndx), 0x7000);
             return b;
         },
         "names no section", nullptr},
        // the section header table is read as the file gives it: cut
        // short, of entries of another size or with a header 0 that is no
        // null header, it is refused rather than read in part
        {"object cut inside its section header table", [] { return cut_last_byte(read_fixture("dropped_rel.o")); },
         "header table lies outside the file", nullptr},
        {"container cut inside its section header table",
         [] { return cut_last_byte(container_of(read_fixture("dropped_rel.o"))); },
         "header table lies outside the file", nullptr},
        // sections are changed in place on the way: one whose data lie on
        // another section's or on the headers would change those too
        {"object whose relocations lie on the section header table",
         [] { return with_offset_at(read_fixture("dropped_rel.o"), ".rel.rodata", table_offset); },
         "overlaps the section header table", nullptr},
        {"object whose code lies on its string table",
         [] { return with_offset_at(read_fixture("maps_dropped.o"), "prog", offset_of_section(".strtab")); },
         "overlap", nullptr},
        {"object whose symbols lie on the ELF header",
         [] { return with_offset_at(read_fixture("dropped_rel.o"), ".symtab", [](const bytes &) { return 8ull; }); },
         "overlaps the ELF header", nullptr},
        {"container whose code lies on its symbols",
         [] {
             return with_offset_at(container_of(read_fixture("maps_dropped.o")), "prog", offset_of_section(".symtab"));
         },
         "overlap", nullptr},
        {"object with header entries of 72 bytes",
         [] {
             bytes b = read_fixture("dropped_rel.o");
             poke<uint16_t>(b, offsetof(Elf64_Ehdr, e_shentsize), 72);
             return b;
         },
         "entry size 72", nullptr},
        {"object whose header 0 is the string table",
         [] {
             bytes b = read_fixture("dropped_rel.o");
             obj o = parse(b);
             const sec *str = o.by_name(".strtab");
             if (!str)
                 return bytes();
             Elf64_Shdr h = str->h;
             poke<Elf64_Shdr>(b, shdr_field(b, 0, 0), h);
             poke<uint16_t>(b, offsetof(Elf64_Ehdr, e_shstrndx), 0);
             return b;
         },
         "not the null header", nullptr},
        {"container with a header 0 of some size",
         [] {
             bytes b = container_of(read_fixture("dropped_rel.o"));
             poke<uint64_t>(b, shdr_field(b, 0, offsetof(Elf64_Shdr, sh_size)), 16);
             return b;
         },
         "not the null header", nullptr},
        {"container with an empty relocation section naming no section",
         [] { return container_with_rel_to_nowhere(true); },
         "names no section", nullptr},
        // a section that no container keeps may lie anywhere
        {"dropped debug section outside the file",
         [] { return with_offset_outside(read_fixture("dropped_rel_g.o"), ".debug_str"); }, nullptr,
         check_dropped_rel},
        // only what the conversion writes is taken for a container: an
        // object that merely has a section of the helper list's name still
        // has its relocations, and its code is not handed on as it stands
        {"object with an empty .qel.depends", file("qel_mark.o"), "relocation section", nullptr},
        // a helper list holds 1024 ids
        {"many_helpers.o", file("many_helpers.o"), "calls 1025 distinct helpers, more than the 1024", nullptr},
        {"object with a section named .qel.data.init", file("qel_init_name.o"), "named .qel.data.init", nullptr},
        {"object with an empty .qel.depends and debug information", file("qel_mark_g.o"), "relocation section",
         nullptr},
        {"container whose string table is not section 1",
         [] { return swap_sections(container_of(read_fixture("dropped_rel.o")), 1, 2); }, "string table is section",
         nullptr},
        {"container without the data-initialisation symbol last",
         [] {
             bytes b = container_of(read_fixture("dropped_rel.o"));
             obj o = parse(b);
             bytes syms = o.data(*o.by_name(".symtab"));
             if (syms.size() < sizeof(Elf64_Sym))
                 return bytes();
             syms.erase(syms.end() - sizeof(Elf64_Sym), syms.end());
             return with_data(b, ".symtab", syms);
         },
         "last symbol", nullptr},
        // a marked image passes only as the conversion writes it: the
        // helper list the code calls, the data-initialisation program the
        // executable section of whole records ending in the exit, the data
        // back to back and the header table ending the file
        {"container with an empty helper list", [] { return with_data(progs_container(), ".qel.depends", {}); },
         "not the", nullptr},
        {"container whose helper list names a helper the code does not call",
         [] {
             bytes b = progs_container();
             obj o = parse(b);
             bytes ids = o.data(*o.by_name(".qel.depends"));
             ids.insert(ids.end(), {0, 0, 0, 99});
             return with_data(b, ".qel.depends", ids);
         },
         "helper 99, which the code does not call", nullptr},
        {"container whose helper list holds one helper twice",
         [] {
             bytes b = progs_container();
             obj o = parse(b);
             bytes ids = o.data(*o.by_name(".qel.depends"));
             ids.insert(ids.end(), ids.begin(), ids.begin() + 4);
             return with_data(b, ".qel.depends", ids);
         },
         "twice", nullptr},
        {"container whose data-initialisation program is not executable",
         [] { return with_field<uint64_t>(progs_container(), ".qel.data.init", offsetof(Elf64_Shdr, sh_flags), 0); },
         "not the executable section", nullptr},
        {"container whose data-initialisation program does not end in its exit",
         [] { return with_insn(progs_container(), ".qel.data.init", -1, [](uint8_t *i) { i[0] = 0xb7; }); },
         "does not end in its exit", nullptr},
        {"container whose data-initialisation program is cut inside a record",
         [] {
             bytes b = progs_container();
             obj o = parse(b);
             bytes init = o.data(*o.by_name(".qel.data.init"));
             init.erase(init.begin(), init.begin() + 8);
             b = with_data(b, ".qel.data.init", init);
             return with_sym_field<uint64_t>(b, ".qel.data.init", offsetof(Elf64_Sym, st_size), init.size());
         },
         "not whole records and the exit", nullptr},
        {"container with bytes after its section header table",
         [] {
             bytes b = progs_container();
             b.insert(b.end(), 8, 0);
             return b;
         },
         "after the section header table", nullptr},
        {"compiled container with bytes after its section header table",
         [] {
             conv c = convert(read_fixture("progs.o"), 2);
             c.out.insert(c.out.end(), 8, 0);
             return c.out;
         },
         "after the section header table", nullptr},
        {"container with a gap before its section header table",
         [] {
             bytes b = progs_container();
             Elf64_Ehdr eh = peek<Elf64_Ehdr>(b, 0);
             b.insert(b.begin() + eh.e_shoff, 8, 0);
             eh.e_shoff += 8;
             poke<Elf64_Ehdr>(b, 0, eh);
             return b;
         },
         "between the data and the section header table", nullptr},
        {"container whose sections are not back to back",
         [] {
             // 8 bytes after the data-initialisation program, which keeps its size
             bytes b = progs_container();
             obj o = parse(b);
             const sec *init = o.by_name(".qel.data.init");
             bytes code = o.data(*init);
             code.insert(code.end(), 8, 0);
             return with_field<uint64_t>(with_data(b, ".qel.data.init", code), ".qel.data.init",
                                         offsetof(Elf64_Shdr, sh_size), init->h.sh_size);
         },
         "not back to back", nullptr},
        // what the conversion must never write, read from a container
        {"container with two .data sections", [] { return renamed(progs_container(), ".rodata", ".data"); },
         "2 sections .data share one global-data id", nullptr},
        {"container whose data pointer points 1 MiB past its section",
         [] { return with_init_record(progs_container(), 2, [](uint8_t *r) { set_imm(r + 24, get_imm(r + 24) + (1u << 20)); }); },
         "bytes into section", nullptr},
        {"container whose data pointer lies before its section",
         [] { return with_init_record(progs_container(), 2, [](uint8_t *r) { set_imm(r + 8, 0xfffffff8u); }); },
         "the pointer at 4294967288 lies outside its section", nullptr},
        {"container whose function pointer is 4 bytes into a function",
         [] { return with_init_record(progs_container(), 4, [](uint8_t *r) { set_imm(r + 16, get_imm(r + 16) + 4); }); },
         "is not on an instruction of .text", nullptr},
        {"container whose function pointer lies past .text",
         [] { return with_init_record(progs_container(), 4, [](uint8_t *r) { set_imm(r + 16, 1u << 20); }); },
         "is not on an instruction of .text", nullptr},
        {"container with a call landing inside a function",
         [] {
             return with_call_to(progs_container(), [](const bytes &b, const std::vector<uint64_t> &at, int64_t k) {
                 int64_t t = k + 1 + (int32_t)get_imm(b.data() + at[k]);
                 // the function's second instruction, or its third when the
                 // second is the other half of a 64-bit load
                 return b[at[t]] == 0x18 ? t + 2 : t + 1;
             });
         },
         "inside a function and not on its first instruction", nullptr},
        {"container with a call aimed at the second slot of a 64-bit load",
         [] {
             return with_call_to(progs_container(), [](const bytes &b, const std::vector<uint64_t> &at, int64_t) {
                 for (size_t t = 0; t + 1 < at.size(); t++)
                     if (b[at[t]] == 0x18)
                         return (int64_t)t + 1;
                 return (int64_t)-1;
             });
         },
         "inside the 64-bit load", nullptr},
        // every load names what the relocation writes: a map below the
        // maps section's count, global data of a section the container has
        // at most one past its end (in 64 bits), a function by its first
        // instruction in the image
        {"container whose load names global data 7",
         [] { return with_load(progs_container(), 2, nullptr, [](uint8_t *i) { set_imm(i, 7); }); },
         "the 64-bit load at prog_one+40 names global data 7, which the container lacks", nullptr},
        {"container whose load points 1 MiB past its .bss", [] { return with_data_load_moved(".bss", 1 << 20); },
         "points 1048576 bytes into section .bss of 4", nullptr},
        {"container whose load points 1 MiB past its .rodata",
         [] { return with_data_load_moved(".rodata", 1 << 20); }, "bytes into section .rodata of 24", nullptr},
        {"container whose load points 4 bytes before its .bss", [] { return with_data_load_moved(".bss", -4); },
         "points 4294967292 bytes into section .bss of 4", nullptr},
        {"container whose load points just past the end of its .bss",
         [] { return with_data_load_moved(".bss", 4); }, nullptr, nullptr},
        {"container whose load names map 9 of 3",
         [] { return with_load(progs_container(), 1, nullptr, [](uint8_t *i) { set_imm(i, 9); }); },
         "names map 9, and section maps holds 3", nullptr},
        {"container whose load names the map after the last",
         [] { return with_load(progs_container(), 1, nullptr, [](uint8_t *i) { set_imm(i, 3); }); },
         "names map 3, and section maps holds 3", nullptr},
        {"container whose global-data id names nothing after .bss was renamed",
         [] { return renamed(progs_container(), ".bss", "seen"); },
         "names global data 0, which the container lacks", nullptr},
        {"container whose function address lies 1 MiB outside the image",
         [] { return with_func_address([](uint32_t) { return 1u << 20; }); },
         "Function address 1048576 outside the image", nullptr},
        {"container whose function address lies before the image",
         [] { return with_func_address([](uint32_t) { return (uint32_t)-8; }); },
         "Function address -8 outside the image", nullptr},
        {"container whose function address lands inside a function",
         [] { return with_func_address([](uint32_t a) { return a + 8; }); },
         "Function address at prog_two+96 lands inside function twice, 8 bytes from its start", nullptr},
        {"container whose function address is not on an instruction",
         [] { return with_func_address([](uint32_t a) { return a + 4; }); },
         "is not the first instruction of a function", nullptr},
        // a function pointer of global data lands on a function's start,
        // as the object's must
        {"container whose function pointer lands 8 bytes into a function",
         [] { return with_init_record(progs_container(), 4, [](uint8_t *r) { set_imm(r + 16, get_imm(r + 16) + 8); }); },
         "Pointer at .data+16 lands inside function keep_me, 8 bytes from its start", nullptr},
        {"container whose function pointer lands on a function's exit",
         [] {
             bytes b = progs_container();
             uint64_t size = parse(b).sym_named("keep_me")->s.st_size;
             return with_init_record(b, 4, [size](uint8_t *r) { set_imm(r + 16, get_imm(r + 16) + (uint32_t)size - 8); });
         },
         "Pointer at .data+16 lands inside function keep_me,", nullptr},
        // relocations with addends are not applied by any step
        {"object whose code relocations have addends",
         [] { return with_field<uint32_t>(read_fixture("maps_dropped.o"), ".relprog", offsetof(Elf64_Shdr, sh_type),
                                          SHT_RELA); },
         "SHT_RELA", nullptr},
        // a name past the string table would resolve to a name appended to
        // it on the way
        {"section named just past the string table",
         [] {
             bytes b = read_fixture("maps_dropped.o");
             return with_field<uint32_t>(b, "maps", offsetof(Elf64_Shdr, sh_name), (uint32_t)strtab_size(b));
         },
         "name lies outside the string table", nullptr},
        {"relocation section without a name",
         [] {
             bytes b = read_fixture("pending_call.o");
             return with_field<uint32_t>(b, ".rel.text", offsetof(Elf64_Shdr, sh_name), (uint32_t)strtab_size(b) + 3);
         },
         "name lies outside the string table", nullptr},
        {"symbol named past the string table",
         [] {
             bytes b = read_fixture("dropped_rel.o");
             return with_sym_field<uint32_t>(b, "x", offsetof(Elf64_Sym, st_name), (uint32_t)strtab_size(b));
         },
         "name lies outside the string table", nullptr},
        // the string and symbol tables are never dropped, whatever their names
        {"string table named .llvm_addrsig",
         [] { return renamed(read_fixture("maps_dropped.o"), ".strtab", ".llvm_addrsig"); }, nullptr,
         check_maps_dropped},
        {"string table named .debug_str",
         [] { return renamed(read_fixture("dropped_rel_g.o"), ".strtab", ".debug_str"); }, nullptr,
         check_dropped_rel},
        {"symbol table named .BTF",
         [] { return renamed(read_fixture("dropped_rel_g.o"), ".symtab", ".BTF"); }, nullptr, check_dropped_rel},
        // ".text" is the code section of that name
        {"data section named .text", [] { return renamed(read_fixture("dropped_rel.o"), ".rodata", ".text"); },
         "named .text", nullptr},
        // one symbol table, of whole entries
        {"symbol table not of whole entries",
         [] {
             bytes b = read_fixture("dropped_rel.o");
             return with_field<uint64_t>(b, ".symtab", offsetof(Elf64_Shdr, sh_size),
                                         parse(b).by_name(".symtab")->h.sh_size - 8);
         },
         "whole entries", nullptr},
        {"second section of symbol-table type before the symbol table",
         [] { return with_field<uint32_t>(read_fixture("dropped_rel.o"), ".llvm_addrsig",
                                          offsetof(Elf64_Shdr, sh_type), SHT_SYMTAB); },
         "symbol table", nullptr},
        // code is whole instructions on every target
        {"code section not of whole instructions",
         [] {
             bytes b = read_fixture("maps_dropped.o");
             return with_field<uint64_t>(b, "prog", offsetof(Elf64_Shdr, sh_size),
                                         parse(b).by_name("prog")->h.sh_size - 4);
         },
         "whole instructions", nullptr},
        // a relocation section the container keeps applies inside its
        // target: here the code's, made to apply to the maps
        {"relocations past the end of their section",
         [] {
             bytes b = read_fixture("maps_dropped.o");
             return with_field<uint32_t>(b, ".relprog", offsetof(Elf64_Shdr, sh_info),
                                         parse(b).by_name("maps")->index);
         },
         "lies outside section maps", nullptr},
        {"relocations of entries of another size",
         [] { return with_field<uint64_t>(read_fixture("maps_dropped.o"), ".relprog",
                                          offsetof(Elf64_Shdr, sh_entsize), 0x8000010); },
         "not whole entries of 16", nullptr},
        // a .bss larger than what follows it: its size alone counts
        {"big_bss.o", file("big_bss.o"), nullptr, check_big_bss},
        {"big_bss_g.o", file("big_bss_g.o"), nullptr, check_big_bss},
        // two names of one function: one copy of the code, compiled once
        {"alias.o", file("alias.o"), nullptr, check_alias},
        {"alias_g.o", file("alias_g.o"), nullptr, check_alias},
        {"functions sharing part of their code",
         [] {
             bytes b = with_sym_field<uint64_t>(read_fixture("alias.o"), "prog_again", offsetof(Elf64_Sym, st_value), 8);
             return with_sym_field<uint64_t>(b, "prog_again", offsetof(Elf64_Sym, st_size), 16);
         },
         "prog and prog_again overlap", nullptr},
        // a program lives in a section of its own: one in .text that
        // nothing calls would be removed, and the container be all exits
        {"no_section.o", file("no_section.o"),
         "no program: every function is in .text and none is called; give the program a section of its own (.text "
         "holds prog)",
         nullptr},
        {"no_section_g.o", file("no_section_g.o"), "no program: every function is in .text and none is called",
         nullptr},
        {"text_maps.o", file("text_maps.o"),
         "no program: every function is in .text and none is called; give the program a section of its own (.text "
         "holds count_hits)",
         nullptr},
        {"text_maps_g.o", file("text_maps_g.o"), "no program: every function is in .text and none is called",
         nullptr},
        // nor do functions of .text the removal leaves: one whose first
        // instruction is an exit (an exit of a register here, which the
        // removal takes for a body it already emptied), or one calling itself
        {"function of .text beginning with an exit",
         [] {
             bytes b = read_fixture("no_section.o");
             poke<uint64_t>(b, data_at(b, ".text"), 0x0295);  // exit, dst r2
             return b;
         },
         "no program: every function is in .text and none is called; give the program a section of its own (.text "
         "holds prog)",
         nullptr},
        {"function of .text calling itself",
         [] {
             bytes b = read_fixture("no_section.o");
             poke<uint64_t>(b, data_at(b, ".text") + 8, 0xfffffffe00001085ull);  // call -2: itself
             return b;
         },
         "no program: every function is in .text and none is called; give the program a section of its own (.text "
         "holds prog)",
         nullptr},
        // two programs of one section: the plain container keeps them, a
        // compiled one could say where only the first begins
        {"two_progs.o", file("two_progs.o"),
         "section xdp holds programs prog and prog2: a compiled container carries one program a section",
         check_two_progs, true},
        {"two_progs_g.o", file("two_progs_g.o"),
         "section xdp holds programs prog and prog2: a compiled container carries one program a section",
         check_two_progs, true},
        // global data is named by its class: a second .data or .bss would
        // share the first one's id
        {"data_ids.o", file("data_ids.o"), nullptr, check_data_ids},
        {"second .data section", [] { return renamed(read_fixture("data_ids.o"), ".rodata", ".data"); },
         "2 sections named .data", nullptr},
        {"second .bss section", [] { return retyped(read_fixture("data_ids.o"), ".data", ".bss", SHT_NOBITS); },
         "2 sections named .bss", nullptr},
        // a call lands on the first instruction of a function (a compiled
        // container calls the function it lands in from its start), never
        // on the second slot of a 64-bit load
        {"call landing inside a function",
         [] {
             bytes b = read_fixture("calls.o");
             return with_insn_imm(b, "prog", 0x38, insn_imm(b, "prog", 0x38) + 1);
         },
         "Call at entry+56 lands inside function small, 8 bytes from its start", nullptr},
        // a call relocated against a symbol far outside its section lands
        // outside it, however far (the sum wraps as the relocation's does)
        {"call through a symbol 2^63 past its section",
         [] {
             bytes b = read_fixture("progs.o");
             obj o = parse(b);
             poke<uint64_t>(b, o.by_name(".symtab")->h.sh_offset + 2 * sizeof(Elf64_Sym) + offsetof(Elf64_Sym, st_value),
                            1ull << 63);  // the symbol of .text
             return with_insn_imm(b, "socket/one", 0x20, -65537);
         },
         "Call at prog_one+32 lands outside section .text", nullptr},
        {"call landing on the second slot of a 64-bit load",
         [] {
             bytes b = read_fixture("calls.o");
             return with_insn_imm(b, "prog", 0x20, insn_imm(b, "prog", 0x20) + 2);
         },
         "Call at entry+32 lands on the second slot of the 64-bit load at wide+8", nullptr},
        {"jump landing on the second slot of a 64-bit load",
         [] {
             bytes b = read_fixture("maps_dropped.o");
             poke<int16_t>(b, data_at(b, "prog") + 0x80 + 2, -7);
             return b;
         },
         "Jump at use_both+128 lands on the second slot of the 64-bit load at use_both+72", nullptr},
        {"function address landing inside a function",
         [] {
             bytes b = read_fixture("progs.o");
             return with_insn_imm(b, "kprobe/two", 0x60, insn_imm(b, "kprobe/two", 0x60) + 8);
         },
         "Function address at prog_two+96 lands inside function twice, 8 bytes from its start", nullptr},
        {"function pointer in .data landing inside a function",
         [] {
             bytes b = read_fixture("progs.o");
             return with_data_word(b, "twice_ptr", sym_value(b, "twice") + 8);
         },
         "Pointer at .data+24 lands inside function twice, 8 bytes from its start", nullptr},
        // a pointer of .data is checked as a load in code is: data at most
        // one past the end of its section, code on an instruction of .text
        {"data pointer 1 MiB past its section",
         [] { return with_data_word(read_fixture("progs.o"), "total_ptr", 32 + (1 << 20)); },
         "Pointer at .data+8 to total leaves section .data", nullptr},
        {"data pointer 8 bytes before its section",
         [] { return with_data_word(read_fixture("progs.o"), "total_ptr", (uint64_t)-8); },
         "Pointer at .data+8 to total leaves section .data", nullptr},
        {"data pointer just past the end of its section",
         [] { return with_data_word(read_fixture("progs.o"), "total_ptr", 32); }, nullptr, nullptr},
        {"function pointer 4 bytes into a function",
         [] {
             bytes b = read_fixture("progs.o");
             return with_data_word(b, "twice_ptr", sym_value(b, "twice") + 4);
         },
         "Pointer at .data+24 to .text is not an instruction of .text", nullptr},
        {"function pointer past .text",
         [] {
             bytes b = read_fixture("progs.o");
             return with_data_word(b, "twice_ptr", parse(b).by_name(".text")->h.sh_size);
         },
         "Pointer at .data+24 to .text is not an instruction of .text", nullptr},
        // code relocations apply to whole instructions, as loads or calls
        {"code relocation 4 bytes into an instruction",
         [] { return with_rel_at(read_fixture("maps_dropped.o"), ".relprog", 0x20, [](Elf64_Rel &e) { e.r_offset += 4; }); },
         "Relocation 0 of section .relprog, at offset 36 of prog, is not on an instruction", nullptr},
        {"code relocation of type R_BPF_NONE naming a symbol",
         [] {
             return with_rel_at(read_fixture("maps_dropped.o"), ".relprog", 0x20,
                                [](Elf64_Rel &e) { e.r_info = ELF64_R_INFO(ELF64_R_SYM(e.r_info), 0); });
         },
         "Relocation 0 of section .relprog is of type 0, neither a 64-bit load (1) nor a call (10)", nullptr},
        // function symbols tile their code section
        {"function shorter than its code",
         [] {
             bytes b = read_fixture("calls.o");
             return with_sym_field<uint64_t>(b, "wide", offsetof(Elf64_Sym, st_size), 32);
         },
         "Function wide is shorter than its code: it ends at 32 of section .text, the next function starts at 40",
         nullptr},
        {"last function shorter than its code",
         [] { return with_sym_field<uint64_t>(read_fixture("maps_dropped.o"), "use_both", offsetof(Elf64_Sym, st_size), 8); },
         "Function use_both is shorter than its code: it ends at 8 of section prog, which runs to", nullptr},
        {"function of size 0",
         [] { return with_sym_field<uint64_t>(read_fixture("calls.o"), "small", offsetof(Elf64_Sym, st_size), 0); },
         "Function small has size 0", nullptr},
        // 64-bit loads: two slots, the second empty; global data and code
        // named only through a relocation entry
        {"64-bit load whose second slot is a 64-bit load",
         [] { return with_insn_byte(read_fixture("calls.o"), ".text", 16, 0, 0x18); },
         "Section .text: Second slot of the 64-bit load at PC 1 is not empty: opcode 0x18", nullptr},
        {"64-bit load naming global data without a relocation",
         [] { return with_insn_byte(read_fixture("calls.o"), ".text", 8, 1, 0x21); },
         "64-bit load at wide+8 names global data (source 2) without a relocation entry", nullptr},
        {"pointer of .data to a map",
         [] {
             bytes b = read_fixture("progs.o");
             uint64_t counts = sym_index(b, "counts");
             return with_rel_at(b, ".rel.data", 8,
                                [&](Elf64_Rel &e) { e.r_info = ELF64_R_INFO(counts, ELF64_R_TYPE(e.r_info)); });
         },
         "Not support: pointer at .data+8 to map counts", nullptr},
        // a pointer of global data is initialised as 64 bits
        {"32-bit pointer relocation in .data",
         [] {
             return with_rel_at(read_fixture("progs.o"), ".rel.data", 8,
                                [](Elf64_Rel &e) { e.r_info = ELF64_R_INFO(ELF64_R_SYM(e.r_info), 3); });
         },
         "Relocation 0 of section .rel.data (type 3) at .data+8 to total: a pointer of global data is 64 bits", nullptr},
        // a map is named through a relocation entry, as global data and
        // functions are: an index left as compiled names no map the
        // container knows
        {"64-bit load naming a map without a relocation",
         [] { return with_insn_byte(read_fixture("calls.o"), ".text", 8, 1, 0x11); },
         "64-bit load at wide+8 names a map (source 1) without a relocation entry", nullptr},
        // an address names a function by its first instruction: code that
        // no function symbol holds has none
        {"function address of code of no function",
         [] {
             bytes b = read_fixture("progs.o");
             obj o = parse(b);
             uint32_t text = o.by_name(".text")->index;
             for (size_t k = 0; k < o.syms.size(); k++)
                 if (o.syms[k].s.st_shndx == text && ELF64_ST_TYPE(o.syms[k].s.st_info) == STT_FUNC)
                     poke<uint8_t>(b, o.by_name(".symtab")->h.sh_offset + k * sizeof(Elf64_Sym) + offsetof(Elf64_Sym, st_info),
                                   ELF64_ST_INFO(ELF64_ST_BIND(o.syms[k].s.st_info), STT_NOTYPE));
             return b;
         },
         "lands on code of no function in section .text", nullptr},
        // relocations the file does not hold are refused as such, not
        // skipped: the code would be judged, and converted, unrelocated
        {"object whose code relocations lie outside the file",
         [] { return with_offset_at(read_fixture("calls.o"), ".relprog", [](const bytes &) { return 0x7fffff00ull; }); },
         "(.relprog) lies outside the file", nullptr},
        // variables in sections of their own have no global-data id
        {"data_sections.o (-fdata-sections)", file("data_sections.o"),
         "Load at prog+0 of fs_data: section .data.fs_data is a data section the container has no id for (only "
         ".bss, .data and .rodata* have one); compiling without -fdata-sections puts fs_data in .data, where the "
         "container carries it",
         nullptr},
        {"comdat.o (C++ inline and template variables)", file("comdat.o"),
         "Load at prog+0 of _ZN5Count4hitsE: section .bss._ZN5Count4hitsE is a data section the container has no id "
         "for (only .bss, .data and .rodata* have one); a C++ inline or template variable has a COMDAT section of its "
         "own: one not inline goes to .bss",
         nullptr},
        {"pointer of .rodata to a variable of a section of its own",
         [] {
             bytes b = read_fixture("dropped_rel.o");
             obj o = parse(b);
             bytes names = o.data(*o.by_name(".strtab"));
             for (char ch : std::string(".bss.y"))
                 names.push_back((uint8_t)ch);
             names.push_back(0);
             return renamed(with_data(b, ".strtab", names), ".bss", ".bss.y");
         },
         "Pointer at .rodata+0 to y: section .bss.y is a data section the container has no id for (only .bss, .data "
         "and .rodata* have one); compiling without -fdata-sections puts y in .bss, where the container carries it",
         nullptr},
        // the header check's own reason follows "Can't get elf header"
        {"executable object", [] { return with_header<uint16_t>(read_fixture("dropped_rel.o"), offsetof(Elf64_Ehdr, e_type), ET_EXEC); },
         "Can't get elf header: wrong type, expected relocatable", nullptr},
        {"32-bit object", [] { return with_header<uint8_t>(read_fixture("dropped_rel.o"), EI_CLASS, ELFCLASS32); },
         "Can't get elf header: wrong class", nullptr},
        {"object of another OS ABI",
         [] { return with_header<uint8_t>(read_fixture("dropped_rel.o"), EI_OSABI, ELFOSABI_LINUX); },
         "Can't get elf header: wrong OS ABI", nullptr},
        {"object in big-endian byte order",
         [] {
             bytes b = read_fixture("dropped_rel.o");
             b[EI_DATA] = ELFDATA2MSB;
             poke<uint16_t>(b, offsetof(Elf64_Ehdr, e_machine), (uint16_t)(247 << 8));
             return b;
         },
         "Big-endian", nullptr},
    };
}

// One case for one target: refused with its cause, or a container laid out
// back to back that converting again changes nothing in, and (plain) what
// the case's check asks.
void expect_converted(const crafted &c, const bytes &in, uint32_t arch)
{
    SCOPED_TRACE("target " + std::to_string(arch));
    conv r = convert(in, arch);
    if (c.refusal && !(c.plain_converts && arch == 0)) {
        EXPECT_LT(r.ret, 0);
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        return;
    }
    ASSERT_EQ(r.ret, 0) << r.err;
    elf_mem m = {r.out.data(), r.out.size()};
    EXPECT_TRUE(VIMBO_QEL_IsQelMem(&m));
    EXPECT_EQ(VIMBO_QEL_GetJitArch(&m), (int)arch);
    obj out = parse(r.out);
    expect_back_to_back(out);
    conv again = convert(r.out, arch);
    ASSERT_EQ(again.ret, 0) << again.err;
    EXPECT_EQ(again.out, r.out);
    if (arch == 0 && c.check)
        c.check(parse(in), out);
}

TEST(CraftedObjects, ConvertRightOrRefusedWithTheCause)
{
    for (const crafted &c : crafted_objects()) {
        SCOPED_TRACE(c.what);
        bytes in = c.make();
        EXPECT_FALSE(in.empty());
        for (uint32_t arch = 0; !in.empty() && arch <= 3; arch++)
            expect_converted(c, in, arch);
    }
}

// Writes the objects of the shapes the conversion refuses or carries
// through only as the plain container into ZAV_FUZZ_SEED_DIR, one file a
// row, for the ELF fuzzer's seeds (tests/fuzz/seeds/): run by hand with
// --gtest_also_run_disabled_tests when a row of them changes.
TEST(CraftedObjects, DISABLED_WriteFuzzSeeds)
{
    const char *dir = getenv("ZAV_FUZZ_SEED_DIR");
    ASSERT_TRUE(dir) << "set ZAV_FUZZ_SEED_DIR";
    const std::set<std::string> rows = {
        "second .data section", "second .bss section", "call landing inside a function",
        "call landing on the second slot of a 64-bit load", "jump landing on the second slot of a 64-bit load",
        "function address landing inside a function",
        "function pointer in .data landing inside a function", "data pointer 1 MiB past its section",
        "data pointer 8 bytes before its section", "function pointer 4 bytes into a function",
        "function pointer past .text", "code relocation 4 bytes into an instruction",
        "code relocation of type R_BPF_NONE naming a symbol", "function shorter than its code",
        "last function shorter than its code", "function of size 0", "64-bit load whose second slot is a 64-bit load",
        "64-bit load naming global data without a relocation", "pointer of .data to a map",
        "32-bit pointer relocation in .data", "executable object", "32-bit object", "object of another OS ABI",
        // containers whose loads name every kind of operand out of bounds
        "container whose load names global data 7", "container whose load points 1 MiB past its .bss",
        "container whose load points 1 MiB past its .rodata", "container whose load points 4 bytes before its .bss",
        "container whose load names map 9 of 3", "container whose load names the map after the last",
        "container whose global-data id names nothing after .bss was renamed",
        "container whose function address lies 1 MiB outside the image",
        "container whose function address lies before the image",
        "container whose function address lands inside a function",
        "container whose function address is not on an instruction",
        "container whose function pointer lands 8 bytes into a function",
        "container whose function pointer lands on a function's exit",
        "64-bit load naming a map without a relocation", "function address of code of no function",
        "object whose code relocations lie outside the file", "data_sections.o (-fdata-sections)",
        "comdat.o (C++ inline and template variables)", "pointer of .rodata to a variable of a section of its own",
    };
    size_t n = 0;
    for (const crafted &c : crafted_objects()) {
        if (!rows.count(c.what))
            continue;
        std::string name = c.what;
        std::replace_if(name.begin(), name.end(), [](char ch) { return !isalnum((unsigned char)ch); }, '_');
        bytes b = c.make();
        zt_write_file(std::string(dir) + "/" + name + ".o", b.data(), b.size());
        n++;
    }
    EXPECT_EQ(n, rows.size());
}

// ------------------------------------------------------------ variants
// The fixture sources as clang-14 and the other packaged clang make them,
// at -O0, -O1 and -O2 for -mcpu=v1 to v3 (NAME-COMPILER-OPT-CPU.o).

// What any container of an object shows: symbols on the sections of their
// names, the map loads of the code, and the data-initialisation program
// with one record for each pointer held in kept global data.
void check_any(const obj &in, const obj &out)
{
    expect_symbols_keep_sections(in, out);
    const sec *maps = in.by_name("maps");
    bool loads_maps = false;
    for (const sec &r : in.secs) {
        if (!maps || r.h.sh_type != SHT_REL || r.h.sh_info >= in.secs.size() ||
            !(in.secs[r.h.sh_info].h.sh_flags & SHF_EXECINSTR))
            continue;
        for (uint64_t e = 0; e < r.h.sh_size / 16; e++) {
            uint64_t id = ELF64_R_SYM(peek<Elf64_Rel>(in.b, r.h.sh_offset + 16 * e).r_info);
            loads_maps = loads_maps || (id < in.syms.size() && in.syms[id].s.st_shndx == maps->index);
        }
    }
    if (loads_maps)
        expect_map_loads(in, out);
    // pointers to global data: the records as worked out here; pointers to
    // code: one record each
    std::vector<bool> kept = kept_data(in);
    uint64_t records = 0;
    bool data_only = true;
    for (const sec &r : in.secs) {
        if (r.h.sh_type != SHT_REL || r.h.sh_info >= in.secs.size() || !kept[r.h.sh_info])
            continue;
        for (uint64_t e = 0; e < r.h.sh_size / 16; e++, records++) {
            uint64_t id = ELF64_R_SYM(peek<Elf64_Rel>(in.b, r.h.sh_offset + 16 * e).r_info);
            data_only = data_only && id < in.syms.size() && in.syms[id].s.st_shndx < kept.size() &&
                        kept[in.syms[id].s.st_shndx];
        }
    }
    const sec *init = out.by_name(".qel.data.init");
    ASSERT_TRUE(init);
    EXPECT_EQ(init->h.sh_size, 40 * records + 8);
    if (data_only) {
        EXPECT_EQ(out.data(*init), expected_data_init(in));
    }
}

// The sources whose objects are refused, and why.
const struct {
    const char *stem;
    const char *refusal;
    bool plain_converts;
} variant_refusals[] = {
    {"maps_unequal", "unequal sizes", false},
    {"qel_mark", "relocation section", false},
    {"qel_init_name", "named .qel.data.init", false},
    {"many_helpers", "calls 1025 distinct helpers", false},
    {"no_section", "no program: every function is in .text and none is called", false},
    {"text_maps", "no program: every function is in .text and none is called", false},
    {"two_progs", "section xdp holds programs prog and prog2: a compiled container carries one program a section",
     true},
};

TEST(FixtureVariants, ConvertRightOrRefusedWithTheCause)
{
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(ZAV_ELF_VARIANT_DIR))
        files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::set<std::string> stems, compilers;
    for (const std::string &f : files) {
        std::string name = f.substr(f.rfind('/') + 1);
        std::string stem = name.substr(0, name.find('-'));
        std::string rest = name.substr(stem.size() + 1);
        stems.insert(stem);
        compilers.insert(rest.substr(0, rest.find("-O")));
        crafted c = {name.c_str(), nullptr, nullptr, check_any};
        for (const auto &r : variant_refusals)
            if (stem == r.stem)
                c.refusal = r.refusal, c.plain_converts = r.plain_converts, c.check = r.plain_converts ? c.check : nullptr;
        SCOPED_TRACE(name);
        std::string s = zt_read_file(f);
        bytes in(s.begin(), s.end());
        ASSERT_FALSE(in.empty());
        for (uint32_t arch = 0; arch <= 3; arch++)
            expect_converted(c, in, arch);
    }
    // every source by every compiler found, at 3 levels for 3 processors
    size_t ncc = std::string(ZAV_ELF_VARIANT_CLANGS).find(',') == std::string::npos ? 1 : 2;
    EXPECT_EQ(compilers.size(), ncc);
    EXPECT_EQ(files.size(), stems.size() * ncc * 9);
    EXPECT_GE(stems.size(), 10u);
}

// ------------------------------------------------------------ load qel

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> log_lines(const zt_standin *s, const std::string &prefix)
{
    std::vector<std::string> v;
    for (const auto &l : zt_standin_log(s))
        if (l.rfind(prefix, 0) == 0)
            v.push_back(l);
    return v;
}

std::string field(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

class LoadCrafted : public ZtLoadTest {
protected:
    std::string write(const std::string &name, const bytes &b)
    {
        return zt_write_file(dir + "/" + name, b.data(), b.size());
    }
};

// Every refused case of the table, objects and containers alike.
TEST_F(LoadCrafted, RefusedWithNothingPinnedOrRegistered)
{
    int n = 0;
    for (const crafted &c : crafted_objects()) {
        if (!c.refusal)
            continue;
        SCOPED_TRACE(c.what);
        zt_result r = zt_tool(&s, {"load", "qel", write("crafted" + std::to_string(n++) + ".o", c.make())});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE((r.out + r.err).find(c.refusal), std::string::npos) << r.out << r.err;
        EXPECT_EQ(log_lines(&s, "load ").size(), 0u);
        // only the instance query went out: no name map, no load
        for (const std::string &l : log_lines(&s, "req ")) {
            EXPECT_EQ(l.find("cmd=0x30005"), std::string::npos) << l;
            EXPECT_EQ(l.find("cmd=0x30001"), std::string::npos) << l;
        }
        EXPECT_FALSE(exists("/sys/fs/bpf/zav/maps"));
    }
    EXPECT_GT(n, 20);
}

TEST_F(LoadCrafted, DroppedDataLeavesTheRightMapsAndData)
{
    zt_result r = zt_tool(&s, {"load", "qel", write("maps_dropped.o", read_fixture("maps_dropped.o"))});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> load = log_lines(&s, "load ");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(field(load[0], "maps"), "2");
    EXPECT_EQ(field(load[0], "map0").substr(0, 8), "2/4/8/16");
    EXPECT_EQ(field(load[0], "map1").substr(0, 9), "1/4/16/32");

    r = zt_tool(&s, {"load", "qel", write("dropped_rel.o", read_fixture("dropped_rel.o"))});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(log_lines(&s, "load ").size(), 2u);
}

}  // namespace
