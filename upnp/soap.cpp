// SPDX-License-Identifier: BSD-2-Clause
// SOAP control: a small in-place reader for request envelopes, action calls
// with their SOAP responses and faults, and QueryStateVariable.
//
// The reader never copies: it writes NUL bytes into the request body and
// hands out pointers into it. Replies are built in the context's body buffer
// and output buffer through strbuf; a reply that would not fit is refused
// with fault 501 instead of being cut.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "upnp.h"
#include "upnp_util.h"

namespace {

constexpr char ENVELOPE_START[] =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

// The only two spellings of a query's SOAPACTION that are recognised: the
// URN in quotes, or alone.
constexpr char QUERY_ACTION_QUOTED[] = "\"urn:schemas-upnp-org:control-1-0#QueryStateVariable\"";

bool is_query_action(const char* value) {
    if (*value == '"') return strcmp(value, QUERY_ACTION_QUOTED) == 0;
    constexpr size_t urn_len = sizeof QUERY_ACTION_QUOTED - 3;  // without the quotes and the NUL
    return strncmp(value, QUERY_ACTION_QUOTED + 1, urn_len) == 0 && value[urn_len] == '\0';
}

constexpr char WHITE_SPACE[] = " \t\r\n";

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A delimiter set as a bit mask of the 256 byte values, so that a scan tests
// each character with one shift instead of a loop over the set. A NUL is
// never a delimiter: no set holds one.
class delimiter_set {
public:
    explicit delimiter_set(const char* delimiters) {
        for (const char* d = delimiters; *d; ++d) {
            const auto c = static_cast<unsigned char>(*d);
            bits_[c >> 6] |= uint64_t{1} << (c & 63);
        }
    }
    bool has(char ch) const {
        const auto c = static_cast<unsigned char>(ch);
        return (bits_[c >> 6] >> (c & 63)) & 1;
    }

private:
    uint64_t bits_[4] = {};
};

// The closing tag "/qname" of an element, the first at or after p. Cheaper
// than strstr: it stops only at a '/', and bodies have few of them.
char* find_closing(char* p, const char* tag) {
    const size_t n = strlen(tag);
    while ((p = strchr(p, '/')) != nullptr) {
        if (strncmp(p, tag, n) == 0) return p;
        ++p;
    }
    return nullptr;
}

char* skip_white(char* p) {
    while (is_white(*p)) ++p;
    return p;
}

// Declaration, Envelope, Body: returns the Body's content or null.
char* walk_envelope(engine_context* ctx) {
    if (!ctx->body) return nullptr;
    char* p = skip_white(ctx->body);
    if (strncmp(p, "<?xml", 5) == 0) {
        p = soap_skip_prolog(p);
        if (!p) return nullptr;
    }
    char* name = nullptr;
    char* envelope = soap_get_element(p, nullptr, &name, nullptr, nullptr);
    if (!envelope || soap_strcasecmp(name, "Envelope") != 0) return nullptr;
    name = nullptr;
    char* body = soap_get_element(envelope, nullptr, &name, nullptr, nullptr);
    if (!body || soap_strcasecmp(name, "Body") != 0) return nullptr;
    return body;
}

const char* fault_description(int code) {
    switch (code) {
        case SOAP_INVALID_ACTION:
            return "Invalid Action";
        case SOAP_INVALID_ARGS:
            return "Invalid Argument";
        case SOAP_OUT_OF_SYNC:
            return "Out of Sync";
        case SOAP_INVALID_VARIABLE:
            return "Invalid Variable";
        case SOAP_ACTION_FAILED:
            return "Action Failed";
        default:
            return "Invalid Argument";
    }
}

// Head and body of a reply in the output buffer, sent with one send(). The
// body is the body buffer's text; a body that does not fit is not sent cut.
// Only the status, the length and the date change from reply to reply: the
// lines after the date are made once per engine run.
int send_reply(engine_context* ctx, const char* status, bool* too_big) {
    if (ctx->soap_reply_tail_len == 0) {
        strbuf tail(ctx->soap_reply_tail);
        tail.printf("\r\nEXT: \r\nServer: POSIX, UPnP/1.0 %.31s/%.31s\r\nConnection: close\r\n\r\n", ctx->server_name,
                    ctx->server_version);
        ctx->soap_reply_tail_len = static_cast<int>(tail.len);
    }
    char date[UPNP_DATE_SIZE];
    (void)gmt_time(date);
    const size_t body_len = strnlen(ctx->bodybuf, sizeof ctx->bodybuf);
    strbuf out(ctx->outbuf);
    out.cat({"HTTP/1.1 ", status, "\r\nContent-Length: "});
    out.put_decimal(body_len);
    out.cat({"\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nDate: ", date});
    out.put(ctx->soap_reply_tail, static_cast<size_t>(ctx->soap_reply_tail_len));
    out.put(ctx->bodybuf, body_len);
    if (out.overflow) {
        *too_big = true;
        return -1;
    }
    *too_big = false;
    return static_cast<int>(send(ctx->reply_socket, out.data, out.len, 0));
}

}  // namespace

