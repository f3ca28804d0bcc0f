/*
 * Copies the relocated code out of a converted object, up to the furthest end of its functions
 * outside the data-initialisation section; empty when the image or the function records cannot be
 * had.
 */
#include "tests/support/zt_object.h"

#include <algorithm>
#include <cstring>

#include "base/errcode_utl.h"
#include "elf/elf_lib.h"
#include "elf/elf_prog.h"

static const char ZQ_MOD[] = "zt_object";

std::vector<bpf_insn> zt_object_code(const elf_mem *m)
{
    std::vector<bpf_insn> code;
    std::vector<func_rec> recs(ELFLIB_GetFuncNum(m));
    uint8_t *image = (uint8_t *)ELF_DupProgs(m);
    if (image && ELFLIB_GetFuncRecs(m, recs.data(), (int)recs.size()) == (int)recs.size()) {
        uint32_t end = 0;
        for (auto &r : recs)
            if (strcmp(r.sec_name, ELFLIB_DATA_INIT_SEC) != 0)
                end = std::max(end, (uint32_t)(r.func_offset + r.size));
        // Offsets and sizes are in bytes and an instruction takes 8: a function at 16 of size 24
        // ends at 40, giving 5 instructions.
        code.resize(end / 8);
        memcpy(code.data(), image, code.size() * 8);
    }
    ZQ_FREE(image);
    return code;
}
