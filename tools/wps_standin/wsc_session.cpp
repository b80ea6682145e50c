// SPDX-License-Identifier: BSD-2-Clause
#include "wsc_session.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace wsc {

namespace {

// What M1 says about the device. The registrar requires every one of these.
constexpr char kManufacturer[] = "zavupnp";
constexpr char kModelName[] = "wps-standin";
constexpr char kModelNumber[] = "1";
constexpr char kSerialNumber[] = "0";
constexpr char kDeviceName[] = "wps-standin AP";
constexpr unsigned char kPrimaryDevType[8] = {0x00, 0x06, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};  // AP
constexpr uint16_t kAuthFlags = kAuthOpen | kAuthWpaPsk | kAuthWpa2Psk;
constexpr uint16_t kEncrFlags = kEncrNone | kEncrTkip | kEncrCcmp;
constexpr uint16_t kConfigMethods = 0x0084;  // label and push button
constexpr uint32_t kOsVersion = 0x80000001;

// Replaces whatever reason was there and cuts text that is too long. The attribute has the
// compiler check the arguments against the format.
__attribute__((format(printf, 2, 3))) void say(Reply& r, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r.reason, sizeof r.reason, fmt, ap);
    va_end(ap);
}

// The text goes through "%s" so that a percent sign in it is not taken as a format. It overwrites
// the reason, so anything to be appended, as in pin_failure(), must come after this call.
void fail(Reply& r, const char* what) {
    r.outcome = Outcome::failed;
    say(r, "%s", what);
}

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void put_text(Writer& w, uint16_t type, const char* s) { w.put(type, s, strlen(s)); }

}  // namespace

namespace {

// Null for a value that is not in the table; settings_problem() uses that as its test for
// supported types.
template <size_t N>
const char* word_of(const Word (&words)[N], uint16_t value) {
    for (const Word& w : words)
        if (w.value == value) return w.word;
    return nullptr;
}

}  // namespace

const char* auth_word(uint16_t auth) { return word_of(kAuthWords, auth); }
const char* encr_word(uint16_t encr) { return word_of(kEncrWords, encr); }

// Returns null when the settings are usable, else the first complaint. The type checks come first
// because the rules for the key depend on them. on_m8() runs this before it replaces the current
// settings.
const char* settings_problem(const ApSettings& s) {
    if (s.ssid_len == 0 || s.ssid_len > kMaxSsid) return "the SSID must have 1 to 32 bytes";
    if (auth_word(s.auth) == nullptr) return "unsupported authentication type";
    if (encr_word(s.encr) == nullptr) return "unsupported encryption type";
    if (s.auth == kAuthOpen) {
        if (s.encr != kEncrNone) return "open authentication goes with encryption none";
        if (s.key_len != 0) return "open authentication takes no key";
        return nullptr;
    }
    if (s.encr == kEncrNone) return "WPA-PSK and WPA2-PSK need encryption tkip or ccmp";
    // Length alone tells the two kinds of key apart: 64 characters are a 256-bit key written in
    // hex, 8 to 63 are a passphrase.
    if (s.key_len == 64) {
        for (size_t i = 0; i < 64; ++i)
            if (!is_hex(s.key[i])) return "a 64-character key must be hexadecimal";
        return nullptr;
    }
    if (s.key_len < 8 || s.key_len > 63) return "a passphrase must have 8 to 63 characters";
    for (size_t i = 0; i < s.key_len; ++i)
        if (s.key[i] < 0x20 || s.key[i] > 0x7e) return "a passphrase must be printable ASCII";
    return nullptr;
}

Enrollee::Enrollee(const ApIdentity& id, const ApSettings& current, uint64_t lock_base_ms)
    : id_(id), current_(current), lock_base_ms_(lock_base_ms) {}

// Wipes the whole slot, keys, nonces and saved message included. Pointers into the session, such
// as s.n2, hold nothing useful afterwards, so callers build their answer first. The flag is set
// explicitly so that a free slot does not depend on the wipe's fill value.
void Enrollee::end(Session& s) {
    OPENSSL_cleanse(&s, sizeof s);
    s.used = false;
}

