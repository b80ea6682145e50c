// SPDX-License-Identifier: BSD-2-Clause
// The registration's cryptography against the known-answer values of a
// derivation that interoperated with a real registrar.
#include "wsc_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wsc_msg.h"

namespace {

using Buf = std::vector<unsigned char>;

// Both ends are included: range(0x01, 0x20) is 32 bytes. The counter is wider than a byte, so a
// last value of 0xff would still end the loop.
Buf range(unsigned first, unsigned last) {
    Buf b;
    for (unsigned v = first; v <= last; ++v) b.push_back(static_cast<unsigned char>(v));
    return b;
}

std::string hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Everything derived from the fixed inputs, once.
struct Vectors {
    // These are set before the constructor body, which derives the rest from them: two 32-byte
    // private keys and two 16-byte nonces.
    Buf x_e = range(0x01, 0x20), x_r = range(0x41, 0x60);
    Buf n1 = range(0x10, 0x1f), n2 = range(0x20, 0x2f);
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    unsigned char pk_e[192], pk_r[192], z_e[192], z_r[192];
    unsigned char dhkey[32], kdk[32];
    wsc::SessionKeys keys{};
    unsigned char psk1[16], psk2[16];

    // Each step feeds the next. Both public keys must exist before either side can compute the
    // shared secret, the session keys come from that secret, and the PIN halves need the auth_key
    // among them.
    Vectors() {
        EXPECT_TRUE(wsc::dh_public(x_e.data(), x_e.size(), pk_e));
        EXPECT_TRUE(wsc::dh_public(x_r.data(), x_r.size(), pk_r));
        EXPECT_TRUE(wsc::dh_shared(x_e.data(), x_e.size(), pk_r, 192, z_e));
        EXPECT_TRUE(wsc::dh_shared(x_r.data(), x_r.size(), pk_e, 192, z_r));
        EXPECT_TRUE(wsc::derive_keys(z_e, n1.data(), mac, n2.data(), keys, dhkey, kdk));
        EXPECT_TRUE(wsc::pin_psks(keys.auth_key, "12345670", 8, psk1, psk2));
    }
};

const Vectors& v() {
    // Built on the first call, inside a running test, so a failed EXPECT in the constructor is
    // reported there. The tests share this one object, hence the const; a test that needs altered
    // keys copies them.
    static const Vectors vectors;
    return vectors;
}

TEST(WscCrypto, PublicKeysAndSharedSecretMatchTheVectors) {
    // The first 16 of 192 bytes are enough to recognise each key; the shared secrets are compared
    // in full.
    EXPECT_EQ(hex(v().pk_e, 16), "c49abe8aa5377f182061fda2a016cd36");
    EXPECT_EQ(hex(v().pk_r, 16), "f3e42a8a40616d72850ea95a3e04b197");
    EXPECT_EQ(0, memcmp(v().z_e, v().z_r, 192)) << "both sides must reach the same secret";
}

TEST(WscCrypto, KeyDerivationMatchesTheVectors) {
    EXPECT_EQ(hex(v().dhkey, 32), "d7047eb144d299052abf210e5e182e03ec0fdde7f43ffa82eacc20eebd7e5192");
    EXPECT_EQ(hex(v().kdk, 32), "151ad45dbd07998a4ba9612890ab71099373141b0dd8ee384d5b39f78e692727");
    EXPECT_EQ(hex(v().keys.auth_key, 32), "4d57ad5583e1afde25f5833e7e4099dffee68a7815e67efcd10da4b1ca291476");
    EXPECT_EQ(hex(v().keys.key_wrap_key, 16), "953541726a02a8372c20ff2d352d7f94");
    EXPECT_EQ(hex(v().keys.emsk, 32), "a2376f44e89583a4d188f64ca4fea2e8bf6af5fd31755776f87a248f947447c7");
}

TEST(WscCrypto, PinHalvesAndCommitmentsMatchTheVectors) {
    EXPECT_EQ(hex(v().psk1, 16), "c0f9bfca629863a327b8114451885bbc");
    EXPECT_EQ(hex(v().psk2, 16), "e75b43d9d8e17c3503a2274c4de89708");
    // Two different fixed values stand in for the random secrets, so that the commitments can be
    // compared with known answers.
    const unsigned char es1[16] = {};
    unsigned char es2[16];
    memset(es2, 0xff, sizeof es2);
    unsigned char h1[32], h2[32];
    // A commitment covers the secret, its PIN half and both public keys, pk_e before pk_r; another
    // order would give another hash.
    ASSERT_TRUE(wsc::commitment(v().keys.auth_key, es1, v().psk1, {v().pk_e, 192}, {v().pk_r, 192}, h1));
    ASSERT_TRUE(wsc::commitment(v().keys.auth_key, es2, v().psk2, {v().pk_e, 192}, {v().pk_r, 192}, h2));
    EXPECT_EQ(hex(h1, 32), "07fc619a9cb7e149648b5ae75383a2947eb0491466c1b59f5979f7d06d842d56");
    EXPECT_EQ(hex(h2, 32), "d1ff3bc549dab41158b4063f3a7a8f7c67c757bf8afc85d70a2047428d7b0617");
}

TEST(WscCrypto, PinHalvesSplitOddLengthsWithTheLongerFirst) {
    // 7 digits split 4+3: PSK1 of "1234567" equals PSK1 of "12345670".
    unsigned char a1[16], a2[16], b1[16], b2[16];
    ASSERT_TRUE(wsc::pin_psks(v().keys.auth_key, "1234567", 7, a1, a2));
    ASSERT_TRUE(wsc::pin_psks(v().keys.auth_key, "12345670", 8, b1, b2));
    EXPECT_EQ(0, memcmp(a1, b1, 16));
    // The second halves are "567" and "5670", so these keys must differ.
    EXPECT_NE(0, memcmp(a2, b2, 16));
}

TEST(WscCrypto, AuthenticatorIsTheHmacPrefixOverBothMessages) {
    const Buf prev = range(0, 99), cur = range(100, 150);
    // The two messages are joined with nothing between them, 100 + 51 bytes, and the authenticator
    // is the first 8 of the 32 HMAC bytes.
    Buf both = prev;
    both.insert(both.end(), cur.begin(), cur.end());
    unsigned char a[8], full[32];
    ASSERT_TRUE(wsc::authenticator(v().keys.auth_key, {prev.data(), prev.size()}, {cur.data(), cur.size()}, a));
    const wsc::Bytes in[] = {{both.data(), both.size()}};
    ASSERT_TRUE(wsc::hmac_sha256(v().keys.auth_key, 32, in, 1, full));
    EXPECT_EQ(0, memcmp(a, full, 8));
}

TEST(WscCrypto, DhRefusesDegeneratePeerKeys) {
    unsigned char out[192];
    // Numbers are big-endian, so index 191 is the lowest byte. A peer key of 1 would give the
    // secret 1 whatever the private key is. 2 is the smallest key accepted.
    Buf one(192, 0);
    one[191] = 1;
    EXPECT_FALSE(wsc::dh_shared(v().x_e.data(), 32, one.data(), 192, out));
    Buf p_minus_1(192, 0xff);  // p - 1 ends in ...FE; all-ones is above p
    EXPECT_FALSE(wsc::dh_shared(v().x_e.data(), 32, p_minus_1.data(), 192, out));
    Buf two(192, 0);
    two[191] = 2;
    EXPECT_TRUE(wsc::dh_shared(v().x_e.data(), 32, two.data(), 192, out));
}

// Encrypted Settings: a value we build opens again; every tampering is caught.
struct Sealed {
    unsigned char buf[600];
    wsc::Writer w{buf, sizeof buf};
    wsc::Message msg;
    Sealed(const unsigned char* plain, size_t n) {
        // A fixed IV gives the same ciphertext on each run, so the offsets flipped in the
        // tampering test keep their meaning.
        const unsigned char iv[16] = {9, 9, 9};
        EXPECT_TRUE(wsc::put_encrypted(w, v().keys, plain, n, iv));
        EXPECT_EQ(wsc::parse(buf, w.size(), msg), wsc::ParseError::ok);
    }
    // Needs a constructor that succeeded: the result of find is dereferenced at once.
    wsc::Attr attr() const { return *msg.find(wsc::kAttrEncrSettings); }
};

TEST(WscCrypto, EncryptedSettingsRoundTripWithKwaAndPadding) {
    unsigned char plain[64];
    wsc::Writer p(plain, sizeof plain);
    p.put(wsc::kAttrRSNonce1, v().n1.data(), 16);  // 20 bytes + 12 KWA = 32: a full pad block follows
    Sealed s(p.data(), p.size());
    // 16 bytes of IV, then 48 of ciphertext: 32 of content and the full block of padding.
    EXPECT_EQ(s.attr().len, 16u + 48u);
    unsigned char out[wsc::kMaxSettings];
    wsc::Message settings;
    ASSERT_EQ(wsc::open_encrypted(v().keys, s.attr(), out, settings), wsc::DecryptError::ok);
    // The KWA is checked and not handed on, so the nonce is the one attribute left.
    ASSERT_EQ(settings.count, 1u);
    EXPECT_EQ(0, memcmp(settings.attrs[0].value, v().n1.data(), 16));
}

TEST(WscCrypto, EncryptedSettingsRefuseTampering) {
    unsigned char plain[64];
    wsc::Writer p(plain, sizeof plain);
    p.put(wsc::kAttrRSNonce1, v().n1.data(), 16);
    Sealed s(p.data(), p.size());
    unsigned char out[wsc::kMaxSettings];
    wsc::Message settings;
    struct Case {
        const char* name;
        // SIZE_MAX means that no byte is changed and the length alone is wrong.
        size_t flip;  // byte of the value to change, counted from its start
        size_t len;   // value length to present
        wsc::DecryptError want;
    };
    const size_t n = s.attr().len;
    // With n = 64 the value is the IV and three blocks, and in CBC a flipped bit also flips the
    // same bit of the next block's plaintext. Byte 47 ends the second block, so the last padding
    // byte turns from 16 into 17, which is more than a block. Byte 4 of the IV changes the first
    // nonce byte behind the 4-byte header; the padding stays intact and the KWA has to catch it. A
    // length of 16 leaves an IV with no data.
    const Case cases[] = {
        {"short", SIZE_MAX, 16, wsc::DecryptError::bad_size},
        {"not whole blocks", SIZE_MAX, n - 1, wsc::DecryptError::bad_size},
        {"last plaintext byte (padding)", n - 17, n, wsc::DecryptError::padding},
        {"IV byte under the nonce (KWA)", 4, n, wsc::DecryptError::kwa_mismatch},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one flip does not carry over into the next.
        Buf value(s.attr().value, s.attr().value + s.attr().len);
        if (c.flip != SIZE_MAX) value[c.flip] ^= 0x01;
        const wsc::Attr a{wsc::kAttrEncrSettings, static_cast<uint16_t>(c.len), value.data(), 0};
        EXPECT_EQ(wsc::open_encrypted(v().keys, a, out, settings), c.want) << c.name;
    }
    wsc::SessionKeys other = v().keys;
    // The key_wrap_key is unchanged, so decryption and padding still succeed and the mismatch can
    // come from the KWA alone.
    other.auth_key[0] ^= 1;
    EXPECT_EQ(wsc::open_encrypted(other, s.attr(), out, settings), wsc::DecryptError::kwa_mismatch)
        << "a KWA under another AuthKey";
}

TEST(WscCrypto, PinChecksum) {
    // Eight digits need a weighted sum divisible by 10, with weights 3 and 1 in turn: "12345670"
    // gives 3 * (1+3+5+7) + (2+4+6+0) = 60, and "12345671" gives 61. Four digits carry no check
    // digit and pass. Seven or nine digits, a letter or an empty PIN are refused.
    struct Case {
        const char* pin;
        bool ok;
    } cases[] = {{"12345670", true}, {"12345671", false}, {"00000000", true}, {"1234567", false},
                 {"1234", true},     {"1234567a", false}, {"", false},        {"123456700", false}};
    for (const Case& c : cases) EXPECT_EQ(wsc::pin_valid(c.pin), c.ok) << c.pin;
}

}  // namespace
