// SPDX-License-Identifier: BSD-2-Clause
// The registration's cryptography, on libcrypto: Diffie-Hellman on the
// 1536-bit MODP group, SHA-256, HMAC-SHA-256, the key derivation, the PIN
// halves, the commitments, the Authenticator and the Encrypted Settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wsc_msg.h"

namespace wsc {

struct Bytes {
    const unsigned char* p;
    size_t n;
};

inline constexpr size_t kAuthKeyLen = 32;
inline constexpr size_t kKeyWrapKeyLen = 16;
inline constexpr size_t kEmskLen = 32;
inline constexpr size_t kPskLen = 16;
inline constexpr size_t kIvLen = 16;
inline constexpr size_t kAesBlock = 16;
inline constexpr size_t kMaxPinLen = 8;

struct SessionKeys {
    unsigned char auth_key[kAuthKeyLen];
    unsigned char key_wrap_key[kKeyWrapKeyLen];
    unsigned char emsk[kEmskLen];
};

// Wipes a buffer of secrets (keys, decrypted settings, nonces, PIN-half
// hashes) when it goes out of scope, on every return path, with a wipe the
// compiler may not drop as a dead store.
class Wipe {
public:
    Wipe(void* p, size_t n) : p_(p), n_(n) {}
    ~Wipe();
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    void* p_;
    size_t n_;
};

[[nodiscard]] bool random_bytes(unsigned char* out, size_t n);

// A fresh private exponent in [2, p-2], big-endian in 192 bytes.
[[nodiscard]] bool dh_private(unsigned char x[kPublicKeyLen]);
// g^x mod p, left-padded to 192 bytes. x is big-endian, any length up to 192.
[[nodiscard]] bool dh_public(const unsigned char* x, size_t xlen, unsigned char out[kPublicKeyLen]);
// peer^x mod p, left-padded to 192 bytes; false unless 1 < peer < p-1.
[[nodiscard]] bool dh_shared(const unsigned char* x, size_t xlen, const unsigned char* peer, size_t peer_len,
                             unsigned char out[kPublicKeyLen]);

[[nodiscard]] bool sha256(const unsigned char* data, size_t n, unsigned char out[32]);
// HMAC-SHA-256 over the pieces in order.
[[nodiscard]] bool hmac_sha256(const unsigned char* key, size_t key_len, const Bytes* pieces, size_t count,
                               unsigned char out[32]);

// DHKey = SHA-256(Z); KDK = HMAC(DHKey, N1 || MAC || N2); then the KDF's 640
// bits: AuthKey, KeyWrapKey, EMSK.
[[nodiscard]] bool derive_keys(const unsigned char z[kPublicKeyLen], const unsigned char n1[kNonceLen],
                               const unsigned char mac[kMacLen], const unsigned char n2[kNonceLen], SessionKeys& keys,
                               unsigned char* dhkey_out = nullptr, unsigned char* kdk_out = nullptr);

// PSK1 and PSK2 from the PIN's two halves (the first takes the odd digit).
[[nodiscard]] bool pin_psks(const unsigned char auth_key[kAuthKeyLen], const char* pin, size_t pin_len,
                            unsigned char psk1[kPskLen], unsigned char psk2[kPskLen]);

// HMAC(AuthKey, S || PSK || PK_E || PK_R): E-Hash and R-Hash alike.
[[nodiscard]] bool commitment(const unsigned char auth_key[kAuthKeyLen], const unsigned char secret[kNonceLen],
                              const unsigned char psk[kPskLen], Bytes pk_e, Bytes pk_r, unsigned char out[kHashLen]);

// The first 8 bytes of HMAC(AuthKey, prev || cur).
[[nodiscard]] bool authenticator(const unsigned char auth_key[kAuthKeyLen], Bytes prev, Bytes cur,
                                 unsigned char out[kAuthLen]);

// Constant-time comparison.
bool same(const unsigned char* a, const unsigned char* b, size_t n);

// Largest plaintext of an Encrypted Settings value we build or accept.
inline constexpr size_t kMaxSettings = 512;

// Writes the Encrypted Settings attribute for the plaintext attributes:
// random IV, then AES-128-CBC of plain || KWA || PKCS#5 padding.
[[nodiscard]] bool put_encrypted(Writer& w, const SessionKeys& keys, const unsigned char* plain, size_t len,
                                 const unsigned char* iv = nullptr);

enum class DecryptError { ok, bad_size, cipher, padding, attributes, no_kwa, kwa_mismatch };
const char* decrypt_error_text(DecryptError e);

// Decrypts an Encrypted Settings value into out (kMaxSettings bytes), checks
// the padding and the KWA (the last attribute) and leaves the attributes
// before the KWA in settings.
[[nodiscard]] DecryptError open_encrypted(const SessionKeys& keys, const Attr& encrypted,
                                          unsigned char out[kMaxSettings], Message& settings);

// 8-digit PINs must carry their checksum digit; 4-digit PINs have none.
bool pin_valid(const char* pin);

}  // namespace wsc
