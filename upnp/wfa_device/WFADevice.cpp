// SPDX-License-Identifier: BSD-2-Clause
// WFADevice: the Wi-Fi Alliance WPS device and its WFAWLANConfig service.
// The engine knows it only through these tables and callbacks.
#include "WFADevice.h"

#include <cstring>

#include "upnp_osl.h"
#include "wfa_relay.h"

namespace {

// Row indexes of statevar_x_wfawlanconfig; argument rows refer to them.
enum : int {
    // Each enumerator must equal the position of its row in the variable table: SV_Message is 5,
    // and the row at index 5 is "Message". A row inserted in only one of the two places shifts the
    // ones after it, and argument rows then point at the wrong variable.
    SV_WLANResponse = 0,
    SV_WLANEventType,
    SV_InMessage,
    SV_OutMessage,
    SV_APSettings,
    SV_Message,
    SV_STAStatus,
    SV_WLANEventMAC,
    SV_DeviceInfo,
    SV_STASettings,
    SV_APStatus,
    SV_WLANEvent,
};

constexpr char sample_binary[] = "Sample Binary";  // 13 bytes, sent without a terminator

// ----- getters ---------------------------------------------------------------

int empty_binary(engine_context*, service_record*, state_var_record*, typed_value* value) {
    // Zero length alone marks the value empty; the bytes in val stay as they were.
    value->len = 0;
    return 0;
}

// Reports success without touching the value, so the reader gets whatever it already holds.
int leave_as_is(engine_context*, service_record*, state_var_record*, typed_value*) { return 0; }

int sample_settings(engine_context*, service_record*, state_var_record*, typed_value* value) {
    // sizeof counts the closing NUL, so 14 - 1 = 13 bytes are copied and the same 13 go into len.
    memcpy(value->val, sample_binary, sizeof sample_binary - 1);
    value->len = sizeof sample_binary - 1;
    return 0;
}

int status_one(engine_context*, service_record*, state_var_record*, typed_value* value) {
    // Only the first byte is written and len is left alone; both variables that use this getter
    // are type_ui1.
    value->val[0] = 1;
    return 0;
}

int empty_text(engine_context*, service_record*, state_var_record*, typed_value* value) {
    // Text is emptied by its terminator, where the binary getters set len instead.
    value->val[0] = '\0';
    return 0;
}

int wlan_event(engine_context* ctx, service_record*, state_var_record* var, typed_value* value) {
    // Without an event value the getter still succeeds, with an empty result.
    if (event_value* ev = get_evalue(ctx, var)) {
        if (&ev->value != value) *value = ev->value;  // eventing may hand over the event value itself
    } else {
        value->len = 0;
    }
    return 0;
}

// The variable table and some handlers share these names: binding get_APSettings to another
// function changes both the variable and the answer of GetAPSettings.
constexpr statevar_getter get_WLANResponse = empty_binary;
constexpr statevar_getter get_WLANEventType = leave_as_is;
constexpr statevar_getter get_InMessage = empty_binary;
constexpr statevar_getter get_OutMessage = leave_as_is;
constexpr statevar_getter get_APSettings = sample_settings;
constexpr statevar_getter get_Message = empty_binary;
constexpr statevar_getter get_STAStatus = status_one;
constexpr statevar_getter get_WLANEventMAC = empty_text;
constexpr statevar_getter get_DeviceInfo = leave_as_is;
constexpr statevar_getter get_STASettings = sample_settings;
constexpr statevar_getter get_APStatus = status_one;
constexpr statevar_getter get_WLANEvent = wlan_event;

// ----- handlers --------------------------------------------------------------

int do_nothing(engine_context*, service_record*, in_argument*, out_argument*) { return 0; }

// Runs a getter on the named out-argument, with the out-argument's variable.
int getter_on_out(engine_context* ctx, service_record* service, out_argument* out_list, const char* name,
                  statevar_getter getter) {
    // The name must match the one in the action's out-argument row, or the lookup finds nothing
    // and the action fails.
    out_argument* out = upnp_get_out_argument(out_list, name);
    if (!out) return SOAP_ACTION_FAILED;
    // The getter writes straight into the out-argument's own value, so nothing is copied back
    // afterwards.
    return getter(ctx, service, out->statevar, &out->value);
}

int action_GetAPSettings(engine_context* ctx, service_record* service, in_argument*, out_argument* out) {
    return getter_on_out(ctx, service, out, "NewAPSettings", get_APSettings);
}

int action_GetSTASettings(engine_context* ctx, service_record* service, in_argument*, out_argument* out) {
    return getter_on_out(ctx, service, out, "NewSTASettings", get_STASettings);
}

// The action's row has no in-arguments and one out-argument, so this answers with the same 13
// sample bytes as GetSTASettings and stores nothing.
int action_SetSTASettings(engine_context* ctx, service_record* service, in_argument*, out_argument* out) {
    return getter_on_out(ctx, service, out, "NewSTASettings", get_STASettings);
}

int action_GetDeviceInfo(engine_context* ctx, service_record*, in_argument*, out_argument* out_list) {
    out_argument* out = upnp_get_out_argument(out_list, "NewDeviceInfo");
    if (!out) return SOAP_ACTION_FAILED;
    // Sends a request without payload and blocks until an answer of the same type arrives or the
    // 5-second deadline passes. With no answer the value has length 0 and the action still
    // succeeds.
    return wfa_GetDeviceInfo(ctx, &out->value);
}

int action_PutMessage(engine_context* ctx, service_record*, in_argument* in_list, out_argument* out_list) {
    in_argument* in = upnp_get_in_argument(in_list, "NewInMessage");
    out_argument* out = upnp_get_out_argument(out_list, "NewOutMessage");
    // Both arguments are checked before anything is sent, so a request that lacks one never
    // reaches the WPS process.
    if (!in || !out) return SOAP_ACTION_FAILED;
    // The answer is written directly into the out-argument, up to UPNP_VALUE_SIZE bytes; a longer
    // one is cut.
    return wfa_PutMessage(ctx, &in->value, &out->value);
}

// Relays NewMessage alone; the event type and MAC that the action also declares are not read here.
// The message is posted without waiting, so success means it was handed to the relay, not that the
// WPS process took it.
int action_PutWLANResponse(engine_context* ctx, service_record*, in_argument* in_list, out_argument*) {
    in_argument* in = upnp_get_in_argument(in_list, "NewMessage");
    if (!in) return SOAP_ACTION_FAILED;
    return wfa_PutWLANResponse(ctx, &in->value);
}

// Posted in the same way as PutWLANResponse, but under its own message type, by which the receiver
// can tell the two apart.
int action_SetSelectedRegistrar(engine_context* ctx, service_record*, in_argument* in_list, out_argument*) {
    in_argument* in = upnp_get_in_argument(in_list, "NewMessage");
    if (!in) return SOAP_ACTION_FAILED;
    return wfa_SetSelectedRegistrar(ctx, &in->value);
}

// ----- argument rows ---------------------------------------------------------

// Actions whose arguments are alike share one row: each row is a name
// pointer the loader relocates, so a copy costs flash and start-up work.
constexpr argument_record arg_APSettings[] = {{"NewAPSettings", type_bin_base64, SV_APSettings}};
constexpr argument_record arg_STASettings[] = {{"NewSTASettings", type_bin_base64, SV_STASettings}};
// Serves as the in-argument of five actions, among them GetAPSettings and SetSelectedRegistrar; a
// change of name or type here reaches all of them.
constexpr argument_record arg_Message[] = {{"NewMessage", type_bin_base64, SV_Message}};
constexpr argument_record out_GetDeviceInfo[] = {{"NewDeviceInfo", type_bin_base64, SV_DeviceInfo}};
constexpr argument_record in_PutMessage[] = {{"NewInMessage", type_bin_base64, SV_InMessage}};
constexpr argument_record out_PutMessage[] = {{"NewOutMessage", type_bin_base64, SV_OutMessage}};
constexpr argument_record in_PutWLANResponse[] = {
    {"NewMessage", type_bin_base64, SV_Message},
    {"NewWLANEventType", type_ui1, SV_WLANEventType},
    {"NewWLANEventMAC", type_string, SV_WLANEventMAC},
};

}  // namespace

