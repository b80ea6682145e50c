// SPDX-License-Identifier: BSD-2-Clause
#include "cli.h"

#include <cstring>

namespace standin {

namespace {

// Each row gives the id, long name, short letter (0 for none), whether a value follows, and the
// commands that accept the option. A new option needs an OptId, a row here and a case in
// take_option.
constexpr OptDef kOptions[] = {
    {o_help, "help", 'h', false, c_all},
    {o_index, "index", 'i', true, c_all},
    {o_lf, "lf", 0, false, c_send},
    {o_no_lf, "no-lf", 0, false, c_send},
    {o_service, "service", 0, true, c_notify},
    {o_wlan_hex, "wlan-event-hex", 0, true, c_notify},
    {o_wlan_file, "wlan-event-file", 0, true, c_notify},
    {o_text, "text", 0, true, c_raw},
    {o_hex, "hex", 0, true, c_raw},
    {o_file, "file", 0, true, c_raw},
    {o_repeat_to, "repeat-to", 0, true, c_raw},
    {o_answer, "answer", 0, true, c_serve},
    {o_count, "count", 0, true, c_serve},
    {o_timeout, "timeout", 0, true, c_serve | c_ap},
    {o_idle, "idle", 0, true, c_serve | c_ap},
    {o_full, "full", 0, false, c_serve},
    {o_stray, "stray", 0, true, c_serve},
    {o_pin, "pin", 0, true, c_ap},
    {o_ssid, "ssid", 0, true, c_ap},
    {o_auth, "auth", 0, true, c_ap},
    {o_encr, "encr", 0, true, c_ap},
    {o_key, "key", 0, true, c_ap},
    {o_lock_seconds, "lock-seconds", 0, true, c_ap},
};

struct CommandName {
    const char* name;
    Command command;
};
constexpr CommandName kCommands[] = {
    {"attach", c_attach}, {"detach", c_detach}, {"notify", c_notify}, {"raw", c_raw}, {"serve", c_serve}, {"ap", c_ap},
};

// Adds to the indexes already present, so -i may be repeated. "0,2" yields 0, drops two
// characters, then yields 2 and returns. An empty piece, as in "1," or "1,,2", is refused by
// parse_u64.
void add_indexes(Args& a, string_view list) {
    while (true) {
        const size_t comma = list.find(',');
        const string_view one = list.substr(0, comma);
        uint64_t v = 0;
        if (!parse_u64(one, kMaxIndex, v))
            usage_error("bad index '%.*s' (0 to %u)", static_cast<int>(one.size()), one.data(), kMaxIndex);
        // Refusing duplicates also bounds the array: there are only kMaxIndex + 1 different
        // values, exactly its size, so no separate count check is needed.
        for (size_t i = 0; i < a.index_count; ++i)
            if (a.indexes[i] == v) usage_error("index %u given twice", static_cast<unsigned>(v));
        a.indexes[a.index_count++] = static_cast<unsigned>(v);
        if (comma == string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

// Positional arguments and content options share this one array, which keeps their command-line
// order. Only the pointer is stored, so value must outlive a.
void add_item(Args& a, OptId kind, const char* value) {
    if (a.item_count == kMaxItems) usage_error("more than %zu arguments", kMaxItems);
    a.items[a.item_count++] = Item{kind, value};
}

// Stores or checks one option's value. Whether the option suits the command is left to parse_args,
// since the command word may come later.
void take_option(Args& a, const OptDef& def, const char* value) {
    // Indexed by id, so a repeated option fills the same slot.
    a.seen[def.id] = &def;
    switch (def.id) {
        case o_help:
            a.help = true;
            break;
        case o_index:
            add_indexes(a, value);
            break;
        case o_lf:
            // --lf and --no-lf write the same field, so the later one wins.
            a.lf = 1;
            break;
        case o_no_lf:
            a.lf = 0;
            break;
        case o_service:
            a.service = value;
            break;
        case o_wlan_hex:
        case o_wlan_file:
        case o_text:
        case o_hex:
        case o_file:
            add_item(a, def.id, value);
            break;
        case o_repeat_to:
            if (!parse_u64(value, kMaxDatagram, a.repeat_to))
                usage_error("bad --repeat-to '%s' (0 to %zu)", value, kMaxDatagram);
            a.have_repeat = true;
            break;
        case o_answer:
            // The limit covers the whole array, not each request type.
            if (a.answer_count == 2 * kMaxAnswers) usage_error("more than %zu --answer options", 2 * kMaxAnswers);
            a.answers[a.answer_count++] = value;
            break;
        case o_count:
            // Zero is refused because a count of 0 in Args means unbounded.
            if (!parse_u64(value, UINT64_MAX, a.count) || a.count == 0) usage_error("bad --count '%s'", value);
            break;
        case o_timeout:
            // A timeout of 0 is accepted, which is why have_timeout exists apart from the value:
            // in run_ap it makes the deadline equal the start and ends the loop on its first
            // round.
            if (!parse_seconds(value, a.timeout_ms)) usage_error("bad --timeout '%s'", value);
            a.have_timeout = true;
            break;
        case o_idle:
            if (!parse_seconds(value, a.idle_ms)) usage_error("bad --idle '%s'", value);
            a.have_idle = true;
            break;
        case o_full:
            a.full = true;
            break;
        case o_stray: {
            const string_view v(value);
            const size_t comma = v.find(',');
            uint64_t type = 0;
            // Both halves must be plain numbers: "3,250" means type 3 and 250 ms, provided
            // kMaxDelayMs allows it. The UINT32_MAX bound makes the later cast lossless.
            if (comma == string_view::npos || !parse_u64(v.substr(0, comma), UINT32_MAX, type) ||
                !parse_u64(v.substr(comma + 1), kMaxDelayMs, a.stray_ms) || a.stray_ms == 0)
                usage_error("bad --stray '%s' (TYPE,MS with MS from 1 to %u)", value, kMaxDelayMs);
            a.stray_type = static_cast<uint32_t>(type);
            a.have_stray = true;
            break;
        }
        case o_pin:
            a.pin = value;
            break;
        case o_ssid:
            a.ssid = value;
            break;
        case o_auth:
            a.auth = value;
            break;
        case o_encr:
            a.encr = value;
            break;
        case o_key:
            a.key = value;
            break;
        case o_lock_seconds:
            // Zero is tested after conversion, so "0.0004", which comes to 0 ms, is refused too.
            if (!parse_seconds(value, a.lock_ms) || a.lock_ms == 0) usage_error("bad --lock-seconds '%s'", value);
            a.have_lock = true;
            break;
        case o_option_count:
            break;
    }
}

const OptDef* find_long(string_view name) {
    for (const OptDef& d : kOptions)
        if (name == d.name) return &d;
    return nullptr;
}

const OptDef* find_short(char c) {
    // The test against 0 skips options that have no short letter.
    for (const OptDef& d : kOptions)
        if (d.short_name != 0 && d.short_name == c) return &d;
    return nullptr;
}

}  // namespace

// Options may stand before or after the command word, so the loop only collects, and the checks
// that need the command follow it. Errors exit at once; a is expected to be freshly initialised.
void parse_args(int argc, char** argv, Args& a) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const string_view s(arg);
        // Only the first "--" is dropped; after it, words with a leading dash count as ordinary
        // arguments.
        if (!options_done && s == "--") {
            options_done = true;
            continue;
        }
        // A lone "-" is too short to be an option and falls through as an ordinary word.
        if (!options_done && s.size() > 1 && s[0] == '-') {
            const OptDef* def = nullptr;
            const char* inline_value = nullptr;
            if (s[1] == '-') {
                string_view name = s.substr(2);
                const size_t eq = name.find('=');
                if (eq != string_view::npos) {
                    // For "--count=5" the sign is at 5 within the name, so the value starts at arg
                    // + 8. "--count=" gives an empty value, not a missing one, so the next
                    // argument is not consumed.
                    inline_value = arg + 2 + eq + 1;
                    name = name.substr(0, eq);
                }
                def = find_long(name);
                // The added 2 covers the dashes, and the precision leaves out any "=value" part.
                if (def == nullptr) usage_error("unknown option '%.*s'", static_cast<int>(name.size() + 2), arg);
                if (inline_value != nullptr && !def->takes_value) usage_error("option --%s takes no value", def->name);
            } else {
                def = find_short(s[1]);
                if (def == nullptr) usage_error("unknown option '-%c'", s[1]);
                if (s.size() > 2) {
                    if (!def->takes_value) usage_error("option -%c takes no value", s[1]);
                    // "-i2" gives the value "2"; an equals sign here would be part of the value.
                    inline_value = arg + 2;
                }
            }
            const char* value = inline_value;
            if (def->takes_value && value == nullptr) {
                if (i + 1 >= argc) usage_error("option --%s needs a value", def->name);
                // The next argument is taken as it stands, even when it begins with a dash.
                value = argv[++i];
            }
            take_option(a, *def, value);
            continue;
        }
        if (a.command_text == nullptr) {
            a.command_text = arg;
            continue;
        }
        add_item(a, kPositional, arg);
        // Counted apart from item_count, which also includes options such as --text.
        ++a.positional_count;
    }
    // Help needs no command, but a malformed option anywhere on the line has already ended the
    // process.
    if (a.help) return;
    if (a.command_text == nullptr) usage_error("no command given");
    for (const CommandName& c : kCommands)
        if (string_view(a.command_text) == c.name) a.command = c.command;
    if (a.command == 0) usage_error("unknown command '%s'", a.command_text);
    // The command values are single bits, so one mask test decides: --ssid with serve gives 32 &
    // 16, which is 0, and is refused.
    for (const OptDef* d : a.seen)
        if (d != nullptr && (d->commands & a.command) == 0)
            usage_error("option --%s does not apply to %s", d->name, a.command_text);
    // Without --index the modes work on index 0, so index_count is at least 1 after a normal
    // return.
    if (a.index_count == 0) a.indexes[a.index_count++] = 0;
}

}  // namespace standin
