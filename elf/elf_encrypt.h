// Scrambled form of stored objects and containers: the same bytes, of the
// same length, with the ELF magic replaced by 7f 45 4e 43 and every byte
// from offset 4 on transformed by two reversible XOR passes and a fixed
// 12-byte key.
//
// This is a storage format, not protection: the key is a constant of the
// program and anyone holding it (or this source) can undo the transform.
#pragma once

#include "base/file_func.h"
#include "base/vbuf.h"

// True when the image is at least 5 bytes long and starts 7f 45 4e 43.
bool ELFLIB_IsEncrypted(const elf_mem *m);
// Scrambles in place; -1 for an image shorter than 5 bytes (unchanged).
// An image already scrambled is scrambled once more.
int ELFLIB_Encrypt(elf_mem *m);
// Restores a scrambled image in place (bytes 0-3 become the ELF magic);
// anything else is left alone. Always 0.
int ELFLIB_Decrypt(elf_mem *m);
// The same on the data window of a buffer.
int ELFLIB_EncryptVbuf(vbuf *b);
int ELFLIB_DecryptVbuf(vbuf *b);