// The difference is unsigned, so now_ms must come from a clock that does not run backwards; a time
// before last_ms would look like an enormous idle time and end the session.
void Enrollee::expire(uint64_t now_ms) {
    for (Session& s : sessions_)
        if (s.used && now_ms - s.last_ms >= kSessionIdleMs) end(s);
}

size_t Enrollee::open_sessions(uint64_t now_ms) {
    expire(now_ms);
    size_t n = 0;
    for (const Session& s : sessions_) n += s.used ? 1 : 0;
    return n;
}

// Expires first, so a message that arrives too late finds no session even if nothing else ran in
// between. n1 must point to kNonceLen bytes, which put_message() ensures by looking the attribute
// up with its length.
Enrollee::Session* Enrollee::find(uint64_t now_ms, const unsigned char n1[kNonceLen]) {
    expire(now_ms);
    for (Session& s : sessions_)
        if (s.used && memcmp(s.n1, n1, kNonceLen) == 0) return &s;
    return nullptr;
}

// A free slot, or the one a new GetDeviceInfo takes over (kMaxSessions says
// which), ended.
Enrollee::Session& Enrollee::free_slot(const char* peer) {
    for (Session& c : sessions_)
        if (!c.used) return c;
    // Picks the eligible session with the smallest last_ms; on a tie the earlier slot wins. Null
    // when none is eligible.
    const auto idle_longest = [this](auto&& eligible) {
        Session* best = nullptr;
        for (Session& c : sessions_)
            if (eligible(c) && (best == nullptr || c.last_ms < best->last_ms)) best = &c;
        return best;
    };
    // Runs that got no further than M1 are given up first, starting with the same peer's own, so
    // that a new request disturbs a run in progress only when nothing else is left.
    Session* s = idle_longest(
        [peer](const Session& c) { return c.state == State::sent_m1 && strncmp(c.peer, peer, kMaxPeer) == 0; });
    if (s == nullptr) s = idle_longest([](const Session& c) { return c.state == State::sent_m1; });
    // Every slot is in use at this point, so a test that accepts all of them is sure to find one
    // and s is not null below.
    if (s == nullptr) s = idle_longest([](const Session&) { return true; });
    end(*s);
    return *s;
}

// Starts a run: takes a slot, makes a fresh nonce and DH key pair, and writes M1 to out. The slot
// is marked used only once M1 is complete, so a failure on the way leaves no half-open session
// behind.
void Enrollee::get_device_info(uint64_t now_ms, const char* peer, unsigned char* out, size_t cap, Reply& r) {
    r = Reply{};
    expire(now_ms);
    Session* const s = &free_slot(peer);
    if (!random_bytes(s->n1, kNonceLen) || !dh_private(s->x) || !dh_public(s->x, kPublicKeyLen, s->pk_e)) {
        end(*s);
        fail(r, "no random bytes or DH key for M1");
        return;
    }
    // The copy into s->prev below has no size check of its own and leans on this cap: prev must
    // hold kMaxMessage bytes.
    Writer w(out, cap < kMaxMessage ? cap : kMaxMessage);
    w.put_u8(kAttrVersion, 0x10);
    w.put_u8(kAttrMsgType, kMsgM1);
    w.put(kAttrUuidE, id_.uuid, kUuidLen);
    w.put(kAttrMacAddr, id_.mac, kMacLen);
    w.put(kAttrEnrolleeNonce, s->n1, kNonceLen);
    w.put(kAttrPublicKey, s->pk_e, kPublicKeyLen);
    w.put_u16(kAttrAuthTypeFlags, kAuthFlags);
    w.put_u16(kAttrEncrTypeFlags, kEncrFlags);
    w.put_u8(kAttrConnTypeFlags, 0x01);
    w.put_u16(kAttrConfigMethods, kConfigMethods);
    w.put_u8(kAttrWpsState, 0x02);  // configured
    // A lock is only announced here. M1 still goes out and the session opens; the refusal comes
    // when M2, M4 or M6 arrives.
    if (locked(now_ms)) w.put_u8(kAttrApSetupLocked, 1);
    put_text(w, kAttrManufacturer, kManufacturer);
    put_text(w, kAttrModelName, kModelName);
    put_text(w, kAttrModelNumber, kModelNumber);
    put_text(w, kAttrSerialNumber, kSerialNumber);
    w.put(kAttrPrimaryDevType, kPrimaryDevType, sizeof kPrimaryDevType);
    put_text(w, kAttrDeviceName, kDeviceName);
    w.put_u8(kAttrRfBands, 0x01);
    w.put_u16(kAttrAssocState, 0);
    w.put_u16(kAttrDevPasswordId, 0);  // the default PIN
    w.put_u16(kAttrConfigError, kErrNone);
    w.put_u32(kAttrOsVersion, kOsVersion);
    w.put_version2();
    if (!w.ok()) {
        end(*s);
        fail(r, "M1 does not fit");
        return;
    }
    // M2's Authenticator covers these very bytes.
    memcpy(s->prev, out, w.size());
    s->prev_len = w.size();
    s->used = true;
    s->state = State::sent_m1;
    s->last_ms = now_ms;
    snprintf(s->peer, sizeof s->peer, "%s", peer);
    r.len = w.size();
    r.type = kMsgM1;
}

