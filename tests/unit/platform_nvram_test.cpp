// SPDX-License-Identifier: BSD-2-Clause
// The file-backed NVRAM store through its C interface, on real files in a
// temporary directory, with real processes for the concurrent cases.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "nvram.h"

namespace {

namespace fs = std::filesystem;

// The documented bound of the store file.
constexpr std::size_t store_max = 64 * 1024;
constexpr uid_t nobody = 65534;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Runs f in a child process and gives its exit status (128 + signal when it
// was killed).  Assertions do not cross the fork, so f returns a code.
template <class F>
int in_child(F f) {
    const pid_t pid = fork();
    if (pid == 0) _exit(f());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// As root, permission bits only bind another user.
bool become_unprivileged() {
    if (geteuid() != 0) return true;
    return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
}

std::string get(const char* name) {
    const char* v = nvram_get(name);
    return v ? std::string(v) : std::string("(unset)");
}

class PlatformNvram : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zav-nvram-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);  // the unprivileged children must reach it
        use(dir_ + "/nvram.db");
    }

    void TearDown() override {
        unsetenv("NVRAM_FILE");
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir_, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    void use(const std::string& path) {
        path_ = path;
        setenv("NVRAM_FILE", path_.c_str(), 1);
    }

    std::string dir_;
    std::string path_;
};

TEST_F(PlatformNvram, ValuesRoundTrip) {
    std::string every_byte;
    for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
    const struct {
        const char* name;
        std::string value;
    } cases[] = {
        {"plain", "value"},
        {"equals", "a=b==c="},
        {"lines", "one\ntwo\n\nthree\n"},
        {"backslash", "a\\b\\\\c\\"},
        {"escape_lookalike", "\\n is not a line feed"},
        {"crlf", "x\r\ny"},
        {"every_byte", every_byte},
        {"name\\with\nodd\tbytes", "v"},
        {"empty", ""},
    };
    for (const auto& c : cases) ASSERT_EQ(nvram_set(c.name, c.value.c_str()), 0) << c.name;
    for (const auto& c : cases) EXPECT_EQ(get(c.name), c.value) << c.name;

    // Records are lines in documented form; nothing is left beside the store.
    EXPECT_EQ(read_file(path_).substr(0, 30), "plain=value\nequals=a=b==c=\nlin");
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));

    // Replacing keeps the others, and a fresh process reads the same.
    ASSERT_EQ(nvram_set("lines", "1\n2"), 0);
    EXPECT_EQ(in_child([&] {
                  for (const auto& c : cases)
                      if (std::strcmp(c.name, "lines") != 0 && get(c.name) != c.value) return 1;
                  return get("lines") == "1\n2" ? 0 : 2;
              }),
              0);
}

TEST_F(PlatformNvram, MissingStoreIsEmptyAndFirstWriteCreatesIt) {
    use(dir_ + "/var/lib/nvram/nvram.db");
    EXPECT_EQ(nvram_get("anything"), nullptr);
    EXPECT_EQ(nvram_unset("anything"), 0);
    EXPECT_FALSE(fs::exists(dir_ + "/var"));  // nothing to write yet

    ASSERT_EQ(nvram_set("a", "1"), 0);
    EXPECT_EQ(get("a"), "1");
    EXPECT_TRUE(fs::is_regular_file(path_));
}

TEST_F(PlatformNvram, EmptyValueIsNotUnset) {
    ASSERT_EQ(nvram_set("e", ""), 0);
    const char* v = nvram_get("e");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "");
    ASSERT_EQ(nvram_unset("e"), 0);
    EXPECT_EQ(nvram_get("e"), nullptr);
    EXPECT_EQ(nvram_unset("e"), 0);
}

TEST_F(PlatformNvram, InvalidArgumentsFail) {
    EXPECT_EQ(nvram_get(nullptr), nullptr);
    EXPECT_EQ(nvram_set(nullptr, "x"), -1);
    EXPECT_EQ(nvram_set("", "x"), -1);
    EXPECT_EQ(nvram_set("a=b", "x"), -1);
    EXPECT_EQ(nvram_set("a", nullptr), -1);
    EXPECT_EQ(nvram_unset("a=b"), -1);
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PlatformNvram, DamagedStoreKeepsCompleteRecords) {
    // A malformed line in the middle and a record torn at the end.
    write_file(path_, "a=1\nb=x\\ny\nno equals sign\nbad\\q=2\nc=3\nd=tor");
    EXPECT_EQ(get("a"), "1");
    EXPECT_EQ(get("b"), "x\ny");
    EXPECT_EQ(get("c"), "3");
    EXPECT_EQ(get("d"), "(unset)");
    EXPECT_EQ(get("no equals sign"), "(unset)");

    // A write keeps what could be read and drops the broken records.
    ASSERT_EQ(nvram_set("e", "5"), 0);
    EXPECT_EQ(read_file(path_), "a=1\nb=x\\ny\nc=3\ne=5\n");
}

TEST_F(PlatformNvram, SeesEveryChangeOfAnotherProcess) {
    ASSERT_EQ(nvram_set("k", "v00"), 0);
    // Same length every time: only the file's identity tells the versions apart.
    for (int i = 1; i < 40; ++i) {
        ASSERT_EQ(get("k").size(), 3u);  // loads the cache
        char value[8];
        std::snprintf(value, sizeof value, "v%02d", i);
        ASSERT_EQ(in_child([&] { return nvram_set("k", value) == 0 ? 0 : 1; }), 0);
        ASSERT_EQ(get("k"), value) << "after change " << i;
    }
}

