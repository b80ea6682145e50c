// SPDX-License-Identifier: BSD-2-Clause
// The access point's side of the registration (the enrollee), one session
// per GetDeviceInfo, found again by the Enrollee Nonce the registrar echoes.
//
// GetDeviceInfo gives M1; PutMessage brings M2, M2D, M4, M6, M8 or a NACK and
// takes back M3, M5, M7, WSC_Done or WSC_NACK. A message that fails any check
// gets no answer (length 0) and ends its session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wsc_crypto.h"
#include "wsc_msg.h"

namespace wsc {

// Values of Authentication Type and Encryption Type we run with.
enum : uint16_t {
    kAuthOpen = 0x0001,
    kAuthWpaPsk = 0x0002,
    kAuthWpa2Psk = 0x0020,
    kEncrNone = 0x0001,
    kEncrTkip = 0x0004,
    kEncrCcmp = 0x0008,
};

struct ApSettings {
    unsigned char ssid[kMaxSsid];
    size_t ssid_len;
    uint16_t auth;
    uint16_t encr;
    unsigned char key[kMaxKey];
    size_t key_len;
};

// What the AP is: the device UUID the daemon serves (UUID-E), its MAC and PIN.
struct ApIdentity {
    unsigned char uuid[kUuidLen];
    unsigned char mac[kMacLen];
    char pin[kMaxPinLen + 1];
};

// The words of the command line and the "ap settings:" line for the
// authentication and encryption types the AP supports.
struct Word {
    const char* word;
    uint16_t value;
};
inline constexpr Word kAuthWords[] = {{"open", kAuthOpen}, {"wpapsk", kAuthWpaPsk}, {"wpa2psk", kAuthWpa2Psk}};
inline constexpr Word kEncrWords[] = {{"none", kEncrNone}, {"tkip", kEncrTkip}, {"ccmp", kEncrCcmp}};

// The word of a value; null for other values.
const char* auth_word(uint16_t auth);
const char* encr_word(uint16_t encr);
// Null when the settings can run an AP, else why not.
const char* settings_problem(const ApSettings& s);

// Sessions open at once: the registrar leaves one behind at discovery and
// opens one per run, and a few registrars may work at the same time. When all
// are taken, a new GetDeviceInfo replaces the session idle longest among, in
// this order: those of the same control point still waiting for M2, those of
// any control point waiting for M2, all of them. So GetDeviceInfo alone,
// however many, never ends a run past M2.
inline constexpr size_t kMaxSessions = 8;
// The control point's dotted IPv4 address and a NUL, as the relay header
// carries it.
inline constexpr size_t kMaxPeer = 16;
// A session nobody has spoken to for this long is dropped; a whole run takes
// about a second, and the registrar gives up on an answer after 10 s.
inline constexpr uint64_t kSessionIdleMs = 60 * 1000;
// The daemon relays at most this many message bytes each way.
inline constexpr size_t kMaxMessage = 1024;
// PIN failures in a row that lock AP setup; each further such run doubles
// the lock.
inline constexpr unsigned kFailuresPerLock = 3;
inline constexpr uint64_t kDefaultLockMs = 60 * 1000;

enum class Outcome {
    none,        // the run goes on
    learned,     // the registrar read the settings and closed the run
    configured,  // new settings are current
    failed,      // the run ended without changing anything
};

// What one relay message led to.
struct Reply {
    size_t len = 0;    // answer bytes; 0 for an empty answer
    uint8_t type = 0;  // Message Type of the answer, 0 when empty
    Outcome outcome = Outcome::none;
    char reason[160] = {};
};

class Enrollee {
public:
    Enrollee(const ApIdentity& id, const ApSettings& current, uint64_t lock_base_ms = kDefaultLockMs);

    // A fresh session for the control point peer and its M1 into out.
    void get_device_info(uint64_t now_ms, const char* peer, unsigned char* out, size_t cap, Reply& r);
    // One registrar message; the answer into out.
    void put_message(uint64_t now_ms, const unsigned char* in, size_t len, unsigned char* out, size_t cap, Reply& r);

    const ApSettings& settings() const { return current_; }
    size_t open_sessions(uint64_t now_ms);
    bool locked(uint64_t now_ms) const { return now_ms < lock_until_; }
    unsigned failures() const { return failures_; }

private:
    enum class State { sent_m1, sent_m3, sent_m5, sent_m7 };

    // One registration run; owned by the table, freed by ending, idling out
    // or being replaced.
    struct Session {
        bool used;
        State state;
        uint64_t last_ms;
        char peer[kMaxPeer];  // who asked for its M1
        unsigned char n1[kNonceLen];
        unsigned char n2[kNonceLen];
        unsigned char x[kPublicKeyLen];
        unsigned char pk_e[kPublicKeyLen];
        unsigned char pk_r[kPublicKeyLen];
        size_t pk_r_len;
        SessionKeys keys;
        unsigned char psk1[kPskLen];
        unsigned char psk2[kPskLen];
        unsigned char es1[kNonceLen];
        unsigned char es2[kNonceLen];
        unsigned char r_hash2[kHashLen];
        unsigned char prev[kMaxMessage];  // the last message of the run, for the next Authenticator
        size_t prev_len;
    };

    Session* find(uint64_t now_ms, const unsigned char n1[kNonceLen]);
    Session& free_slot(const char* peer);
    void end(Session& s);
    void expire(uint64_t now_ms);

    void on_m2(uint64_t now_ms, Session& s, const Message& m, const unsigned char* in, size_t len, Writer& w, Reply& r);
    void on_m4(uint64_t now_ms, Session& s, const Message& m, const unsigned char* in, size_t len, Writer& w, Reply& r);
    void on_m6(uint64_t now_ms, Session& s, const Message& m, const unsigned char* in, size_t len, Writer& w, Reply& r);
    void on_m8(Session& s, const Message& m, const unsigned char* in, size_t len, Writer& w, Reply& r);

    bool check_authenticator(const Session& s, const Message& m, const unsigned char* in, size_t len) const;
    // Appends the Authenticator over prev || what w holds, then keeps w as prev.
    bool seal(Session& s, const unsigned char* in, size_t len, Writer& w);
    bool seal_encrypted(Session& s, uint8_t type, const Writer& inner, const unsigned char* in, size_t len, Writer& w);
    void nack(const Session& s, const unsigned char* n2, uint16_t error, Writer& w);
    void refuse_locked(Session& s, const unsigned char* n2, Writer& w, Reply& r);
    void pin_failure(uint64_t now_ms, Reply& r);
    static bool decrypt(const Session& s, const Message& m, unsigned char* buf, Message& settings, Reply& r);

    ApIdentity id_;
    ApSettings current_;
    uint64_t lock_base_ms_;
    unsigned failures_ = 0;  // PIN failures since the last run that proved the PIN
    uint64_t lock_until_ = 0;
    Session sessions_[kMaxSessions] = {};
};

}  // namespace wsc