// The Authenticator must be the last attribute and end exactly at the end of the message, so no
// byte can follow it unchecked. In a 200-byte message it starts at offset 188, since 188 + 4 + 8 =
// 200, and the HMAC runs over our previous message and the first 188 bytes of this one.
bool Enrollee::check_authenticator(const Session& s, const Message& m, const unsigned char* in, size_t len) const {
    const Attr* a = m.last();
    if (a == nullptr || a->type != kAttrAuthenticator || a->offset + kAttrHeader + kAuthLen != len) return false;
    unsigned char want[kAuthLen];
    if (!authenticator(s.keys.auth_key, Bytes{s.prev, s.prev_len}, Bytes{in, a->offset}, want)) return false;
    return same(want, a->value, kAuthLen);
}

// Closes an answer: the HMAC runs over the message just received, in full, and the answer so far,
// so w must hold everything but the Authenticator. The finished answer then becomes prev, which
// check_authenticator() needs for the next message; this chains each message to the one before.
bool Enrollee::seal(Session& s, const unsigned char* in, size_t len, Writer& w) {
    unsigned char a[kAuthLen];
    if (!w.ok() || !authenticator(s.keys.auth_key, Bytes{in, len}, Bytes{w.data(), w.size()}, a)) return false;
    w.put(kAttrAuthenticator, a, kAuthLen);
    if (!w.ok() || w.size() > sizeof s.prev) return false;
    memcpy(s.prev, w.data(), w.size());
    s.prev_len = w.size();
    return true;
}

// M5 and M7: the registrar's nonce, the inner attributes encrypted, the
// Authenticator. w is left empty when any of it fails.
bool Enrollee::seal_encrypted(Session& s, uint8_t type, const Writer& inner, const unsigned char* in, size_t len,
                              Writer& w) {
    w.put_u8(kAttrVersion, 0x10);
    w.put_u8(kAttrMsgType, type);
    w.put(kAttrRegistrarNonce, s.n2, kNonceLen);
    // A failure here is only noted; the single test below handles it together with a failed
    // seal().
    const bool encrypted = inner.ok() && put_encrypted(w, s.keys, inner.data(), inner.size());
    w.put_version2();
    if (encrypted && seal(s, in, len, w)) return true;
    // An empty writer is how put_message() recognises that there is nothing to send, so a partly
    // built message must not stay in it.
    w.clear();
    return false;
}

