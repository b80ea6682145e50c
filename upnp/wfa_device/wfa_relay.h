// SPDX-License-Identifier: BSD-2-Clause
// The relay of WPS messages between registrars and the router's WPS process:
// one pair of loopback UDP sockets per attachment, a 24-byte header in front
// of every datagram.
#pragma once

#include <cstdint>

#include "upnp.h"

inline constexpr int WFA_RELAY_WAIT_SEC = 5;  // one answer deadline per request, on the monotonic clock
// Ports drawn for the send socket before giving up: the daemon's own are
// 355 of the 28,232 the kernel draws from by default.
inline constexpr int WFA_SEND_PORT_DRAWS = 8;

enum wfa_message_type : int32_t {
    WFA_SET_SELECTED_REGISTRAR = 1,
    WFA_PUT_MESSAGE = 2,
    WFA_GET_DEVICE_INFO = 3,
    WFA_PUT_WLAN_RESPONSE = 4,
};

struct wfa_channel {
    int send_sock;  // 127.0.0.1, a port of the kernel's choice; datagrams to the WPS process
    int recv_sock;  // 127.0.0.1, 40040 + interface index
};

// Host byte order on both ends: they run on one machine.
struct wps_relay_header {
    int32_t type;
    char ip[16];  // dotted address of the control point, NUL-terminated
    int32_t length;
};
static_assert(sizeof(wps_relay_header) == 24, "the relay header is 24 bytes on the wire");

[[gnu::cold]] int wfa_init(engine_context* ctx);
[[gnu::cold]] int wfa_free(engine_context* ctx);
int wfa_WriteToWPS(engine_context* ctx, const void* data, int length, int type);
int wfa_ReadFromWPS(engine_context* ctx, void* buffer, int* length, int type);
int wfa_SetSelectedRegistrar(engine_context* ctx, typed_value* value);
int wfa_PutMessage(engine_context* ctx, typed_value* in_value, typed_value* out_value);
int wfa_GetDeviceInfo(engine_context* ctx, typed_value* out_value);
int wfa_PutWLANResponse(engine_context* ctx, typed_value* value);
