// SPDX-License-Identifier: BSD-2-Clause
#include "wsc_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace wsc {

namespace {

// Implements the cryptography of Wi-Fi Protected Setup on OpenSSL: Diffie-Hellman over a 1536-bit
// prime, the session keys derived from its result, the PIN proofs, and the sealing and opening of
// Encrypted Settings. The usual path runs from dh_private and dh_public through dh_shared to
// derive_keys, whose SessionKeys the later functions take. The deleters let each early return
// release its OpenSSL objects. Functions report failure through their result, and their outputs
// count only on success.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// A null argument makes OpenSSL allocate a new number, which the returned Bn owns.
Bn prime() { return Bn(BN_get_rfc3526_prime_1536(nullptr)); }

// base^x mod p into out (192 bytes).
bool mod_exp(const BIGNUM* base, const unsigned char* x, size_t xlen, unsigned char out[kPublicKeyLen]) {
    const Bn p = prime();
    const Bn e(BN_bin2bn(x, static_cast<int>(xlen), nullptr));
    const Bn r(BN_new());
    const BnCtx ctx(BN_CTX_new());
    if (!p || !e || !r || !ctx) return false;
    // The exponent is a private key; this flag makes BN_mod_exp take its constant-time path.
    BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp(r.get(), base, e.get(), p.get(), ctx.get()) != 1) return false;
    // Pads with leading zeros to the full width. Without that, a result that happens to be small
    // would be shorter, and both sides would not hash the same bytes.
    return BN_bn2binpad(r.get(), out, static_cast<int>(kPublicKeyLen)) == static_cast<int>(kPublicKeyLen);
}

// With padding switched off, len must be a multiple of the AES block; otherwise the final step
// fails and so does the call.
bool aes_cbc(bool encrypt, const unsigned char key[kKeyWrapKeyLen], const unsigned char iv[kIvLen],
             const unsigned char* in, size_t len, unsigned char* out) {
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // PKCS#5 is checked by hand, with its own error
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) != 1) return false;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) return false;
    return n >= 0 && tail >= 0 && static_cast<size_t>(n) + static_cast<size_t>(tail) == len;
}

}  // namespace

// OPENSSL_cleanse is not optimised away as a memset before the end of a buffer's life could be.
// Declared right after a buffer, a Wipe clears it on every return path.
Wipe::~Wipe() { OPENSSL_cleanse(p_, n_); }

bool random_bytes(unsigned char* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

bool dh_private(unsigned char x[kPublicKeyLen]) {
    const Bn p = prime();
    const Bn range(BN_new());
    const Bn v(BN_new());
    if (!p || !range || !v) return false;
    // [2, p-2]: a random value below p-3, plus 2.
    if (BN_sub(range.get(), p.get(), BN_value_one()) != 1 || BN_sub_word(range.get(), 2) != 1) return false;
    // With p = 23 as a small example, range is 20, the random value is 0 to 19 and the key 2 to
    // 21.
    if (BN_priv_rand_range(v.get(), range.get()) != 1 || BN_add_word(v.get(), 2) != 1) return false;
    return BN_bn2binpad(v.get(), x, static_cast<int>(kPublicKeyLen)) == static_cast<int>(kPublicKeyLen);
}

bool dh_public(const unsigned char* x, size_t xlen, unsigned char out[kPublicKeyLen]) {
    const Bn g(BN_new());
    if (!g || BN_set_word(g.get(), 2) != 1) return false;
    return mod_exp(g.get(), x, xlen, out);
}

// A peer key may be shorter than 192 bytes, since it is read as a big-endian number.
bool dh_shared(const unsigned char* x, size_t xlen, const unsigned char* peer, size_t peer_len,
               unsigned char out[kPublicKeyLen]) {
    if (peer_len == 0 || peer_len > kPublicKeyLen) return false;
    const Bn p = prime();
    const Bn y(BN_bin2bn(peer, static_cast<int>(peer_len), nullptr));
    const Bn top(BN_new());
    if (!p || !y || !top) return false;
    // 1 < y < p-1: rules out the keys that force a known secret.
    if (BN_sub(top.get(), p.get(), BN_value_one()) != 1) return false;
    // 0 and 1 would give themselves as the secret, and p-1 only 1 or p-1, whatever x is. The check
    // has to come before the exponentiation.
    if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), top.get()) >= 0) return false;
    return mod_exp(y.get(), x, xlen, out);
}

