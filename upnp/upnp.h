// SPDX-License-Identifier: BSD-2-Clause
// Engine records shared by every layer of the daemon: the engine context, the
// interface and attachment records, the static device tables, the request
// state of the HTTP/SSDP reader, typed values, SOAP arguments, GENA records.
// Operations of every layer are declared here too, so a layer calls another
// only through these names.
//
// What runs once or rarely (start-up and shutdown, attaching a device,
// following a LAN's changes, local commands, start-up reports) is marked
// [[gnu::cold]], in this header and beside it: the compiler makes it small
// and keeps it apart from the request paths, which a router repeats and
// which keep their optimisation for speed. What the way into the dispatch
// loop calls on every start (upnp_init, the pid file, the signal set-up,
// the settings snapshot) is not marked: the compiler takes all that follows
// a call to a cold function as never run, the loop included.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------------------
// Limits, each named once.
// ---------------------------------------------------------------------------
inline constexpr int UPNP_MSG_SIZE = 8192;    // one HTTP request or SSDP datagram
inline constexpr int UPNP_MAX_LINES = 64;     // header block lines, request line included
inline constexpr int UPNP_OUT_SIZE = 4096;    // one reply or outgoing message
inline constexpr int UPNP_BODY_SIZE = 2048;   // one SOAP body or GENA property set
inline constexpr int UPNP_VALUE_SIZE = 1024;  // binary payload, and received text with its NUL
// Text form of the largest binary value (1024 bytes -> 1368 base64 chars + NUL).
inline constexpr int UPNP_VALUE_TEXT_SIZE = 4 * ((UPNP_VALUE_SIZE + 2) / 3) + 1;
inline constexpr int UPNP_MAX_ARGS = 8;          // arguments of each kind in one action call
inline constexpr int UPNP_MAX_LAN = 255;         // LAN indexes 0..254
inline constexpr int UPNP_IFNAME_SIZE = 16;      // kernel interface name with its NUL
inline constexpr int UPNP_HOST_ADDR_SIZE = 22;   // "255.255.255.255:65535" + NUL
inline constexpr int UPNP_SERVER_FIELD = 32;     // server name and version fields
inline constexpr int UPNP_SOAP_TAIL_SIZE = 128;  // EXT, Server (both fields full) and Connection lines of a SOAP reply
inline constexpr int UPNP_UUID_FIELD = 40;       // UUID text field of an advertisement row
inline constexpr int UPNP_UUID_LEN = 36;         // UUID text without "uuid:"
inline constexpr int UPNP_SID_SIZE = 5 + UPNP_UUID_LEN + 1;  // "uuid:", a version-4 UUID, NUL
inline constexpr int UPNP_MAX_SUBSCRIBERS = 16;  // per service and interface: each unreachable one costs the loop 2.5 s
inline constexpr int UPNP_MAX_SUBSCRIBERS_PER_HOST = 4;  // per requester, service and interface: no host fills the cap
inline constexpr int UPNP_MAX_UNREACHED = 2;  // deliveries in a row a callback may miss: each costs its connect waits
inline constexpr int UPNP_NOTIFY_MAX_VARS = 15;  // variable lines applied from one notify command
inline constexpr int UPNP_RECV_WAIT_SEC = 5;     // each receive on an HTTP connection
inline constexpr int UPNP_REQUEST_WAIT_SEC =
    10;  // a whole HTTP request from accept: a trickling client holds the loop no longer
// A request still incomplete this long after its accept is closed while
// another connection waits to be served: a slow client costs the others a
// second, not its 10.
inline constexpr int UPNP_CONTENDED_REQUEST_MS = 1000;
// Accepted connections that have not sent a byte yet, each waiting in the
// dispatch wait for at most UPNP_RECV_WAIT_SEC from its accept. One
// descriptor each; more than a registrar and a browser's pre-connects open
// at once, and when full the longest-held gives way.
inline constexpr int UPNP_MAX_HELD = 32;
inline constexpr int UPNP_DISPATCH_WAIT_SEC = 1;  // one select of the dispatch loop
inline constexpr int UPNP_EXPIRY_INTERVAL = 30;   // subscription expiry pass
inline constexpr int UPNP_HTTP_BACKLOG = 10;
// A LAN is re-probed this long after the last kernel notice that named it:
// a burst of notices (a bridge rebuilt) ends in one re-probe per LAN...
inline constexpr int UPNP_IFWATCH_SETTLE_MS = 200;
// ...but no later than this after the first, so a stream cannot hold it off.
inline constexpr int UPNP_IFWATCH_SETTLE_MAX_MS = 1000;

