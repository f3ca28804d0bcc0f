// Command-word dispatcher and option parser.
#pragma once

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