// n2 is a parameter because s.n2 is filled only once an M2 has passed its checks, while M2D and a
// refused M2 need the nonce from the message itself. The session is left as it is; ending it is up
// to the caller.
void Enrollee::nack(const Session& s, const unsigned char* n2, uint16_t error, Writer& w) {
    w.put_u8(kAttrVersion, 0x10);
    w.put_u8(kAttrMsgType, kMsgNack);
    w.put(kAttrEnrolleeNonce, s.n1, kNonceLen);
    w.put(kAttrRegistrarNonce, n2, kNonceLen);
    w.put_u16(kAttrConfigError, error);
    w.put_version2();
}

// While the lock runs no session learns anything of the PIN, whatever step
// it has reached: M2, M4 and M6 alike get NACK 15 and the run is over.
void Enrollee::refuse_locked(Session& s, const unsigned char* n2, Writer& w, Reply& r) {
    // The NACK is built before end(), because it reads s.n1 and n2 may point at s.n2, which end()
    // wipes.
    nack(s, n2, kErrSetupLocked, w);
    fail(r, "AP setup is locked after repeated PIN failures");
    end(s);
}

// Counts a wrong PIN half; the reason says so when it starts a lock.
void Enrollee::pin_failure(uint64_t now_ms, Reply& r) {
    // Call this after fail(), since it appends to the reason. The count outlives both the session
    // and the lock; only a proved PIN in on_m6() sets it back to 0.
    ++failures_;
    if (failures_ % kFailuresPerLock != 0) return;
    // Each further lock lasts twice as long. With a base of 60000 ms, the first kFailuresPerLock
    // failures give 0 doublings and 60000 ms, twice as many give 1 and 120000 ms, three times as
    // many give 2 and 240000 ms.
    unsigned doublings = failures_ / kFailuresPerLock - 1;
    if (doublings > 16) doublings = 16;  // beyond some days it makes no difference
    const uint64_t lock_ms = lock_base_ms_ << doublings;
    lock_until_ = now_ms + lock_ms;
    const size_t used = strlen(r.reason);
    snprintf(r.reason + used, sizeof r.reason - used, "; AP setup locked for %llu ms",
             static_cast<unsigned long long>(lock_ms));
}

// The attributes in settings point into buf, so buf needs kMaxSettings bytes and must live as long
// as settings is read. On failure r already holds the reason, and the caller just returns.
bool Enrollee::decrypt(const Session& s, const Message& m, unsigned char* buf, Message& settings, Reply& r) {
    const Attr* e = m.find(kAttrEncrSettings);
    if (e == nullptr) {
        fail(r, "no Encrypted Settings");
        return false;
    }
    const DecryptError err = open_encrypted(s.keys, *e, buf, settings);
    if (err != DecryptError::ok) {
        fail(r, decrypt_error_text(err));
        return false;
    }
    return true;
}