// Texts made ahead per attachment (attachment_texts); a row or a text beyond
// these is written per request instead, to the same bytes.
inline constexpr int UPNP_MAX_DOCUMENTS = 3;        // description rows of a device
inline constexpr int UPNP_DOC_HEAD_SIZE = 112;      // the 200 header of a document, 10 length digits included
inline constexpr int UPNP_URL_SIZE = 24;            // "http://" and the longest dotted address, NUL included
inline constexpr int UPNP_MAX_ADVERTS = 4;          // advertisement rows of a device
inline constexpr int UPNP_ST_FORMS = 3;             // response forms with lines of their own: root, uuid, type
inline constexpr int UPNP_SEARCH_LINES_SIZE = 640;  // ST and USN lines of the rows; WFADevice needs 499
// A search answer's head: both 31-character server fields, the longest host
// and period, and a device name of up to 59 characters.
inline constexpr int UPNP_SEARCH_HEAD_SIZE = 256;

inline constexpr int UPNP_DEFAULT_PORT = 1780;
inline constexpr int UPNP_DEFAULT_AD_TIME = 300;
inline constexpr int UPNP_DEFAULT_SUB_TIMEOUT = 300;
inline constexpr const char* UPNP_DEFAULT_OS_NAME = "UPnP Stack";
inline constexpr const char* UPNP_DEFAULT_OS_VERSION = "estimation 1.00";

inline constexpr const char* SSDP_ADDR = "239.255.255.250";
inline constexpr uint16_t SSDP_PORT = 1900;
inline constexpr uint16_t UPNP_CONTROL_PORT_BASE = 40100;  // local command socket, plus LAN index
inline constexpr uint16_t WFA_WPS_PORT_BASE = 40000;       // WPS process, plus LAN index
inline constexpr uint16_t WFA_RELAY_PORT_BASE = 40040;     // answers of the WPS process, plus LAN index

// The three loopback ports of a LAN index, in 16 bits as bound. Indexes 40,
// 60 and 100 apart meet; the engine start skips an index whose ports meet
// those of one already up.
struct upnp_lan_ports {
    uint16_t control;
    uint16_t wps;
    uint16_t relay;
};
constexpr upnp_lan_ports upnp_loopback_ports(int index) {
    return {static_cast<uint16_t>(UPNP_CONTROL_PORT_BASE + index), static_cast<uint16_t>(WFA_WPS_PORT_BASE + index),
            static_cast<uint16_t>(WFA_RELAY_PORT_BASE + index)};
}

// Whether port is a loopback port of some LAN index (its control, WPS or
// relay port): 40000 up to the last index's control port.
constexpr bool upnp_is_loopback_port(uint16_t port) {
    static_assert(WFA_WPS_PORT_BASE < WFA_RELAY_PORT_BASE && WFA_RELAY_PORT_BASE < UPNP_CONTROL_PORT_BASE);
    return port >= WFA_WPS_PORT_BASE && port < UPNP_CONTROL_PORT_BASE + UPNP_MAX_LAN;
}

inline constexpr const char* UPNP_PID_FILE = "/var/zavupnp.pid";

// ---------------------------------------------------------------------------
// Codes.
// ---------------------------------------------------------------------------
enum upnp_method : int {
    METHOD_GET = 0,
    METHOD_SUBSCRIBE = 1,
    METHOD_UNSUBSCRIBE = 2,
    METHOD_POST = 3,
    METHOD_MPOST = 4,
    METHOD_MSEARCH = 5,
};

enum upnp_type : int {
    type_string = 3,
    type_boolean = 4,
    type_ui1 = 5,
    type_ui2 = 6,
    type_ui4 = 7,
    type_i1 = 8,
    type_i2 = 9,
    type_i4 = 10,
    type_bin_base64 = 11,
};

// Advertisement kinds. Kind 2 has no name and no table uses it: the
// advertisement pass sends it like a root device and the search code answers
// it only to a search by UUID or by its exact type (see ssdp.cpp).
enum advert_kind : int {
    ADVERT_DEVICE = 0,
    ADVERT_SERVICE = 1,
    ADVERT_ROOT_DEVICE = 3,
};

// Notification forms of an SSDP NOTIFY.
enum nt_form : int {
    NT_DEVICE_TYPE = 0,
    NT_SERVICE_TYPE = 1,
    NT_UUID = 2,
    NT_ROOT_DEVICE = 3,
};

// Search kinds of an M-SEARCH and response forms.
enum st_form : int {
    ST_ALL = 1,
    ST_ROOT_DEVICE = 2,
    ST_UUID = 3,
    ST_SERVICE_TYPE = 4,
    ST_DEVICE_TYPE = 5,
};

// Run-state flag values.
inline constexpr int UPNP_FLAG_RUN = 0;
inline constexpr int UPNP_FLAG_STOP = 1;
inline constexpr int UPNP_FLAG_RESTART = 2;
// Set with UPNP_FLAG_STOP in the result of upnp_mainloop when the engine did
// not come up ("UPnP init failed").
inline constexpr int UPNP_RESULT_FAILED = 4;

