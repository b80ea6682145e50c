// SPDX-License-Identifier: BSD-2-Clause
// ap: the access point's side of the WSC registration, over the relay of one
// LAN. The daemon brings GetDeviceInfo (type 3) and PutMessage (type 2); each
// gets exactly one answer, empty when the message failed its checks.
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ether.h"
#include "md5.h"
#include "modes.h"
#include "nvram.h"
#include "wsc_session.h"

namespace standin {

namespace {

// Hashed into the UUID that device_identity derives, so a change to this text changes the UUID
// printed on the ready line.
constexpr char kDeviceType[] = "urn:schemas-wifialliance-org:device:WFADevice:1";

// The array length is deduced from the argument, so one function serves both the auth and the encr
// table. The match is exact and case-sensitive; an unknown word ends the process in usage_error,
// so no return follows.
template <size_t N>
uint16_t word_value(const wsc::Word (&words)[N], const char* option, const char* text) {
    for (const wsc::Word& w : words)
        if (strcmp(w.word, text) == 0) return w.value;
    usage_error("bad --%s '%s'", option, text);
}

// The daemon's device UUID: MD5 over the six bytes of lan_hwaddr (zeros when
// unset) and the device type. The daemon uses lan_hwaddr for every LAN.
void device_identity(wsc::ApIdentity& id, char text[37]) {
    memset(id.mac, 0, sizeof id.mac);
    if (const char* hw = nvram_get("lan_hwaddr")) (void)ether_atoe(hw, id.mac);
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, id.mac, sizeof id.mac);
    // The size less one leaves the terminating NUL out of the hash.
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(kDeviceType), sizeof kDeviceType - 1);
    MD5Final(id.uuid, &ctx);
    const unsigned char* u = id.uuid;
    // 32 hex digits, 4 dashes and the NUL make the 37 bytes of text.
    snprintf(text, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3],
             u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

// Each bad or missing option exits through usage_error, so the caller continues only with complete
// settings. Lengths are checked before the copies they bound.
void settings_from_args(const Args& a, wsc::ApSettings& s) {
    if (a.ssid == nullptr || a.auth == nullptr || a.encr == nullptr)
        usage_error("ap needs --pin, --ssid, --auth and --encr");
    // Fields that no option fills keep their defaults, such as key_len for an open network without
    // --key.
    s = wsc::ApSettings{};
    const size_t ssid_len = strlen(a.ssid);
    if (ssid_len == 0 || ssid_len > wsc::kMaxSsid) usage_error("--ssid must have 1 to %zu bytes", wsc::kMaxSsid);
    memcpy(s.ssid, a.ssid, ssid_len);
    s.ssid_len = ssid_len;
    s.auth = word_value(wsc::kAuthWords, "auth", a.auth);
    s.encr = word_value(wsc::kEncrWords, "encr", a.encr);
    // A key is taken with any auth word, open included; only open may go without one.
    if (a.key != nullptr) {
        const size_t key_len = strlen(a.key);
        if (key_len > wsc::kMaxKey) usage_error("--key must have at most %zu characters", wsc::kMaxKey);
        memcpy(s.key, a.key, key_len);
        s.key_len = key_len;
    } else if (s.auth != wsc::kAuthOpen) {
        usage_error("--auth %s needs --key", a.auth);
    }
    // Runs last because it judges the fields together, once all of them are set.
    if (const char* problem = wsc::settings_problem(s)) usage_error("%s", problem);
}

void print_settings(const wsc::ApSettings& s) {
    // The precisions bound what is printed, so neither ssid nor key needs a terminating NUL.
    printf("ap settings: ssid=%.*s auth=%s encr=%s key=%.*s\n", static_cast<int>(s.ssid_len),
           reinterpret_cast<const char*>(s.ssid), wsc::auth_word(s.auth), wsc::encr_word(s.encr),
           static_cast<int>(s.key_len), reinterpret_cast<const char*>(s.key));
    fflush(stdout);
}

void print_relay(const char* dir, uint32_t type, size_t len, const char* name) {
    printf("relay %s type=%u len=%zu%s%s\n", dir, type, len, name[0] != 0 ? " " : "", name);
    fflush(stdout);
}

// The name of a message the registrar sent, for the relay line.
const char* name_of(const unsigned char* p, size_t n) {
    // Reused by each call, which makes this function unfit for concurrent use; the receive loop
    // calls it from one place.
    static wsc::Message m;
    // The "?" affects the log line only: run_ap still hands the payload to put_message, which
    // settles the answer.
    if (wsc::parse(p, n, m) != wsc::ParseError::ok) return "?";
    return wsc::message_name(wsc::message_type(m));
}

// run_ap passes the session a peer buffer of kAddrSize bytes, so the two sizes must stay equal.
static_assert(kAddrSize == wsc::kMaxPeer);

unsigned char g_in[kRecvCapacity];
// Room for the header and the largest message, so the enrollee writes its answer directly behind
// the header and one sendto carries both.
unsigned char g_out[kHeaderSize + wsc::kMaxMessage];

}  // namespace

