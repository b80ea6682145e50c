// SPDX-License-Identifier: BSD-2-Clause
/* Hardware-address text to bytes.
 *
 * Our stand-in for the platform shared library's parser; a router build
 * links the platform's libwlzavshared instead. */
#ifndef ZAV_PLATFORM_ETHER_H
#define ZAV_PLATFORM_ETHER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Parses exactly "xx:xx:xx:xx:xx:xx": six groups of two hexadecimal digits
 * (either case) joined by ':', nothing before or after.  One-digit groups,
 * other separators and surrounding blanks are not accepted.  On success
 * writes the six bytes to `e` and returns 1.  Otherwise (null text, any
 * other form) writes six zero bytes to `e` (when `e` is not null) and
 * returns 0, so an unparsable text always gives the all-zero address. */
int ether_atoe(const char* a, unsigned char* e);

#ifdef __cplusplus
}
#endif

#endif
