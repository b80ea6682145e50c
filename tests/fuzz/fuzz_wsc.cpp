// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's registration (wps-standin ap) on untrusted bytes: what a LAN
// host puts in PutMessage reaches it through the daemon unchanged.
//
// The first byte picks the message that the rest replaces: 0 a PutMessage
// before any GetDeviceInfo (the reader and the session lookup alone, fast),
// 1 M2, 2 M4, 3 M6, 4 M8 (the messages before it are played honestly).
// Unless it is 0, the harness first mends what no fuzzer can forge: every
// Enrollee Nonce becomes the session's, every Encrypted Settings value is
// encrypted under the session's keys (with its KWA), and a valid
// Authenticator is appended, so that the checks behind the cryptography (the
// PIN halves, the settings of M8, Credentials) see the fuzzer's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wsc_crypto.h"
#include "wsc_msg.h"
#include "wsc_session.h"

namespace {

using namespace wsc;

constexpr char kPin[] = "12345670";

[[noreturn]] void broken(const char* what) {
    __builtin_printf("fuzz_wsc: harness step failed: %s\n", what);
    __builtin_trap();
}

struct Registrar {
    unsigned char x[32] = {0x41, 0x42, 0x43};  // fixed: only the AP's side need be random
    unsigned char pk_r[192], pk_e[192], n1[16], n2[16] = {0x20, 0x21}, mac[6];
    unsigned char rs1[16] = {1}, rs2[16] = {2};
    SessionKeys keys{};
    unsigned char psk1[16], psk2[16];
    unsigned char prev[kMaxMessage];
    size_t prev_len = 0;

    void take(const unsigned char* m, size_t n) {
        memcpy(prev, m, n);
        prev_len = n;
    }
    void start(const unsigned char* m1, size_t n) {
        Message m;
        if (parse(m1, n, m) != ParseError::ok) broken("M1");
        memcpy(n1, m.find(kAttrEnrolleeNonce, 16)->value, 16);
        memcpy(mac, m.find(kAttrMacAddr, 6)->value, 6);
        memcpy(pk_e, m.find(kAttrPublicKey, 192)->value, 192);
        unsigned char z[192];
        if (!dh_public(x, sizeof x, pk_r) || !dh_shared(x, sizeof x, pk_e, 192, z) ||
            !derive_keys(z, n1, mac, n2, keys) || !pin_psks(keys.auth_key, kPin, 8, psk1, psk2))
            broken("keys");
        take(m1, n);
    }
    // Mends and seals a message body in out; the body's attributes are kept
    // in their order.
    size_t seal(const Message& body, unsigned char* out, size_t cap) {
        Writer w(out, cap);
        for (size_t i = 0; i < body.count; ++i) {
            const Attr& a = body.attrs[i];
            if (a.type == kAttrEnrolleeNonce && a.len == 16) {
                w.put(a.type, n1, 16);
            } else if (a.type == kAttrEncrSettings) {
                if (a.len > kMaxSettings || !put_encrypted(w, keys, a.value, a.len)) w.put(a.type, a.value, a.len);
            } else {
                w.put(a.type, a.value, a.len);
            }
        }
        unsigned char auth[8];
        if (!authenticator(keys.auth_key, {prev, prev_len}, {w.data(), w.size()}, auth)) broken("authenticator");
        w.put(kAttrAuthenticator, auth, 8);
        if (!w.ok()) return 0;
        take(out, w.size());
        return w.size();
    }
    // The honest message of a step, as the body seal() takes.
    size_t body(int step, unsigned char* out, size_t cap) {
        Writer w(out, cap);
        w.put_u8(kAttrVersion, 0x10);
        static constexpr uint8_t kTypes[] = {0, kMsgM2, kMsgM4, kMsgM6, kMsgM8};
        w.put_u8(kAttrMsgType, kTypes[step]);
        w.put(kAttrEnrolleeNonce, n1, 16);
        unsigned char plain[128];
        Writer p(plain, sizeof plain);
        if (step == 1) {
            w.put(kAttrRegistrarNonce, n2, 16);
            const unsigned char uuid_r[16] = {7};
            w.put(kAttrUuidR, uuid_r, 16);
            w.put(kAttrPublicKey, pk_r, 192);
        } else if (step == 2) {
            unsigned char h1[32], h2[32];
            if (!commitment(keys.auth_key, rs1, psk1, {pk_e, 192}, {pk_r, 192}, h1) ||
                !commitment(keys.auth_key, rs2, psk2, {pk_e, 192}, {pk_r, 192}, h2))
                broken("R-Hash");
            w.put(kAttrRHash1, h1, 32);
            w.put(kAttrRHash2, h2, 32);
            p.put(kAttrRSNonce1, rs1, 16);
            w.put(kAttrEncrSettings, p.data(), p.size());
        } else if (step == 3) {
            p.put(kAttrRSNonce2, rs2, 16);
            w.put(kAttrEncrSettings, p.data(), p.size());
        }
        return w.size();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int target = data[0] % 5;
    const unsigned char* input = data + 1;
    const size_t input_len = size - 1;

    static wsc::ApSettings current = [] {
        wsc::ApSettings s{};
        memcpy(s.ssid, "fuzz", 4);
        s.ssid_len = 4;
        s.auth = kAuthWpa2Psk;
        s.encr = kEncrCcmp;
        memcpy(s.key, "fuzz-passphrase", 15);
        s.key_len = 15;
        return s;
    }();
    wsc::ApIdentity id{};
    id.mac[0] = 2;
    memcpy(id.pin, kPin, sizeof kPin);
    static Enrollee ap(id, current);
    ap = Enrollee(id, current);  // fresh sessions and PIN count per input

    static unsigned char out[kMaxMessage];
    static unsigned char msg[kMaxMessage + 64];
    Reply r;
    uint64_t now = 1;
    if (target == 0) {
        // The reader and the session lookup alone: no session, so no key to make.
        ap.put_message(now, input, input_len, out, sizeof out, r);
        return 0;
    }
    ap.get_device_info(now, "192.168.10.2", out, sizeof out, r);
    if (r.len == 0) broken("M1");
    Registrar reg;
    reg.start(out, r.len);
    for (int step = 1; step <= target; ++step) {
        Message body;
        unsigned char honest[kMaxMessage];
        if (step < target) {
            const size_t n = reg.body(step, honest, sizeof honest);
            if (parse(honest, n, body) != ParseError::ok) broken("body");
        } else if (parse(input, input_len, body) != ParseError::ok) {
            ap.put_message(++now, input, input_len, out, sizeof out, r);  // the reader's own refusal
            return 0;
        }
        const size_t n = reg.seal(body, msg, sizeof msg);
        if (n == 0) return 0;
        ap.put_message(++now, msg, n, out, sizeof out, r);
        if (step < target) {
            if (r.len == 0) broken("honest step refused");
            reg.take(out, r.len);
        }
    }
    return 0;
}