// Bit of lan_interface::flags while the SSDP socket is in the group there.
inline constexpr unsigned IFF_SSDP_MEMBER = 2;
// Bits of lan_interface::flags that follow its interface (upnp.cpp).
inline constexpr unsigned IFF_LAN_AWAY = 4;     // gone or without its address: not served until it is back
inline constexpr unsigned IFF_LAN_REPROBE = 8;  // a kernel notice named it since its last probe
inline constexpr unsigned IFF_LAN_RELINK = 16;  // its link or its address went away since: brought up anew when back
inline constexpr unsigned IFF_LAN_DOWN = 32;    // down or without carrier at its last probe: alive messages wait

// SOAP error codes.
inline constexpr int SOAP_INVALID_ACTION = 401;
inline constexpr int SOAP_INVALID_ARGS = 402;
inline constexpr int SOAP_OUT_OF_SYNC = 403;
inline constexpr int SOAP_INVALID_VARIABLE = 404;
inline constexpr int SOAP_ACTION_FAILED = 501;

struct engine_context;
struct lan_interface;
struct device_attachment;
struct device_record;
struct service_record;
struct state_var_record;
struct subscriber_chain;
struct event_value;

// ---------------------------------------------------------------------------
// Typed values.
// ---------------------------------------------------------------------------
struct typed_value {
    int type;  // one of upnp_type (other codes are unrecognised)
    int len;   // raw bytes (base64), text length + 1 (string), width (numbers), 1 (boolean)
    // Binary payload of up to UPNP_VALUE_SIZE bytes, or the text form. The
    // storage is larger than the binary payload so that the text form of a
    // full 1024-byte binary value fits; every reader of received text still
    // stops at UPNP_VALUE_SIZE.
    char val[UPNP_VALUE_TEXT_SIZE];
};

// ---------------------------------------------------------------------------
// Static device tables.
// ---------------------------------------------------------------------------
using action_handler = int (*)(engine_context*, service_record*, struct in_argument*, struct out_argument*);
using statevar_getter = int (*)(engine_context*, service_record*, state_var_record*, typed_value*);

struct argument_record {
    const char* name;
    int type;
    int related_var;  // row index in the service's state-variable table
};

struct action_record {
    const char* name;
    int in_count;
    const argument_record* in_args;
    int out_count;
    const argument_record* out_args;
    action_handler handler;
};

struct state_var_record {
    state_var_record* event_next;  // next evented variable of the service
    const char* name;
    int type;
    statevar_getter getter;  // may be null
    int evented;
    event_value* event_values;  // one per interface, newest first
};

struct service_record {
    const char* control_url;
    const char* event_url;
    const char* type;  // service type without version
    const char* service_id;
    const action_record* actions;
    state_var_record* state_vars;
    int changed;  // an evented value changed (set_evalue)
    state_var_record* event_vars;
    subscriber_chain* chains;  // one per interface, newest first
};

struct advert_entry {
    const char* type;  // type URN without version
    char uuid[UPNP_UUID_FIELD];
    int kind;
};

struct description_entry {
    const char* path;  // with the leading "/"
    char* document;    // writable: the UUID is renewed in place
};

struct device_record {
    void* reserved;    // leading field, read by nobody
    const char* name;  // also the device description's file name
    service_record* services;
    advert_entry* adverts;
    description_entry* descriptions;
    int (*common_init)(engine_context*);
    int (*open)(engine_context*);
    int (*close)(engine_context*);
    int (*request)(engine_context*, void*);
    int (*timeout)(engine_context*, time_t now);
    int (*notify)(engine_context*, service_record*);
    int attach_mode;   // nonzero: attached only by a local "attach" command
    int connect_wait;  // half-second waits allowed for a subscriber connection
};

extern device_record* upnp_device_table[];

// ---------------------------------------------------------------------------
// Heap records of the engine.
// ---------------------------------------------------------------------------
// The HOST values an interface answers to, "a.b.c.d:port" with the length
// of its address part: written on first use and again whenever the address
// or the port is not the one it was written for.
struct host_names {
    in_addr addr;
    uint16_t port;
    uint8_t addr_len;  // 0: not written yet
    char text[UPNP_HOST_ADDR_SIZE];
};

struct lan_interface {
    lan_interface* next;
    char name[UPNP_IFNAME_SIZE];
    int index;
    unsigned flags;
    int http_sock;
    int control_sock;
    in_addr addr;
    in_addr netmask;
    device_attachment* attachments;
    device_attachment* focus;  // current attachment
    int ifindex;               // the kernel's index of the interface, which a datagram names on arrival; 0 unknown
    host_names host;
    int notices;         // kernel notices that named it since its last probe (for the trace)
    int member_ifindex;  // kernel index of the interface its SSDP membership is on (ssdp.cpp)
};