// Finds the session by Enrollee Nonce, checks that the message type fits its state, and hands it
// to the handler. Handlers answer through w and r: a failed outcome with an empty w means no reply
// and the session ends here, while a failed outcome with a NACK in w is still sent.
void Enrollee::put_message(uint64_t now_ms, const unsigned char* in, size_t len, unsigned char* out, size_t cap,
                           Reply& r) {
    r = Reply{};
    Message m;
    const ParseError pe = parse(in, len, m);
    if (pe != ParseError::ok) {
        fail(r, "unreadable message: ");
        const size_t used = strlen(r.reason);
        snprintf(r.reason + used, sizeof r.reason - used, "%s", parse_error_text(pe));
        return;
    }
    const uint8_t type = message_type(m);
    const char* name = message_name(type);
    const Attr* n1 = m.find(kAttrEnrolleeNonce, kNonceLen);
    if (n1 == nullptr) {
        r.outcome = Outcome::failed;
        say(r, "%s without Enrollee Nonce", name);
        return;
    }
    Session* s = find(now_ms, n1->value);
    if (s == nullptr) {
        r.outcome = Outcome::failed;
        say(r, "%s for no open session", name);
        return;
    }
    s->last_ms = now_ms;
    const Attr* n2 = m.find(kAttrRegistrarNonce, kNonceLen);
    // Before M2 is accepted s->n2 holds no nonce to compare with. Later messages may leave the
    // attribute out, since their handlers take the nonce from the session.
    if (s->state != State::sent_m1 && n2 != nullptr && !same(n2->value, s->n2, kNonceLen)) {
        r.outcome = Outcome::failed;
        say(r, "%s with another Registrar Nonce", name);
        end(*s);
        return;
    }

    Writer w(out, cap < kMaxMessage ? cap : kMaxMessage);
    // Each registrar message is accepted in one state only, so a repeated or skipped step ends the
    // run. A NACK may come at any point.
    bool expected = false;
    switch (type) {
        case kMsgM2:
        case kMsgM2D:
            expected = s->state == State::sent_m1;
            break;
        case kMsgM4:
            expected = s->state == State::sent_m3;
            break;
        case kMsgM6:
            expected = s->state == State::sent_m5;
            break;
        case kMsgM8:
            expected = s->state == State::sent_m7;
            break;
        case kMsgNack:
            expected = true;
            break;
        default:
            break;
    }
    if (!expected) {
        r.outcome = Outcome::failed;
        say(r, "unexpected %s (type 0x%02x)", name, type);
        end(*s);
        return;
    }

    switch (type) {
        case kMsgM2D:
            // The registrar has no PIN for this UUID. The session stays: an M2 may follow.
            if (n2 == nullptr) {
                fail(r, "M2D without Registrar Nonce");
                end(*s);
                return;
            }
            // The NACK makes w non-empty, which keeps the failed outcome set next from ending the
            // session at the check after the switch. The state stays sent_m1, so a later M2 is
            // still expected.
            nack(*s, n2->value, kErrNone, w);
            fail(r, "the registrar has no PIN for this device (M2D)");
            break;
        case kMsgNack: {
            const Attr* ce = m.find(kAttrConfigError, 2);
            const uint16_t error = ce == nullptr ? 0 : get_u16(*ce);
            // M7 carried the current settings, so a NACK without an error at this point means that
            // the registrar got what it wanted. In an earlier state, or with an error code, the
            // same message is a failure. A missing Configuration Error counts as 0.
            if (s->state == State::sent_m7 && error == kErrNone) {
                r.outcome = Outcome::learned;
                say(r, "the registrar read the settings and closed the run");
            } else {
                r.outcome = Outcome::failed;
                say(r, "the registrar sent WSC_NACK with config_error=%u after %s", error,
                    s->state == State::sent_m1   ? "M1"
                    : s->state == State::sent_m3 ? "M3"
                    : s->state == State::sent_m5 ? "M5"
                                                 : "M7");
            }
            // Must come before end(), which wipes both nonces it may read.
            nack(*s, n2 != nullptr ? n2->value : s->n2, kErrNone, w);
            end(*s);
            break;
        }
        case kMsgM2:
            on_m2(now_ms, *s, m, in, len, w, r);
            break;
        case kMsgM4:
            on_m4(now_ms, *s, m, in, len, w, r);
            break;
        case kMsgM6:
            on_m6(now_ms, *s, m, in, len, w, r);
            break;
        case kMsgM8:
            on_m8(*s, m, in, len, w, r);
            break;
        default:
            break;
    }
    // An empty writer separates a plain failure from one that is answered with a NACK. The used
    // flag is tested because some handlers have already ended the session themselves.
    if (r.outcome == Outcome::failed && w.size() == 0) {
        // A message that failed its checks: no answer, and its session is over.
        if (s->used) end(*s);
        return;
    }
    // Drops the outcome set so far, even a good one, because the peer will not get the answer that
    // belongs to it.
    if (!w.ok()) {
        r = Reply{};
        fail(r, "answer does not fit");
        if (s->used) end(*s);
        return;
    }
    r.len = w.size();
    Message sent;
    // Reads the type back from the finished bytes, so the handlers need not report which message
    // they built.
    r.type = parse(out, r.len, sent) == ParseError::ok ? message_type(sent) : 0;
}

