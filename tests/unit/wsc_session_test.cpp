// SPDX-License-Identifier: BSD-2-Clause
// The enrollee's state machine against a small registrar built from the same
// primitives (whose known answers wsc_crypto_test checks): whole runs, the
// PIN rules and the lock, tampered and misplaced messages, several sessions.
#include "wsc_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wsc_crypto.h"
#include "wsc_msg.h"

namespace {

using Buf = std::vector<unsigned char>;
using wsc::Outcome;

// The protocol proves the PIN in two halves, here "1234" and "5670". Tests break one half at a
// time: "00005670" has a wrong first half, "12340000" a wrong second half.
constexpr char kPin[] = "12345670";
// Two control points on the LAN.
constexpr char kPeerA[] = "192.168.10.2";
constexpr char kPeerB[] = "192.168.10.3";

// Builds zero-filled settings and copies both strings without their NUL; the lengths alone mark
// where they end. There is no bounds check, so the literals passed in must fit the fixed arrays.
wsc::ApSettings make_settings(const char* ssid, uint16_t auth, uint16_t encr, const char* key) {
    wsc::ApSettings s{};
    s.ssid_len = strlen(ssid);
    memcpy(s.ssid, ssid, s.ssid_len);
    s.auth = auth;
    s.encr = encr;
    s.key_len = strlen(key);
    memcpy(s.key, key, s.key_len);
    return s;
}

// Takes an explicit length because SSIDs and keys are stored without a terminator.
std::string text(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

wsc::ApIdentity identity() {
    wsc::ApIdentity id{};
    for (size_t i = 0; i < sizeof id.uuid; ++i) id.uuid[i] = static_cast<unsigned char>(0xA0 + i);
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(id.mac, mac, sizeof mac);
    // sizeof counts the terminator, so nine bytes are copied: eight digits and the NUL.
    memcpy(id.pin, kPin, sizeof kPin);
    return id;
}

// The AP under test with a clock the test moves.
struct Ap {
    wsc::Enrollee enrollee{identity(),
                           make_settings("lab-ssid", wsc::kAuthWpa2Psk, wsc::kEncrCcmp, "lab-passphrase-0")};
    // Milliseconds. The clock stands still unless a test adds to it, which makes the lock and idle
    // limits exact to the millisecond.
    uint64_t now = 1000;
    // The result of the latest call, with its outcome, reason and length. The next call overwrites
    // it, so tests look at it right after the put() they mean.
    wsc::Reply last;

    // Asks for an M1 on behalf of one control point, which opens a session. The peer matters when
    // the table is full, because it decides which session is replaced.
    Buf device_info(const char* peer = kPeerA) {
        Buf out(wsc::kMaxMessage);
        enrollee.get_device_info(now, peer, out.data(), out.size(), last);
        out.resize(last.len);
        return out;
    }
    // Delivers one registrar message and returns the answer. The buffer starts at the largest
    // message size and is then cut to the reported length, so an empty Buf means that the AP
    // stayed silent.
    Buf put(const Buf& in) {
        Buf out(wsc::kMaxMessage);
        enrollee.put_message(now, in.data(), in.size(), out.data(), out.size(), last);
        out.resize(last.len);
        return out;
    }
};

// Looks up an attribute that the test can't do without. When it is missing, the failure is
// recorded and the caller gets an attribute of length 0 over 256 zero bytes, so the fixed-size
// copies that follow, of up to 192 bytes, still read valid memory.
const wsc::Attr& need(const wsc::Message& m, uint16_t type) {
    const wsc::Attr* a = m.find(type);
    EXPECT_NE(a, nullptr) << "attribute 0x" << std::hex << type;
    static const unsigned char zero[256] = {};
    static const wsc::Attr none{0, 0, zero, 0};
    return a != nullptr ? *a : none;
}

// A registrar: one run against one M1.
struct Registrar {
    std::string pin = kPin;
    // The private Diffie-Hellman value, drawn anew for each run; pk_r and the shared secret are
    // both computed from it.
    unsigned char x[32];
    unsigned char pk_r[192], pk_e[192];
    unsigned char n1[16], n2[16], mac[6];
    // rs1 and rs2 are the registrar's own secrets, one per PIN half: M4 commits to both and
    // reveals the first, M6 reveals the second. e_hash1 and e_hash2 are the AP's commitments, kept
    // from M3 until M5 and M7 can be checked against them.
    unsigned char rs1[16], rs2[16], e_hash1[32], e_hash2[32];
    wsc::SessionKeys keys{};
    // One key per PIN half. They depend on auth_key as well as on the PIN, so they are different
    // in another run.
    unsigned char psk1[16], psk2[16];
    Buf prev;  // the last message of the run, either way
    wsc::ApSettings learned{};

    // Takes all that a run needs from M1: nonce, MAC and public key of the AP. It then draws its
    // own secrets, derives the session keys from the shared secret, and splits the PIN into its
    // two keys. A wrong run_pin changes psk1 or psk2 alone, so the Authenticators still verify and
    // the error first shows in the PIN proof.
    explicit Registrar(const Buf& m1, const char* run_pin = kPin) : pin(run_pin) {
        wsc::Message m;
        EXPECT_EQ(wsc::parse(m1.data(), m1.size(), m), wsc::ParseError::ok);
        EXPECT_EQ(wsc::message_type(m), wsc::kMsgM1);
        memcpy(n1, need(m, wsc::kAttrEnrolleeNonce).value, 16);
        memcpy(mac, need(m, wsc::kAttrMacAddr).value, 6);
        EXPECT_EQ(need(m, wsc::kAttrPublicKey).len, 192u);
        memcpy(pk_e, need(m, wsc::kAttrPublicKey).value, 192);
        EXPECT_TRUE(wsc::random_bytes(x, sizeof x) && wsc::random_bytes(n2, 16) && wsc::random_bytes(rs1, 16) &&
                    wsc::random_bytes(rs2, 16));
        EXPECT_TRUE(wsc::dh_public(x, sizeof x, pk_r));
        unsigned char z[192];
        EXPECT_TRUE(wsc::dh_shared(x, sizeof x, pk_e, 192, z));
        EXPECT_TRUE(wsc::derive_keys(z, n1, mac, n2, keys));
        EXPECT_TRUE(wsc::pin_psks(keys.auth_key, pin.data(), pin.size(), psk1, psk2));
        // The chain starts here: the Authenticator of M2 covers M1 followed by M2.
        prev = m1;
    }

    // Writes the two attributes that open each message. They take 5 bytes apiece, so whatever
    // comes next starts at offset 10.
    static void head(wsc::Writer& w, uint8_t type) {
        w.put_u8(wsc::kAttrVersion, 0x10);
        w.put_u8(wsc::kAttrMsgType, type);
    }
    // Finishes a message. The Authenticator is computed over the previous message and everything
    // written so far, then appended, so it has to be the last attribute. The sealed message
    // becomes prev, which means building a message already advances the chain, whether or not it
    // is then delivered.
    Buf seal(wsc::Writer& w) {
        unsigned char a[8];
        EXPECT_TRUE(wsc::authenticator(keys.auth_key, {prev.data(), prev.size()}, {w.data(), w.size()}, a));
        w.put(wsc::kAttrAuthenticator, a, 8);
        EXPECT_TRUE(w.ok());
        prev.assign(w.data(), w.data() + w.size());
        return prev;
    }
    // Checks the Authenticator of an AP message and takes it as prev.
    bool take(const Buf& msg, uint8_t type, wsc::Message& m) {
        // An answer of another type, such as a NACK where M3 was due, is refused here before any
        // key is used.
        if (wsc::parse(msg.data(), msg.size(), m) != wsc::ParseError::ok || wsc::message_type(m) != type) return false;
        const wsc::Attr* a = m.last();
        if (a == nullptr || a->type != wsc::kAttrAuthenticator) return false;
        unsigned char want[8];
        // a->offset is where the Authenticator's own header starts, so the check covers all the
        // bytes before it, as seal() does on the other side.
        EXPECT_TRUE(wsc::authenticator(keys.auth_key, {prev.data(), prev.size()}, {msg.data(), a->offset}, want));
        if (memcmp(want, a->value, 8) != 0) return false;
        // The AP must return this registrar's nonce, which ties the answer to this run and not to
        // another one open at the same time.
        const wsc::Attr* rn = m.find(wsc::kAttrRegistrarNonce, 16);
        if (rn == nullptr || memcmp(rn->value, n2, 16) != 0) return false;
        // Reached only after all checks, so a refused message leaves the chain as it was.
        prev = msg;
        return true;
    }
    // Decrypts the Encrypted Settings into the caller's buffer and parses them. The callers keep
    // buf in scope for as long as they read from settings.
    bool open(const wsc::Message& m, unsigned char* buf, wsc::Message& settings) {
        const wsc::Attr* e = m.find(wsc::kAttrEncrSettings);
        return e != nullptr && wsc::open_encrypted(keys, *e, buf, settings) == wsc::DecryptError::ok;
    }
    void encrypted(wsc::Writer& w, const wsc::Writer& plain) {
        EXPECT_TRUE(wsc::put_encrypted(w, keys, plain.data(), plain.size()));
    }
    // Recomputes the AP's commitment from the nonce it has now revealed, this side's key for the
    // PIN half and both public keys. It can equal the hash sent in M3 only if the AP knew the same
    // half. The order, enrollee's key before registrar's, is part of the hashed input.
    bool enrollee_proves(const unsigned char* es, const unsigned char* psk, const unsigned char* hash) {
        unsigned char h[32];
        EXPECT_TRUE(wsc::commitment(keys.auth_key, es, psk, {pk_e, 192}, {pk_r, 192}, h));
        return memcmp(h, hash, 32) == 0;
    }

    // M2, optionally without one attribute (kAttrAuthenticator: unsealed).
    Buf m2(uint16_t omit = 0) {
        unsigned char b[1024];
        wsc::Writer w(b, sizeof b);
        head(w, wsc::kMsgM2);
        w.put(wsc::kAttrEnrolleeNonce, n1, 16);
        // A left-out attribute is missing before seal() runs, so the Authenticator is correct for
        // the shortened message and the AP has to notice the gap itself.
        if (omit != wsc::kAttrRegistrarNonce) w.put(wsc::kAttrRegistrarNonce, n2, 16);
        const unsigned char uuid_r[16] = {7};
        if (omit != wsc::kAttrUuidR) w.put(wsc::kAttrUuidR, uuid_r, 16);
        if (omit != wsc::kAttrPublicKey) w.put(wsc::kAttrPublicKey, pk_r, 192);
        w.put_u16(wsc::kAttrDevPasswordId, 0);
        w.put_version2();
        // Returning here skips seal(), so prev is still M1.
        if (omit == wsc::kAttrAuthenticator) return Buf(w.data(), w.data() + w.size());
        return seal(w);
    }
    // Built without seal(): it carries no Authenticator and leaves prev alone.
    Buf m2d() {
        unsigned char b[256];
        wsc::Writer w(b, sizeof b);
        head(w, wsc::kMsgM2D);
        w.put(wsc::kAttrEnrolleeNonce, n1, 16);
        w.put(wsc::kAttrRegistrarNonce, n2, 16);
        w.put_version2();
        return Buf(w.data(), w.data() + w.size());
    }
    // Accepts M3 and stores both commitments. They can't be judged yet, because the nonces behind
    // them arrive later, encrypted, in M5 and M7.
    bool m3(const Buf& msg) {
        wsc::Message m;
        if (!take(msg, wsc::kMsgM3, m)) return false;
        memcpy(e_hash1, need(m, wsc::kAttrEHash1).value, 32);
        memcpy(e_hash2, need(m, wsc::kAttrEHash2).value, 32);
        return true;
    }
    // Commits to both PIN halves but reveals only rs1. That lets the AP check the first half
    // through R-Hash1, while the second hash tells it nothing until M6 brings rs2.
    Buf m4() {
        unsigned char b[1024], p[64];
        wsc::Writer w(b, sizeof b), plain(p, sizeof p);
        unsigned char h1[32], h2[32];
        EXPECT_TRUE(wsc::commitment(keys.auth_key, rs1, psk1, {pk_e, 192}, {pk_r, 192}, h1));
        EXPECT_TRUE(wsc::commitment(keys.auth_key, rs2, psk2, {pk_e, 192}, {pk_r, 192}, h2));
        head(w, wsc::kMsgM4);
        w.put(wsc::kAttrEnrolleeNonce, n1, 16);
        w.put(wsc::kAttrRHash1, h1, 32);
        w.put(wsc::kAttrRHash2, h2, 32);
        plain.put(wsc::kAttrRSNonce1, rs1, 16);
        encrypted(w, plain);
        w.put_version2();
        return seal(w);
    }
    // True when M5 verifies, decrypts and reveals the nonce that opens e_hash1, so the AP has
    // proved the first PIN half in its turn.
    bool m5(const Buf& msg) {
        wsc::Message m, s;
        unsigned char buf[wsc::kMaxSettings];
        if (!take(msg, wsc::kMsgM5, m) || !open(m, buf, s)) return false;
        const wsc::Attr* es1 = s.find(wsc::kAttrESNonce1, 16);
        return es1 != nullptr && enrollee_proves(es1->value, psk1, e_hash1);
    }
    // Reveals rs2, with which the AP can check R-Hash2 from M4 and so the second PIN half.
    Buf m6() {
        unsigned char b[1024], p[64];
        wsc::Writer w(b, sizeof b), plain(p, sizeof p);
        head(w, wsc::kMsgM6);
        w.put(wsc::kAttrEnrolleeNonce, n1, 16);
        plain.put(wsc::kAttrRSNonce2, rs2, 16);
        encrypted(w, plain);
        w.put_version2();
        return seal(w);
    }
    // Checks the proof of the second half before reading any settings, then copies the AP's
    // configuration into learned for the tests to compare.
    bool m7(const Buf& msg) {
        wsc::Message m, s;
        unsigned char buf[wsc::kMaxSettings];
        if (!take(msg, wsc::kMsgM7, m) || !open(m, buf, s)) return false;
        const wsc::Attr* es2 = s.find(wsc::kAttrESNonce2, 16);
        if (es2 == nullptr || !enrollee_proves(es2->value, psk2, e_hash2)) return false;
        const wsc::Attr& ssid = need(s, wsc::kAttrSsid);
        learned.ssid_len = ssid.len;
        memcpy(learned.ssid, ssid.value, ssid.len);
        learned.auth = wsc::get_u16(need(s, wsc::kAttrAuthType));
        learned.encr = wsc::get_u16(need(s, wsc::kAttrEncrType));
        // An absent key leaves key_len at the 0 it was initialised with.
        if (const wsc::Attr* k = s.find(wsc::kAttrNetworkKey)) {
            learned.key_len = k->len;
            memcpy(learned.key, k->value, k->len);
        }
        // The settings must name the same MAC address as M1 did.
        return memcmp(need(s, wsc::kAttrMacAddr).value, mac, 6) == 0;
    }
    // Sends new settings in one of two shapes. The attributes are written once into cred and then
    // either wrapped whole in a Credential attribute or placed straight into the encrypted
    // settings, so both shapes carry the same bytes.
    Buf m8(const wsc::ApSettings& next, bool credential = false) {
        unsigned char b[1024], p[256], c[256];
        wsc::Writer w(b, sizeof b), plain(p, sizeof p), cred(c, sizeof c);
        cred.put_u8(wsc::kAttrNetworkIndex, 1);
        cred.put(wsc::kAttrSsid, next.ssid, next.ssid_len);
        cred.put_u16(wsc::kAttrAuthType, next.auth);
        cred.put_u16(wsc::kAttrEncrType, next.encr);
        cred.put(wsc::kAttrNetworkKey, next.key, next.key_len);
        cred.put(wsc::kAttrMacAddr, mac, 6);
        if (credential)
            plain.put(wsc::kAttrCredential, cred.data(), cred.size());
        else
            plain.put_raw(cred.data(), cred.size());
        head(w, wsc::kMsgM8);
        w.put(wsc::kAttrEnrolleeNonce, n1, 16);
        encrypted(w, plain);
        w.put_version2();
        return seal(w);
    }
    // Not sealed, and prev stays unchanged. The two nonces are what connects it to the session.
    Buf nack(uint16_t error) {
        unsigned char b[128];
        wsc::Writer w(b, sizeof b);
        head(w, wsc::kMsgNack);
        w.put(wsc::kAttrEnrolleeNonce, n1, 16);
        w.put(wsc::kAttrRegistrarNonce, n2, 16);
        w.put_u16(wsc::kAttrConfigError, error);
        w.put_version2();
        return Buf(w.data(), w.data() + w.size());
    }
};

// Message Type and Configuration Error of an AP answer (0xFFFF: none).
uint16_t config_error(const Buf& msg) {
    // An empty answer has no attributes and therefore also yields 0xFFFF. A test that must tell
    // silence from a message without an error has to look at the size or the type too.
    wsc::Message m;
    if (wsc::parse(msg.data(), msg.size(), m) != wsc::ParseError::ok) return 0xFFFF;
    const wsc::Attr* e = m.find(wsc::kAttrConfigError, 2);
    return e == nullptr ? 0xFFFF : wsc::get_u16(*e);
}
// An answer that can't be parsed gives 0, so it matches none of the types the tests compare with.
uint8_t type_of(const Buf& msg) {
    wsc::Message m;
    return wsc::parse(msg.data(), msg.size(), m) == wsc::ParseError::ok ? wsc::message_type(m) : 0;
}

// Runs M1..M7; false at the first step that fails.
bool run_to_m7(Ap& ap, Registrar& r) { return r.m3(ap.put(r.m2())) && r.m5(ap.put(r.m4())) && r.m7(ap.put(r.m6())); }

// Three runs against the same AP, in an order that matters: the first reads the initial settings,
// the second replaces them, the third must read back what the second wrote.
TEST(WscSession, LearnThenConfigThenLearnAgain) {
    Ap ap;
    {
        Registrar r(ap.device_info());
        ASSERT_TRUE(run_to_m7(ap, r));
        EXPECT_EQ(text(r.learned.ssid, r.learned.ssid_len), "lab-ssid");
        EXPECT_EQ(r.learned.auth, wsc::kAuthWpa2Psk);
        EXPECT_EQ(r.learned.encr, wsc::kEncrCcmp);
        EXPECT_EQ(text(r.learned.key, r.learned.key_len), "lab-passphrase-0");
        // Error 0 after M7 is how a registrar that only wanted to read ends the run. The AP
        // answers with a NACK of its own, reports learned and keeps its settings.
        const Buf answer = ap.put(r.nack(0));
        EXPECT_EQ(ap.last.outcome, Outcome::learned);
        EXPECT_EQ(type_of(answer), wsc::kMsgNack);
        EXPECT_EQ(text(ap.enrollee.settings().ssid, ap.enrollee.settings().ssid_len), "lab-ssid");
    }
    {
        Registrar r(ap.device_info());
        ASSERT_TRUE(run_to_m7(ap, r));
        const Buf done =
            ap.put(r.m8(make_settings("lab-new-ssid", wsc::kAuthWpa2Psk, wsc::kEncrCcmp, "lab-new-passphrase-1")));
        EXPECT_EQ(ap.last.outcome, Outcome::configured);
        wsc::Message m;
        ASSERT_EQ(wsc::parse(done.data(), done.size(), m), wsc::ParseError::ok);
        EXPECT_EQ(wsc::message_type(m), wsc::kMsgDone);
        // WSC_Done must echo both nonces of this run, yet carry no Authenticator.
        EXPECT_EQ(0, memcmp(need(m, wsc::kAttrEnrolleeNonce).value, r.n1, 16));
        EXPECT_EQ(0, memcmp(need(m, wsc::kAttrRegistrarNonce).value, r.n2, 16));
        EXPECT_EQ(m.find(wsc::kAttrAuthenticator), nullptr);
        // The run is over: nothing more of it is taken.
        EXPECT_EQ(ap.put(r.nack(0)).size(), 0u);
    }
    {
        Registrar r(ap.device_info());
        ASSERT_TRUE(run_to_m7(ap, r));
        EXPECT_EQ(text(r.learned.ssid, r.learned.ssid_len), "lab-new-ssid");
        EXPECT_EQ(text(r.learned.key, r.learned.key_len), "lab-new-passphrase-1");
    }
}

// Each row sends one M8 after a complete run. The refused rows are well-formed and correctly
// sealed, so the settings in them are the sole ground for refusing.
TEST(WscSession, M8SettingsInACredentialOrRefused) {
    struct Case {
        const char* name;
        wsc::ApSettings next;
        bool credential;
        bool taken;
    } cases[] = {
        {"credential", make_settings("cred-ssid", wsc::kAuthWpaPsk, wsc::kEncrTkip, "cred-passphrase"), true, true},
        {"open", make_settings("open-ssid", wsc::kAuthOpen, wsc::kEncrNone, ""), false, true},
        {"WEP", make_settings("wep-ssid", wsc::kAuthOpen, 0x0002, "12345"), false, false},
        {"short passphrase", make_settings("x", wsc::kAuthWpa2Psk, wsc::kEncrCcmp, "short"), false, false},
        {"open with a key", make_settings("x", wsc::kAuthOpen, wsc::kEncrNone, "lab-passphrase"), false, false},
        {"no SSID", make_settings("", wsc::kAuthWpa2Psk, wsc::kEncrCcmp, "lab-passphrase"), false, false},
    };
    for (const Case& c : cases) {
        // A new AP per row, because an accepted M8 changes the settings that the refused rows
        // expect to find untouched.
        Ap ap;
        Registrar r(ap.device_info());
        ASSERT_TRUE(run_to_m7(ap, r)) << c.name;
        const Buf answer = ap.put(r.m8(c.next, c.credential));
        const wsc::ApSettings& now = ap.enrollee.settings();
        if (c.taken) {
            EXPECT_EQ(ap.last.outcome, Outcome::configured) << c.name;
            EXPECT_EQ(text(now.ssid, now.ssid_len), text(c.next.ssid, c.next.ssid_len)) << c.name;
            EXPECT_EQ(now.auth, c.next.auth) << c.name;
        } else {
            EXPECT_EQ(ap.last.outcome, Outcome::failed) << c.name;
            EXPECT_EQ(type_of(answer), wsc::kMsgNack) << c.name;
            // The refusal carries Configuration Error 0, unlike a wrong PIN, which has a code of
            // its own.
            EXPECT_EQ(config_error(answer), 0) << c.name;
            // A refused M8 must change nothing, so the SSID from the start is still in place.
            EXPECT_EQ(text(now.ssid, now.ssid_len), "lab-ssid") << c.name;
        }
    }
}

TEST(WscSession, WrongPinHalvesAreRefusedBeforeM5AndM7) {
    Ap ap;
    {
        Registrar r(ap.device_info(), "00005670");  // first half wrong
        ASSERT_TRUE(r.m3(ap.put(r.m2())));
        const Buf answer = ap.put(r.m4());
        EXPECT_EQ(type_of(answer), wsc::kMsgNack);
        EXPECT_EQ(config_error(answer), wsc::kErrDevicePasswordAuth);
        EXPECT_EQ(ap.last.outcome, Outcome::failed);
        EXPECT_EQ(ap.put(r.m6()).size(), 0u) << "the session is over";
    }
    {
        Registrar r(ap.device_info(), "12340000");  // second half wrong
        ASSERT_TRUE(r.m3(ap.put(r.m2())));
        // The AP sends a valid M5 here because the first half is right; the error can show only
        // after M6 reveals rs2.
        ASSERT_TRUE(r.m5(ap.put(r.m4())));
        const Buf answer = ap.put(r.m6());
        EXPECT_EQ(type_of(answer), wsc::kMsgNack) << "never M7";
        EXPECT_EQ(config_error(answer), wsc::kErrDevicePasswordAuth);
    }
    // One failure from each block. Two stay below the three that start a lock, so the run that
    // follows still gets through.
    EXPECT_EQ(ap.enrollee.failures(), 2u);
    {
        // A run that proves the PIN resets the count.
        Registrar r(ap.device_info());
        ASSERT_TRUE(run_to_m7(ap, r));
        EXPECT_EQ(ap.enrollee.failures(), 0u);
    }
}

// One run with a wrong first half; returns the Configuration Error of the
// AP's answer to M2 (0xFFFF when it went on to M3).
uint16_t failing_run(Ap& ap) {
    // Fails at M4 at the latest, because its PIN has a wrong first half. While setup is locked it
    // already stops at M2.
    Registrar r(ap.device_info(), "00005670");
    const Buf a2 = ap.put(r.m2());
    // Under a lock the AP answers M2 with a NACK, whose error code is handed back to the caller.
    if (type_of(a2) != wsc::kMsgM3) return config_error(a2);
    EXPECT_TRUE(r.m3(a2));
    EXPECT_EQ(config_error(ap.put(r.m4())), wsc::kErrDevicePasswordAuth);
    // The run got as far as a PIN verdict, so it has added one failure. The value is free for this
    // use because config_error() also returns it for "no error attribute".
    return 0xFFFF;
}

// Walks the clock to both sides of two lock ends: 59 s is locked and 60 s is open, then 119 s is
// locked and 120 s is open.
TEST(WscSession, ThreeFailuresLockSetupAndEachThreeMoreDoubleIt) {
    Ap ap;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(failing_run(ap), 0xFFFF) << i;
    EXPECT_EQ(std::string(ap.last.reason),
              "wrong PIN (first half): R-Hash1 does not match; AP setup locked for 60000 ms");
    {
        // Even the right PIN meets the lock.
        Registrar r(ap.device_info());
        const Buf answer = ap.put(r.m2());
        EXPECT_EQ(type_of(answer), wsc::kMsgNack);
        EXPECT_EQ(config_error(answer), wsc::kErrSetupLocked);
    }
    ap.now += 59 * 1000;
    // Turned away at M2, so no PIN was judged and nothing is added to the count. Three full
    // failures are still needed below to start the second lock.
    EXPECT_EQ(failing_run(ap), wsc::kErrSetupLocked);
    ap.now += 1000;  // 60 s after the third failure
    for (int i = 0; i < 3; ++i) EXPECT_EQ(failing_run(ap), 0xFFFF) << i;
    EXPECT_NE(std::string(ap.last.reason).find("; AP setup locked for 120000 ms"), std::string::npos);
    ap.now += 119 * 1000;
    EXPECT_EQ(failing_run(ap), wsc::kErrSetupLocked) << "the second lock lasts 120 s";
    ap.now += 1000;
    Registrar r(ap.device_info());
    ASSERT_TRUE(run_to_m7(ap, r));
    EXPECT_EQ(ap.enrollee.failures(), 0u);
    EXPECT_FALSE(ap.enrollee.locked(ap.now));
}

// AP Setup Locked in an M1: -1 when absent.
int setup_locked(const Buf& m1) {
    // -2 stands for an M1 that can't be parsed, which keeps it apart from -1 for a sound M1
    // without the attribute.
    wsc::Message m;
    if (wsc::parse(m1.data(), m1.size(), m) != wsc::ParseError::ok) return -2;
    const wsc::Attr* a = m.find(wsc::kAttrApSetupLocked, 1);
    return a == nullptr ? -1 : a->value[0];
}

// Sessions opened at once, before any failure, all meet the lock once it
// starts: after three verdicts no session learns anything of the PIN (NACK
// 15 at M4 and M6 alike), and M1 says that setup is locked.
TEST(WscSession, TheLockHoldsForSessionsAlreadyPastM2) {
    // Fills the table with sessions that have all passed M2 before the first failure, then plays
    // their M4s one after another. The lock has to be looked at again at M4 and M6, because a
    // check at M2 alone would let each of these sessions test one more PIN.
    Ap ap;
    // A PIN verdict is a NACK 18 or an answer that goes on (M5 after M4, M7 after M6).
    const auto verdict = [](const Buf& a) {
        return config_error(a) == wsc::kErrDevicePasswordAuth || type_of(a) == wsc::kMsgM5 || type_of(a) == wsc::kMsgM7;
    };
    std::vector<Registrar> bad;
    const Buf m1 = ap.device_info();
    EXPECT_EQ(setup_locked(m1), -1);
    Registrar good(m1);
    ASSERT_TRUE(good.m3(ap.put(good.m2())));
    ASSERT_TRUE(good.m5(ap.put(good.m4())));  // the first half proved: one verdict
    // Counting starts at 1 because the good session already holds one place in the table.
    for (size_t i = 1; i < wsc::kMaxSessions; ++i) bad.emplace_back(ap.device_info(), "00005670");
    for (Registrar& r : bad) ASSERT_TRUE(r.m3(ap.put(r.m2())));
    EXPECT_EQ(ap.enrollee.open_sessions(ap.now), wsc::kMaxSessions);
    // verdicts starts at 1 for the M5 that the good session received above.
    unsigned verdicts = 1, locked = 0;
    for (Registrar& r : bad) {
        const Buf a = ap.put(r.m4());
        verdicts += verdict(a) ? 1 : 0;
        locked += config_error(a) == wsc::kErrSetupLocked ? 1 : 0;
    }
    EXPECT_EQ(verdicts, 1 + wsc::kFailuresPerLock);
    // Those that came after the lock. With 8 sessions and 3 failures per lock there are 7 bad
    // runs: 3 get a verdict and 4 get the locked error.
    EXPECT_EQ(locked, wsc::kMaxSessions - 1 - wsc::kFailuresPerLock);
    const Buf a6 = ap.put(good.m6());
    EXPECT_EQ(type_of(a6), wsc::kMsgNack) << "no M7 while locked, even for the right PIN";
    EXPECT_EQ(config_error(a6), wsc::kErrSetupLocked);
    EXPECT_EQ(ap.enrollee.failures(), wsc::kFailuresPerLock) << "a refusal is no verdict, and resets nothing";
    // A NACK ends its session, be it for a wrong PIN or for the lock, so the table is empty again.
    EXPECT_EQ(ap.enrollee.open_sessions(ap.now), 0u);
    EXPECT_EQ(setup_locked(ap.device_info()), 1);

    // The next window: again three verdicts at most, then a lock twice as long.
    ap.now += wsc::kDefaultLockMs;
    // The clock now stands exactly at the end of the lock, which counts as open. This M1 also
    // opened a session, so its bytes are used for the first registrar below instead of asking for
    // another.
    const Buf open_again = ap.device_info();
    EXPECT_EQ(setup_locked(open_again), -1);
    bad.clear();
    bad.emplace_back(open_again, "00005670");
    for (size_t i = 1; i < wsc::kMaxSessions; ++i) bad.emplace_back(ap.device_info(), "00005670");
    for (Registrar& r : bad) ASSERT_TRUE(r.m3(ap.put(r.m2())));
    verdicts = 0;
    for (Registrar& r : bad) verdicts += verdict(ap.put(r.m4())) ? 1 : 0;
    EXPECT_EQ(verdicts, wsc::kFailuresPerLock);
    // The second lock lasts twice the default, and one millisecond before its end M1 must still
    // announce it.
    ap.now += 2 * wsc::kDefaultLockMs - 1;
    EXPECT_EQ(setup_locked(ap.device_info()), 1);
}

// Changes one message of a run; the AP must answer nothing and end the session.
TEST(WscSession, TamperedMessagesGetNoAnswerAndEndTheSession) {
    // Each row changes one message in one way. The fixed positions follow from the layout: in M2,
    // 10 bytes of head and three 20-byte attributes put the key's value at 74, so byte 80 lies
    // inside it. In M4, head and nonce take 30 bytes, R-Hash1's value starts at 34, and byte 40
    // lies inside that.
    struct Case {
        const char* name;
        int step;  // 2, 4, 6 or 8: the message changed
        void (*change)(Buf&, const Registrar&);
        bool names_session = true;  // an unreadable message cannot name its session
    } cases[] = {
        {"M2 Authenticator", 2, [](Buf& m, const Registrar&) { m.back() ^= 1; }},
        {"M2 cut by one byte", 2, [](Buf& m, const Registrar&) { m.pop_back(); }, false},
        {"M2 public key byte", 2, [](Buf& m, const Registrar&) { m[80] ^= 1; }},
        {"M4 R-Hash1 byte (covered by the Authenticator)", 4, [](Buf& m, const Registrar&) { m[40] ^= 1; }},
        {"M4 Authenticator not last", 4,
         [](Buf& m, const Registrar&) {
             // An empty attribute, so the message still parses and the old Authenticator bytes are
             // intact. They are just no longer at the end, which is what the AP must object to.
             const unsigned char extra[] = {0x10, 0x49, 0x00, 0x00};
             m.insert(m.end(), extra, extra + 4);
         }},
        {"M6 Authenticator", 6, [](Buf& m, const Registrar&) { m[m.size() - 3] ^= 0x80; }},
        {"M8 Authenticator", 8, [](Buf& m, const Registrar&) { m.back() ^= 1; }},
        {"M8 another Registrar Nonce", 8,
         [](Buf& m, const Registrar& r) {
             // A complete attribute of 4 header bytes and a 16-byte value: the run's registrar
             // nonce with one bit flipped. M8 as built here carries no such nonce, so the
             // insertion doesn't create a duplicate.
             unsigned char n2[20] = {0x10, 0x39, 0x00, 0x10};
             memcpy(n2 + 4, r.n2, 16);
             n2[4] ^= 1;
             m.insert(m.begin() + 10, n2, n2 + 20);  // after Version and Message Type
         }},
    };
    for (const Case& c : cases) {
        Ap ap;
        Registrar r(ap.device_info());
        bool ok = true;
        Buf msg;
        // Plays the run normally up to the step under test, then leaves the loop with that message
        // built but not sent.
        for (int step = 2; ok && step <= c.step; step += 2) {
            // M8 repeats the AP's present settings, so the change made to it is the one thing that
            // can be wrong.
            msg = step == 2 ? r.m2() : step == 4 ? r.m4() : step == 6 ? r.m6() : r.m8(ap.enrollee.settings());
            if (step == c.step) break;
            const Buf a = ap.put(msg);
            ok = step == 2 ? r.m3(a) : step == 4 ? r.m5(a) : r.m7(a);
        }
        ASSERT_TRUE(ok) << c.name;
        // The change goes to a copy, since the untouched message is sent afterwards.
        Buf bad = msg;
        c.change(bad, r);
        EXPECT_EQ(ap.put(bad).size(), 0u) << c.name;
        EXPECT_EQ(ap.last.outcome, Outcome::failed) << c.name;
        if (!c.names_session) continue;
        // The original would have been accepted a moment earlier, so silence now shows that the
        // session is gone and a sender gets no second try.
        EXPECT_EQ(ap.put(msg).size(), 0u) << c.name << ": the untouched message finds no session";
        EXPECT_EQ(ap.enrollee.open_sessions(ap.now), 0u) << c.name;
    }
}

TEST(WscSession, M2WithoutAMandatoryAttributeGetsNoAnswer) {
    for (uint16_t omit : {wsc::kAttrRegistrarNonce, wsc::kAttrUuidR, wsc::kAttrPublicKey, wsc::kAttrAuthenticator}) {
        Ap ap;
        Registrar r(ap.device_info());
        EXPECT_EQ(ap.put(r.m2(omit)).size(), 0u) << std::hex << omit;
        EXPECT_EQ(ap.last.outcome, Outcome::failed) << std::hex << omit;
        EXPECT_EQ(ap.enrollee.open_sessions(ap.now), 0u) << std::hex << omit;
    }
}

TEST(WscSession, MessagesOutOfOrderOrForNoSession) {
    Ap ap;
    Registrar r(ap.device_info());
    const Buf m4_early = r.m4();  // keys are the registrar's own; the AP has none yet
    EXPECT_EQ(ap.put(m4_early).size(), 0u);
    // A message that doesn't fit the session's state ends the session; it isn't just skipped.
    EXPECT_EQ(ap.enrollee.open_sessions(ap.now), 0u);

    // The header promises five value bytes and one follows.
    const Buf garbage = {0x10, 0x4A, 0x00, 0x05, 0x10};
    EXPECT_EQ(ap.put(garbage).size(), 0u);
    EXPECT_EQ(ap.last.outcome, Outcome::failed);
    EXPECT_EQ(ap.put(Buf{}).size(), 0u);
}

TEST(WscSession, M2DIsAnsweredAndTheSessionWaitsForM2) {
    Ap ap;
    Registrar r(ap.device_info());
    const Buf answer = ap.put(r.m2d());
    EXPECT_EQ(type_of(answer), wsc::kMsgNack);
    EXPECT_EQ(config_error(answer), 0);
    // M2D takes no part in the Authenticator chain: M2 is still over M1.
    EXPECT_TRUE(run_to_m7(ap, r));
}

TEST(WscSession, SessionsInterleaveAreBoundedAndIdleOut) {
    Ap ap;
    // Two sessions open side by side, the second with a wrong PIN. Their steps alternate, so state
    // leaking from one into the other would break the first run.
    Registrar a(ap.device_info());
    Registrar b(ap.device_info(), "00005670");
    ASSERT_TRUE(a.m3(ap.put(a.m2())));
    ASSERT_TRUE(b.m3(ap.put(b.m2())));
    EXPECT_EQ(config_error(ap.put(b.m4())), wsc::kErrDevicePasswordAuth);
    // The failure of b just before this must not end a or spoil its keys.
    ASSERT_TRUE(a.m5(ap.put(a.m4())));
    ASSERT_TRUE(a.m7(ap.put(a.m6())));

    // The ninth GetDeviceInfo replaces the session idle longest.
    Ap full;
    Registrar first(full.device_info());
    for (size_t i = 1; i < wsc::kMaxSessions; ++i) {
        // Moving the clock between requests gives each session its own age, with first the oldest.
        // All of them belong to the same peer and wait for M2, so age alone decides.
        full.now += 10;
        (void)full.device_info();
    }
    EXPECT_EQ(full.enrollee.open_sessions(full.now), wsc::kMaxSessions);
    full.now += 10;
    Registrar newest(full.device_info());
    EXPECT_EQ(full.enrollee.open_sessions(full.now), wsc::kMaxSessions);
    // The replaced session is gone, so its M2 finds nothing to match.
    EXPECT_EQ(full.put(first.m2()).size(), 0u);
    EXPECT_TRUE(newest.m3(full.put(newest.m2())));

    // Idle for the limit: gone; just short of it: still there.
    Ap idle;
    Registrar kept(idle.device_info());
    Registrar dropped(idle.device_info());
    // Both sessions are one millisecond short of the limit. The M2 sent for kept restarts its idle
    // time, while dropped stays as old as it was.
    idle.now += wsc::kSessionIdleMs - 1;
    ASSERT_TRUE(kept.m3(idle.put(kept.m2())));
    // Now dropped has been idle for exactly the limit, which is enough to remove it.
    idle.now += 1;
    EXPECT_EQ(idle.put(dropped.m2()).size(), 0u);
    EXPECT_TRUE(kept.m5(idle.put(kept.m4())));
}

// A full table: GetDeviceInfo replaces a session of its own control point
// waiting for M2, then anyone's waiting for M2, and a run past M2 only when
// every session is past M2.
TEST(WscSession, GetDeviceInfoReplacesSessionsWaitingForM2First) {
    Ap ap;
    std::vector<Registrar> b;
    // Opens one session less than the table holds, all older than the one from A that follows. A
    // rule based on age alone would therefore pick one of B's.
    for (size_t i = 0; i + 1 < wsc::kMaxSessions; ++i) {
        b.emplace_back(ap.device_info(kPeerB));
        ap.now += 10;
    }
    Registrar discovery(ap.device_info(kPeerA));  // left behind, as the registrar does
    ap.now += 10;
    Registrar run(ap.device_info(kPeerA));  // takes A's own, not B's older one
    EXPECT_EQ(ap.put(discovery.m2()).size(), 0u);
    ASSERT_TRUE(run.m3(ap.put(run.m2())));
    // Moves the oldest of B's sessions past M2, which must protect it from the floods below even
    // though it is old.
    ASSERT_TRUE(b[0].m3(ap.put(b[0].m2())));

    // A flood from B ends only B's sessions waiting for M2; A's next run,
    // between its M1 and M2, and both runs past M2 go on.
    ap.now += 10;
    // A's other session is past M2, so A has none of its own to give up. This request takes the
    // place of one of B's that still wait.
    Registrar next(ap.device_info(kPeerA));
    for (int i = 0; i < 100; ++i) {
        ap.now += 1;
        (void)ap.device_info(kPeerB);
    }
    ASSERT_TRUE(next.m3(ap.put(next.m2())));
    ASSERT_TRUE(run.m5(ap.put(run.m4())));
    ASSERT_TRUE(run.m7(ap.put(run.m6())));
    // A flood from A itself: still no run past M2 is ended.
    for (int i = 0; i < 100; ++i) {
        // A's first request here has to replace one of B's waiting sessions, because both of A's
        // are past M2. After that A has a waiting session of its own to reuse.
        ap.now += 1;
        (void)ap.device_info(kPeerA);
    }
    ASSERT_TRUE(b[0].m5(ap.put(b[0].m4())));
    ASSERT_TRUE(next.m5(ap.put(next.m4())));

    // Every session past M2: the one idle longest (run, after its M7) goes.
    std::vector<Registrar> more;
    // Three places are held by run, next and b[0]. The rest are replaced one by one with sessions
    // that go past M2 at once, so in the end nothing that waits for M2 is left to give up.
    for (size_t i = 0; i + 3 < wsc::kMaxSessions; ++i) {
        ap.now += 1;
        more.emplace_back(ap.device_info(kPeerB));
        ASSERT_TRUE(more.back().m3(ap.put(more.back().m2())));
    }
    EXPECT_EQ(ap.enrollee.open_sessions(ap.now), wsc::kMaxSessions);
    ap.now += 1;
    (void)ap.device_info(kPeerB);
    // The last message of run came before A's flood, while b[0] and next both got an M4 after it.
    // That makes run the one idle longest, and its closing NACK goes unanswered.
    EXPECT_EQ(ap.put(run.nack(0)).size(), 0u);
    // The other two runs must have survived everything above with their keys and message chain
    // intact.
    ASSERT_TRUE(b[0].m7(ap.put(b[0].m6())));
    ASSERT_TRUE(next.m7(ap.put(next.m6())));
}

}  // namespace