TEST_F(PlatformNvram, ValueFromGetCanBeStored) {
    ASSERT_EQ(nvram_set("a", "shared text"), 0);
    ASSERT_EQ(nvram_set("b", nvram_get("a")), 0);
    EXPECT_EQ(get("b"), "shared text");
}

TEST_F(PlatformNvram, ConcurrentWritersLoseNothing) {
    constexpr int writers = 2;
    constexpr int per_writer = 200;
    pid_t pids[writers];
    for (int w = 0; w < writers; ++w) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            int failures = 0;
            for (int i = 0; i < per_writer; ++i) {
                const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                const std::string value = "value " + std::to_string(i * 7 + w);
                failures += nvram_set(name.c_str(), value.c_str()) != 0;
            }
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int missing = 0;
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < per_writer; ++i) {
            const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            missing += get(name.c_str()) != "value " + std::to_string(i * 7 + w);
        }
    EXPECT_EQ(missing, 0);
}

TEST_F(PlatformNvram, ReadersAndKilledWritersSeeWholeVersions) {
    const std::string a(20000, 'a');
    const std::string b(30000, 'b');
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(nvram_set("big", a.c_str()), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < 100000; ++i) (void)nvram_set("big", (i % 2 ? a : b).c_str());
            _exit(0);
        }
        // Read while the writer runs, then kill it wherever it is.
        int torn = 0;
        for (int i = 0; i < 200 + round * 100; ++i) {
            const std::string now = get("big");
            torn += now != a && now != b;
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(torn, 0) << "round " << round;
        const std::string now = get("big");
        EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        const std::string raw = read_file(path_);
        EXPECT_TRUE(!raw.empty() && raw.back() == '\n');
    }
    // The next writer copes with the dead one's temporary file.
    ASSERT_EQ(nvram_set("after", "1"), 0);
    EXPECT_EQ(get("after"), "1");
}

TEST_F(PlatformNvram, SizeBoundAtItsEdge) {
    // "big=" + value + "\n" fills the store exactly.
    const std::string fits(store_max - 5, 'x');
    ASSERT_EQ(nvram_set("big", fits.c_str()), 0);
    EXPECT_EQ(get("big"), fits);
    const std::string before = read_file(path_);
    EXPECT_EQ(before.size(), store_max);

    EXPECT_EQ(nvram_set("big", (fits + "x").c_str()), -1);
    EXPECT_EQ(nvram_set("more", "1"), -1);
    EXPECT_EQ(read_file(path_), before);
    EXPECT_EQ(get("big"), fits);

    // Escapes count as written: a line feed takes two bytes.
    EXPECT_EQ(nvram_set("big", (std::string(store_max - 6, 'x') + "\n").c_str()), -1);
    EXPECT_EQ(nvram_set("big", (std::string(store_max - 7, 'x') + "\n").c_str()), 0);
}

TEST_F(PlatformNvram, OversizedStoreIsReadButNotRewritten) {
    std::string content = "a=1\n";
    content += "pad=" + std::string(store_max, 'p') + "\n";
    content += "z=2\n";
    write_file(path_, content);
    EXPECT_EQ(get("a"), "1");
    EXPECT_EQ(get("z"), "(unset)");  // beyond the bound
    EXPECT_EQ(nvram_set("b", "1"), -1);
    EXPECT_EQ(read_file(path_), content);
}

TEST_F(PlatformNvram, StoreThatCannotBeUsed) {
    // A directory at the store's path.
    ASSERT_TRUE(fs::create_directory(path_));
    EXPECT_EQ(nvram_get("a"), nullptr);
    EXPECT_EQ(nvram_set("a", "1"), -1);
    EXPECT_TRUE(fs::is_directory(path_));

    // A regular file where its directory should be.
    write_file(dir_ + "/file", "x");
    use(dir_ + "/file/nvram.db");
    EXPECT_EQ(nvram_set("a", "1"), -1);
    EXPECT_EQ(read_file(dir_ + "/file"), "x");
}

TEST_F(PlatformNvram, UnwritableStoreIsLeftAlone) {
    const std::string sub = dir_ + "/ro";
    ASSERT_TRUE(fs::create_directory(sub));
    use(sub + "/nvram.db");
    ASSERT_EQ(nvram_set("a", "1"), 0);
    const std::string before = read_file(path_);
    chmod(path_.c_str(), 0644);
    chmod((path_ + ".lock").c_str(), 0666);  // so the failure is the directory's
    chmod(sub.c_str(), 0555);

    EXPECT_EQ(in_child([] {
                  if (!become_unprivileged()) return 10;
                  if (get("a") != "1") return 11;
                  return nvram_set("a", "2") == -1 && nvram_set("b", "1") == -1 ? 0 : 12;
              }),
              0);
    EXPECT_EQ(read_file(path_), before);
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(PlatformNvram, UnreadableStoreIsNotReplaced) {
    // The directory is writable, so only the failed read stops a rename
    // over settings that were never seen.
    ASSERT_EQ(nvram_set("a", "1"), 0);
    const std::string before = read_file(path_);
    chmod(path_.c_str(), 0);
    chmod((path_ + ".lock").c_str(), 0666);
    chmod(dir_.c_str(), 0777);

    EXPECT_EQ(in_child([] {
                  if (!become_unprivileged()) return 10;
                  if (nvram_get("a") != nullptr) return 11;
                  return nvram_set("b", "1") == -1 ? 0 : 12;
              }),
              0);
    EXPECT_EQ(read_file(path_), before);
}

}  // namespace
