#include "tool/zavtool_lib.h"

int _zavtool_simple_request(netlink_handle *h, uint32_t command, void *data, uint32_t len)
{
    return NetLink_Request(h, command, data, (int)len, nullptr, 0);
}

int ZAVTOOL_GetVersion(void)
{
    return NetLink_Call(_zavtool_simple_request, ZAV_CMD_VERSION, nullptr, 0);
}