// ---------------------------------------------------------------------------
// Envelope reader.
// ---------------------------------------------------------------------------

char* soap_next_token(char* text, const char* delimiters, char** rest) {
    if (rest) *rest = nullptr;
    if (!text) return nullptr;
    const delimiter_set set(delimiters);
    while (set.has(*text)) *text++ = '\0';
    if (*text == '\0') return nullptr;
    char* token = text;
    if (delimiters[0] != '\0' && delimiters[1] == '\0')
        text = strchrnul(text, delimiters[0]);  // one delimiter: a single sweep
    else
        while (*text != '\0' && !set.has(*text)) ++text;
    if (*text == '\0') return token;
    while (set.has(*text)) *text++ = '\0';
    if (*text != '\0' && rest) *rest = text;
    return token;
}

int soap_strcasecmp(const char* a, const char* b) {
    // toupper of the C locale, which the daemon never leaves: a-z alone.
    auto upper = [](char c) { return static_cast<signed char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); };
    for (size_t i = 0;; ++i) {
        const auto ca = upper(a[i]);
        const auto cb = upper(b[i]);
        if (ca != cb) return ca - cb;
        if (a[i] == '\0') return 0;
    }
}

char* soap_skip_prolog(char* text) {
    char* start = skip_white(text);
    if (*start != '<') return nullptr;
    char* rest = nullptr;
    (void)soap_next_token(start, ">", &rest);
    if (!rest || strncmp(start, "<?xml", 5) != 0) return start;
    while (*rest == '\r' || *rest == '\n') ++rest;
    return rest;
}

char* soap_get_element(char* text, char** prefix, char** name, char** attributes, char** next) {
    char* tag = skip_white(text);
    if (*tag != '<') return nullptr;

    char* content = nullptr;
    (void)soap_next_token(tag, ">", &content);
    char* attrs = nullptr;
    (void)soap_next_token(tag, WHITE_SPACE, &attrs);

    char* qname = tag + 1;
    char* colon = strchr(qname, ':');
    char* local = colon ? colon + 1 : qname;

    // "/qname" is now the closing tag's text without its angle brackets.
    *tag = '/';
    char* after = nullptr;
    if (content) {
        if (char* close = find_closing(content, tag)) {
            if (close[-1] != '<') return nullptr;
            close[-1] = '\0';
            char* end = close + strlen(tag);
            if (*end != '>') return nullptr;
            after = end + 1;
            while (is_white(*content)) ++content;
            for (char* back = close - 1; back > content && is_white(back[-1]); --back) back[-1] = '\0';
        }
    }

    if (prefix) {
        if (colon) {
            *colon = '\0';
            *prefix = qname;
        } else {
            *prefix = nullptr;
        }
    }
    if (name) *name = local;
    if (attributes) *attributes = attrs;
    if (next) *next = after;
    return content;
}

// ---------------------------------------------------------------------------
// Action calls.
// ---------------------------------------------------------------------------