// A connection accepted and silent so far: it costs the loop nothing until
// its first bytes arrive. Held in the engine context's table in the order of
// accept; closed when served, at its deadline, when it gives way to a newer
// one, and at shutdown.
struct held_connection {
    int fd;
    lan_interface* ifp;  // whose listening socket accepted it
    sockaddr_in peer;
    int64_t accepted_ms;  // monotonic
    bool ready;           // data (or its end) seen by the last dispatch wait
    bool fresh;           // accepted in this pass: no wait has looked at it yet
};

// A description document as a GET on one interface sends it.
struct served_document {
    int len;     // bytes after the header
    int cut;     // rewritten: bytes of the stored text before the URL; -1: sent as stored
    int resume;  // rewritten: where the stored text goes on after the URL
    int head_len;
    char head[UPNP_DOC_HEAD_SIZE];
};

// The lines of a search answer, less the Date value and the ST and USN lines.
struct search_head {
    int date_at;  // the Date value goes here
    int len;
    char text[UPNP_SEARCH_HEAD_SIZE];
};

// The ST and USN lines of every response form of a device's advertisement
// rows, packed into one store; a length of 0 marks lines written per search.
struct search_lines {
    uint16_t at[UPNP_MAX_ADVERTS][UPNP_ST_FORMS];
    uint16_t len[UPNP_MAX_ADVERTS][UPNP_ST_FORMS];
    char text[UPNP_SEARCH_LINES_SIZE];
};

// What GETs and searches send for one attached device on one interface,
// made once per interface address and round of UUIDs instead of per
// request. Made at attach; a use that finds the address or the UUIDs
// changed makes them again (upnp_current_texts).
struct attachment_texts {
    in_addr_t addr;    // made for this interface address
    unsigned made_at;  // and after this many UUID renewals, plus one; 0: not made
    served_document docs[UPNP_MAX_DOCUMENTS];
    char url[UPNP_URL_SIZE];  // the device description's presentationURL content
    search_head head;
    search_lines lines;
};

struct device_attachment {
    device_attachment* next;
    lan_interface* ifp;
    device_record* device;
    void* devdata;             // owned by the device's open/close callbacks
    attachment_texts texts{};  // owned by the engine, made ahead of the requests
};

// ---------------------------------------------------------------------------
// SOAP arguments.
// ---------------------------------------------------------------------------
struct in_argument {
    in_argument* next;
    const char* name;
    state_var_record* statevar;
    typed_value value;
};

struct out_argument {
    out_argument* next;
    const char* name;
    state_var_record* statevar;
    typed_value value;
};

// ---------------------------------------------------------------------------
// GENA records.
// ---------------------------------------------------------------------------
struct subscriber {
    subscriber* next;  // older
    subscriber* prev;  // newer
    in_addr addr;
    uint16_t port;
    char* path;  // stored right after the record, same allocation
    char sid[UPNP_SID_SIZE];
    uint32_t expiry;  // seconds since the epoch; 0 never
    int seq;
    uint64_t touched;  // program-wide order of creation or last renewal: the smallest is evicted first
    int unreached;     // deliveries in a row whose callback refused or never took the connection
};

struct subscriber_chain {
    subscriber_chain* next;
    lan_interface* ifp;
    subscriber* subscribers;  // newest first
};

struct event_value {
    event_value* next;
    lan_interface* ifp;
    int valid;
    int changed;
    typed_value value;
};

// ---------------------------------------------------------------------------
// The engine context.
// ---------------------------------------------------------------------------
struct engine_context {
    int http_port;
    int adv_time;
    int sub_timeout;
    char server_name[UPNP_SERVER_FIELD];
    char server_version[UPNP_SERVER_FIELD];
    lan_interface* iflist;
    lan_interface* focus_ifp;  // current interface
    time_t adv_stamp;
    time_t expiry_stamp;
    time_t pass_stamp;
    int ssdp_sock;

    // request_state, first group
    int method;
    int method_index;
    int reply_socket;
    int status;
    char msg[UPNP_MSG_SIZE + 1];  // spare byte for the NUL after a full buffer
    char* lines[UPNP_MAX_LINES];
    int line_count;

    char outbuf[UPNP_OUT_SIZE];    // output buffer
    char bodybuf[UPNP_BODY_SIZE];  // body buffer

    // request_state, second group
    int scan_pos;
    int msg_len;
    char* uri;
    char* body;  // first body byte inside msg
    int body_len;
    char* content_length;
    char* soapaction;
    char* sid;
    char* callback;
    char* timeout;
    char* nt;
    char* host;
    char* man;
    char* st;
    char* mx;

