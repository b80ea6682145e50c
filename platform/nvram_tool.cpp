// SPDX-License-Identifier: BSD-2-Clause
// The nvram command: the NVRAM store from the shell.
//
//   nvram get NAME         prints the value and a line feed
//   nvram set NAME=VALUE   the value is everything after the first '='
//   nvram unset NAME
//   nvram show             prints NAME=VALUE for every setting, in store order
//   nvram load FILE        sets every NAME=VALUE line of FILE (a seed file)
//
// Exit status: 0 done; 1 get of an unset name; 2 usage, or a load file that
// cannot be read or holds a bad line (nothing set); 3 the store could not be
// read or written, or is damaged (one line on stderr; the store is left as
// it was).  get and show on a damaged store still print what they
// could read, so its settings can be saved before it is repaired.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvram_store.h"

namespace {

constexpr int exit_unset = 1;
constexpr int exit_usage = 2;
constexpr int exit_store = 3;

int usage() {
    std::fputs("usage: nvram get NAME | set NAME=VALUE | unset NAME | show | load FILE\n", stderr);
    return exit_usage;
}

bool valid_name(const char* name) { return name[0] != '\0' && std::strchr(name, '=') == nullptr; }

// The path as the user gave it, also when it is too long to be used.
const char* shown_path() {
    const char* env = std::getenv("NVRAM_FILE");
    return (env != nullptr && env[0] != '\0') ? env : zav_nvram::default_path;
}

int report(const zav_nvram::status& s) {
    using zav_nvram::fault;
    const char* path = shown_path();
    switch (s.kind) {
        case fault::none:
            return 0;
        case fault::system:
            std::fprintf(stderr, "nvram: %s: cannot %s the store: %s\n", path, s.action, std::strerror(s.error));
            break;
        case fault::too_big:
            std::fprintf(stderr, "nvram: %s: the store %s larger than %zu bytes\n", path,
                         std::strcmp(s.action, "write") == 0 ? "would be" : "is", zav_nvram::store_max);
            break;
        case fault::truncated:
            std::fprintf(stderr, "nvram: %s: truncated store: incomplete record at byte %zu\n", path, s.offset);
            break;
        case fault::malformed:
            std::fprintf(stderr, "nvram: %s: damaged store: malformed record at byte %zu\n", path, s.offset);
            break;
        case fault::bad_name:
            return usage();
    }
    return exit_store;
}

void print(const char* text) { std::fwrite(text, 1, std::strlen(text), stdout); }

int finish_output(int code) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "nvram: standard output: %s\n", std::strerror(errno));
        return exit_store;
    }
    return code;
}

int get(const char* name) {
    zav_nvram::table records;
    const zav_nvram::status st = zav_nvram::load(records);
    const char* value = zav_nvram::find(records, name);
    if (value != nullptr) {
        print(value);
        print("\n");
    }
    const int code = finish_output(value != nullptr ? 0 : exit_unset);
    return st.kind != zav_nvram::fault::none ? report(st) : code;
}

int show() {
    zav_nvram::table records;
    const zav_nvram::status st = zav_nvram::load(records);
    std::size_t pos = 0;
    const char* name;
    const char* value;
    while (zav_nvram::next(records, pos, name, value)) {
        print(name);
        print("=");
        print(value);
        print("\n");
    }
    const int code = finish_output(0);
    return st.kind != zav_nvram::fault::none ? report(st) : code;
}

// A load file larger than the store could never fit in it.
char load_text[zav_nvram::store_max + 1];

bool read_load_file(const char* file, std::size_t& size) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "nvram: %s: cannot read the file: %s\n", file, std::strerror(errno));
        return false;
    }
    size = 0;
    ssize_t n = 0;
    while (size < sizeof load_text && (n = read(fd, load_text + size, sizeof load_text - size)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        size += static_cast<std::size_t>(n);
    }
    const int err = errno;
    close(fd);
    if (n < 0) {
        std::fprintf(stderr, "nvram: %s: cannot read the file: %s\n", file, std::strerror(err));
        return false;
    }
    if (size > zav_nvram::store_max) {
        std::fprintf(stderr, "nvram: %s: the file is larger than %zu bytes\n", file, zav_nvram::store_max);
        return false;
    }
    return true;
}

// Blank (spaces and tabs only) or a comment ('#' first after them): skipped.
bool skipped_line(const char* line, std::size_t len) {
    std::size_t i = 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i == len || line[i] == '#';
}

// Each NAME=VALUE line is one set of its own.  The whole file is checked
// before the first set, so a file with a bad line changes nothing.
int load(const char* file) {
    std::size_t size = 0;
    if (!read_load_file(file, size)) return exit_usage;
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t number = 0;
        for (std::size_t pos = 0; pos < size;) {
            char* line = load_text + pos;
            char* lf = static_cast<char*>(std::memchr(line, '\n', size - pos));
            const std::size_t len = lf != nullptr ? static_cast<std::size_t>(lf - line) : size - pos;
            pos += len + 1;
            ++number;
            if (skipped_line(line, len)) continue;
            char* eq = static_cast<char*>(std::memchr(line, '=', len));
            if (pass == 0) {
                // A value holds no NUL; a name does not start with a blank.
                if (eq == nullptr || eq == line || line[0] == ' ' || line[0] == '\t' ||
                    std::memchr(line, '\0', len) != nullptr) {
                    std::fprintf(stderr, "nvram: %s:%zu: not a NAME=VALUE line: nothing set\n", file, number);
                    return exit_usage;
                }
                continue;
            }
            *eq = '\0';
            line[len] = '\0';  // the line feed, or the byte past a last line without one
            if (const int code = report(zav_nvram::update(line, eq + 1, false)); code != 0) return code;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* command = argv[1];
    if (std::strcmp(command, "show") == 0) return argc == 2 ? show() : usage();
    if (argc != 3) return usage();
    char* arg = argv[2];

    if (std::strcmp(command, "get") == 0) return valid_name(arg) ? get(arg) : usage();
    if (std::strcmp(command, "load") == 0) return load(arg);
    if (std::strcmp(command, "unset") == 0)
        return valid_name(arg) ? report(zav_nvram::update(arg, nullptr, false)) : usage();
    if (std::strcmp(command, "set") == 0) {
        char* eq = std::strchr(arg, '=');
        if (eq == nullptr || eq == arg) return usage();
        *eq = '\0';
        return report(zav_nvram::update(arg, eq + 1, false));
    }
    return usage();
}
