// SPDX-License-Identifier: BSD-2-Clause
// GENA eventing: subscriptions per service and interface (SUBSCRIBE,
// renewal, UNSUBSCRIBE, expiry), the per-interface values of evented state
// variables, and the delivery of event messages over short-lived TCP
// connections to the subscribers' callback URLs.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "upnp.h"
#include "upnp_osl.h"
#include "upnp_util.h"

namespace {

// A clock that moved forward by this much (about 20 years) since the last
// timer pass was set from near the epoch to the real date: subscriptions
// reckoned on the old clock are carried over instead of dropped.
constexpr time_t CLOCK_JUMP = 631123201;

constexpr int CONNECT_WAIT_MS = 500;  // one of the device's connect waits
constexpr int ANSWER_WAIT_MS = 1000;  // for the subscriber's answer

constexpr int CALLBACK_HOST_MAX = 22;              // host part of a callback URL, ":port" included, is shorter
constexpr int UUID_TEXT_SIZE = UPNP_UUID_LEN + 1;  // 8-4-4-4-12 and the NUL
constexpr char SID_PREFIX[] = "uuid:";
// Fresh identifiers drawn before a SUBSCRIBE gives up: 122 random bits meet a
// live one never in practice, so a second draw already means a broken source.
constexpr int SID_DRAWS = 4;

constexpr char REPLY_FORMAT[] =
    "HTTP/1.1 200 OK\r\nServer: POSIX, UPnP/1.0 %s/%s\r\nDate: %s\r\nSID: %s\r\nTimeout: %s\r\n"
    "Connection: close\r\n\r\n";
constexpr char UNSUBSCRIBE_REPLY[] = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
constexpr char NOTIFY_FORMAT[] =
    "NOTIFY %s HTTP/1.1\r\nHost: %s\r\nContent-Type: text/xml\r\nContent-Length: %d\r\nNT: upnp:event\r\n"
    "NTS: upnp:propchange\r\nSID: %s\r\nSEQ: %d\r\nConnection: close\r\n\r\n%s";
constexpr char PROPSET_HEAD[] = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">\r\n";
constexpr char PROPERTY_FORMAT[] = "<e:property><e:%s>%s</e:%s></e:property>\r\n";
constexpr char PROPSET_TAIL[] = "</e:propertyset>\r\n\r\n";

// Orders subscriptions by creation or last renewal, for eviction: a counter
// and not the clock, which can step and gives ties within a second.
uint64_t touch_counter;

// "/" of a callback URL that names no path.
char root_path[] = "/";

bool is_end_row(const service_record* s) { return !s->control_url && !s->event_url && !s->type; }

service_record* device_services(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    if (!ifp || !ifp->focus) return nullptr;
    return ifp->focus->device->services;
}

// SEQ counts up in 32 bits and wraps; it never overflows as a signed number.
void raise_seq(subscriber* sub) { sub->seq = static_cast<int>(static_cast<unsigned>(sub->seq) + 1u); }

int chain_length(const subscriber_chain* chain) {
    int n = 0;
    for (const subscriber* s = chain->subscribers; s; s = s->next) ++n;
    return n;
}

// Subscriptions held by one requester: the callback host is the
// requester's own address (subscribe refuses any other).
int host_count(const subscriber_chain* chain, in_addr addr) {
    int n = 0;
    for (const subscriber* s = chain->subscribers; s; s = s->next)
        if (s->addr.s_addr == addr.s_addr) ++n;
    return n;
}

// The subscription of one requester created or renewed longest ago.
subscriber* least_recent(subscriber_chain* chain, in_addr host) {
    subscriber* oldest = nullptr;
    for (subscriber* s = chain->subscribers; s; s = s->next) {
        if (s->addr.s_addr != host.s_addr) continue;
        if (!oldest || s->touched < oldest->touched) oldest = s;
    }
    return oldest;
}

// What a full chain gives up: the least recent subscription of the
// requester holding the most (among equals, the least recent of theirs),
// so that hosts filling the chain push out each other before a registrar
// with one subscription.
subscriber* most_held_least_recent(subscriber_chain* chain) {
    subscriber* pick = nullptr;
    int pick_held = 0;
    for (subscriber* s = chain->subscribers; s; s = s->next) {
        const int held = host_count(chain, s->addr);
        if (!pick || held > pick_held || (held == pick_held && s->touched < pick->touched)) {
            pick = s;
            pick_held = held;
        }
    }
    return pick;
}

// A subscription removed to make room for a new one.
void subscriber_evicted(engine_context* ctx, const char* why, const subscriber* sub) {
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_subscription_evicted(ctx, sub, why);
}

// Bytes the reply would repeat or a NOTIFY request line would carry: a
// control byte there would end or forge a header line.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool has_control(const char* text) {
    for (const char* p = text; *p; ++p)
        if (is_control(static_cast<unsigned char>(*p))) return true;
    return false;
}