    in_argument* in_list;
    out_argument* out_list;
    in_argument in_arguments[UPNP_MAX_ARGS];
    out_argument out_arguments[UPNP_MAX_ARGS];

    sockaddr_in* reply_peer;  // null: SSDP multicast group
    sockaddr_in peer_addr;

    // Monotonic milliseconds of the accept of the HTTP connection being
    // served, stored by the loop with the peer address; its request's
    // deadlines run from there. 0: none (upnp_http_process then takes now).
    int64_t request_accept_ms;

    held_connection held[UPNP_MAX_HELD];
    int held_count;

    // Kernel notices of interface changes; -1 when the LANs are not followed.
    int ifwatch_sock;
    // Monotonic milliseconds of the first and the last notice that wait for
    // a re-probe; 0 when none waits.
    int64_t reprobe_first_ms;
    int64_t reprobe_last_ms;

    // The lines after the Date of every SOAP reply, made from the server
    // texts at the first reply of an engine run (zero at its start). Last,
    // on the page of the fields every request writes.
    int soap_reply_tail_len;
    char soap_reply_tail[UPNP_SOAP_TAIL_SIZE];
};

extern engine_context upnp_context;
extern volatile sig_atomic_t upnp_flag;

// Clock of the engine: time() unless a test installs another.
extern time_t (*upnp_clock)();
inline time_t upnp_now() { return upnp_clock(); }

// Monotonic milliseconds for the deadline of the wait for the WPS process:
// upnp_monotonic_ms unless a test installs another (a fuzzer that must not
// wait 5 seconds per action).
extern int64_t (*upnp_wait_clock)();

// ---------------------------------------------------------------------------
// Step engine rows.
// ---------------------------------------------------------------------------
using fsm_step_fn = int (*)(engine_context*, uintptr_t arg);

struct fsm_step {
    fsm_step_fn step;
    uintptr_t arg;
};

struct method_entry {
    const char* text;  // method name and one blank
    int len;
    int code;
    int (*handler)(engine_context*);
};

extern const method_entry upnp_http_methods[];
extern const fsm_step http_steps[];
extern const method_entry ssdp_methods[];
extern const fsm_step ssdp_steps[];

// ---------------------------------------------------------------------------
// Engine lifecycle and dispatch (upnp.cpp).
// ---------------------------------------------------------------------------
// 1 after a stop, 2 after a restart request, 1 | UPNP_RESULT_FAILED when the
// engine did not come up.
int upnp_mainloop(int count, char** entries);
// Kept out of the loop's frame: inlined there, the locals of the start-up
// (and of the rare local command) would lie under every request's stack.
[[gnu::noinline]] int upnp_init(engine_context* ctx);
// The devices' start, at every engine start before any interface is up:
// each device's common initialiser, then its UUIDs renewed.
void upnp_init_devices(engine_context* ctx);
int upnp_dispatch(engine_context* ctx);
void upnp_timeout(engine_context* ctx);
[[gnu::cold]] void upnp_shutdown(engine_context* ctx);
void upnp_stop_handler(int sig);
void upnp_restart_handler(int sig);
[[gnu::cold]] void upnp_load_settings(engine_context* ctx);
// Whether addr lies inside the subnet of the interface: the only hosts it serves.
bool peer_on_lan(const lan_interface* ifp, in_addr addr);
// poll() that a stop request ends at once: fds[0] is left free by the caller
// and watches the stop here, so a SIGTERM that came just before the wait
// began ends it too. Returns the number of the caller's descriptors that are
// ready, 0 when the time ran out or another signal cut the wait short
// (callers with a deadline look at the clock again), -1 when a stop was
// asked for. A wait that cannot watch its descriptors waits out its time.
int upnp_wait(pollfd* fds, int count, int ms);
// Following the LAN interfaces. The watch socket is opened at engine start
// (without it the engine runs on, and its LANs are not followed); a notice
// that names a served LAN marks it, and once its notices have settled the
// timer of the pass re-probes it with the start's queries: a LAN whose
// interface went away or lost its address is taken down and kept with its
// attachments, one that moved or came back is brought up at its address.
[[gnu::cold]] int upnp_ifwatch_init(engine_context* ctx);
[[gnu::cold]] void upnp_ifwatch_shutdown(engine_context* ctx);
[[gnu::cold]] void upnp_ifwatch_process(engine_context* ctx);  // the watch socket is readable
void upnp_ifwatch_timeout(engine_context* ctx);                // re-probes the marked LANs whose notices have settled
// Re-probes the current interface and takes it down, or brings it up again
// with its HTTP socket, membership and alive messages at its new address.
[[gnu::cold]] void upnp_lan_follow(engine_context* ctx);
// The snapshot that the running engine searches (set by upnp_mainloop).
extern int upnp_config_count;
extern char** upnp_config_entries;

