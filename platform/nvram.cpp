// SPDX-License-Identifier: BSD-2-Clause
// File-backed NVRAM store.
//
// Writers take an exclusive flock on "<store>.lock" for the whole
// read-modify-write and replace the store by rename of "<store>.tmp", so
// readers need no lock: they see the old file or the new one, never a mix.
// nvram_get keeps the decoded store and rereads it only when the file's
// identity (device, inode, size, mtime) changed; every writer stamps the new
// file with an mtime later than the old one's, so two versions never look
// alike even when the file system hands the inode out again.
#include "nvram.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "nvram_store.h"

namespace zav_nvram {
namespace {

constexpr char lock_suffix[] = ".lock";
constexpr char temp_suffix[] = ".tmp";
constexpr std::size_t suffix_room = sizeof lock_suffix > sizeof temp_suffix ? sizeof lock_suffix : sizeof temp_suffix;
constexpr mode_t store_mode = 0600;  // the settings hold keys and PINs
constexpr mode_t dir_mode = 0755;
constexpr std::size_t write_chunk = 4096;

class unique_fd {
public:
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result: close can be the first to see a
    // failed write-back.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

struct identity {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
};

identity identity_of(const struct stat& st) { return identity{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

bool same_file(const identity& id, const struct stat& st) {
    return id.present && id.dev == st.st_dev && id.ino == st.st_ino && id.size == st.st_size &&
           id.mtime.tv_sec == st.st_mtim.tv_sec && id.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// One spare byte shows a file that is larger than the bound.  The cache
// buffer backs nvram_get's results; readers for writing use the work buffer,
// so a value from nvram_get can be handed to nvram_set.
char cache_buf[store_max + 1];
char work_buf[store_max + 1];

struct cache_state {
    bool valid = false;
    char path[path_max] = {};
    identity id;
    table records;
} cache;

status system_fault(const char* action, int error) {
    status s;
    s.kind = fault::system;
    s.error = error;
    s.action = action;
    return s;
}

status fault_at(fault kind, std::size_t offset) {
    status s;
    s.kind = kind;
    s.offset = offset;
    return s;
}

bool valid_name(const char* name) { return name != nullptr && name[0] != '\0' && std::strchr(name, '=') == nullptr; }

// Decodes one field of the line [in, end) in place; the output never runs
// ahead of the input, since no byte decodes to more than one.  A name ends at
// the first '='; a value at the end of the line.  The line feed at end stops
// every scan, so the runs between the bytes that matter are found whole.
bool decode_field(char* buf, std::size_t& in, std::size_t end, bool is_name, std::size_t& out) {
    const std::size_t first = out;
    const char* const stops = is_name ? "=\\\n" : "\\\n";
    for (;;) {
        const std::size_t run = std::strcspn(buf + in, stops);  // stops at a NUL too
        if (out != in) std::memmove(buf + out, buf + in, run);
        in += run;
        out += run;
        if (in == end) break;
        const char c = buf[in];
        if (c == '\0') return false;
        if (c == '=') {
            ++in;
            if (out == first) return false;
            buf[out++] = '\0';
            return true;
        }
        // A backslash and the byte it escapes.
        if (in + 1 >= end) return false;
        const char escaped = buf[in + 1];
        if (escaped == '\\')
            buf[out++] = '\\';
        else if (escaped == 'n')
            buf[out++] = '\n';
        else
            return false;
        in += 2;
    }
    if (is_name) return false;
    buf[out++] = '\0';
    return true;
}

// Reports the first damage met and keeps every record that decodes.
status decode(char* buf, std::size_t len, table& out) {
    status st;
    std::size_t in = 0;
    std::size_t used = 0;
    while (in < len) {
        const void* nl = std::memchr(buf + in, '\n', len - in);
        if (nl == nullptr) {
            if (st.kind == fault::none) st = fault_at(fault::truncated, in);
            break;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf);
        const std::size_t record_in = in;
        const std::size_t record_out = used;
        if (!decode_field(buf, in, end, true, used) || !decode_field(buf, in, end, false, used)) {
            used = record_out;
            if (st.kind == fault::none) st = fault_at(fault::malformed, record_in);
        }
        in = end + 1;
    }
    out.data = buf;
    out.size = used;
    return st;
}

status read_store(const char* path, char* buf, table& out, identity& id) {
    out = table{};
    id = identity{};
    // O_NONBLOCK: a FIFO at the path must not hang the caller.
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return errno == ENOENT ? status{} : system_fault("read", errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return system_fault("read", errno);
    if (!S_ISREG(st.st_mode)) return system_fault("read", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

    std::size_t total = 0;
    while (total < store_max + 1) {
        const ssize_t n = ::read(fd.get(), buf + total, store_max + 1 - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_fault("read", errno);
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    id = identity_of(st);
    if (total > store_max) {
        decode(buf, store_max, out);
        status s = fault_at(fault::too_big, store_max);
        s.action = "read";
        return s;
    }
    return decode(buf, total, out);
}

bool join(char (&dest)[path_max], const char* path, const char* suffix) {
    const std::size_t a = std::strlen(path);
    const std::size_t b = std::strlen(suffix);
    if (a + b + 1 > path_max) return false;
    std::memcpy(dest, path, a);
    std::memcpy(dest + a, suffix, b + 1);
    return true;
}

// Creates the store's directory and any missing parents ("mkdir -p").
status ensure_directory(const char* path) {
    char dir[path_max];
    if (!join(dir, path, "")) return system_fault("create the directory of", ENAMETOOLONG);
    char* slash = std::strrchr(dir, '/');
    if (slash == nullptr || slash == dir) return status{};
    *slash = '\0';
    struct stat st;
    if (::stat(dir, &st) == 0) return S_ISDIR(st.st_mode) ? status{} : system_fault("create the directory of", ENOTDIR);

    int first_error = 0;
    for (char* p = dir + 1; *p != '\0'; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        if (::mkdir(dir, dir_mode) != 0 && errno != EEXIST && first_error == 0) first_error = errno;
        *p = '/';
    }
    if (::mkdir(dir, dir_mode) != 0 && errno != EEXIST)
        return system_fault("create the directory of", first_error != 0 ? first_error : errno);
    return status{};
}

// The bytes that are written escaped.
constexpr char escaped_bytes[] = "\\\n";

std::size_t encoded_length(const char* s) {
    std::size_t n = 0;
    for (;;) {
        const std::size_t run = std::strcspn(s, escaped_bytes);
        n += run;
        s += run;
        if (*s == '\0') return n;
        n += 2;
        ++s;
    }
}

std::size_t record_length(const char* name, const char* value) {
    return encoded_length(name) + 1 + encoded_length(value) + 1;
}

class record_writer {
public:
    explicit record_writer(int fd) : fd_(fd), buf_{} {}

    void record(const char* name, const char* value) {
        field(name);
        put('=');
        field(value);
        put('\n');
    }

    // errno of the first failed write, or 0.
    int finish() {
        flush();
        return error_;
    }

private:
    void field(const char* s) {
        for (;;) {
            const std::size_t run = std::strcspn(s, escaped_bytes);
            put(s, run);
            s += run;
            if (*s == '\0') return;
            put('\\');
            put(*s == '\n' ? 'n' : '\\');
            ++s;
        }
    }

    void put(char c) {
        if (used_ == sizeof buf_) flush();
        buf_[used_++] = c;
    }

    void put(const char* s, std::size_t n) {
        while (n > 0) {
            if (used_ == sizeof buf_) flush();
            const std::size_t take = n < sizeof buf_ - used_ ? n : sizeof buf_ - used_;
            std::memcpy(buf_ + used_, s, take);
            used_ += take;
            s += take;
            n -= take;
        }
    }

    void flush() {
        std::size_t done = 0;
        while (done < used_ && error_ == 0) {
            const ssize_t n = ::write(fd_, buf_ + done, used_ - done);
            if (n < 0) {
                if (errno != EINTR) error_ = errno;
            } else {
                done += static_cast<std::size_t>(n);
            }
        }
        used_ = 0;
    }

    int fd_;
    int error_ = 0;
    std::size_t used_ = 0;
    char buf_[write_chunk];
};

// A version's mtime is always later than its predecessor's, even within one
// clock tick or after the clock was set back.
void stamp_later_than(int fd, const identity& old) {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    if (old.present &&
        (t.tv_sec < old.mtime.tv_sec || (t.tv_sec == old.mtime.tv_sec && t.tv_nsec <= old.mtime.tv_nsec))) {
        t = old.mtime;
        if (++t.tv_nsec >= 1000000000L) {
            t.tv_nsec = 0;
            ++t.tv_sec;
        }
    }
    const timespec times[2] = {t, t};
    // Without it the store is still right; only a reread might be missed.
    (void)::futimens(fd, times);
}

// Makes the rename durable.  File systems that cannot sync a directory say
// EINVAL; the rename itself is done by then.
status sync_directory(const char* path) {
    char dir[path_max];
    if (!join(dir, path, "")) return status{};
    char* slash = std::strrchr(dir, '/');
    if (slash == nullptr)
        std::memcpy(dir, ".", sizeof ".");
    else if (slash == dir)
        dir[1] = '\0';
    else
        *slash = '\0';
    unique_fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return status{};
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return system_fault("sync", errno);
    return status{};
}

// Writes the new version to the temporary file and puts it in place.
status replace_store(const char* path, const table& records, const char* name, const char* value, const identity& old) {
    char temp_path[path_max];
    if (!join(temp_path, path, temp_suffix)) return system_fault("write", ENAMETOOLONG);
    // A leftover from a crashed writer; the lock makes the name ours.
    if (::unlink(temp_path) != 0 && errno != ENOENT) return system_fault("write", errno);
    unique_fd fd(::open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, store_mode));
    if (fd.get() < 0) return system_fault("write", errno);

    record_writer out(fd.get());
    bool placed = false;
    std::size_t pos = 0;
    const char* n;
    const char* v;
    while (next(records, pos, n, v)) {
        if (std::strcmp(n, name) != 0) {
            out.record(n, v);
        } else if (value != nullptr && !placed) {
            out.record(name, value);  // keeps the record where it was
            placed = true;
        }
    }
    if (value != nullptr && !placed) out.record(name, value);

    status st;
    if (const int error = out.finish(); error != 0) {
        st = system_fault("write", error);
    } else {
        stamp_later_than(fd.get(), old);
        if (::fsync(fd.get()) != 0 || fd.close() != 0 || ::rename(temp_path, path) != 0)
            st = system_fault("write", errno);
        else
            return sync_directory(path);
    }
    ::unlink(temp_path);
    return st;
}

const table& cached_records() {
    static constexpr table empty{};
    char path[path_max];
    struct stat st;
    if (!store_path(path) || ::stat(path, &st) != 0) return empty;
    if (cache.valid && std::strcmp(cache.path, path) == 0 && same_file(cache.id, st)) return cache.records;

    cache.valid = false;
    table records;
    identity id;
    // Damage and an oversized file still give the records that were read.
    if (read_store(path, cache_buf, records, id).kind == fault::system) return empty;
    std::memcpy(cache.path, path, std::strlen(path) + 1);
    cache.id = id;
    cache.records = records;
    cache.valid = true;
    return cache.records;
}

int result_of(const status& s) {
    switch (s.kind) {
        case fault::none:
            return 0;
        case fault::system:
            errno = s.error;
            break;
        case fault::too_big:
            errno = EFBIG;
            break;
        case fault::bad_name:
            errno = EINVAL;
            break;
        case fault::truncated:
        case fault::malformed:
            errno = EIO;
            break;
    }
    return -1;
}

}  // namespace

bool store_path(char (&path)[path_max]) {
    const char* env = std::getenv("NVRAM_FILE");
    const char* p = (env != nullptr && env[0] != '\0') ? env : default_path;
    const std::size_t n = std::strlen(p);
    if (n + suffix_room > path_max) return false;
    std::memcpy(path, p, n + 1);
    return true;
}

status load(table& out) {
    out = table{};
    char path[path_max];
    if (!store_path(path)) return system_fault("read", ENAMETOOLONG);
    identity id;
    return read_store(path, work_buf, out, id);
}

bool next(const table& t, std::size_t& pos, const char*& name, const char*& value) {
    if (pos >= t.size) return false;
    name = t.data + pos;
    pos += std::strlen(name) + 1;
    value = t.data + pos;
    pos += std::strlen(value) + 1;
    return true;
}

const char* find(const table& t, const char* name) {
    std::size_t pos = 0;
    const char* n;
    const char* v;
    while (next(t, pos, n, v))
        if (std::strcmp(n, name) == 0) return v;
    return nullptr;
}

status update(const char* name, const char* value, bool tolerate_damage) {
    if (!valid_name(name)) return fault_at(fault::bad_name, 0);
    char path[path_max];
    char lock_path[path_max];
    if (!store_path(path) || !join(lock_path, path, lock_suffix)) return system_fault("write", ENAMETOOLONG);
    // Removing from a store that does not exist creates nothing.
    struct stat existing;
    if (value == nullptr && ::stat(path, &existing) != 0 && errno == ENOENT) return status{};
    if (status made = ensure_directory(path); made.kind != fault::none) return made;

    unique_fd lock(::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, store_mode));
    if (lock.get() < 0) return system_fault("lock", errno);
    // Held only for one read-modify-write, so the wait is short.
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return system_fault("lock", errno);

    // Reread under the lock: the cache may predate another writer.
    table records;
    identity old;
    const status read = read_store(path, work_buf, records, old);
    if (read.kind == fault::system || read.kind == fault::too_big) return read;
    const bool damaged = read.kind != fault::none;
    if (damaged && !tolerate_damage) return read;

    const char* current = find(records, name);
    if (!damaged && (value == nullptr ? current == nullptr : current != nullptr && std::strcmp(current, value) == 0))
        return status{};

    std::size_t size = value != nullptr ? record_length(name, value) : 0;
    std::size_t pos = 0;
    const char* n;
    const char* v;
    while (next(records, pos, n, v) && size <= store_max)
        if (std::strcmp(n, name) != 0) size += record_length(n, v);
    if (size > store_max) {
        status s = fault_at(fault::too_big, 0);
        s.action = "write";
        return s;
    }

    const status st = replace_store(path, records, name, value, old);
    cache.valid = false;
    return st;
}

}  // namespace zav_nvram

extern "C" char* nvram_get(const char* name) {
    if (name == nullptr) return nullptr;
    return const_cast<char*>(zav_nvram::find(zav_nvram::cached_records(), name));
}

extern "C" int nvram_set(const char* name, const char* value) {
    if (value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return zav_nvram::result_of(zav_nvram::update(name, value, true));
}

extern "C" int nvram_unset(const char* name) { return zav_nvram::result_of(zav_nvram::update(name, nullptr, true)); }
