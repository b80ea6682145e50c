// SPDX-License-Identifier: BSD-2-Clause
/* NVRAM settings store: the router's name=value settings.
 *
 * This is our file-backed stand-in; a router build links the platform's own
 * libnvram with the same three calls instead.  The store lives in the file
 * named by the environment variable NVRAM_FILE (default
 * /var/lib/nvram/nvram.db); a missing file is an empty store.
 *
 * Names are non-empty and contain no '='; values may hold any byte but NUL.
 * The store path is at most 511 characters; with a longer one the store
 * reads as empty and writes fail with ENAMETOOLONG.
 * The store file is at most 64 KiB.  Calls are for one thread of a process
 * at a time; several processes may use the store at once.  The library
 * prints nothing.
 */
#ifndef ZAV_PLATFORM_NVRAM_H
#define ZAV_PLATFORM_NVRAM_H

#ifdef __cplusplus
extern "C" {
#endif

/* The value of `name`, or null when it is unset, `name` is null or the store
 * cannot be read.  The text belongs to the library: do not modify it.  It
 * stays valid until the next nvram_get of the process (nvram_set and
 * nvram_unset leave it alone, so it may be passed to them as the value). */
char* nvram_get(const char* name);

/* Stores `value` under `name`, replacing any previous value.  Returns 0, or
 * -1 with errno set when the name is invalid, the value is null, the store
 * cannot be read or written, or it would grow beyond 64 KiB; the store is
 * then left as it was.  Each change is written to disk before the call
 * returns. */
int nvram_set(const char* name, const char* value);

/* Removes `name`; removing an unset name succeeds.  0 or -1 as nvram_set. */
int nvram_unset(const char* name);

#ifdef __cplusplus
}
#endif

#endif