int soap_process(engine_context* ctx) {
    service_record* service = upnp_get_service_by_control_url(ctx, ctx->uri);
    if (!service) return 404;
    char* value = ctx->soapaction;
    if (!value) return 400;
    if (is_query_action(value)) return query_process(ctx, service);

    if (*value == '"') ++value;
    if (strncmp(value, service->type, strlen(service->type)) != 0) return 400;
    char* hash = strchr(value, '#');
    if (!hash) return 400;  // names no action
    char* action = hash + 1;
    action[strcspn(action, "\"\t ")] = '\0';
    ctx->soapaction = action;
    return action_process(ctx, service);
}

int action_process(engine_context* ctx, service_record* service) {
    char* body = walk_envelope(ctx);
    if (!body) return 400;

    // A start tag that ends the body still names the action: no arguments.
    char* name = nullptr;
    char* content = soap_get_element(body, nullptr, &name, nullptr, nullptr);
    if (!name || strcmp(name, ctx->soapaction) != 0) return 400;

    const action_record* action = service->actions;
    while (action && action->name && strcmp(action->name, name) != 0) ++action;
    if (!action || !action->name) {
        (void)soap_send_error(ctx, SOAP_INVALID_ACTION);
        return 0;
    }

    int count = 0;
    in_argument* prev = nullptr;
    for (char* pos = content; pos;) {
        char* arg_name = nullptr;
        char* next = nullptr;
        char* text = soap_get_element(pos, nullptr, &arg_name, nullptr, &next);
        if (!text) break;
        if (count == UPNP_MAX_ARGS) {
            (void)soap_send_error(ctx, SOAP_INVALID_ARGS);
            return 0;
        }
        // The received text and its NUL must fit the binary payload.
        const size_t n = strnlen(text, UPNP_VALUE_SIZE);
        if (n == static_cast<size_t>(UPNP_VALUE_SIZE)) {
            (void)soap_send_error(ctx, SOAP_INVALID_ARGS);
            return 0;
        }
        in_argument* arg = &ctx->in_arguments[count++];
        arg->name = arg_name;
        memcpy(arg->value.val, text, n + 1);
        arg->next = nullptr;
        if (prev) prev->next = arg;
        prev = arg;
        pos = next;
    }
    if (count != action->in_count) {
        (void)soap_send_error(ctx, SOAP_INVALID_ARGS);
        return 0;
    }

    const int result = soap_control(ctx, service, action);
    if (result == 0 && service->changed) {
        gena_notify(ctx, service, nullptr, nullptr);
        gena_notify_complete(ctx, service);
    }
    return result;
}

int soap_control(engine_context* ctx, service_record* service, const action_record* action) {
    in_argument* const in_head = action->in_count > 0 ? &ctx->in_arguments[0] : nullptr;
    for (int i = 0; i < action->in_count; ++i) {
        const argument_record& formal = action->in_args[i];
        in_argument* arg = upnp_get_in_argument(in_head, formal.name);
        if (!arg) {
            (void)soap_send_error(ctx, SOAP_INVALID_ARGS);
            return 0;
        }
        arg->statevar = &service->state_vars[formal.related_var];
        arg->value.type = formal.type;
        if (convert_value(ctx, &arg->value) != 0) {
            (void)soap_send_error(ctx, SOAP_INVALID_ARGS);
            return 0;
        }
    }

    out_argument* prev = nullptr;
    for (int i = 0; i < action->out_count; ++i) {
        if (i == UPNP_MAX_ARGS) return 500;
        const argument_record& formal = action->out_args[i];
        out_argument* out = &ctx->out_arguments[i];
        out->name = formal.name;
        out->statevar = &service->state_vars[formal.related_var];
        out->value.type = formal.type;
        out->next = nullptr;
        if (prev) prev->next = out;
        prev = out;
    }

    ctx->in_list = in_head;
    ctx->out_list = action->out_count > 0 ? &ctx->out_arguments[0] : nullptr;
    const int code = action->handler ? action->handler(ctx, service, ctx->in_list, ctx->out_list) : SOAP_ACTION_FAILED;
    if (code != 0)
        (void)soap_send_error(ctx, code);
    else
        (void)send_action_response(ctx, service, action);
    return 0;
}

