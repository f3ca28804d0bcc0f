// Scrambled storage form of objects and containers; see elf_encrypt.h.
#include "elf/elf_encrypt.h"

#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "elf_encrypt";

// The key of the stored format: 11 characters and their terminating zero.
// Changing it makes every stored scrambled file unreadable.
static const uint8_t ELF_SCRAMBLE_KEY[12] = {'l', 'u', 'm', '_', 'b', 'o',
                                              'r', 'd', 'a', 'v', 'a', 0};

static const uint8_t ELF_MAGIC_PLAIN[4] = {0x7f, 0x45, 0x4c, 0x46};
static const uint8_t ELF_MAGIC_SCRAMBLED[4] = {0x7f, 0x45, 0x4e, 0x43};

bool ELFLIB_IsEncrypted(const elf_mem *m)
{
    return m && m->buf && m->len >= 5 && memcmp(m->buf, ELF_MAGIC_SCRAMBLED, 4) == 0;
}

int ELFLIB_Encrypt(elf_mem *m)
{
    if (!m || !m->buf || m->len < 5)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    uint8_t *p = m->buf;
    uint64_t len = m->len;

    // each byte becomes the XOR of itself and every byte after it
    uint8_t acc = 0;
    for (uint64_t j = len; j-- > 4;) {
        acc ^= p[j];
        p[j] = acc;
    }
    // then each byte is chained with the scrambled byte before it and the key
    uint8_t prev = 0;
    unsigned k = 0;
    for (uint64_t j = 4; j < len; j++) {
        prev ^= p[j] ^ ELF_SCRAMBLE_KEY[k];
        p[j] = prev;
        k = k == 11 ? 0 : k + 1;
    }
    memcpy(p, ELF_MAGIC_SCRAMBLED, 4);
    return 0;
}

int ELFLIB_Decrypt(elf_mem *m)
{
    if (!ELFLIB_IsEncrypted(m))
        return 0;
    uint8_t *p = m->buf;
    uint64_t len = m->len;

    uint8_t prev = 0;
    unsigned k = 0;
    for (uint64_t j = 4; j < len; j++) {
        uint8_t c = p[j];
        p[j] = c ^ prev ^ ELF_SCRAMBLE_KEY[k];
        prev = c;
        k = k == 11 ? 0 : k + 1;
    }
    uint8_t next = 0;
    for (uint64_t j = len; j-- > 4;) {
        uint8_t c = p[j];
        p[j] = c ^ next;
        next = c;
    }
    memcpy(p, ELF_MAGIC_PLAIN, 4);
    return 0;
}

static elf_mem _elflib_vbuf_window(vbuf *b)
{
    elf_mem m = {nullptr, 0};
    if (b && b->buf) {
        m.buf = b->buf + b->data_offset;
        m.len = b->data_size;
    }
    return m;
}

int ELFLIB_EncryptVbuf(vbuf *b)
{
    elf_mem m = _elflib_vbuf_window(b);
    return ELFLIB_Encrypt(&m);
}

int ELFLIB_DecryptVbuf(vbuf *b)
{
    elf_mem m = _elflib_vbuf_window(b);
    return ELFLIB_Decrypt(&m);
}
