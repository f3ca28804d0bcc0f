// Reading files into and writing them from a growable byte buffer.
#pragma once

#include <cstdio>

#include "base/vbuf.h"

int VBUF_ReadFP(FILE *fp, vbuf *b);
int VBUF_ReadFile(const char *path, vbuf *b);
int VBUF_WriteFile(const char *path, const vbuf *b);
