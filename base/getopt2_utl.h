// Command-word dispatcher and option parser.
#pragma once

#include <cstdint>

typedef int (*getopt2_cmd_fn)(int argc, char **argv, void *ctx);

// One row of a command table; a table ends with a row whose cmd is NULL.
struct getopt2_cmd {
    const char *cmd;   // command words separated by blanks
    getopt2_cmd_fn fn;
    const char *help;  // one line; NULL prints as ""
};

// Dispatches argv[1] .. argv[argc-1] (argv[0], the program name, is skipped).
int GETOPT2_RunCmd(const getopt2_cmd *table, int argc, char **argv, void *ctx);
// Dispatches words[0] .. words[n-1].
int GETOPT2_RunCmdNoArg0(const getopt2_cmd *table, int n, char **words, void *ctx);

// ---- Option parser ----
//
// Parses the words after a command: long options (--name, --name=value),
// groups of short options (-ab) and positional parameters, described by one
// array of option records ended by a record of kind 0. A --name=value word is
// cut in place at the '=', so the words must be writable.

// Record kinds.
#define GETOPT2_PARAM 'P'     // mandatory positional parameter
#define GETOPT2_OPT_PARAM 'p' // optional positional parameter
#define GETOPT2_OPTION 'O'    // mandatory option
#define GETOPT2_OPT_OPTION 'o'

#define GETOPT2_FLAG_HIDE 0x1u        // not shown in the help text
#define GETOPT2_FLAG_MATCHED 0x10000u // set by the parser when given

// Value types; what the parser writes at `value`:
#define GETOPT2_V_FLAG 0u              // nothing: an option without value
#define GETOPT2_V_STRING 's'           // const char *, into the argument word
#define GETOPT2_V_U32 'u'              // uint32_t; "-5" wraps to 4294967291, above 2^32-1 fails
#define GETOPT2_V_BOOL 'b'             // uint8_t 0 or 1
#define GETOPT2_V_RANGE 'r'            // uint32_t low, uint32_t high
#define GETOPT2_V_MAC 'm'              // 6 bytes
#define GETOPT2_V_IPV4 '4'             // uint32_t, host byte order
#define GETOPT2_V_IPV6 '6'             // 16 bytes, network byte order
#define GETOPT2_V_IP_PREFIX 0x100u     // ipv4_prefix
#define GETOPT2_V_IP_PORT 0x101u       // ipv4_port
#define GETOPT2_V_IP_PROTOCOL 0x102u   // uint32_t protocol number
#define GETOPT2_V_HEX 0x103u           // uint64_t
#define GETOPT2_V_HEX_PREFIX 0x104u    // getopt2_hex_prefix

struct getopt2_opt {
    char kind;        // 'P', 'p', 'O', 'o'; 0 ends the array
    char short_char;  // 'i' for -i; 0 when none
    const char *name; // long name without dashes, or the parameter's name; may be NULL
    uint32_t type;    // value type; 0 for a flag
    void *value;      // where the value goes
    const char *help; // NULL shows as ""
    uint32_t flags;   // GETOPT2_FLAG_*
};

struct getopt2_hex_prefix {
    uint64_t value;
    uint8_t prefix;
};

// One row of the value-type table: 0 on success, a negative code on failure.
typedef int (*getopt2_parse_fn)(getopt2_opt *opt, const char *text);
struct getopt2_type {
    uint32_t type;
    const char *name; // shown in the help text
    getopt2_parse_fn parse;
};

// Parses argv[1] .. argv[argc-1] (argv[0], the command word, is skipped).
int GETOPT2_Parse(int argc, char **argv, getopt2_opt *opts);
// Parses argv[0] .. argv[argc-1]: 0, or a negative code with the error
// recorded (-20 unknown option or no free parameter, -13 bad value, -38 two
// value options in one group, -21 a mandatory record not given).
int getopt2_ParseParam(int argc, char **argv, getopt2_opt *opts);
// The option word argv[index]: the number of following words taken as its
// value (0 or 1), or a negative code.
int getopt2_parse_long_opt(int argc, char **argv, getopt2_opt *opts, int index);
int getopt2_parse_short_opts(int argc, char **argv, getopt2_opt *opts, int index);
// The matched bit of the first record whose short character equals short_char
// (when not 0) or whose name equals name (when not NULL); 0 when none.
unsigned GETOPT2_IsOptSetted(const getopt2_opt *opts, char short_char, const char *name);
// The help text, at most size bytes with its terminating zero; returns buf.
char *GETOPT2_BuildHelp(const getopt2_opt *opts, char *buf, int size);
// The help text on standard output, followed by "\r\n".
void GETOPT2_PrintHelp(const getopt2_opt *opts);