// ---------------------------------------------------------------------------
// Attachment, UUIDs and lookups (upnp_device.cpp).
// ---------------------------------------------------------------------------
[[nodiscard, gnu::cold]] int upnp_device_attach(engine_context* ctx, device_record* device);
[[gnu::cold]] void upnp_device_detach(engine_context* ctx, device_record* device);
[[gnu::cold]] device_record* upnp_find_device(engine_context* ctx, const char* name);
[[gnu::cold]] void upnp_gen_uuid(char* out, const char* device_type);
// The text of a UUID's 16 bytes, lower case 8-4-4-4-12 and its NUL (UPNP_UUID_LEN + 1 bytes).
void upnp_uuid_text(const unsigned char (&bytes)[16], char* out);
// Why lan_hwaddr gives the UUIDs no address ("is not set", "is not a MAC
// address"), or null when it gives one.
[[gnu::cold]] const char* upnp_hwaddr_fault();
[[gnu::cold]] int upnp_device_renew_uuid(engine_context* ctx, device_record* device);
[[gnu::cold]] int upnp_set_advert_uuid(device_record* device, const char* uuid, const char* type);
// Counts the UUID renewals: texts made before the last one carry old UUIDs.
// Texts record the count plus one, so that a record that was only zeroed is
// never taken as made.
extern unsigned upnp_uuid_renewals;
// Makes the current attachment's texts (attachment_texts) for the current
// interface's address and the UUIDs of now.
[[gnu::cold]] void upnp_make_texts(engine_context* ctx);
// The current attachment's texts, made again first when the interface's
// address or the UUIDs changed since they were made: one compare each.
inline attachment_texts& upnp_current_texts(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    attachment_texts& texts = ifp->focus->texts;
    if (texts.addr != ifp->addr.s_addr || texts.made_at != upnp_uuid_renewals + 1) [[unlikely]]
        upnp_make_texts(ctx);
    return texts;
}
void upnp_host_addr(char* out, in_addr addr, uint16_t port);  // out holds UPNP_HOST_ADDR_SIZE
service_record* upnp_get_service_by_control_url(engine_context* ctx, const char* url);
service_record* upnp_get_service_by_event_url(engine_context* ctx, const char* url);
service_record* upnp_get_service_by_name(engine_context* ctx, const char* name);

// ---------------------------------------------------------------------------
// HTTP reader, step engine and dispatch (upnp_http.cpp).
// ---------------------------------------------------------------------------
int upnp_http_fsm_init(engine_context* ctx, uintptr_t arg);
int read_headers(engine_context* ctx, uintptr_t arg);
int get_msghdr(engine_context* ctx);
int parse_method(engine_context* ctx, uintptr_t methods);
int parse_uri(engine_context* ctx, uintptr_t arg);
int parse_msghdr(engine_context* ctx, uintptr_t arg);
// HOST, when present, must name the interface's address (alone or with the
// HTTP port): a name rebound to the router by a web page does not pass.
int check_host(engine_context* ctx, uintptr_t arg);
int read_body(engine_context* ctx, uintptr_t arg);
int upnp_http_fsm_engine(engine_context* ctx, const fsm_step* steps);
int upnp_http_fsm_dispatch(engine_context* ctx, uintptr_t methods);
void upnp_http_process(engine_context* ctx, int sock);
int send_error_reply(engine_context* ctx);
// The status line text of an error reply, or null for a status that gets none.
const char* upnp_http_error_text(int status);
[[gnu::cold]] int upnp_http_init(engine_context* ctx);
[[gnu::cold]] void upnp_http_shutdown(engine_context* ctx);

// ---------------------------------------------------------------------------
// Description documents (upnp_description.cpp).
// ---------------------------------------------------------------------------
int description_process(engine_context* ctx);
int send_description(engine_context* ctx, const description_entry* entry);
// Sets doc's length to that of the text to send and, for a rewrite, where
// the URL (written into url) replaces the element's content; -1 with the
// length left when the element is not closed.
[[gnu::cold]] int rewrite_presentation_url(engine_context* ctx, const description_entry* entry, served_document* doc,
                                           char (&url)[UPNP_URL_SIZE]);
// The current attachment's documents, as a GET on the current interface sends them.
[[gnu::cold]] void description_make_texts(engine_context* ctx, attachment_texts* texts);

// ---------------------------------------------------------------------------
// Typed values (upnp_value.cpp).
// ---------------------------------------------------------------------------
[[nodiscard]] int convert_value(engine_context* ctx, typed_value* value);
void translate_value(engine_context* ctx, typed_value* value);
int upnp_base64_encode(const unsigned char* data, int length, char* text);
void upnp_base64_encode_block(const unsigned char* in, char* out, int count);
int upnp_base64_decode(const char* text, int length, unsigned char* data);
void upnp_decode_block(const unsigned char* in, unsigned char* out);
inline constexpr int UPNP_DATE_SIZE = 64;
int gmt_time(char* buffer);