// Rows keep the order of the SV_ indexes, and the null row stays last, outside their range.
state_var_record statevar_x_wfawlanconfig[] = {
    {nullptr, "WLANResponse", type_bin_base64, get_WLANResponse, 0, nullptr},
    {nullptr, "WLANEventType", type_ui1, get_WLANEventType, 0, nullptr},
    {nullptr, "InMessage", type_bin_base64, get_InMessage, 0, nullptr},
    {nullptr, "OutMessage", type_bin_base64, get_OutMessage, 0, nullptr},
    {nullptr, "APSettings", type_bin_base64, get_APSettings, 0, nullptr},
    {nullptr, "Message", type_bin_base64, get_Message, 0, nullptr},
    {nullptr, "STAStatus", type_ui1, get_STAStatus, 1, nullptr},
    {nullptr, "WLANEventMAC", type_string, get_WLANEventMAC, 0, nullptr},
    {nullptr, "DeviceInfo", type_bin_base64, get_DeviceInfo, 0, nullptr},
    {nullptr, "STASettings", type_bin_base64, get_STASettings, 0, nullptr},
    {nullptr, "APStatus", type_ui1, get_APStatus, 1, nullptr},
    {nullptr, "WLANEvent", type_bin_base64, get_WLANEvent, 1, nullptr},
    {nullptr, nullptr, 0, nullptr, 0, nullptr},
};

