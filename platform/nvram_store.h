// SPDX-License-Identifier: BSD-2-Clause
// The file-backed NVRAM store behind nvram.h, with the detail the nvram
// command needs for its messages.  Not part of the platform interface.
//
// File format: one record per line, "NAME=VALUE\n".  In both fields a
// backslash is written "\\" and a line feed "\n"; every other byte is written
// as it is.  Names cannot contain '=', so the first '=' of a line ends the
// name.  A last line without its line feed is a torn record and is ignored,
// as are lines that do not decode.
#pragma once

#include <cstddef>

namespace zav_nvram {

// Largest store file read or written.  The settings of one router fit many
// times over; the bound keeps the store's buffers static.
inline constexpr std::size_t store_max = 64 * 1024;

inline constexpr char default_path[] = "/var/lib/nvram/nvram.db";
// Longest store path with its NUL. The buffers built from it live on the
// caller's stack, which on a router is worth keeping short.
inline constexpr std::size_t path_max = 512;

enum class fault {
    none,
    system,     // a system call failed: see error and action
    too_big,    // the store is, or would become, larger than store_max
    truncated,  // the last record lacks its line feed (offset: its first byte)
    malformed,  // a line that does not decode (offset: its first byte)
    bad_name,   // empty or null name, name with '=', null value
};

struct status {
    fault kind = fault::none;
    int error = 0;            // errno, for fault::system
    const char* action = "";  // what failed: "read", "lock", "write", ...
    std::size_t offset = 0;   // for truncated and malformed
};

// Decoded records: "name\0value\0" back to back.
struct table {
    const char* data = nullptr;
    std::size_t size = 0;
};

// The store's path: NVRAM_FILE, or default_path when that is unset or empty.
// False when the path (with the suffixes of the lock and temporary files)
// does not fit path_max.
bool store_path(char (&path)[path_max]);

// Reads the store afresh into a buffer of the module (the one nvram_set
// works in, not the one behind nvram_get).  On fault::system the table is
// empty; on too_big, truncated or malformed it holds the records that were
// read.  A missing file is an empty store and no fault.
status load(table& out);

// Record walk: start with pos = 0; false at the end.
bool next(const table& t, std::size_t& pos, const char*& name, const char*& value);
const char* find(const table& t, const char* name);

// Read-modify-write under the store's lock; a null value removes the name.
// With tolerate_damage a truncated or malformed store is rewritten without
// its broken records; without it the store is left alone and the fault
// returned.  On any fault the store is left as it was.
status update(const char* name, const char* value, bool tolerate_damage);

}  // namespace zav_nvram
