// A small builder of relocatable ELF-64 images for the ELF library's tests.
// Sections are laid out back to back after the file header with no
// alignment padding, so headers and entries sit at odd offsets, the way the
// system's containers are written.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/file_func.h"
#include "elf/vimbo_insn.h"

struct tb_sec {
    std::string name;
    uint32_t type = SHT_PROGBITS;
    uint64_t flags = 0;
    std::vector<uint8_t> data;
    uint32_t link = 0, info = 0;
    uint64_t entsize = 0;
};

struct tb_elf {
    std::vector<tb_sec> secs = std::vector<tb_sec>(1);  // index 0: the null section
    std::vector<Elf64_Sym> syms = std::vector<Elf64_Sym>(1);
    std::vector<std::string> sym_names = std::vector<std::string>(1);
    bool with_symtab = true;

    // Where build() put things.
    uint64_t shoff = 0;
    std::vector<uint64_t> data_off;

    uint32_t add(const std::string &name, uint32_t type, uint64_t flags, std::vector<uint8_t> data = {})
    {
        tb_sec s;
        s.name = name;
        s.type = type;
        s.flags = flags;
        s.data = std::move(data);
        secs.push_back(s);
        return (uint32_t)secs.size() - 1;
    }
    uint32_t add_code(const std::string &name, const std::vector<bpf_insn> &code)
    {
        std::vector<uint8_t> d(code.size() * 8);
        if (!code.empty())
            memcpy(d.data(), code.data(), d.size());
        return add(name, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, d);
    }
    uint32_t sym(const std::string &name, uint8_t type, uint16_t shndx, uint64_t value, uint64_t size = 0,
                 uint8_t bind = STB_GLOBAL)
    {
        Elf64_Sym s = {};
        s.st_info = ELF64_ST_INFO(bind, type);
        s.st_shndx = shndx;
        s.st_value = value;
        s.st_size = size;
        syms.push_back(s);
        sym_names.push_back(name);
        return (uint32_t)syms.size() - 1;
    }
    // A section symbol, named by its section.
    uint32_t sec_sym(uint16_t shndx) { return sym("", STT_SECTION, shndx, 0, 0, STB_LOCAL); }
    // An entry in the relocation section of target (made on first use).
    void rel(uint32_t target, uint64_t offset, uint32_t symbol, uint32_t type = 1)
    {
        uint32_t r = 0;
        for (uint32_t i = 1; i < secs.size(); i++)
            if (secs[i].type == SHT_REL && secs[i].info == target)
                r = i;
        if (!r) {
            r = add(".rel" + secs[target].name, SHT_REL, 0);
            secs[r].info = target;
            secs[r].entsize = 16;
        }
        Elf64_Rel e = {offset, ELF64_R_INFO(symbol, type)};
        auto *p = (const uint8_t *)&e;
        secs[r].data.insert(secs[r].data.end(), p, p + sizeof e);
    }

    std::vector<uint8_t> build()
    {
        std::vector<tb_sec> all = secs;
        // The string table serves section and symbol names.
        std::string strtab(1, '\0');
        std::vector<uint32_t> name_off(all.size() + 2, 0);
        auto put = [&](const std::string &s) {
            if (s.empty())
                return (uint32_t)0;
            uint32_t o = (uint32_t)strtab.size();
            strtab += s;
            strtab += '\0';
            return o;
        };
        uint32_t symtab_idx = 0, strtab_idx;
        if (with_symtab) {
            tb_sec st;
            st.name = ".symtab";
            st.type = SHT_SYMTAB;
            st.entsize = 24;
            all.push_back(st);
            symtab_idx = (uint32_t)all.size() - 1;
        }
        tb_sec str;
        str.name = ".strtab";
        str.type = SHT_STRTAB;
        all.push_back(str);
        strtab_idx = (uint32_t)all.size() - 1;
        name_off.resize(all.size());
        for (size_t i = 1; i < all.size(); i++)
            name_off[i] = put(all[i].name);
        if (with_symtab) {
            std::vector<Elf64_Sym> s = syms;
            for (size_t i = 1; i < s.size(); i++)
                s[i].st_name = put(sym_names[i]);
            all[symtab_idx].data.resize(s.size() * 24);
            memcpy(all[symtab_idx].data.data(), s.data(), s.size() * 24);
            all[symtab_idx].link = strtab_idx;
        }
        all[strtab_idx].data.assign(strtab.begin(), strtab.end());

        std::vector<uint8_t> img(64);
        data_off.assign(all.size(), 0);
        for (size_t i = 1; i < all.size(); i++) {
            data_off[i] = img.size();
            if (all[i].type != SHT_NOBITS)
                img.insert(img.end(), all[i].data.begin(), all[i].data.end());
        }
        shoff = img.size();
        for (size_t i = 0; i < all.size(); i++) {
            Elf64_Shdr h = {};
            if (i) {
                h.sh_name = name_off[i];
                h.sh_type = all[i].type;
                h.sh_flags = all[i].flags;
                h.sh_offset = data_off[i];
                h.sh_size = all[i].data.size();
                h.sh_link = all[i].link;
                h.sh_info = all[i].info;
                h.sh_entsize = all[i].entsize;
            }
            auto *p = (const uint8_t *)&h;
            img.insert(img.end(), p, p + 64);
        }
        Elf64_Ehdr eh = {};
        memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS64;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_REL;
        eh.e_machine = EM_BPF;
        eh.e_version = EV_CURRENT;
        eh.e_shoff = shoff;
        eh.e_ehsize = 64;
        eh.e_shentsize = 64;
        eh.e_shnum = (uint16_t)all.size();
        eh.e_shstrndx = (uint16_t)strtab_idx;
        memcpy(img.data(), &eh, 64);
        return img;
    }
    // Offset of section header i in the last build.
    uint64_t shdr_off(uint32_t i) const { return shoff + (uint64_t)i * 64; }
};

static inline elf_mem tb_mem(std::vector<uint8_t> &img)
{
    elf_mem m;
    m.buf = img.data();
    m.len = img.size();
    return m;
}

// Little-endian field edits of a built image. A field that does not lie
// wholly inside the image is a fault of the test: it stops there, saying so,
// instead of touching memory past the image.
static inline void tb_check_field(const char *what, size_t size, uint64_t off, size_t len)
{
    if (off > size || size - off < len) {
        fprintf(stderr, "%s: %zu bytes at offset %llu, past the image's %zu\n", what, len,
                (unsigned long long)off, size);
        abort();
    }
}
template <typename T>
static inline void tb_poke(std::vector<uint8_t> &img, uint64_t off, T v)
{
    tb_check_field("tb_poke", img.size(), off, sizeof v);
    memcpy(img.data() + off, &v, sizeof v);
}
template <typename T>
static inline T tb_peek(const std::vector<uint8_t> &img, uint64_t off)
{
    T v;
    tb_check_field("tb_peek", img.size(), off, sizeof v);
    memcpy(&v, img.data() + off, sizeof v);
    return v;
}

static inline bpf_insn tb_insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
    return VIMBO_INSN_Make(code, dst, src, off, imm);
}

// A fixture object compiled at build time; empty when it is missing.
static inline std::vector<uint8_t> tb_fixture(const std::string &name)
{
#ifdef ZAV_ELF_FIXTURE_DIR
    std::ifstream f(std::string(ZAV_ELF_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
#else
    return {};
#endif
}