void Enrollee::on_m2(uint64_t now_ms, Session& s, const Message& m, const unsigned char* in, size_t len, Writer& w,
                     Reply& r) {
    const Attr* n2 = m.find(kAttrRegistrarNonce, kNonceLen);
    if (n2 == nullptr) return fail(r, "M2 without Registrar Nonce");
    // The nonce is fetched first because the refusal has to echo it. Here the lock is tested
    // before the Authenticator, as no keys exist yet and a locked run need not compute any.
    if (locked(now_ms)) return refuse_locked(s, n2->value, w, r);
    const Attr* pk = m.find(kAttrPublicKey);
    // A big-endian number may arrive without its leading zero bytes: lengths of 190 to 192 pass,
    // 189 does not.
    if (pk == nullptr || pk->len < kPublicKeyLen - 2 || pk->len > kPublicKeyLen)
        return fail(r, "M2 without a usable Public Key");
    if (m.find(kAttrUuidR, kUuidLen) == nullptr) return fail(r, "M2 without UUID-R");
    unsigned char z[kPublicKeyLen];
    const Wipe wipe_z(z, sizeof z);
    if (!dh_shared(s.x, kPublicKeyLen, pk->value, pk->len, z)) return fail(r, "M2 with an invalid Public Key");
    // The Authenticator's own key comes out of this step, so keys are stored before the message is
    // proved genuine. If the check below fails, w is still empty and put_message() wipes them with
    // the session.
    if (!derive_keys(z, s.n1, id_.mac, n2->value, s.keys)) return fail(r, "key derivation failed");
    if (!check_authenticator(s, m, in, len)) return fail(r, "M2 with a wrong or misplaced Authenticator");

    memcpy(s.n2, n2->value, kNonceLen);
    memcpy(s.pk_r, pk->value, pk->len);
    // Kept at the length received, because the commitments run over the key exactly as it was
    // sent.
    s.pk_r_len = pk->len;
    unsigned char e_hash1[kHashLen];
    unsigned char e_hash2[kHashLen];
    const Wipe wipe_e_hash1(e_hash1, sizeof e_hash1);
    const Wipe wipe_e_hash2(e_hash2, sizeof e_hash2);
    const Bytes pk_e{s.pk_e, kPublicKeyLen};
    const Bytes pk_r{s.pk_r, s.pk_r_len};
    // The order matters: the commitments read the PSKs and the two fresh nonces. E-Hash1 and
    // E-Hash2 bind us to both PIN halves now, while es1 and es2, needed to check them, are held
    // back until M5 and M7.
    if (!pin_psks(s.keys.auth_key, id_.pin, strlen(id_.pin), s.psk1, s.psk2) || !random_bytes(s.es1, kNonceLen) ||
        !random_bytes(s.es2, kNonceLen) || !commitment(s.keys.auth_key, s.es1, s.psk1, pk_e, pk_r, e_hash1) ||
        !commitment(s.keys.auth_key, s.es2, s.psk2, pk_e, pk_r, e_hash2))
        return fail(r, "E-Hash computation failed");
    w.put_u8(kAttrVersion, 0x10);
    w.put_u8(kAttrMsgType, kMsgM3);
    w.put(kAttrRegistrarNonce, s.n2, kNonceLen);
    w.put(kAttrEHash1, e_hash1, kHashLen);
    w.put(kAttrEHash2, e_hash2, kHashLen);
    w.put_version2();
    if (!seal(s, in, len, w)) {
        w.clear();
        return fail(r, "M3 does not fit");
    }
    // The state moves on only after the answer is sealed, so every failure above leaves the
    // session to be ended by put_message().
    s.state = State::sent_m3;
}

