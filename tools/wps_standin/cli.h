// SPDX-License-Identifier: BSD-2-Clause
// The command line: commands, options and what they leave for the modes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire.h"

namespace standin {

inline constexpr size_t kMaxItems = 1024;  // ordered lines and pieces from the command line
inline constexpr size_t kMaxAnswers = 16;  // answers sent per request of one type

enum Command : unsigned { c_attach = 1, c_detach = 2, c_notify = 4, c_raw = 8, c_serve = 16, c_ap = 32 };
constexpr unsigned c_send = c_attach | c_detach | c_notify | c_raw;
constexpr unsigned c_all = c_send | c_serve | c_ap;

enum OptId {
    o_help,
    o_index,
    o_lf,
    o_no_lf,
    o_service,
    o_wlan_hex,
    o_wlan_file,
    o_text,
    o_hex,
    o_file,
    o_repeat_to,
    o_answer,
    o_count,
    o_timeout,
    o_idle,
    o_full,
    o_stray,
    o_pin,
    o_ssid,
    o_auth,
    o_encr,
    o_key,
    o_lock_seconds,
    o_option_count,  // not an option: the number of them
};

struct OptDef {
    OptId id;
    const char* name;
    char short_name;
    bool takes_value;
    unsigned commands;  // where the option applies
};

// What follows the command word, in command-line order: positional arguments
// and the options that add lines or pieces.
struct Item {
    OptId kind;  // o_help stands for a positional argument
    const char* value;
};
constexpr OptId kPositional = o_help;

struct Args {
    unsigned command = 0;
    const char* command_text = nullptr;
    bool help = false;
    unsigned indexes[kMaxIndex + 1];
    size_t index_count = 0;
    int lf = -1;  // -1: the command's default
    const char* service = nullptr;
    Item items[kMaxItems];
    size_t item_count = 0;
    size_t positional_count = 0;
    bool have_repeat = false;
    uint64_t repeat_to = 0;
    const char* answers[2 * kMaxAnswers];
    size_t answer_count = 0;
    uint64_t count = 0;  // 0: unbounded
    uint64_t timeout_ms = 0;
    bool have_timeout = false;
    uint64_t idle_ms = 0;
    bool have_idle = false;
    bool full = false;
    bool have_stray = false;
    uint32_t stray_type = 0;
    uint64_t stray_ms = 0;
    const char* pin = nullptr;  // ap
    const char* ssid = nullptr;
    const char* auth = nullptr;
    const char* encr = nullptr;
    const char* key = nullptr;
    bool have_lock = false;
    uint64_t lock_ms = 0;
    const OptDef* seen[o_option_count] = {};
};

void parse_args(int argc, char** argv, Args& a);

extern const char kHelp[];

}  // namespace standin
