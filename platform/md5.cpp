// SPDX-License-Identifier: BSD-2-Clause
// MD5 (RFC 1321).  Words are assembled from and written back to bytes
// explicitly, little-endian, so the digest is the same on big-endian targets.
#include "md5.h"

#include <cstring>

namespace {

// floor(|sin(i + 1)| * 2^32) for the 64 steps.
constexpr uint32_t sine_table[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts: four per round, repeated over the round's 16 steps.
constexpr unsigned shift_table[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must stay within 1 to 31, since a shift by 32 is undefined; the amounts in shift_table run
// from 4 to 23.
constexpr uint32_t rotate_left(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Each byte is widened before its shift, so a top byte of 0x80 or more never reaches the sign bit
// of an int. Bytes 01 02 03 04 give 0x04030201.
uint32_t load_le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned round = i / 16;
        uint32_t f;
        unsigned g;
        // The multipliers 5, 3 and 7 are odd, so g takes each of the 16 message words once per
        // round. Round 1 starts with words 1, 6, 11, 0.
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
                break;
        }
        const uint32_t rotated = rotate_left(a + f + sine_table[i] + m[g], shift_table[round][i % 4]);
        // The order matters: each variable is copied on before it is overwritten, and b changes
        // last because c needs its old value.
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

extern "C" void MD5Init(MD5_CTX* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

extern "C" void MD5Update(MD5_CTX* ctx, const unsigned char* input, unsigned int length) {
    if (length == 0) return;
    // Bytes already waiting in the buffer, taken before the count moves on: after 100 bytes the
    // count is 800 bits, and 100 & 63 is 36.
    unsigned used = (ctx->count[0] >> 3) & 63;

    const uint32_t bits_low = static_cast<uint32_t>(length) << 3;
    ctx->count[0] += bits_low;
    // A sum smaller than what was added has wrapped, so one carries into the high word. The next
    // line adds the three bits that the shift by 3 pushed out of length.
    if (ctx->count[0] < bits_low) ++ctx->count[1];
    ctx->count[1] += static_cast<uint32_t>(length) >> 29;

    if (used != 0) {
        const unsigned room = 64 - used;
        // An exact fit is hashed at once, so the buffer never holds a full block between calls.
        if (length < room) {
            std::memcpy(ctx->buffer + used, input, length);
            return;
        }
        std::memcpy(ctx->buffer + used, input, room);
        transform(ctx->state, ctx->buffer);
        input += room;
        length -= room;
    }
    for (; length >= 64; input += 64, length -= 64) transform(ctx->state, input);
    if (length != 0) std::memcpy(ctx->buffer, input, length);
}

extern "C" void MD5Final(unsigned char digest[16], MD5_CTX* ctx) {
    unsigned char length_bytes[8];
    // The length is saved first because the padding also passes through MD5Update, which raises
    // the count.
    store_le32(length_bytes, ctx->count[0]);
    store_le32(length_bytes + 4, ctx->count[1]);

    // One 0x80 byte, then zeros up to 56 bytes into a block, then the length.
    static constexpr unsigned char padding[64] = {0x80};
    const unsigned used = (ctx->count[0] >> 3) & 63;
    // From 1 to 64 bytes, so the 0x80 is always written: 55 used bytes take 1, while 56 take 64
    // and spill into another block.
    const unsigned pad = used < 56 ? 56 - used : 120 - used;
    MD5Update(ctx, padding, pad);
    // These eight bytes complete the block, so the last transform runs here and state is final.
    MD5Update(ctx, length_bytes, 8);

    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->state[i]);
    std::memset(ctx, 0, sizeof *ctx);
}