// The counts are written by hand and must equal the length of the array beside them, as with the 3
// for in_PutWLANResponse. Rows with do_nothing accept the action and report success without any
// effect.
const action_record action_x_wfawlanconfig[] = {
    {"DelAPSettings", 1, arg_APSettings, 0, nullptr, do_nothing},
    {"DelSTASettings", 1, arg_STASettings, 0, nullptr, do_nothing},
    {"GetAPSettings", 1, arg_Message, 1, arg_APSettings, action_GetAPSettings},
    {"GetDeviceInfo", 0, nullptr, 1, out_GetDeviceInfo, action_GetDeviceInfo},
    {"GetSTASettings", 1, arg_Message, 1, arg_STASettings, action_GetSTASettings},
    {"PutMessage", 1, in_PutMessage, 1, out_PutMessage, action_PutMessage},
    {"PutWLANResponse", 3, in_PutWLANResponse, 0, nullptr, action_PutWLANResponse},
    {"RebootAP", 1, arg_APSettings, 0, nullptr, do_nothing},
    {"RebootSTA", 1, arg_STASettings, 0, nullptr, do_nothing},
    {"ResetAP", 1, arg_Message, 0, nullptr, do_nothing},
    {"ResetSTA", 1, arg_Message, 0, nullptr, do_nothing},
    {"SetAPSettings", 1, arg_APSettings, 0, nullptr, do_nothing},
    {"SetSTASettings", 0, nullptr, 1, arg_STASettings, action_SetSTASettings},
    {"SetSelectedRegistrar", 1, arg_Message, 0, nullptr, action_SetSelectedRegistrar},
    {nullptr, 0, nullptr, 0, nullptr, nullptr},
};

service_record WFADevice_service[] = {
    {"/control?WFAWLANConfig", "/event?WFAWLANConfig", "urn:schemas-wifialliance-org:service:WFAWLANConfig",
     "WFAWLANConfig1", action_x_wfawlanconfig, statevar_x_wfawlanconfig, 0, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr},
};

// Device and service entries carry the same UUID, so a change to one must be made to the other.
advert_entry WFADevice_advert_table[] = {
    {"urn:schemas-wifialliance-org:device:WFADevice", "00010203-0405-0607-0809-0a0b0c0d0ebb", ADVERT_ROOT_DEVICE},
    {"urn:schemas-wifialliance-org:service:WFAWLANConfig", "00010203-0405-0607-0809-0a0b0c0d0ebb", ADVERT_SERVICE},
    {nullptr, "", 0},
};

description_entry WFADevice_description_table[] = {
    {"/WFADevice.xml", xml_WFADevice},
    // Read-only: only the device's own description has its UUID written.
    {"/x_wfawlanconfig.xml", const_cast<char*>(xml_x_wfawlanconfig)},
    {nullptr, nullptr},
};

// Initialisers are matched by position, so callbacks must stay in the order of the record's
// fields. The record is not const because WFADevice_common_init writes to it.
device_record WFADevice = {
    nullptr,
    "WFADevice.xml",
    WFADevice_service,
    WFADevice_advert_table,
    WFADevice_description_table,
    WFADevice_common_init,
    WFADevice_open,
    WFADevice_close,
    WFADevice_request,
    WFADevice_timeout,
    WFADevice_notify,
    0,
    0,
};

int WFADevice_common_init(engine_context*) {
    WFADevice.attach_mode = 1;   // attached when the WPS process asks for it
    // Counted in half seconds: 3 x 0.5 s = 1.5 s.
    WFADevice.connect_wait = 3;  // 1.5 s for a subscriber to accept
    return 0;
}

// On failure wfa_init has already closed its sockets and freed its channel, so nothing is left
// over from a failed open.
int WFADevice_open(engine_context* ctx) { return wfa_init(ctx) == 0 ? 0 : -1; }

// wfa_free also clears the attachment's pointer, so a second close finds no channel to free, and
// it reports zero subscribers for the interface.
int WFADevice_close(engine_context* ctx) {
    (void)wfa_free(ctx);
    return 0;
}

int WFADevice_request(engine_context*, void*) { return 0; }

int WFADevice_timeout(engine_context*, time_t) { return 0; }

// Counts the whole chain afresh on each call instead of adjusting a stored number, so a missed
// notification cannot make the count drift. A service without a chain counts as 0.
int WFADevice_notify(engine_context* ctx, service_record* service) {
    int count = 0;
    if (subscriber_chain* chain = get_subscriber_chain(ctx, service))
        for (subscriber* s = chain->subscribers; s; s = s->next) ++count;
    // The count is published per interface, so ctx->focus_ifp must be set before this callback
    // runs.
    upnp_osl_update_wfa_subc_num(ctx->focus_ifp->index, count);
    return 0;
}