// ---------------------------------------------------------------------------
// SOAP (soap.cpp).
// ---------------------------------------------------------------------------
char* soap_next_token(char* text, const char* delimiters, char** rest);
int soap_strcasecmp(const char* a, const char* b);
char* soap_skip_prolog(char* text);
char* soap_get_element(char* text, char** prefix, char** name, char** attributes, char** next);
int soap_process(engine_context* ctx);
int action_process(engine_context* ctx, service_record* service);
int soap_control(engine_context* ctx, service_record* service, const action_record* action);
int send_action_response(engine_context* ctx, service_record* service, const action_record* action);
int soap_send(engine_context* ctx);
int soap_send_error(engine_context* ctx, int code);
in_argument* upnp_get_in_argument(in_argument* list, const char* name);
out_argument* upnp_get_out_argument(out_argument* list, const char* name);
int query_process(engine_context* ctx, service_record* service);
state_var_record* find_state_var(engine_context* ctx, service_record* service, const char* name);
int soap_query(engine_context* ctx, service_record* service, state_var_record* var);
int send_query_response(engine_context* ctx, const char* text);

// ---------------------------------------------------------------------------
// GENA (gena.cpp).
// ---------------------------------------------------------------------------
int gena_process(engine_context* ctx);
int subscribe(engine_context* ctx);
int unsubscribe(engine_context* ctx);
char* parse_callback(char* text, in_addr* addr, uint16_t* port);
// A random (version 4) UUID, lower case 8-4-4-4-12; 0 when size is below 37
// or the system has no random source.
int get_unique_id(char* buffer, int size);
subscriber_chain* get_subscriber_chain(engine_context* ctx, service_record* service);
void delete_subscriber(subscriber_chain* chain, subscriber* sub);
void gena_timeout(engine_context* ctx);
[[gnu::cold]] void subscriber_init(engine_context* ctx, service_record* service);
[[gnu::cold]] void subscriber_shutdown(engine_context* ctx, service_record* service);
[[gnu::cold]] int gena_init(engine_context* ctx);
[[gnu::cold]] int gena_shutdown(engine_context* ctx);
[[gnu::cold]] void event_vars_init(engine_context* ctx, service_record* service);
[[gnu::cold]] void event_vars_shutdown(engine_context* ctx, service_record* service);
event_value* get_evalue(engine_context* ctx, state_var_record* var);
state_var_record* find_event_var(engine_context* ctx, service_record* service, const char* name);
int set_evalue(engine_context* ctx, service_record* service, state_var_record* var, const typed_value* value);
[[gnu::cold]] void gena_event_alarm(engine_context* ctx, const char* service_name, int count, char** values,
                                    const char* address);
void gena_notify(engine_context* ctx, service_record* service, const char* sid, const char* address);
void gena_notify_complete(engine_context* ctx, service_record* service);
void submit_prop_event_message(engine_context* ctx, service_record* service, subscriber* sub);
void notify_prop_change(engine_context* ctx, subscriber* sub);

// ---------------------------------------------------------------------------
// SSDP (ssdp.cpp).
// ---------------------------------------------------------------------------
[[gnu::cold]] int ssdp_init(engine_context* ctx);
[[gnu::cold]] void ssdp_shutdown(engine_context* ctx);
[[gnu::cold]] int ssdp_add_multi(engine_context* ctx);
[[gnu::cold]] void ssdp_del_multi(engine_context* ctx);
int ssdp_send(engine_context* ctx);
int ssdp_notify(engine_context* ctx, const advert_entry* entry, int form, int alive);
void ssdp_adv_process(engine_context* ctx, int alive);
void ssdp_alive(engine_context* ctx);
[[gnu::cold]] void ssdp_byebye(engine_context* ctx);
void ssdp_timeout(engine_context* ctx);
int ssdp_process(engine_context* ctx, int sock);
int read_ssdp_datagram(engine_context* ctx, uintptr_t arg);
int check_msearch(engine_context* ctx);
// Returns the number of responses sent.
int ssdp_msearch_response(engine_context* ctx, const char* target, int kind);
// The current attachment's search answer head and ST and USN lines, for the
// current interface.
[[gnu::cold]] void ssdp_make_texts(engine_context* ctx, attachment_texts* texts);

// ---------------------------------------------------------------------------
// Local control commands (upnp_request.cpp).
// ---------------------------------------------------------------------------
[[gnu::cold]] int upnp_request_init(engine_context* ctx);
[[gnu::cold]] void upnp_request_shutdown(engine_context* ctx);
[[gnu::noinline]] void upnp_request_handler(engine_context* ctx);  // see upnp_init
[[gnu::cold]] int read_command(engine_context* ctx);
[[gnu::cold]] void do_attach(engine_context* ctx);
[[gnu::cold]] void do_detach(engine_context* ctx);
[[gnu::cold]] void do_notify(engine_context* ctx);