void Enrollee::on_m4(uint64_t now_ms, Session& s, const Message& m, const unsigned char* in, size_t len, Writer& w,
                     Reply& r) {
    if (!check_authenticator(s, m, in, len)) return fail(r, "M4 with a wrong or misplaced Authenticator");
    if (locked(now_ms)) return refuse_locked(s, s.n2, w, r);
    const Attr* r_hash1 = m.find(kAttrRHash1, kHashLen);
    const Attr* r_hash2 = m.find(kAttrRHash2, kHashLen);
    if (r_hash1 == nullptr || r_hash2 == nullptr) return fail(r, "M4 without R-Hash1 and R-Hash2");
    unsigned char plain[kMaxSettings];
    const Wipe wipe_plain(plain, sizeof plain);
    Message settings;
    if (!decrypt(s, m, plain, settings, r)) return;
    const Attr* rs1 = settings.find(kAttrRSNonce1, kNonceLen);
    if (rs1 == nullptr) return fail(r, "M4 without R-SNonce1");
    unsigned char want[kHashLen];
    const Wipe wipe_want(want, sizeof want);
    // Recomputes R-Hash1 from our own first PIN half and the nonce the registrar has just
    // disclosed. The two agree only if the registrar used the same half.
    if (!commitment(s.keys.auth_key, rs1->value, s.psk1, Bytes{s.pk_e, kPublicKeyLen}, Bytes{s.pk_r, s.pk_r_len}, want))
        return fail(r, "R-Hash1 computation failed");
    if (!same(want, r_hash1->value, kHashLen)) {
        // The NACK reads the session, pin_failure() appends to the text fail() writes, and end()
        // wipes the session, so these steps keep this order.
        nack(s, s.n2, kErrDevicePasswordAuth, w);
        fail(r, "wrong PIN (first half): R-Hash1 does not match");
        pin_failure(now_ms, r);
        end(s);
        return;
    }
    // Saved for on_m6(): the registrar commits to its second half here, before M5 tells it
    // anything more.
    memcpy(s.r_hash2, r_hash2->value, kHashLen);

    unsigned char inner[64];
    const Wipe wipe_inner(inner, sizeof inner);
    Writer p(inner, sizeof inner);
    // es1 lets the registrar check E-Hash1, so it is sent only now that the first half has been
    // proved. The attribute takes 4 + 16 = 20 of the 64 bytes.
    p.put(kAttrESNonce1, s.es1, kNonceLen);
    if (!seal_encrypted(s, kMsgM5, p, in, len, w)) return fail(r, "M5 could not be built");
    s.state = State::sent_m5;
}

void Enrollee::on_m6(uint64_t now_ms, Session& s, const Message& m, const unsigned char* in, size_t len, Writer& w,
                     Reply& r) {
    if (!check_authenticator(s, m, in, len)) return fail(r, "M6 with a wrong or misplaced Authenticator");
    if (locked(now_ms)) return refuse_locked(s, s.n2, w, r);
    unsigned char plain[kMaxSettings];
    const Wipe wipe_plain(plain, sizeof plain);
    Message settings;
    if (!decrypt(s, m, plain, settings, r)) return;
    const Attr* rs2 = settings.find(kAttrRSNonce2, kNonceLen);
    if (rs2 == nullptr) return fail(r, "M6 without R-SNonce2");
    unsigned char want[kHashLen];
    const Wipe wipe_want(want, sizeof want);
    // The same test as in on_m4(), for the second half: the nonce comes from this message, the
    // hash to match from M4.
    if (!commitment(s.keys.auth_key, rs2->value, s.psk2, Bytes{s.pk_e, kPublicKeyLen}, Bytes{s.pk_r, s.pk_r_len}, want))
        return fail(r, "R-Hash2 computation failed");
    if (!same(want, s.r_hash2, kHashLen)) {
        nack(s, s.n2, kErrDevicePasswordAuth, w);
        fail(r, "wrong PIN (second half): R-Hash2 does not match");
        pin_failure(now_ms, r);
        end(s);
        return;
    }
    // The registrar has proved the whole PIN.
    failures_ = 0;

    // Leaves ample room: with a 32-byte SSID and a 64-byte key the attributes below take 20 + 36 +
    // 10 + 6 + 6 + 68 = 146 bytes.
    unsigned char inner[kMaxSettings];
    const Wipe wipe_inner(inner, sizeof inner);
    Writer p(inner, sizeof inner);
    p.put(kAttrESNonce2, s.es2, kNonceLen);
    p.put(kAttrSsid, current_.ssid, current_.ssid_len);
    p.put(kAttrMacAddr, id_.mac, kMacLen);
    p.put_u16(kAttrAuthType, current_.auth);
    p.put_u16(kAttrEncrType, current_.encr);
    // An open network has no key and sends no Network Key attribute; on_m8() likewise reads a
    // missing one as length 0.
    if (current_.key_len != 0) p.put(kAttrNetworkKey, current_.key, current_.key_len);
    if (!seal_encrypted(s, kMsgM7, p, in, len, w)) return fail(r, "M7 could not be built");
    s.state = State::sent_m7;
}

