// SPDX-License-Identifier: BSD-2-Clause
// The WFADevice module: its record, tables and texts, and the callbacks,
// handlers and getters that the engine reaches through them.
#pragma once

#include "upnp.h"

extern device_record WFADevice;
extern service_record WFADevice_service[];
extern state_var_record statevar_x_wfawlanconfig[];
extern const action_record action_x_wfawlanconfig[];
extern advert_entry WFADevice_advert_table[];
extern description_entry WFADevice_description_table[];
extern char xml_WFADevice[];
extern const char xml_x_wfawlanconfig[];

[[gnu::cold]] int WFADevice_common_init(engine_context* ctx);
[[gnu::cold]] int WFADevice_open(engine_context* ctx);
[[gnu::cold]] int WFADevice_close(engine_context* ctx);
int WFADevice_request(engine_context* ctx, void* arg);
int WFADevice_timeout(engine_context* ctx, time_t now);
int WFADevice_notify(engine_context* ctx, service_record* service);