int send_action_response(engine_context* ctx, service_record* service, const action_record* action) {
    strbuf body(ctx->bodybuf);
    body.cat({ENVELOPE_START, "\r\n<s:Body>\r\n<u:", action->name, "Response xmlns:u=\"", service->type, ":1\">\r\n"});
    for (out_argument* out = ctx->out_list; out; out = out->next) {
        translate_value(ctx, &out->value);
        body.cat({"<", out->name, ">", out->value.val, "</", out->name, ">\r\n"});
    }
    body.cat({"</u:", action->name, "Response>\r\n</s:Body>\r\n</s:Envelope>\r\n"});
    if (body.overflow) return soap_send_error(ctx, SOAP_ACTION_FAILED);
    return soap_send(ctx);
}

int soap_send(engine_context* ctx) {
    bool too_big = false;
    const int result = send_reply(ctx, "200 OK", &too_big);
    if (too_big) return soap_send_error(ctx, SOAP_ACTION_FAILED);
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_soap(ctx, 0);
    return result;
}

int soap_send_error(engine_context* ctx, int code) {
    strbuf body(ctx->bodybuf);
    body.puts(ENVELOPE_START);
    body.printf(
        "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%d</errorCode>"
        "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>",
        code, fault_description(code));
    bool too_big = false;  // a fault always fits both buffers
    const int result = send_reply(ctx, "500 Internal Server Error", &too_big);
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_soap(ctx, code);
    return result;
}

in_argument* upnp_get_in_argument(in_argument* list, const char* name) {
    for (; list; list = list->next)
        if (strcmp(list->name, name) == 0) return list;
    return nullptr;
}

out_argument* upnp_get_out_argument(out_argument* list, const char* name) {
    for (; list; list = list->next)
        if (strcmp(list->name, name) == 0) return list;
    return nullptr;
}

// ---------------------------------------------------------------------------
// QueryStateVariable.
// ---------------------------------------------------------------------------

int query_process(engine_context* ctx, service_record* service) {
    char* body = walk_envelope(ctx);
    if (!body) return 400;
    char* name = nullptr;
    char* query = soap_get_element(body, nullptr, &name, nullptr, nullptr);
    if (!query || strcmp(name, "QueryStateVariable") != 0) return 400;
    name = nullptr;
    char* var_name = soap_get_element(query, nullptr, &name, nullptr, nullptr);
    if (!var_name || strcmp(name, "varName") != 0) return 400;

    state_var_record* var = find_state_var(ctx, service, var_name);
    if (!var) {
        (void)soap_send_error(ctx, SOAP_INVALID_VARIABLE);
        return 0;
    }
    return soap_query(ctx, service, var);
}

state_var_record* find_state_var(engine_context*, service_record* service, const char* name) {
    if (!service || !service->state_vars || !name) return nullptr;
    for (state_var_record* var = service->state_vars; var->name; ++var)
        if (strcmp(var->name, name) == 0) return var;
    return nullptr;
}

int soap_query(engine_context* ctx, service_record* service, state_var_record* var) {
    typed_value value;
    memset(&value, 0, sizeof value);
    value.type = var->type;
    if (var->getter) {
        const int code = var->getter(ctx, service, var, &value);
        if (code != 0) {
            (void)soap_send_error(ctx, code);
            return 0;
        }
        translate_value(ctx, &value);
    }
    (void)send_query_response(ctx, value.val);
    return 0;
}

int send_query_response(engine_context* ctx, const char* text) {
    strbuf body(ctx->bodybuf);
    body.puts(ENVELOPE_START);
    body.puts("\r\n<s:Body>\r\n");
    body.puts("<u:QueryStateVariableResponse xmlns:u=\"urn:schemas-upnp-org:control-1-0\">\r\n");
    body.cat({"<return>", text, "</return>\r\n</u:QueryStateVariableResponse>\r\n</s:Body>\r\n</s:Envelope>\r\n"});
    if (body.overflow) return soap_send_error(ctx, SOAP_ACTION_FAILED);
    return soap_send(ctx);
}