// The reader cuts a header value at its first NUL; a NUL received inside
// the value leaves bytes behind it before the next line, which an ordinary
// value's terminator bytes (all NUL) never do.
bool has_inner_nul(const engine_context* ctx, const char* value) {
    const char* block_end = ctx->msg + ctx->scan_pos;
    if (value < ctx->msg || value >= block_end) return false;
    const char* line_end = block_end;
    for (int i = 0; i < ctx->line_count; ++i)
        if (ctx->lines[i] > value && ctx->lines[i] < line_end) line_end = ctx->lines[i];
    for (const char* p = value + strlen(value); p < line_end; ++p)
        if (*p != '\0') return true;
    return false;
}

subscriber* find_by_sid(subscriber_chain* chain, const char* sid) {
    for (subscriber* s = chain->subscribers; s; s = s->next)
        if (strcmp(s->sid, sid) == 0) return s;
    return nullptr;
}

subscriber* find_by_callback(subscriber_chain* chain, in_addr addr, uint16_t port, const char* path) {
    for (subscriber* s = chain->subscribers; s; s = s->next)
        if (s->addr.s_addr == addr.s_addr && s->port == port && strcmp(s->path, path) == 0) return s;
    return nullptr;
}

// Whether every NOTIFY to this callback fits the output buffer: its header
// with the longest SEQ, and any property set the body buffer can hold.
bool notify_fits(engine_context* ctx, in_addr addr, uint16_t port, const char* path, const char* sid) {
    char host[UPNP_HOST_ADDR_SIZE];
    upnp_host_addr(host, addr, port);
    strbuf out(ctx->outbuf);
    out.printf(NOTIFY_FORMAT, path, host, UPNP_BODY_SIZE - 1, sid, INT32_MIN, "");
    return !out.overflow && out.len + (UPNP_BODY_SIZE - 1) <= static_cast<size_t>(UPNP_OUT_SIZE - 1);
}

// Composes the subscription reply in the output buffer; false when it would not fit.
bool compose_reply(engine_context* ctx, const char* sid, const char* timeout_text) {
    char date[UPNP_DATE_SIZE];
    (void)gmt_time(date);
    strbuf out(ctx->outbuf);
    out.printf(REPLY_FORMAT, ctx->server_name, ctx->server_version, date, sid, timeout_text);
    return !out.overflow;
}

bool sid_in_use(const service_record* service, const char* sid) {
    for (subscriber_chain* chain = service->chains; chain; chain = chain->next)
        if (find_by_sid(chain, sid)) return true;
    return false;
}

// A registrar writes the SID back as it parsed it, as a UUID; and no LAN host
// may guess another's, or it could end that registrar's subscription.
bool make_sid(const service_record* service, char (&sid)[UPNP_SID_SIZE]) {
    for (int draw = 0; draw < SID_DRAWS; ++draw) {
        char id[UUID_TEXT_SIZE];
        if (!get_unique_id(id, sizeof id)) return false;
        strbuf s(sid);
        s.puts(SID_PREFIX);
        s.puts(id);
        if (s.overflow) return false;
        if (!sid_in_use(service, sid)) return true;
    }
    return false;
}

void notify_device(engine_context* ctx, service_record* service) {
    device_attachment* att = ctx->focus_ifp->focus;
    if (att && att->device->notify) (void)att->device->notify(ctx, service);
}

int refuse(engine_context* ctx, upnp_trace_refusal why) {
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_subscribe_refused(ctx, why);
    return 500;
}

