// Container seeds for the ELF fuzzer: each object named on the command line
// converted into a plain container, the same scrambled, and compiled for
// every target (the x86-64 one also scrambled), written into a directory.
//   qel_seeds DIR OBJECT...
// An object the conversion refuses gives no seeds; the others are written
// as DIR/STEM.qel, STEM.scrambled.qel, STEM.a64.qel, STEM.x64.qel,
// STEM.x64.scrambled.qel and STEM.a32.qel.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/file_func.h"
#include "base/vbuf.h"
#include "elf/elf_encrypt.h"
#include "elf/vimbo_qel_file.h"

typedef std::vector<uint8_t> bytes;

static bool read_file(const char *path, bytes *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

static bool write_file(const std::string &path, bytes b, bool scrambled)
{
    elf_mem m = {b.data(), b.size()};
    if (scrambled && ELFLIB_Encrypt(&m) != 0)
        return false;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

static bool convert(const bytes &in, uint32_t arch, bytes *out)
{
    elf_mem m = {(uint8_t *)in.data(), in.size()};
    vbuf v = {};
    qel_opts o = {arch, 0x81, 0};
    int ret = VIMBO_QEL_ConvertBuf(&m, &v, &o);
    if (ret == 0)
        out->assign(v.buf + v.data_offset, v.buf + v.data_offset + v.data_size);
    VBUF_Release(&v);
    return ret == 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR OBJECT...\n", argv[0]);
        return 2;
    }
    static const struct {
        uint32_t arch;
        const char *suffix;
        bool scrambled;
    } kinds[] = {{0, ".qel", false}, {0, ".scrambled.qel", true}, {1, ".a64.qel", false},
                 {2, ".x64.qel", false}, {2, ".x64.scrambled.qel", true}, {3, ".a32.qel", false}};
    int written = 0;
    for (int a = 2; a < argc; a++) {
        bytes in;
        if (!read_file(argv[a], &in)) {
            fprintf(stderr, "%s: cannot read\n", argv[a]);
            return 1;
        }
        std::string stem = argv[a];
        stem = stem.substr(stem.rfind('/') + 1);
        stem = stem.substr(0, stem.rfind('.'));
        for (const auto &k : kinds) {
            bytes c;
            if (!convert(in, k.arch, &c))
                continue;
            if (!write_file(std::string(argv[1]) + "/" + stem + k.suffix, c, k.scrambled)) {
                fprintf(stderr, "%s: cannot write\n", argv[1]);
                return 1;
            }
            written++;
        }
    }
    printf("%d container seeds\n", written);
    return 0;
}
