// The message bus: a message with a level goes to every registered listener
// whose level mask includes the level, and always to standard output in green.
#pragma once

#include <cstdint>

#define IC_LEVEL_FATAL 0x1u
#define IC_LEVEL_ERR 0x2u
#define IC_LEVEL_WARN 0x4u
#define IC_LEVEL_FAIL 0x8u
#define IC_LEVEL_INFO 0x10u
#define IC_LEVEL_DEBUG 0x20u
#define IC_LEVEL_ALL 0xFFFFFFFFu

#define IC_SLOT_COUNT 16
#define IC_SLOT_IN_USE 0x01
#define IC_USER_BYTES 32

typedef void (*ic_listener)(const char *message, void *user_data);

// One listener registration. The in-use bit is published last (release) and
// read first (acquire), so the output path, which takes no lock, sees only
// complete registrations.
struct ic_slot {
    uint8_t flags;
    uint32_t level_mask;
    ic_listener fn;
    uint8_t user_bytes[IC_USER_BYTES]; // the listener receives a pointer to this copy
};

// The slot taken, or NULL when all 16 are in use (or the bus mutex cannot be
// taken). user_data, when given, is 32 bytes that are copied.
ic_slot *IC_Reg(ic_listener fn, const void *user_data, uint32_t level_mask);
// Unregistering and changing a mask take no lock: do them only while no other
// thread can be posting to the bus.
void IC_UnReg(ic_slot *slot);
void IC_SetLevel(ic_slot *slot, uint32_t level_mask);
// Delivers the message, then prints it; the result of flushing standard output.
int IC_Output(uint32_t level, const char *message);
// Formats into a buffer of 2048 bytes, then IC_Output.
int IC_Print(uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
uint32_t IC_GetLevelByName(const char *name);
// The names of the set level bits in the order fatal, err, warn, fail, info,
// debug (at most 6); returns their number.
int IC_GetLevelNames(uint32_t level_mask, const char *names[]);