// Takes over the registrar's settings. There is no lock test as in the earlier handlers: a session
// reaches this state only after on_m6() has seen the whole PIN proved.
void Enrollee::on_m8(Session& s, const Message& m, const unsigned char* in, size_t len, Writer& w, Reply& r) {
    if (!check_authenticator(s, m, in, len)) return fail(r, "M8 with a wrong or misplaced Authenticator");
    unsigned char plain[kMaxSettings];
    const Wipe wipe_plain(plain, sizeof plain);
    Message settings;
    if (!decrypt(s, m, plain, settings, r)) return;
    // An AP gets flat settings; a Credential is taken as well.
    Message cred;
    const Message* src = &settings;
    // When a Credential is present its attributes replace the flat ones entirely, and only the
    // first Credential is read. cred points into plain, like settings.
    if (const Attr* c = settings.find(kAttrCredential)) {
        if (parse(c->value, c->len, cred) != ParseError::ok) return fail(r, "M8 with an unreadable Credential");
        src = &cred;
    }
    const Attr* ssid = src->find(kAttrSsid);
    const Attr* auth = src->find(kAttrAuthType, 2);
    const Attr* encr = src->find(kAttrEncrType, 2);
    const Attr* key = src->find(kAttrNetworkKey);
    ApSettings next{};
    const Wipe wipe_next(&next, sizeof next);
    const char* problem = nullptr;
    // The reader sets no fixed length for SSID and key, so their sizes must be checked here,
    // before the copies into the fixed arrays of next.
    if (ssid == nullptr || auth == nullptr || encr == nullptr) {
        problem = "SSID, Authentication Type or Encryption Type missing";
    } else if (ssid->len > kMaxSsid || (key != nullptr && key->len > kMaxKey)) {
        problem = "SSID or key too long";
    } else {
        memcpy(next.ssid, ssid->value, ssid->len);
        next.ssid_len = ssid->len;
        next.auth = get_u16(*auth);
        next.encr = get_u16(*encr);
        if (key != nullptr) {
            memcpy(next.key, key->value, key->len);
            // An 8-character passphrase sent with its NUL arrives as 9 bytes and is cut to 8
            // below. A 64-byte key is left alone, as is one of 8 bytes or fewer.
            next.key_len = key->len;
            // Some registrars end a passphrase with one NUL.
            if (next.key_len > 8 && next.key_len < 64 && next.key[next.key_len - 1] == 0) --next.key_len;
        }
        problem = settings_problem(next);
    }
    if (problem != nullptr) {
        nack(s, s.n2, kErrNone, w);
        r.outcome = Outcome::failed;
        say(r, "M8 settings refused: %s", problem);
        end(s);
        return;
    }
    w.put_u8(kAttrVersion, 0x10);
    w.put_u8(kAttrMsgType, kMsgDone);
    w.put(kAttrEnrolleeNonce, s.n1, kNonceLen);
    w.put(kAttrRegistrarNonce, s.n2, kNonceLen);
    w.put_version2();
    // Checked before current_ changes, so if the answer cannot be sent the old settings stay in
    // force.
    if (!w.ok()) {
        w.clear();
        return fail(r, "WSC_Done does not fit");
    }
    // No ACK follows WSC_Done over UPnP: sending it ends the run.
    current_ = next;
    r.outcome = Outcome::configured;
    say(r, "new settings from M8");
    // The answer already lies in the caller's buffer, so the session can be wiped before
    // put_message() fills in its length and type.
    end(s);
}

}  // namespace wsc
