// The shapes of BPF object the conversion into a qel container takes: what
// an object must be, beyond what the ELF reader checks, for every step and
// every target to read it alike. Each check is 0, or a negative code with
// the cause recorded (the section, function or relocation, and why); the
// image is only read.
#pragma once

#include "base/file_func.h"

// Sections of debug and type information by their names, which the
// conversion drops unread before any step, and the relocation sections of
// those names, whatever they target.
bool VIMBO_QEL_IsDroppedName(const char *name);

// Before any step, on an object (not a container):
//  - one ".data" and one ".bss" at most: each global-data id names one
//    section;
//  - a relocation entry of code lies on an instruction and is a 64-bit
//    load (R_BPF_64_64) or a call (R_BPF_64_32);
//  - every 64-bit load has its second slot, and the slot is empty;
//  - the function symbols of a code section tile it: the first at 0, each
//    where the one before ends, the last at the section's end, none empty;
//  - a 64-bit load names a map (source 1), global data (source 2) or a
//    function (source 4) only through a relocation entry, which the
//    conversion resolves;
//  - a call, a function address or a pointer of global data to code lands
//    on the first instruction of a function when it lands in one (a
//    compiled container reaches the function from its start), an address
//    of .text in one, a resolved call inside its section, and no call,
//    jump or address on the second slot of a 64-bit load;
//  - a 64-bit load or a pointer of global data names no variable of a data
//    section other than .bss, .data, the .rodata* sections and the maps
//    section (-fdata-sections and C++ COMDAT give sections of their own):
//    the container has no global-data id for it.
int VIMBO_QEL_CheckObject(const elf_mem *in);

// An object whose code is all in ".text" has no program (a program lives
// in a section of its own): nothing outside ".text" calls its functions, so
// the dead-function removal empties every body it can, and what it leaves
// (functions calling each other, bodies beginning with an exit) is never
// run. It is refused, naming the functions.
int VIMBO_QEL_CheckProgramLeft(const elf_mem *in);

// Before compiling: a compiled container carries the native code of a
// code section from its first function on, so a section that is no
// ".text" (or ".text.*") holding two programs (global function symbols at
// two places) would give the second no entry.
int VIMBO_QEL_CheckOneProgramASection(const elf_mem *in);