// Checks the options, builds the enrollee, then answers one datagram at a time until a signal, the
// timeout or the idle limit ends the loop. Requests arrive on kRelayBase + index and answers go to
// kAnswerBase + index, both on loopback. Those three endings return 0; setup and receive errors
// exit instead.
int run_ap(const Args& a) {
    if (a.item_count != 0) usage_error("ap takes no arguments");
    // parse_args fills in index 0 when none is given, so this refuses only a list of several.
    if (a.index_count != 1) usage_error("ap serves one --index");
    if (a.pin == nullptr) usage_error("ap needs --pin, --ssid, --auth and --encr");
    if (!wsc::pin_valid(a.pin))
        usage_error("--pin '%s': expected 8 digits whose last is the checksum of the first seven, or 4 digits", a.pin);
    wsc::ApSettings current;
    settings_from_args(a, current);
    wsc::ApIdentity id{};
    memcpy(id.pin, a.pin, strlen(a.pin));
    char uuid[37];
    device_identity(id, uuid);
    // Static, so the session outlives this call; it is built here because it needs the finished
    // identity and settings.
    static wsc::Enrollee enrollee(id, current, a.have_lock ? a.lock_ms : wsc::kDefaultLockMs);

    // From here SIGINT and SIGTERM stay blocked except inside pselect, so one that arrives between
    // the g_stop test and the wait interrupts the wait instead of being missed.
    catch_stop_signals();

    const unsigned index = a.indexes[0];
    Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) system_error("socket");
    const sockaddr_in at = loopback(kRelayBase + index);
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) < 0)
        system_error("bind 127.0.0.1:%u", kRelayBase + index);
    // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set.
    if (sock.get() >= FD_SETSIZE) usage_error("descriptor out of range");
    const sockaddr_in to = loopback(kAnswerBase + index);

    // Printed after bind, so a datagram sent in response to this line is queued even before the
    // loop starts.
    printf("ready index=%u uuid=%s\n", index, uuid);
    fflush(stdout);

    const uint64_t start = now_ms();
    // UINT64_MAX stands for no deadline and later becomes a wait without limit.
    const uint64_t deadline = a.have_timeout ? start + a.timeout_ms : UINT64_MAX;
    uint64_t last = start;
    uint64_t messages = 0;
    const char* reason = nullptr;
    for (;;) {
        const uint64_t now = now_ms();
        if (g_stop) {
            reason = "signal";
            break;
        }
        if (now >= deadline) {
            reason = "timeout";
            break;
        }
        uint64_t until = deadline;
        // Idle time runs from the last datagram of any kind, short and ignored ones included. With
        // last at 5000 and idle_ms 2000 the wait ends at 7000, or at 6500 if the deadline falls
        // there.
        if (a.have_idle) {
            if (now >= last + a.idle_ms) {
                reason = "idle";
                break;
            }
            if (last + a.idle_ms < until) until = last + a.idle_ms;
        }
        // pselect overwrites the set, so it is rebuilt on each round.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock.get(), &readable);
        timespec ts{};
        // The checks above leave now below until, so the difference cannot wrap. 1500 ms left
        // gives 1 s and 500000000 ns.
        if (until != UINT64_MAX) {
            ts.tv_sec = static_cast<time_t>((until - now) / 1000);
            ts.tv_nsec = static_cast<long>((until - now) % 1000) * 1000000;
        }
        const int n =
            pselect(sock.get() + 1, &readable, nullptr, nullptr, until == UINT64_MAX ? nullptr : &ts, &g_wait_mask);
        if (n < 0) {
            // Back to the top, where g_stop is tested.
            if (errno == EINTR) continue;
            system_error("select");
        }
        // The wait ran out; the top of the loop finds which limit was reached.
        if (n == 0) continue;
        // MSG_TRUNC returns the datagram's full length even when it was cut to fit, hence the
        // clamp below. MSG_DONTWAIT keeps the call from blocking if the datagram is gone after
        // all.
        const ssize_t r = recv(sock.get(), g_in, sizeof g_in, MSG_DONTWAIT | MSG_TRUNC);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            system_error("receive on 127.0.0.1:%u", kRelayBase + index);
        }
        // Counted before any check, so the total on the done line includes short datagrams and
        // ignored types.
        ++messages;
        last = now_ms();
        const size_t size = static_cast<size_t>(r) < sizeof g_in ? static_cast<size_t>(r) : sizeof g_in;
        if (size < kHeaderSize) {
            printf("relay in short size=%zu\n", size);
            fflush(stdout);
            continue;
        }
        const uint32_t type = read_u32(g_in + kTypeOffset);
        const unsigned char* payload = g_in + kHeaderSize;
        const size_t payload_len = size - kHeaderSize;
        if (type != kRelayPutMessage && type != kRelayGetDeviceInfo) {
            // SetSelectedRegistrar and PutWLANResponse take no part in the run.
            print_relay("in", type, payload_len, "");
            continue;
        }
        print_relay("in", type, payload_len, type == kRelayPutMessage ? name_of(payload, payload_len) : "");

        // The control point's address, NUL-terminated whatever the header held.
        char peer[kAddrSize] = {};
        // The scan stops one byte before the end, so the last byte of peer stays zero.
        size_t addr_len = 0;
        while (addr_len < kAddrSize - 1 && g_in[kAddrOffset + addr_len] != 0) ++addr_len;
        memcpy(peer, g_in + kAddrOffset, addr_len);

        wsc::Reply reply;
        unsigned char* const answer = g_out + kHeaderSize;
        // last was read just after the datagram arrived and serves as the session's current time.
        if (type == kRelayGetDeviceInfo)
            enrollee.get_device_info(last, peer, answer, wsc::kMaxMessage, reply);
        else
            enrollee.put_message(last, payload, payload_len, answer, wsc::kMaxMessage, reply);

        // Every line about the answer is written before it goes out, so that
        // whoever acts on the answer finds them already there.
        print_relay("out", type, reply.len, reply.len == 0 ? "(empty)" : wsc::message_name(reply.type));
        switch (reply.outcome) {
            case wsc::Outcome::none:
                break;
            case wsc::Outcome::configured:
                print_settings(enrollee.settings());
                break;
            case wsc::Outcome::learned:
                printf("ap run ended: %s\n", reply.reason);
                fflush(stdout);
                break;
            case wsc::Outcome::failed:
                printf("ap run failed: %s\n", reply.reason);
                fflush(stdout);
                break;
        }

        // The answer repeats the request's type and address. The whole zero-padded peer buffer is
        // copied, so no bytes of an earlier answer remain in the field.
        write_u32(g_out + kTypeOffset, type);
        memcpy(g_out + kAddrOffset, peer, kAddrSize);
        write_u32(g_out + kLengthOffset, static_cast<uint32_t>(reply.len));
        if (sendto(sock.get(), g_out, kHeaderSize + reply.len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
            0) {
            // A failed send is reported and the loop goes on; errno is saved before fprintf can
            // change it.
            const int saved = errno;
            fprintf(stderr, "%s: send to 127.0.0.1:%u: %s\n", kProg, kAnswerBase + index, strerror(saved));
        }
    }
    printf("done reason=%s messages=%llu\n", reason, static_cast<unsigned long long>(messages));
    fflush(stdout);
    return 0;
}

}  // namespace standin
