/*
 * Turns debug switches on and off in a library's flag words, by entry index, by module and flag
 * name, or all at once, and prints a switch's prefix. The index setters and the name matcher both
 * reach a flag word through _debug_word, which first checks that the entry lies before the
 * terminator and that its word index is below word_count. Failures are recorded as the thread's
 * last error.
 */
#include "base/debug_utl.h"

#include <cstring>

#include "base/errcode_utl.h"
#include "base/ic_zq.h"
#include "base/sprintf_utl.h"

static const char ZQ_MOD[] = "debug_utl";

// The flag word of entry i, or NULL (reported) when the entry or its word is
// out of range.
static uint32_t *_debug_word(debug_desc *d, uint32_t i)
{
    char msg[256];
    if (!d || !d->entries || !d->flag_words) {
        ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
        return nullptr;
    }
    // Each entry before i is checked against the terminator first, so entries[i] is never read
    // past the end of the table.
    for (uint32_t k = 0; k < i; k++) {
        if (!d->entries[k].module) {
            ZQ_Snprintf(msg, sizeof(msg), "Debug entry %u out of range (%u entries)", i, k);
            ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
            return nullptr;
        }
    }
    const debug_entry *e = &d->entries[i];
    if (!e->module) {
        ZQ_Snprintf(msg, sizeof(msg), "Debug entry %u out of range (%u entries)", i, i);
        ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        return nullptr;
    }
    if (e->word_index >= d->word_count) {
        ZQ_Snprintf(msg, sizeof(msg), "Debug entry %s:%s word %u out of range (%u words)", e->module,
                    e->flag ? e->flag : "", e->word_index, d->word_count);
        ZQ_ERR(ZQ_ERR_OUT_OF_RANGE, msg);
        return nullptr;
    }
    return &d->flag_words[e->word_index];
}

int DEBUG_SetFlagBits(debug_desc *d, uint32_t entry, uint32_t bits)
{
    uint32_t *w = _debug_word(d, entry);
    // The code _debug_word just recorded, -11 or -8.
    if (!w)
        return ErrCode_GetCode();
    *w |= bits;
    return 0;
}

int DEBUG_ClrFlagBits(debug_desc *d, uint32_t entry, uint32_t bits)
{
    uint32_t *w = _debug_word(d, entry);
    if (!w)
        return ErrCode_GetCode();
    *w &= ~bits;
    return 0;
}

static void _debug_fill(debug_desc *d, uint32_t v)
{
    // A NULL descriptor or word array is ignored without a report.
    if (!d || !d->flag_words)
        return;
    for (uint32_t k = 0; k < d->word_count; k++)
        d->flag_words[k] = v;
}

void DEBUG_SetAll(debug_desc *d)
{
    _debug_fill(d, 0xFFFFFFFFu);
}

void DEBUG_ClrAll(debug_desc *d)
{
    _debug_fill(d, 0);
}

static bool _debug_match(const char *want, const char *have)
{
    // Only want is tested for "all"; a NULL have matches only "all".
    return strcmp(want, "all") == 0 || (have && strcmp(want, have) == 0);
}

static int _debug_by_name(debug_desc *d, const char *module, const char *flag, bool set)
{
    if (!d || !d->entries || !module || !flag)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = 0;
    for (uint32_t i = 0; d->entries[i].module; i++) {
        const debug_entry *e = &d->entries[i];
        if (!_debug_match(module, e->module) || !_debug_match(flag, e->flag))
            continue;
        uint32_t *w = _debug_word(d, i);
        if (!w) {
            // The last failing entry's code is returned, while the other matching entries are
            // still changed.
            rc = ErrCode_GetCode();
            continue;
        }
        if (set)
            *w |= e->bit;
        else
            *w &= ~e->bit;
    }
    return rc;
}

int DEBUG_SetByName(debug_desc *d, const char *module, const char *flag)
{
    return _debug_by_name(d, module, flag, true);
}

int DEBUG_ClrByName(debug_desc *d, const char *module, const char *flag)
{
    return _debug_by_name(d, module, flag, false);
}

void DEBUG_PrintPrefix(const debug_desc *d, uint32_t word_index, uint32_t bit)
{
    if (!d || !d->entries)
        return;
    // Only the first entry with both that word index and that bit prints.
    for (const debug_entry *e = d->entries; e->module; e++) {
        if (e->word_index == word_index && e->bit == bit) {
            IC_Print(IC_LEVEL_INFO, "[%s:%s:%s] ", d->name ? d->name : "", e->module, e->flag ? e->flag : "");
            return;
        }
    }
}
