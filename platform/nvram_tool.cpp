// The nvram command: the NVRAM store from the shell.
//
//   nvram get NAME         prints the value and a line feed
//   nvram set NAME=VALUE   the value is everything after the first '='
//   nvram unset NAME
//   nvram show             prints NAME=VALUE for every setting, in store order
//
// Exit status: 0 done; 1 get of an unset name; 2 usage; 3 the store could
// not be read or written, or is damaged (one line on stderr; the store is
// left as it was).  get and show on a damaged store still print what they
// could read, so its settings can be saved before it is repaired.
#include "nvram_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int exit_unset = 1;
constexpr int exit_usage = 2;
constexpr int exit_store = 3;

int usage()
{
    std::fputs("usage: nvram get NAME | set NAME=VALUE | unset NAME | show\n", stderr);
    return exit_usage;
}

bool valid_name(const char* name)
{
    return name[0] != '\0' && std::strchr(name, '=') == nullptr;
}

// The path as the user gave it, also when it is too long to be used.
const char* shown_path()
{
    const char* env = std::getenv("NVRAM_FILE");
    return (env != nullptr && env[0] != '\0') ? env : zav_nvram::default_path;
}

int report(const zav_nvram::status& s)
{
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

void print(const char* text)
{
    std::fwrite(text, 1, std::strlen(text), stdout);
}

int finish_output(int code)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "nvram: standard output: %s\n", std::strerror(errno));
        return exit_store;
    }
    return code;
}

int get(const char* name)
{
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

int show()
{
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

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const char* command = argv[1];
    if (std::strcmp(command, "show") == 0)
        return argc == 2 ? show() : usage();
    if (argc != 3)
        return usage();
    char* arg = argv[2];

    if (std::strcmp(command, "get") == 0)
        return valid_name(arg) ? get(arg) : usage();
    if (std::strcmp(command, "unset") == 0)
        return valid_name(arg) ? report(zav_nvram::update(arg, nullptr, false)) : usage();
    if (std::strcmp(command, "set") == 0) {
        char* eq = std::strchr(arg, '=');
        if (eq == nullptr || eq == arg)
            return usage();
        *eq = '\0';
        return report(zav_nvram::update(arg, eq + 1, false));
    }
    return usage();
}