bool sha256(const unsigned char* data, size_t n, unsigned char out[32]) {
    unsigned int len = 0;
    return EVP_Digest(data, n, out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

// Computes the MAC of the pieces joined together, without separators: "ab","c" and "a","bc" give
// the same result. Callers therefore rely on a fixed order and layout of the pieces.
bool hmac_sha256(const unsigned char* key, size_t key_len, const Bytes* pieces, size_t count, unsigned char out[32]) {
    // A failed fetch is remembered as well, and then every later call returns false.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);  // fetched once, kept for the process
    if (mac == nullptr) return false;
    const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) return false;
    char digest[] = "SHA256";
    // A length of 0 makes OpenSSL measure the string itself.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), key, key_len, params) != 1) return false;
    for (size_t i = 0; i < count; ++i)
        if (pieces[i].n != 0 && EVP_MAC_update(ctx.get(), pieces[i].p, pieces[i].n) != 1) return false;
    size_t len = 0;
    return EVP_MAC_final(ctx.get(), out, &len, 32) == 1 && len == 32;
}

// Hashes the shared secret to dhkey, keys an HMAC over both nonces and the MAC address with it to
// get kdk, then stretches kdk into the three session keys. dhkey_out and kdk_out may be null when
// the intermediate values are not wanted.
bool derive_keys(const unsigned char z[kPublicKeyLen], const unsigned char n1[kNonceLen],
                 const unsigned char mac[kMacLen], const unsigned char n2[kNonceLen], SessionKeys& keys,
                 unsigned char* dhkey_out, unsigned char* kdk_out) {
    unsigned char dhkey[32];
    unsigned char kdk[32];
    unsigned char stream[3 * 32];
    const Wipe wipe_dhkey(dhkey, sizeof dhkey);
    const Wipe wipe_kdk(kdk, sizeof kdk);
    const Wipe wipe_stream(stream, sizeof stream);
    if (!sha256(z, kPublicKeyLen, dhkey)) return false;
    const Bytes kdk_in[] = {{n1, kNonceLen}, {mac, kMacLen}, {n2, kNonceLen}};
    if (!hmac_sha256(dhkey, sizeof dhkey, kdk_in, 3, kdk)) return false;

    static constexpr char kLabel[] = "Wi-Fi Easy and Secure Key Derivation";
    static constexpr unsigned char kBits[4] = {0, 0, 0x02, 0x80};  // 640
    // The keys need 640 bits, or 80 bytes, so three 32-byte blocks are made and the rest is left
    // over. The counter starts at 1 and is big-endian; block 2 lands at stream + 32.
    for (unsigned char i = 1; i <= 3; ++i) {
        const unsigned char counter[4] = {0, 0, 0, i};
        const Bytes in[] = {
            {counter, 4}, {reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1}, {kBits, 4}};
        if (!hmac_sha256(kdk, sizeof kdk, in, 3, stream + (i - 1) * 32)) return false;
    }
    memcpy(keys.auth_key, stream, kAuthKeyLen);
    memcpy(keys.key_wrap_key, stream + kAuthKeyLen, kKeyWrapKeyLen);
    memcpy(keys.emsk, stream + kAuthKeyLen + kKeyWrapKeyLen, kEmskLen);
    if (dhkey_out != nullptr) memcpy(dhkey_out, dhkey, sizeof dhkey);
    if (kdk_out != nullptr) memcpy(kdk_out, kdk, sizeof kdk);
    return true;
}

bool pin_psks(const unsigned char auth_key[kAuthKeyLen], const char* pin, size_t pin_len, unsigned char psk1[kPskLen],
              unsigned char psk2[kPskLen]) {
    // The first half takes the extra digit when the length is odd: 8 digits split 4 and 4, 7 would
    // split 4 and 3.
    const size_t first = (pin_len + 1) / 2;
    const auto* digits = reinterpret_cast<const unsigned char*>(pin);
    unsigned char h[32];
    const Wipe wipe_h(h, sizeof h);
    const Bytes a[] = {{digits, first}};
    if (!hmac_sha256(auth_key, kAuthKeyLen, a, 1, h)) return false;
    memcpy(psk1, h, kPskLen);
    const Bytes b[] = {{digits + first, pin_len - first}};
    if (!hmac_sha256(auth_key, kAuthKeyLen, b, 1, h)) return false;
    memcpy(psk2, h, kPskLen);
    return true;
}

bool commitment(const unsigned char auth_key[kAuthKeyLen], const unsigned char secret[kNonceLen],
                const unsigned char psk[kPskLen], Bytes pk_e, Bytes pk_r, unsigned char out[kHashLen]) {
    // The order of the pieces is part of the protocol: both sides must hash pk_e before pk_r, or
    // the commitments will not match.
    const Bytes in[] = {{secret, kNonceLen}, {psk, kPskLen}, pk_e, pk_r};
    return hmac_sha256(auth_key, kAuthKeyLen, in, 4, out);
}

// Chains the messages: the HMAC covers the previous message followed by the current one, cut to
// its first kAuthLen bytes.
bool authenticator(const unsigned char auth_key[kAuthKeyLen], Bytes prev, Bytes cur, unsigned char out[kAuthLen]) {
    unsigned char h[32];
    const Bytes in[] = {prev, cur};
    if (!hmac_sha256(auth_key, kAuthKeyLen, in, 2, h)) return false;
    memcpy(out, h, kAuthLen);
    return true;
}

// Takes the same time wherever the first difference is, unlike memcmp.
bool same(const unsigned char* a, const unsigned char* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

bool put_encrypted(Writer& w, const SessionKeys& keys, const unsigned char* plain, size_t len,
                   const unsigned char* iv) {
    // IV, then plain || KWA TLV || 1..16 pad bytes.
    static constexpr size_t kMax = kIvLen + kMaxSettings + kAttrHeader + kAuthLen + kAesBlock;
    // Keeps the content within kMax, which has room for the IV, the authenticator and a full block
    // of padding.
    if (len > kMaxSettings) return false;
    unsigned char buf[kMax];
    unsigned char kwa[32];
    const Wipe wipe_buf(buf, sizeof buf);
    const Wipe wipe_kwa(kwa, sizeof kwa);
    unsigned char* const body = buf + kIvLen;
    memcpy(body, plain, len);
    const Bytes in[] = {{plain, len}};
    if (!hmac_sha256(keys.auth_key, kAuthKeyLen, in, 1, kwa)) return false;
    size_t n = len;
    const unsigned char kwa_head[kAttrHeader] = {0x10, 0x1E, 0x00, kAuthLen};
    memcpy(body + n, kwa_head, kAttrHeader);
    memcpy(body + n + kAttrHeader, kwa, kAuthLen);
    n += kAttrHeader + kAuthLen;
    // Padding is always added: n = 42 gets 6 bytes of value 6, and n = 48 gets 16 of value 16.
    // That lets the reader find its length from the last byte.
    const size_t pad = kAesBlock - n % kAesBlock;
    memset(body + n, static_cast<int>(pad), pad);
    n += pad;
    // A caller can give a fixed IV to get repeatable output; null asks for a random one.
    if (iv != nullptr) {
        memcpy(buf, iv, kIvLen);
    } else if (!random_bytes(buf, kIvLen)) {
        return false;
    }
    unsigned char out[kMax];
    memcpy(out, buf, kIvLen);
    if (!aes_cbc(true, keys.key_wrap_key, buf, body, n, out + kIvLen)) return false;
    w.put(kAttrEncrSettings, out, kIvLen + n);
    return w.ok();
}

const char* decrypt_error_text(DecryptError e) {
    switch (e) {
        case DecryptError::ok:
            return "ok";
        case DecryptError::bad_size:
            return "Encrypted Settings of bad size";
        case DecryptError::cipher:
            return "Encrypted Settings do not decrypt";
        case DecryptError::padding:
            return "bad padding in Encrypted Settings";
        case DecryptError::attributes:
            return "bad attributes in Encrypted Settings";
        case DecryptError::no_kwa:
            return "Key Wrap Authenticator missing or not last";
        case DecryptError::kwa_mismatch:
            return "Key Wrap Authenticator wrong";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// Undoes put_encrypted in the reverse order: decrypt, strip the padding, parse, then check the
// authenticator. out is overwritten even when a later check fails, whereas settings is set only on
// success.
DecryptError open_encrypted(const SessionKeys& keys, const Attr& encrypted, unsigned char out[kMaxSettings],
                            Message& settings) {
    const size_t len = encrypted.len;
    // The least that can be valid is the IV and one block. The limit applies to everything
    // decrypted, authenticator and padding included, because it all lands in out.
    if (len < kIvLen + kAesBlock || len % kAesBlock != 0 || len - kIvLen > kMaxSettings) return DecryptError::bad_size;
    const size_t n = len - kIvLen;
    if (!aes_cbc(false, keys.key_wrap_key, encrypted.value, encrypted.value + kIvLen, n, out))
        return DecryptError::cipher;
    const size_t pad = out[n - 1];
    if (pad == 0 || pad > kAesBlock || pad > n) return DecryptError::padding;
    for (size_t i = n - pad; i < n; ++i)
        if (out[i] != pad) return DecryptError::padding;
    const size_t plain = n - pad;
    Message all;
    // Parsing comes before the MAC check because only the attribute list shows where the
    // authenticator starts.
    if (parse(out, plain, all) != ParseError::ok) return DecryptError::attributes;
    const Attr* kwa = all.last();
    if (kwa == nullptr || kwa->type != kAttrKeyWrapAuth || kwa->len != kAuthLen) return DecryptError::no_kwa;
    unsigned char mac[32];
    // The MAC covers what precedes the authenticator: if that starts at offset 30, bytes 0 to 29
    // are hashed and settings.size becomes 30.
    const Bytes in[] = {{out, kwa->offset}};
    if (!hmac_sha256(keys.auth_key, kAuthKeyLen, in, 1, mac)) return DecryptError::cipher;
    if (!same(mac, kwa->value, kAuthLen)) return DecryptError::kwa_mismatch;
    settings = all;
    --settings.count;  // the KWA itself
    settings.size = kwa->offset;
    return DecryptError::ok;
}

// Accepts 4 digits as they are, or 8 digits whose last one is a checksum over the first seven.
bool pin_valid(const char* pin) {
    const size_t n = strlen(pin);
    if (n != 4 && n != 8) return false;
    for (size_t i = 0; i < n; ++i)
        if (pin[i] < '0' || pin[i] > '9') return false;
    if (n == 4) return true;
    unsigned s = 0;
    // For 12345670 the weighted sum is 3+2+9+4+15+6+21 = 60, so the last digit must be 0; the
    // outer modulo turns 10 into that 0.
    for (size_t i = 0; i < 7; ++i) s += static_cast<unsigned>(pin[i] - '0') * (i % 2 == 0 ? 3u : 1u);
    return static_cast<unsigned>(pin[7] - '0') == (10 - s % 10) % 10;
}

}  // namespace wsc
