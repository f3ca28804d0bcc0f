// Requests of zavtool to the zav kernel module.
#pragma once

#include <cstdint>

#include "tool/netlink_utl.h"

enum {
    ZAV_CMD_VERSION = 0,
    ZAV_CMD_DEC_USE_IMPL = 1,
    ZAV_CMD_INC_USE_IMPL = 2,
    ZAV_CMD_DEC_USE_BASE = 3,
    ZAV_CMD_INC_USE_BASE = 4,
    ZAV_CMD_SET_KFUNC = 0x10000,
    ZAV_CMD_SET_KHELPER = 0x20000,
    ZAV_CMD_LOAD_BARE = 0x30000,
    ZAV_CMD_LOAD_QEL = 0x30001,
    ZAV_CMD_UNLOAD = 0x30002,
    ZAV_CMD_RUN = 0x30003,
    ZAV_CMD_LOADER_IOCTL = 0x30004,
    ZAV_CMD_MODULE_IOCTL = 0x30005,
};

// The protocol version this tool speaks.
#define ZAVTOOL_VERSION 1

// Request callback: command with data as its payload, no reply buffer.
int _zavtool_simple_request(netlink_handle *h, uint32_t command, void *data, uint32_t len);
// The module's protocol version, or the negative code of a failed request.
int ZAVTOOL_GetVersion(void);
