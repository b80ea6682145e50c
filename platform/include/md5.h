// SPDX-License-Identifier: BSD-2-Clause
/* MD5 message digest (RFC 1321).
 *
 * Our stand-in for the platform crypto library's MD5; a router build links
 * the platform's libwlzavcrypto with the same interface instead.  The result
 * does not depend on the byte order of the machine. */
#ifndef ZAV_PLATFORM_MD5_H
#define ZAV_PLATFORM_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t state[4];        /* A, B, C, D */
    uint32_t count[2];        /* message length in bits, low word first */
    unsigned char buffer[64]; /* input not yet hashed */
} MD5_CTX;

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const unsigned char* input, unsigned int length);
/* Writes the 16-byte digest and clears the context. */
void MD5Final(unsigned char digest[16], MD5_CTX* ctx);

#ifdef __cplusplus
}
#endif

#endif