// Waits up to ms for events on fd; poll, since a descriptor may lie beyond
// what select can watch. A stop ends it at once, another signal does not.
short wait_for(int fd, short events, int ms) {
    const int64_t end = upnp_monotonic_ms() + ms;
    for (int64_t left = ms; left > 0; left = end - upnp_monotonic_ms()) {
        pollfd pfd[2] = {{}, {fd, events, 0}};
        const int n = upnp_wait(pfd, 2, static_cast<int>(left));
        if (n < 0) return 0;
        if (n > 0) return pfd[1].revents;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Subscriptions.
// ---------------------------------------------------------------------------

int gena_process(engine_context* ctx) {
    if (ctx->method == METHOD_SUBSCRIBE) {
        if (!ctx->sid) {
            if (!ctx->nt || strcmp(ctx->nt, "upnp:event") != 0) return 400;
            if (!ctx->callback) return 400;
            return subscribe(ctx);
        }
        if (ctx->nt || ctx->callback) return 400;
        return subscribe(ctx);
    }
    if (!ctx->sid) return 412;
    if (ctx->nt || ctx->callback) return 400;
    return unsubscribe(ctx);
}

int subscribe(engine_context* ctx) {
    service_record* service = upnp_get_service_by_event_url(ctx, ctx->uri);
    if (!service) return 404;

    bool never = false;
    int duration = ctx->sub_timeout;
    char default_text[24];  // "Second-" and a 32-bit number
    const char* timeout_text = default_text;
    if (!ctx->timeout) {
        strbuf t(default_text);
        t.printf("Second-%d", ctx->sub_timeout);
    } else {
        if (strncmp(ctx->timeout, "Second-", 7) != 0) return 412;
        // The reply repeats the value: refused like any malformed one.
        if (has_control(ctx->timeout) || has_inner_nul(ctx, ctx->timeout)) return 412;
        const char* rest = ctx->timeout + 7;
        if (strcmp(rest, "infinite") == 0) {
            never = true;
        } else if (const int n = upnp_atoi(rest); n != 0) {
            duration = n;
        }
        timeout_text = ctx->timeout;
    }

    subscriber_chain* chain = get_subscriber_chain(ctx, service);
    if (!chain) return 404;

    subscriber* sub;
    if (!ctx->sid) {
        in_addr addr;
        uint16_t port;
        // A NUL inside the first URL would cut it short unseen.
        const bool cut_url = !strchr(ctx->callback, '>') && has_inner_nul(ctx, ctx->callback);
        const char* path = cut_url ? nullptr : parse_callback(ctx->callback, &addr, &port);
        if (!path) return refuse(ctx, TRACE_REFUSE_UNUSABLE);
        // The daemon connects to the callback and sends to it: a host may
        // name itself only, not another LAN host, the router or loopback.
        if (addr.s_addr != ctx->peer_addr.sin_addr.s_addr) return refuse(ctx, TRACE_REFUSE_NOT_REQUESTER);
        subscriber* same = find_by_callback(chain, addr, port, path);
        // Room for a new subscription: one requester may not hold more than
        // its share, and a full chain gives up one of the requester that
        // holds the most, so that no LAN host can lock the registrars out or
        // push one out. Taking the place of the same callback makes room by
        // itself.
        subscriber* evict = nullptr;
        const char* evict_why = nullptr;
        if (!same) {
            if (host_count(chain, addr) >= UPNP_MAX_SUBSCRIBERS_PER_HOST) {
                evict = least_recent(chain, addr);
                evict_why = "the requester holds its share";
            } else if (chain_length(chain) >= UPNP_MAX_SUBSCRIBERS) {
                evict = most_held_least_recent(chain);
                evict_why = "the chain is full: the requester holding the most gives one up";
            }
        }

        char sid[UPNP_SID_SIZE];
        if (!make_sid(service, sid)) return 500;
        if (!notify_fits(ctx, addr, port, path, sid)) return 500;
        // Last of the checks: the reply stays in the output buffer until it is sent.
        if (!compose_reply(ctx, sid, timeout_text)) return 500;

        if (same) {
            if (upnp_trace_enabled) [[unlikely]]
                upnp_trace_subscription(ctx, "replace", same, nullptr);
            delete_subscriber(chain, same);
        }
        if (evict) {
            subscriber_evicted(ctx, evict_why, evict);
            delete_subscriber(chain, evict);
        }
        const size_t path_size = strlen(path) + 1;
        sub = static_cast<subscriber*>(calloc(1, sizeof(subscriber) + path_size));
        if (!sub) {
            if (evict) notify_device(ctx, service);  // one fewer than published
            return 500;
        }
        sub->addr = addr;
        sub->port = port;
        sub->path = reinterpret_cast<char*>(sub + 1);
        memcpy(sub->path, path, path_size);
        memcpy(sub->sid, sid, sizeof sid);
        sub->next = chain->subscribers;
        if (sub->next) sub->next->prev = sub;
        chain->subscribers = sub;
    } else {
        sub = find_by_sid(chain, ctx->sid);
        if (!sub) return 412;
        if (!compose_reply(ctx, sub->sid, timeout_text)) return 500;
    }
    sub->touched = ++touch_counter;

    if (never) {
        sub->expiry = 0;
    } else {
        sub->expiry = static_cast<uint32_t>(upnp_now()) + static_cast<uint32_t>(duration);
        if (sub->expiry == 0) sub->expiry = 1;  // 0 would mean never
    }

    (void)send(ctx->reply_socket, ctx->outbuf, strlen(ctx->outbuf), 0);
    // The reply carries no length: a client reads it to its end, and only
    // then knows the SID of the initial event. The end goes out before it.
    (void)shutdown(ctx->reply_socket, SHUT_WR);
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_subscription(ctx, ctx->sid ? "renew" : "subscribe", sub, timeout_text);

    if (sub->seq == 0) gena_notify(ctx, service, sub->sid, nullptr);
    notify_device(ctx, service);
    return 0;
}

int unsubscribe(engine_context* ctx) {
    service_record* service = upnp_get_service_by_event_url(ctx, ctx->uri);
    if (!service) return 404;
    subscriber_chain* chain = get_subscriber_chain(ctx, service);
    if (!chain) return 404;
    subscriber* sub = find_by_sid(chain, ctx->sid);
    if (!sub) return 412;
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_subscription(ctx, "unsubscribe", sub, nullptr);
    delete_subscriber(chain, sub);

    strbuf out(ctx->outbuf);
    out.puts(UNSUBSCRIBE_REPLY);
    (void)send(ctx->reply_socket, out.data, out.len, 0);
    notify_device(ctx, service);
    return 0;
}

char* parse_callback(char* text, in_addr* addr, uint16_t* port) {
    if (strncmp(text, "<http://", 8) != 0) return nullptr;
    // Only the first URL counts.
    if (char* gt = strchr(text, '>')) *gt = '\0';

    // Its bytes go into the NOTIFY request line: no blank, no control byte.
    for (const char* p = text; *p; ++p)
        if (*p == ' ' || is_control(static_cast<unsigned char>(*p))) return nullptr;

    char* host_start = text + 8;
    char* slash = strchr(host_start, '/');
    const size_t host_len = slash ? static_cast<size_t>(slash - host_start) : strlen(host_start);
    if (host_len >= static_cast<size_t>(CALLBACK_HOST_MAX)) return nullptr;

    // The host part is copied: its end is the path's first character.
    char host[CALLBACK_HOST_MAX];
    memcpy(host, host_start, host_len);
    host[host_len] = '\0';

    int number = 80;
    if (char* colon = strchr(host, ':')) {
        number = upnp_atoi(colon + 1);
        *colon = '\0';
        if (number < 0 || number > 65535) return nullptr;
        if (number == 0) number = 80;
    }
    in_addr a;
    if (inet_aton(host, &a) == 0) return nullptr;

    *addr = a;
    *port = static_cast<uint16_t>(number);
    return slash ? slash : root_path;
}

int get_unique_id(char* buffer, int size) {
    if (size < UUID_TEXT_SIZE) return 0;
    unsigned char b[16];
    if (!upnp_osl_random(b, sizeof b)) return 0;
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4: random
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // the variant of RFC 4122
    upnp_uuid_text(b, buffer);  // 36 characters and the NUL, which the size checked above holds
    return 1;
}

subscriber_chain* get_subscriber_chain(engine_context* ctx, service_record* service) {
    if (!service) return nullptr;
    for (subscriber_chain* chain = service->chains; chain; chain = chain->next)
        if (chain->ifp == ctx->focus_ifp) return chain;
    return nullptr;
}

void delete_subscriber(subscriber_chain* chain, subscriber* sub) {
    if (sub->prev)
        sub->prev->next = sub->next;
    else
        chain->subscribers = sub->next;
    if (sub->next) sub->next->prev = sub->prev;
    free(sub);
}

void gena_timeout(engine_context* ctx) {
    const time_t now = upnp_now();
    service_record* services = device_services(ctx);
    if (!services) return;
    for (service_record* service = services; !is_end_row(service); ++service) {
        subscriber_chain* chain = get_subscriber_chain(ctx, service);
        if (!chain) continue;
        bool removed = false;
        for (subscriber* sub = chain->subscribers; sub;) {
            subscriber* next = sub->next;
            if (sub->expiry != 0 && sub->expiry < static_cast<uint32_t>(now)) {
                const time_t jump = now - ctx->pass_stamp;
                if (jump < CLOCK_JUMP) {
                    if (upnp_trace_enabled) [[unlikely]]
                        upnp_trace_subscription(ctx, "expire", sub, nullptr);
                    delete_subscriber(chain, sub);
                    removed = true;
                } else {
                    sub->expiry += static_cast<uint32_t>(jump);
                    if (sub->expiry == 0) sub->expiry = 1;  // stays finite
                }
            }
            sub = next;
        }
        // The published count follows expiry as it follows UNSUBSCRIBE.
        if (removed) notify_device(ctx, service);
    }
}

void subscriber_init(engine_context* ctx, service_record* service) {
    if (get_subscriber_chain(ctx, service)) return;
    auto* chain = static_cast<subscriber_chain*>(calloc(1, sizeof(subscriber_chain)));
    if (!chain) return;
    chain->ifp = ctx->focus_ifp;
    chain->next = service->chains;
    service->chains = chain;
}

void subscriber_shutdown(engine_context* ctx, service_record* service) {
    subscriber_chain* chain = get_subscriber_chain(ctx, service);
    if (!chain) return;
    while (chain->subscribers) delete_subscriber(chain, chain->subscribers);
    for (subscriber_chain** link = &service->chains; *link; link = &(*link)->next) {
        if (*link == chain) {
            *link = chain->next;
            break;
        }
    }
    free(chain);
}

int gena_init(engine_context* ctx) {
    service_record* services = device_services(ctx);
    if (!services) return 0;
    for (service_record* service = services; !is_end_row(service); ++service) {
        event_vars_init(ctx, service);
        subscriber_init(ctx, service);
    }
    return 0;
}

int gena_shutdown(engine_context* ctx) {
    service_record* services = device_services(ctx);
    if (!services) return 0;
    for (service_record* service = services; !is_end_row(service); ++service) {
        subscriber_shutdown(ctx, service);
        event_vars_shutdown(ctx, service);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Event values.
// ---------------------------------------------------------------------------

void event_vars_init(engine_context* ctx, service_record* service) {
    if (!service->event_vars && service->state_vars) {
        state_var_record** tail = &service->event_vars;
        for (state_var_record* var = service->state_vars; var->name; ++var) {
            if (!var->evented) continue;
            var->event_next = nullptr;
            *tail = var;
            tail = &var->event_next;
        }
    }
    for (state_var_record* var = service->event_vars; var; var = var->event_next) {
        if (get_evalue(ctx, var)) continue;
        auto* ev = static_cast<event_value*>(calloc(1, sizeof(event_value)));
        if (!ev) return;
        ev->ifp = ctx->focus_ifp;
        ev->value.type = var->type;
        ev->next = var->event_values;
        var->event_values = ev;
    }
}

void event_vars_shutdown(engine_context* ctx, service_record* service) {
    for (state_var_record* var = service->event_vars; var; var = var->event_next) {
        for (event_value** link = &var->event_values; *link; link = &(*link)->next) {
            if ((*link)->ifp == ctx->focus_ifp) {
                event_value* ev = *link;
                *link = ev->next;
                free(ev);
                break;
            }
        }
    }
}

event_value* get_evalue(engine_context* ctx, state_var_record* var) {
    if (!var) return nullptr;
    for (event_value* ev = var->event_values; ev; ev = ev->next)
        if (ev->ifp == ctx->focus_ifp) return ev;
    return nullptr;
}

state_var_record* find_event_var(engine_context*, service_record* service, const char* name) {
    for (state_var_record* var = service->event_vars; var; var = var->event_next)
        if (strcmp(var->name, name) == 0) return var;
    return nullptr;
}

int set_evalue(engine_context* ctx, service_record* service, state_var_record* var, const typed_value* value) {
    if (!service || !var || !value) return 0;
    event_value* ev = get_evalue(ctx, var);
    if (!ev) return 0;
    if (ev->valid && ev->value.len == value->len) {
        // A length the payload cannot hold compares as much as there is.
        size_t n = value->len < 0 ? 0 : static_cast<size_t>(value->len);
        if (n > sizeof value->val) n = sizeof value->val;
        if (memcmp(ev->value.val, value->val, n) == 0) return 0;
    }
    ev->value = *value;
    ev->valid = 1;
    ev->changed = 1;
    service->changed = 1;
    return 1;
}

void gena_event_alarm(engine_context* ctx, const char* service_name, int count, char** values, const char* address) {
    service_record* service = upnp_get_service_by_name(ctx, service_name);
    if (!service) return;

    if (count > 0) {
        for (int i = 0; i < count; ++i) {
            char* eq = strchr(values[i], '=');
            if (!eq) continue;
            *eq = '\0';
            state_var_record* var = find_event_var(ctx, service, values[i]);
            if (!var) continue;
            event_value* ev = get_evalue(ctx, var);
            if (!ev) continue;
            const char* text = eq + 1;
            const size_t len = strnlen(text, UPNP_VALUE_SIZE);
            if (len >= static_cast<size_t>(UPNP_VALUE_SIZE)) continue;  // does not fit with its terminator
            // Converted aside, so a text that does not convert leaves the stored value whole.
            typed_value posted;
            posted.type = var->type;
            posted.len = 0;
            memcpy(posted.val, text, len + 1);
            if (convert_value(ctx, &posted) != 0) continue;
            ev->value = posted;
            ev->valid = 1;
            ev->changed = 1;
        }
    } else {
        for (state_var_record* var = service->event_vars; var; var = var->event_next) {
            if (event_value* ev = get_evalue(ctx, var)) {
                ev->valid = 0;
                ev->changed = 1;
            }
        }
    }
    gena_notify(ctx, service, nullptr, address);
    gena_notify_complete(ctx, service);
}

// ---------------------------------------------------------------------------
// Delivery.
// ---------------------------------------------------------------------------

void gena_notify(engine_context* ctx, service_record* service, const char* sid, const char* address) {
    subscriber_chain* chain = get_subscriber_chain(ctx, service);
    if (!chain) return;
    in_addr target{};
    if (address && inet_aton(address, &target) == 0) return;

    bool dropped = false;
    for (subscriber *sub = chain->subscribers, *next; sub; sub = next) {
        next = sub->next;
        if (address && sub->addr.s_addr != target.s_addr) continue;
        if (sid && strcmp(sub->sid, sid) != 0) continue;
        submit_prop_event_message(ctx, service, sub);
        raise_seq(sub);
        // A host that left the LAN would cost every event its connect
        // waits for as long as its subscription lasts.
        if (sub->unreached >= UPNP_MAX_UNREACHED) {
            if (upnp_trace_enabled) [[unlikely]]
                upnp_trace_subscription_unreachable(ctx, sub);
            delete_subscriber(chain, sub);
            dropped = true;
        }
        if (sid) break;
    }
    if (dropped) notify_device(ctx, service);
}

void gena_notify_complete(engine_context* ctx, service_record* service) {
    for (state_var_record* var = service->event_vars; var; var = var->event_next)
        if (event_value* ev = get_evalue(ctx, var)) ev->changed = 0;
    service->changed = 0;
}

void submit_prop_event_message(engine_context* ctx, service_record* service, subscriber* sub) {
    strbuf body(ctx->bodybuf);
    body.puts(PROPSET_HEAD);
    for (state_var_record* var = service->event_vars; var; var = var->event_next) {
        event_value* ev = get_evalue(ctx, var);
        if (!ev) continue;
        if (!ev->valid && var->getter && var->getter(ctx, service, var, &ev->value) == 0) ev->valid = 1;
        if (sub->seq != 0 && !ev->changed) continue;
        // Text of a copy: the stored value stays binary.
        typed_value text = ev->value;
        translate_value(ctx, &text);
        text.val[sizeof text.val - 1] = '\0';  // a string value from device code may lack its end
        body.printf(PROPERTY_FORMAT, var->name, text.val, var->name);
    }
    body.puts(PROPSET_TAIL);
    // A property set that does not fit is not sent; the caller still counts it.
    if (body.overflow) {
        if (upnp_trace_enabled) [[unlikely]]
            upnp_trace_notify(ctx, sub, "not sent: property set too big", 0, 0);
        return;
    }

    char host[UPNP_HOST_ADDR_SIZE];
    upnp_host_addr(host, sub->addr, sub->port);
    strbuf out(ctx->outbuf);
    out.printf(NOTIFY_FORMAT, sub->path, host, static_cast<int>(body.len), sub->sid, sub->seq, body.data);
    if (out.overflow) return;
    notify_prop_change(ctx, sub);
}

namespace {

// What became of the connection of one event message.
enum reach : int {
    REACH_NOT_TRIED,  // a failure of the router's own (no socket)
    REACH_REFUSED,    // the connect was refused or failed, or timed out
    REACH_CONNECTED,  // whatever the callback then did with the message
};

// One event message over its own connection; the outcome is for the trace.
struct delivery {
    const char* outcome;
    int error;  // errno of the failed call, 0 when none failed
    reach reached;
};

delivery deliver(engine_context* ctx, subscriber* sub) {
    const device_attachment* att = ctx->focus_ifp ? ctx->focus_ifp->focus : nullptr;
    const int waits = att ? att->device->connect_wait : 0;

    unique_fd sock(socket(AF_INET, SOCK_STREAM, 0));
    if (!sock.valid()) return {"socket failed", errno, REACH_NOT_TRIED};
    int on = 1;
    if (ioctl(sock.get(), FIONBIO, &on) != 0) return {"socket failed", errno, REACH_NOT_TRIED};

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = sub->addr;
    to.sin_port = htons(sub->port);
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        // Refused or unreachable at once: nothing will become of this message.
        if (errno != EINPROGRESS) return {"connect failed", errno, REACH_REFUSED};
        bool writable = false;
        for (int i = 0; i < waits && !writable; ++i)
            writable = (wait_for(sock.get(), POLLOUT, CONNECT_WAIT_MS) & (POLLOUT | POLLERR | POLLHUP)) != 0;
        if (!writable) return {"connect timed out", 0, REACH_REFUSED};
        // Writable also when the connect failed (refused, host unreachable).
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error != 0) return {"connect failed", error, REACH_REFUSED};
    }

    int off = 0;
    if (ioctl(sock.get(), FIONBIO, &off) != 0) return {"socket failed", errno, REACH_CONNECTED};
    if (send(sock.get(), ctx->outbuf, strlen(ctx->outbuf), 0) < 0) return {"send failed", errno, REACH_CONNECTED};
    // The answer is read and not examined: an error status is an answer too.
    if (!(wait_for(sock.get(), POLLIN, ANSWER_WAIT_MS) & (POLLIN | POLLERR | POLLHUP)))
        return {"sent, no answer in 1 s", 0, REACH_CONNECTED};
    if (recv(sock.get(), ctx->outbuf, UPNP_OUT_SIZE, 0) > 0) return {"answered", 0, REACH_CONNECTED};
    return {"sent, closed without an answer", 0, REACH_CONNECTED};
}

}  // namespace

void notify_prop_change(engine_context* ctx, subscriber* sub) {
    const int64_t start = upnp_trace_enabled ? upnp_monotonic_ms() : 0;
    const delivery d = deliver(ctx, sub);
    if (d.reached == REACH_REFUSED)
        ++sub->unreached;
    else if (d.reached == REACH_CONNECTED)
        sub->unreached = 0;
    if (upnp_trace_enabled) [[unlikely]]
        upnp_trace_notify(ctx, sub, d.outcome, d.error, upnp_monotonic_ms() - start);
}