// ---------------------------------------------------------------------------
// Trace on demand (upnp_trace.cpp).
// ---------------------------------------------------------------------------
// Set once at start from ZAVUPNP_TRACE. Call sites test it before they call
// in here, so an unset trace costs one test per event.
extern bool upnp_trace_enabled;
// Lines are never waited for: one the sink cannot take at once is dropped
// and counted, and the next line that gets through is preceded by the count.
void upnp_trace_init(const char* setting);  // "stderr", "syslog"; anything else: off
void upnp_trace_to_fd(int fd);              // the trace on, into fd (the fuzz targets' /dev/null)
// The request reaching its handler, which may reuse the message buffer.
void upnp_trace_http_dispatch(engine_context* ctx);
// How the steps of the current HTTP connection ended: result is the step
// engine's (0 the handler replied, -1 stopped with ctx->status, whose error
// reply follows, -2 closed before the request was complete).
void upnp_trace_http_outcome(engine_context* ctx, int result);
void upnp_trace_http_deadline(engine_context* ctx, int seconds);
// A connection from outside the subnet of the current interface, closed unread.
void upnp_trace_http_peer_refused(engine_context* ctx, const sockaddr_in& peer);
void upnp_trace_http_host_refused(engine_context* ctx);
// A request still incomplete `ms` after its accept while another connection waits.
void upnp_trace_http_gave_way(engine_context* ctx, int ms);
// A held connection closed before it sent anything.
enum upnp_trace_held : int { TRACE_HELD_SILENT, TRACE_HELD_GAVE_WAY };
void upnp_trace_http_held(const lan_interface* ifp, const sockaddr_in& peer, upnp_trace_held why);
void upnp_trace_soap(engine_context* ctx, int fault);  // at the reply; fault 0: a response
// The relay exchange of the current action; answer -1 when none is awaited.
void upnp_trace_relay(engine_context* ctx, int type, int sent, int answer, long long ms);
enum upnp_trace_drop : int { TRACE_DROP_STALE, TRACE_DROP_OTHER_TYPE, TRACE_DROP_SHORT };
void upnp_trace_relay_drop(engine_context* ctx, upnp_trace_drop why, int type, long size);
// event: "subscribe", "renew" (with the timeout text); "unsubscribe", "expire",
// "replace" (by a new subscription to the same callback; timeout null).
void upnp_trace_subscription(engine_context* ctx, const char* event, const subscriber* sub, const char* timeout);
void upnp_trace_subscription_evicted(engine_context* ctx, const subscriber* sub, const char* reason);
void upnp_trace_subscription_unreachable(engine_context* ctx, const subscriber* sub);
enum upnp_trace_refusal : int { TRACE_REFUSE_UNUSABLE, TRACE_REFUSE_NOT_REQUESTER };
void upnp_trace_subscribe_refused(engine_context* ctx, upnp_trace_refusal why);
// error: errno of the call that failed, 0 when none did.
void upnp_trace_notify(engine_context* ctx, const subscriber* sub, const char* outcome, int error, long long ms);
void upnp_trace_msearch(engine_context* ctx, int responses, const char* refused);
// A datagram not answered: its sender lies on no LAN (sender_lan null), or
// it arrived on the interface of kernel index `arrived`, not on sender_lan's.
void upnp_trace_msearch_outside(engine_context* ctx, int length, const lan_interface* sender_lan, int arrived);
void upnp_trace_advert(engine_context* ctx, int alive, int sent, int total, int error);
// A local command read, told before it runs with what it will do; the
// command text is still whole in msg.
enum upnp_trace_command : int {
    TRACE_COMMAND_IGNORED,  // not a command
    TRACE_COMMAND_NOTIFY,
    TRACE_COMMAND_ATTACH,
    TRACE_COMMAND_ALREADY_ATTACHED,
    TRACE_COMMAND_DETACH,
    TRACE_COMMAND_NOT_ATTACHED,
    TRACE_COMMAND_NO_SUCH_DEVICE,
};
void upnp_trace_control(engine_context* ctx, upnp_trace_command outcome);
// A re-probe of the current interface after `notices` kernel notices.
enum upnp_trace_follow : int {
    TRACE_FOLLOW_UNCHANGED,
    TRACE_FOLLOW_SERVED,
    TRACE_FOLLOW_GONE,
    TRACE_FOLLOW_STILL_GONE
};
// why and error: what the probe or the bring-up said, or of the link ("link
// down", "link up") when it succeeded; null and 0 when there is nothing to say.
void upnp_trace_lan_follow(engine_context* ctx, int notices, upnp_trace_follow outcome, const char* why, int error);
