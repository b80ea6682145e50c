// SPDX-License-Identifier: BSD-2-Clause
// The HTTP reader, step engine, error replies and description serving, fed
// real bytes through a real socketpair: the engine reads one end, the test
// writes the request into the other end in chosen pieces and reads the reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "WFADevice.h"
#include "test_support.h"
#include "upnp.h"

namespace {

using namespace std::string_literals;
using test_support::attach_by_hand;
using test_support::fake_interface;

// This is the program's one global context, so a test reads the engine's results (lines, body,
// status, header fields) straight from it after a run. SetUp resets it before a test and TearDown
// zeroes it, but nothing clears it between two requests inside one test.
engine_context& ctx = upnp_context;

// The reading steps of the HTTP table, without the dispatch.
const fsm_step read_steps[] = {
    {upnp_http_fsm_init, 0},
    {read_headers, 0},
    {parse_method, reinterpret_cast<uintptr_t>(upnp_http_methods)},
    {parse_uri, 0},
    {parse_msghdr, 0},
    {read_body, 0},
    {nullptr, 0},
};

// Stops once the header block is split into lines, so a test can look at the raw lines and at the
// reader's own result. Even an empty request line passes here, because no step looks for a method.
const fsm_step header_steps[] = {
    {upnp_http_fsm_init, 0},
    {read_headers, 0},
    {nullptr, 0},
};

// The short error form is the status line with its own CR LF and nothing more, not even a blank
// line. It is expected when no method has matched and for methods other than POST and M-POST.
std::string short_error(const std::string& text) { return "HTTP/1.1 " + text + "\r\n"; }

// The long form, expected after POST and M-POST. The status text appears three times: in the
// status line, in the title and in the body.
std::string long_error(const std::string& text) {
    return "HTTP/1.1 " + text + "\r\nContent-Type: text/xml\r\n\r\n<title>" + text + "</title><body>" + text +
           "</body>\r\n";
}

// Replies are compared byte for byte with this text, so the order and spelling of the fields
// matter as much as their values.
std::string description_header(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\nPragma: no-cache\r\n\r\n";
}

// A GET request line with header lines padded so that the whole request is
// exactly `total` bytes; with `terminated` it ends in the blank line.
std::string sized_request(size_t total, bool terminated) {
    // The head is 30 bytes and the tail 4 or 2, so `total` must be at least 34 with the blank line
    // or 32 without. The subtraction below is unsigned and would wrap for anything smaller.
    std::string head = "GET /nothing HTTP/1.1\r\nX-Pad: ";
    // The unterminated form still ends its last header line properly. What it lacks is the blank
    // line, so the reader has to go on asking for more.
    std::string tail = terminated ? "\r\n\r\n" : "\r\n";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

// The request line takes a place in the line table too, so 63 header lines make 64 lines in all
// and 64 make 65. The closing blank line is not counted.
std::string lines_request(int header_lines) {
    std::string r = "GET /nothing HTTP/1.1\r\n";
    for (int i = 0; i < header_lines; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
    return r + "\r\n";
}

// One connection: the engine's end and the client's end of a socketpair.
// The request goes in from a writer thread piece by piece, each piece only
// once the engine has taken the previous one off the socket, so every piece
// arrives in a receive of its own.
class Connection {
public:
    // SOCK_STREAM behaves like the real connection. SOCK_SEQPACKET keeps the boundary of each
    // send, which records() depends on.
    explicit Connection(int type = SOCK_STREAM) {
        int sv[2];
        if (socketpair(AF_UNIX, type, 0, sv) != 0) abort();
        server_ = sv[0];
        client_ = sv[1];
        // The engine may close its own descriptor while the writer is still polling the queue, so
        // the writer polls a duplicate whose number stays valid. The duplicate also holds the
        // engine's end open, so the client sees no end of stream until it is closed as well.
        watch_ = dup(server_);  // for the writer's queue check; closed when it ends
    }
    // The writer must be joined before anything is closed, since it uses client_ and destroying a
    // joinable std::thread ends the process.
    ~Connection() {
        finish();
        if (server_ >= 0) close(server_);
        if (client_ >= 0) close(client_);
    }

    int server() const { return server_; }
    int client() const { return client_; }
    // Setting -1 keeps the destructor from closing the same number again, which by then could
    // belong to another descriptor.
    void close_client() {
        close(client_);
        client_ = -1;
    }
    // upnp_http_process closes the engine's end itself.
    void server_closed() { server_ = -1; }

    // Call this at most once per Connection: assigning over a joinable thread terminates the
    // process, and the first writer closes watch_ when it ends. With end_stream false the sending
    // side stays open, so the engine has to stop by its own count and not at an end of stream.
    void feed(std::vector<std::string> pieces, bool end_stream = true) {
        writer_ = std::thread([this, pieces = std::move(pieces), end_stream] {
            for (size_t i = 0; i < pieces.size(); ++i) {
                // The first piece has nothing ahead of it, so the wait starts with the second.
                // Without it, two pieces could merge in the socket's queue and be taken by a
                // single receive.
                if (i > 0) wait_drained();
                if (!write_all(pieces[i])) break;
            }
            // Only the sending direction is shut, so the engine sees the end of the request while
            // the client can still read the reply.
            if (end_stream) shutdown(client_, SHUT_WR);
            close(watch_);
            watch_ = -1;
        });
    }

    // Waits for the writer, then reads the reply up to the end of the stream.
    std::string reply() {
        // finish() has to come first: it makes sure the duplicate of the engine's end is closed.
        // Otherwise the read below would wait for an end of stream that cannot come.
        finish();
        return test_support::read_to_end(client_);
    }

    // The reply as the sender's separate sends (one record each on SOCK_SEQPACKET).
    std::vector<std::string> records() {
        finish();
        std::vector<std::string> out;
        // A record longer than the buffer would be cut off by recv on a SOCK_SEQPACKET socket, so
        // the size must stay above the largest single send expected.
        static char buf[16384];
        for (;;) {
            ssize_t n = recv(client_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // May be called repeatedly; reply(), records(), run() and the destructor all do. The flag is
    // set before the join so that a writer waiting in wait_drained() leaves at its next poll and
    // not after ten seconds; it then sends what is left without waiting. If feed() was never
    // called, the duplicate is closed here.
    void finish() {
        engine_done_ = true;
        if (writer_.joinable()) writer_.join();
        if (watch_ >= 0) {
            close(watch_);
            watch_ = -1;
        }
    }

    // Bytes sent to the engine's end and not yet received. After finish() the duplicate is gone,
    // so the count comes from server_, which must then still be open; -1 means the query failed.
    int queued() const {
        int n = 0;
        return ioctl(watch_ >= 0 ? watch_ : server_, FIONREAD, &n) == 0 ? n : -1;
    }

private:
    // send may take only part of a piece, so the loop goes on from the offset reached. False means
    // the engine's end no longer accepts data, and feed() then drops the remaining pieces.
    bool write_all(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = send(client_, s.data() + off, s.size() - off, 0);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    void wait_drained() {
        // The deadline keeps a reader that stops receiving from hanging the test. When it passes,
        // the next piece is simply sent and the comparison in the test shows what went wrong.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!engine_done_ && std::chrono::steady_clock::now() < deadline) {
            int n = 0;
            // An empty queue means the previous piece has been received in full. A failed query
            // ends the wait too, since there is nothing left to poll.
            if (ioctl(watch_, FIONREAD, &n) != 0 || n == 0) return;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    int server_ = -1;
    int client_ = -1;
    int watch_ = -1;
    // Set by the test's thread while the writer reads it, hence atomic. watch_ needs no such care,
    // because the test's thread touches it after the join.
    std::atomic<bool> engine_done_{false};
    std::thread writer_;
};

class HttpTest : public ::testing::Test {
protected:
    // Sends here pass no flags, so writing to a closed peer would raise SIGPIPE and kill the whole
    // test program. Ignored, it becomes an ordinary send error, which write_all() and the
    // failed-send check in ErrorReplyForms rely on.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        test_support::reset_context(ctx);
        // -1 equals none of the methods, the state in which an error reply takes the short form.
        ctx.method = -1;
        lan = fake_interface(0, "192.168.1.1");
        // The context works with this very `lan` and not a copy: tests change lan.addr afterwards
        // and the next request sees the new address.
        test_support::serve_on(ctx, lan);
        ctx.reply_peer = &ctx.peer_addr;
    }

    // The context still refers to `lan`, which dies with the fixture, and to sockets already
    // closed, so it is wiped before the next test.
    void TearDown() override { memset(&ctx, 0, sizeof ctx); }

    // Runs a step table over the pieces; the reply end stays open.
    int run(Connection& c, const fsm_step* steps, std::vector<std::string> pieces, bool end_stream = true) {
        // The engine takes the request from the same socket that replies go to. It runs on this
        // thread while the writer feeds the other end, and finish() joins the writer before the
        // caller looks at the context or the queue.
        ctx.reply_socket = c.server();
        c.feed(std::move(pieces), end_stream);
        int r = upnp_http_fsm_engine(&ctx, steps);
        c.finish();
        return r;
    }

    // One whole connection through upnp_http_process; returns the reply.
    std::string exchange(std::vector<std::string> pieces, bool end_stream = true) {
        // upnp_http_process closes the descriptor it is given, so server_closed() must follow at
        // once to keep the destructor from closing it again. Results stay in the context
        // afterwards, and the next exchange in the same test starts from them.
        Connection c;
        c.feed(std::move(pieces), end_stream);
        upnp_http_process(&ctx, c.server());
        c.server_closed();
        return c.reply();
    }

    // Copies the texts, so the expected lines can be compared as whole strings. The body is taken
    // by its length instead, so a zero byte inside it would not cut it short.
    std::vector<std::string> lines() const { return {ctx.lines, ctx.lines + ctx.line_count}; }
    std::string body() const { return {ctx.body, static_cast<size_t>(ctx.body_len)}; }

    lan_interface lan{};
};

// ---------------------------------------------------------------------------
// Finding lines

struct LineCase {
    const char* name;
    std::string request;
    // Expected lines, the request line first, without the line ends that were recognised. `body`
    // is whatever followed the block in the same receive.
    std::vector<std::string> lines;
    std::string body;
};

// Whether a CR LF or a bare LF ends a line depends on the bytes after it too. In "A: x\n\r\nB: y"
// the LF is followed by CR LF and stays text, while the CR LF before B ends the line. The reader
// therefore cannot judge a line end until it has seen what follows, which is what the split tests
// press on.
const std::vector<LineCase> line_cases = {
    {"request line alone", "GET / HTTP/1.1\r\n\r\n", {"GET / HTTP/1.1"}, ""},
    {"bare LF and LF LF", "GET / HTTP/1.1\nA: 1\nB: 2\n\n", {"GET / HTTP/1.1", "A: 1", "B: 2"}, ""},
    {"mixed ends, body after", "GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\r\nxyz", {"GET / HTTP/1.1", "A: 1", "B: 2"}, "xyz"},
    // CR LF LF: the first LF ends the line alone, so its CR stays in the line.
    {"CR LF LF", "GET / HTTP/1.1\r\n\nrest", {"GET / HTTP/1.1\r"}, "rest"},
    // A bare LF followed by CR LF ends no line: it stays inside the line.
    {"LF then CR LF", "GET / HTTP/1.1\nA: x\n\r\nB: y\n\n", {"GET / HTTP/1.1", "A: x\n", "B: y"}, ""},
    {"empty request line", "\r\n\r\n", {""}, ""},
    // CR LF and a CR that no LF follows end no line either.
    {"CR not followed by LF", "GET / HTTP/1.1\r\n\rX: 1\r\n\r\n", {"GET / HTTP/1.1\r\n\rX: 1"}, ""},
};

TEST_F(HttpTest, LinesAndBodyOfOneReceive) {
    for (const LineCase& lc : line_cases) {
        SCOPED_TRACE(lc.name);
        Connection c;
        ASSERT_EQ(run(c, header_steps, {lc.request}), 0);
        EXPECT_EQ(lines(), lc.lines);
        EXPECT_EQ(body(), lc.body);
        // The scan stops exactly where the body starts. In the mixed case the block is 16 + 5 + 8
        // = 29 bytes and "xyz" adds 3, so scan_pos is 29, body_len 3 and msg_len 32.
        EXPECT_EQ(ctx.scan_pos + ctx.body_len, ctx.msg_len);
    }
}

TEST_F(HttpTest, LinesFoundWhereverTheReceivesSplitTheBlock) {
    // Every split of the header block into two receives, the CR LF pairs
    // and blank lines included, gives the same lines as one receive.
    for (const LineCase& lc : line_cases) {
        // With a body, the outcome would depend on the split: the header reader stops once the
        // block is complete, so body bytes of a later receive would not be in the context yet.
        if (!lc.body.empty()) continue;
        // Both pieces are non-empty for each k. "GET / HTTP/1.1\r\n\r\n" has 18 bytes and so is
        // tried at 17 places, four bytes of line ends among them.
        for (size_t k = 1; k < lc.request.size(); ++k) {
            SCOPED_TRACE(std::string(lc.name) + " split at " + std::to_string(k));
            Connection c;
            ASSERT_EQ(run(c, header_steps, {lc.request.substr(0, k), lc.request.substr(k)}), 0);
            EXPECT_EQ(lines(), lc.lines);
            EXPECT_EQ(ctx.body_len, 0);
        }
    }
}

TEST_F(HttpTest, CrLfSplitOverReceivesOfOneByteEach) {
    // These 33 bytes become 33 receives, so each CR and its LF arrive apart. The 404 shows that
    // the block was still recognised, parsed and dispatched, since no device is attached.
    const std::string req = "GET /nothing HTTP/1.1\r\nSID: a\r\n\r\n";
    std::vector<std::string> bytes;
    for (char ch : req) bytes.emplace_back(1, ch);
    EXPECT_EQ(exchange(bytes), short_error("404 Not Found"));
}

TEST_F(HttpTest, EndOfStreamOrNothingBeforeTheBlockEndsGetsNoReply) {
    for (const std::string& partial :
         {""s, "GET /nothing HTTP/1.1\r\nHost: a"s, "GET /nothing HTTP/1.1\r\n\r"s, "GET /nothing HTTP/1.1\n"s}) {
        SCOPED_TRACE(partial);
        Connection c;
        // -2 means the peer went away and nobody is left to answer. Status is 500 all the same, so
        // it is the result and not the status that keeps the reply from being sent, as the empty
        // exchange below confirms.
        EXPECT_EQ(run(c, header_steps, {partial}), -2);
        EXPECT_EQ(ctx.status, 500);
        EXPECT_EQ(exchange({partial}), "");
    }
}

// ---------------------------------------------------------------------------
// Limits of the message buffer and the line table

TEST_F(HttpTest, HeaderBlockMustEndWithinTheBuffer) {
    {
        SCOPED_TRACE("block ends at the buffer's last byte");
        Connection c;
        ASSERT_EQ(run(c, read_steps, {sized_request(UPNP_MSG_SIZE, true)}), 0);
        EXPECT_EQ(ctx.msg_len, UPNP_MSG_SIZE);
        EXPECT_EQ(ctx.body_len, 0);
        // The message array holds one byte beyond UPNP_MSG_SIZE for the terminating zero, so a
        // completely full buffer is still a valid string.
        EXPECT_EQ(ctx.msg[UPNP_MSG_SIZE], '\0');
        EXPECT_EQ(exchange({sized_request(UPNP_MSG_SIZE, true)}), short_error("404 Not Found"));
    }
    {
        SCOPED_TRACE("full buffer without the end of the block");
        Connection c;
        // -1, unlike -2, asks for an error reply. A block too long for the buffer counts as the
        // client's mistake and gets 400.
        EXPECT_EQ(run(c, header_steps, {sized_request(UPNP_MSG_SIZE, false)}), -1);
        EXPECT_EQ(ctx.status, 400);
        EXPECT_EQ(exchange({sized_request(UPNP_MSG_SIZE, false)}), short_error("400 Bad Request"));
    }
    {
        SCOPED_TRACE("block would end one byte past the buffer");
        Connection c;
        EXPECT_EQ(run(c, header_steps, {sized_request(UPNP_MSG_SIZE + 1, true)}), -1);
        EXPECT_EQ(ctx.status, 400);
        // The reader takes no more than the buffer holds. The last LF of the blank line is left
        // out, so the block never looks finished.
        EXPECT_EQ(ctx.msg_len, UPNP_MSG_SIZE);
    }
    {
        SCOPED_TRACE("the buffer filled over many receives");
        const std::string req = sized_request(UPNP_MSG_SIZE, false);
        std::vector<std::string> pieces;
        // The 8192 bytes go out as eight pieces of 1000 and one of 192. The limit must apply to
        // the running total, not to what a single receive brings.
        for (size_t off = 0; off < req.size(); off += 1000) pieces.push_back(req.substr(off, 1000));
        EXPECT_EQ(exchange(pieces), short_error("400 Bad Request"));
    }
}

TEST_F(HttpTest, SixtyFourLinesPassAndTheSixtyFifthFails) {
    {
        Connection c;
        // 63 header lines and the request line fill the table exactly, and that is still accepted.
        ASSERT_EQ(run(c, read_steps, {lines_request(63)}), 0);
        EXPECT_EQ(ctx.line_count, UPNP_MAX_LINES);
        EXPECT_EQ(exchange({lines_request(63)}), short_error("404 Not Found"));
    }
    {
        Connection c;
        EXPECT_EQ(run(c, header_steps, {lines_request(64)}), -1);
        // Too many lines gives 500, where a block too long for the buffer gives 400. The count
        // stays at the limit, so nothing is stored past the end of the table.
        EXPECT_EQ(ctx.status, 500);
        EXPECT_EQ(ctx.line_count, UPNP_MAX_LINES);
        EXPECT_EQ(exchange({lines_request(64)}), short_error("500 Internal Server Error"));
    }
    // The overflow is seen even when the lines arrive one receive at a time.
    std::vector<std::string> pieces;
    const std::string req = lines_request(70);
    // The header lines are 8 or 9 bytes long, so pieces of 7 cut them at shifting places and line
    // ends are split in many of the receives.
    for (size_t off = 0; off < req.size(); off += 7) pieces.push_back(req.substr(off, 7));
    EXPECT_EQ(exchange(pieces), short_error("500 Internal Server Error"));
}

// ---------------------------------------------------------------------------
// Method, URI and version

TEST_F(HttpTest, MethodTextsSelectTheirRows) {
    // `index` is the row in upnp_http_methods that dispatch later uses to find the handler, so
    // these cases also pin the order of that table. `method` is the code that decides the form of
    // an error reply.
    struct {
        std::string line;
        int method;
        int index;
    } cases[] = {
        {"GET /a HTTP/1.1", METHOD_GET, 0},
        {"POST /a HTTP/1.1", METHOD_POST, 1},
        {"M-POST /a HTTP/1.1", METHOD_MPOST, 2},
        {"SUBSCRIBE /a HTTP/1.1", METHOD_SUBSCRIBE, 3},
        {"UNSUBSCRIBE /a HTTP/1.1", METHOD_UNSUBSCRIBE, 4},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        Connection c;
        ASSERT_EQ(run(c, read_steps, {tc.line + "\r\n\r\n"}), 0);
        EXPECT_EQ(ctx.method, tc.method);
        EXPECT_EQ(ctx.method_index, tc.index);
        EXPECT_STREQ(ctx.uri, "/a");
    }
    // Method texts are compared with their case and with the single blank after them, so a tab or
    // a missing blank fails just as an unknown word does. M-SEARCH and NOTIFY are refused because
    // this table has no row for them.
    for (const std::string line : {"get /a HTTP/1.1", "Post /a HTTP/1.1", "GET\t/a HTTP/1.1", "GET/a HTTP/1.1",
                                   "BREW /a HTTP/1.1", "M-SEARCH * HTTP/1.1", "NOTIFY * HTTP/1.1", ""}) {
        SCOPED_TRACE(line);
        Connection c;
        EXPECT_EQ(run(c, read_steps, {line + "\r\n\r\n"}), -1);
        EXPECT_EQ(ctx.status, 405);
        EXPECT_EQ(exchange({line + "\r\n\r\n"}), short_error("405 Method Not Allowed"));
    }
}

TEST_F(HttpTest, UriAndVersion) {
    // The version is matched only as far as HTTP/1.0 or HTTP/1.1 reaches: "HTTP/1.10" and trailing
    // words pass, while "HTTP/1." is too short. Blanks and tabs in a row count as one separator.
    struct {
        std::string request;
        int result;
        const char* uri;
    } cases[] = {
        {"GET /a HTTP/1.0\r\n\r\n", 0, "/a"},
        {"GET /a HTTP/1.1\r\n\r\n", 0, "/a"},
        {"GET  \t /a \t HTTP/1.1\r\n\r\n", 0, "/a"},
        {"GET /a HTTP/1.1 trailing words\r\n\r\n", 0, "/a"},
        {"GET /a HTTP/1.10\r\n\r\n", 0, "/a"},
        {"GET /a?b=c HTTP/1.1\r\n\r\n", 0, "/a?b=c"},
        {"GET /a HTTP/2.0\r\n\r\n", -1, nullptr},
        {"GET /a http/1.1\r\n\r\n", -1, nullptr},
        {"GET /a HTTP/1.\r\n\r\n", -1, nullptr},
        {"GET /a HTTP/0.9\r\n\r\n", -1, nullptr},
        {"GET /a \r\n\r\n", -1, nullptr},
        // The version is never looked for on the next line.
        {"GET /a\r\nHTTP/1.1: x\r\n\r\n", -1, nullptr},
        {"GET /a\nHTTP/1.1\n\n", -1, nullptr},
        {"GET \r\n\r\n", -1, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        Connection c;
        EXPECT_EQ(run(c, read_steps, {tc.request}), tc.result);
        // Status stays 0 even for a refused request. Status 0 has no error text, so the connection
        // ends without a reply, which the empty exchange below checks.
        EXPECT_EQ(ctx.status, 0);
        if (tc.uri) {
            EXPECT_STREQ(ctx.uri, tc.uri);
        }
        if (tc.result != 0) {
            EXPECT_EQ(exchange({tc.request}), "");
        }
    }
}

// Fills the handler column and is not called, since msearch_steps ends before any dispatch.
int msearch_handler(engine_context*) { return 0; }
// The length 9 covers "M-SEARCH" and the blank after it; it must be changed together with the
// text. The null row ends the table.
const method_entry msearch_methods[] = {
    {"M-SEARCH ", 9, METHOD_MSEARCH, msearch_handler},
    {nullptr, 0, 0, nullptr},
};
const fsm_step msearch_steps[] = {
    {upnp_http_fsm_init, 0}, {read_headers, 0}, {parse_method, reinterpret_cast<uintptr_t>(msearch_methods)},
    {parse_uri, 0},          {nullptr, 0},
};

// parse_uri is stricter for this method: the URI must be the star alone, so "**" fails, and
// HTTP/1.0, good enough for a GET, is refused. A refusal leaves status 0 and so asks for no reply.
TEST_F(HttpTest, MSearchNeedsTheStarAndHttp11) {
    struct {
        std::string line;
        int result;
    } cases[] = {
        {"M-SEARCH * HTTP/1.1", 0},
        {"M-SEARCH / HTTP/1.1", -1},
        {"M-SEARCH ** HTTP/1.1", -1},
        {"M-SEARCH * HTTP/1.0", -1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        Connection c;
        EXPECT_EQ(run(c, msearch_steps, {tc.line + "\r\n\r\n"}), tc.result);
        EXPECT_EQ(ctx.status, 0);
    }
}

// ---------------------------------------------------------------------------
// Header fields

TEST_F(HttpTest, HeaderFieldsWhateverTheCaseOfTheirNames) {
    Connection c;
    // Names match in any case, and blanks before the name and before the value are skipped. The
    // first colon separates, so the value of "st: a:b:c" keeps its own colons. An unknown name
    // such as X-Other is passed over without an error.
    ASSERT_EQ(run(c, read_steps,
                  {"SUBSCRIBE /a HTTP/1.1\r\n"
                   "content-length: 0\r\n"
                   "SoapAction:  \"x#y\"  \r\n"
                   "sid: uuid:1\r\n"
                   "  \tCallBack:\t<http://10.0.0.1:80/cb>\r\n"
                   "TIMEOUT:Second-300\r\n"
                   "NT : ignored\r\n"
                   "X-Other: nothing\r\n"
                   "Host: 192.168.1.1:1780\r\n"
                   "Man: \"ssdp:discover\"\r\n"
                   "st: a:b:c\r\n"
                   "mX: 3\r\n"
                   "\r\n"}),
              0);
    EXPECT_STREQ(ctx.content_length, "0");
    EXPECT_STREQ(ctx.soapaction, "\"x#y\"  ");  // trailing blanks stay
    EXPECT_STREQ(ctx.sid, "uuid:1");
    EXPECT_STREQ(ctx.callback, "<http://10.0.0.1:80/cb>");
    EXPECT_STREQ(ctx.timeout, "Second-300");
    EXPECT_EQ(ctx.nt, nullptr);  // a blank before the colon is part of the name
    EXPECT_STREQ(ctx.host, "192.168.1.1:1780");
    EXPECT_STREQ(ctx.man, "\"ssdp:discover\"");
    EXPECT_STREQ(ctx.st, "a:b:c");
    EXPECT_STREQ(ctx.mx, "3");
}

// The separating colon must have at least one character before it. ":SID" therefore has no
// separator and fails, whereas in "::" the first colon is the name and the second separates. A bad
// line stops the parsing with 500, but fields stored before it stay set, which is why `sid` is
// still "x" in one failing case.
TEST_F(HttpTest, HeaderFieldEdges) {
    struct {
        const char* name;
        std::string headers;
        int result;
        const char* sid;
    } cases[] = {
        {"no header fields", "", 0, nullptr},
        {"empty value is text", "SID:\r\n", 0, ""},
        {"later value wins", "SID: one\r\nSID: two\r\n", 0, "two"},
        {"value colons kept", "SID:a:b\r\n", 0, "a:b"},
        {"line without colon", "SID: x\r\nNoColon\r\n", -1, "x"},
        {"lines after a bad one are not read", "NoColon\r\nSID: x\r\n", -1, nullptr},
        {"leading colon is no separator", ":SID\r\n", -1, nullptr},
        {"colon alone", ":\r\n", -1, nullptr},
        {"second colon separates after a first", "::\r\nSID: y\r\n", 0, "y"},
        {"empty name", " : v\r\nSID: z\r\n", 0, "z"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Connection c;
        EXPECT_EQ(run(c, read_steps, {"GET /a HTTP/1.1\r\n" + tc.headers + "\r\n"}), tc.result);
        EXPECT_EQ(ctx.status, tc.result == 0 ? 0 : 500);
        if (tc.sid)
            EXPECT_STREQ(ctx.sid, tc.sid);
        else
            EXPECT_EQ(ctx.sid, nullptr);
    }
}

TEST_F(HttpTest, FieldsOfThePreviousRequestAreForgotten) {
    {
        Connection c;
        ASSERT_EQ(run(c, read_steps, {"GET /a HTTP/1.1\r\nSID: a\r\nST: b\r\nContent-Length: 0\r\n\r\n"}), 0);
    }
    Connection c;
    // SetUp does not run between the two requests, so the reading steps themselves must clear the
    // fields. A stale pointer here would let one request act on the SID or length of another.
    ASSERT_EQ(run(c, read_steps, {"GET /a HTTP/1.1\r\n\r\n"}), 0);
    EXPECT_EQ(ctx.line_count, 1);
    for (char* f : {ctx.content_length, ctx.soapaction, ctx.sid, ctx.callback, ctx.timeout, ctx.nt, ctx.host, ctx.man,
                    ctx.st, ctx.mx})
        EXPECT_EQ(f, nullptr);
}

// ---------------------------------------------------------------------------
// Body

TEST_F(HttpTest, ContentLengthCases) {
    const std::string head = "POST /a HTTP/1.1\r\n";
    // A length that atoi reads as 0, including a missing or non-numeric one, is no error, and the
    // bytes that came along with the headers still become the body. "+5x" reads as 5. A negative
    // length gives 400, one too big for the buffer 500.
    struct {
        const char* name;
        std::string length_line;  // empty: no header
        std::string sent_body;
        int result;
        int status;
        std::string body;
    } cases[] = {
        {"zero", "Content-Length: 0", "abc", 0, 0, "abc"},
        {"missing", "", "abc", 0, 0, "abc"},
        {"not a number", "Content-Length: many", "abc", 0, 0, "abc"},
        {"atoi grammar", "Content-Length:  +5x", "12345", 0, 0, "12345"},
        {"exact", "Content-Length: 5", "12345", 0, 0, "12345"},
        {"more arrived than announced", "Content-Length: 5", "1234567", 0, 0, "1234567"},
        {"negative", "Content-Length: -1", "", -1, 400, ""},
        {"far too large", "Content-Length: 99999999999", "", -1, 500, ""},
        {"too large", "Content-Length: 9000", "", -1, 500, ""},
        {"peer stops mid-body", "Content-Length: 100", std::string(40, 'b'), -2, 500, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string req = head + (tc.length_line.empty() ? "" : tc.length_line + "\r\n") + "\r\n" + tc.sent_body;
        Connection c;
        EXPECT_EQ(run(c, read_steps, {req}), tc.result);
        EXPECT_EQ(ctx.status, tc.status);
        if (tc.result == 0) {
            EXPECT_EQ(body(), tc.body);
            // The body must end in a zero as well, so that it can be handled as a string.
            EXPECT_EQ(ctx.body[ctx.body_len], '\0');
        }
        // Three outcomes: the peer stopped early and gets nothing; a status was set and gets its
        // long form, as this is a POST; otherwise the request reaches its handler, which finds no
        // device and gives 404.
        std::string expected = tc.result == -2 ? ""
                               : tc.status
                                   ? long_error(tc.status == 400 ? "400 Bad Request" : "500 Internal Server Error")
                                   : long_error("404 Not Found");
        EXPECT_EQ(exchange({req}), expected);
    }
}

TEST_F(HttpTest, BodyMustEndBeforeTheBufferEnds) {
    const std::string head = "POST /a HTTP/1.1\r\nContent-Length: ";
    // Unlike a header block, which may fill the buffer to its last byte, a body has to leave one
    // byte free.
    for (int room_left : {1, 0}) {
        // The body's offset is the header block's length; choose the length so
        // that the body ends at byte 8191 (fits) or byte 8192 (does not).
        std::string block;
        int length = 0;
        // The number of digits in the length changes the size of the block, so the length is
        // searched for. The block is 34 + 4 + 4 = 42 bytes here, which gives 8149 for a body
        // ending at 8191 and 8150 for one ending at 8192.
        for (int guess = UPNP_MSG_SIZE - 200; guess < UPNP_MSG_SIZE; ++guess) {
            block = head + std::to_string(guess) + "\r\n\r\n";
            if (static_cast<int>(block.size()) + guess == UPNP_MSG_SIZE - room_left) {
                length = guess;
                break;
            }
        }
        ASSERT_NE(length, 0);
        SCOPED_TRACE("body ends " + std::to_string(room_left) + " byte(s) before the buffer's end");
        std::string req = block + std::string(static_cast<size_t>(length), 'b');
        Connection c;
        if (room_left == 1) {
            ASSERT_EQ(run(c, read_steps, {req}), 0);
            EXPECT_EQ(ctx.body_len, length);
            EXPECT_EQ(exchange({req}), long_error("404 Not Found"));
        } else {
            EXPECT_EQ(run(c, read_steps, {req}), -1);
            EXPECT_EQ(ctx.status, 500);
        }
    }
}

TEST_F(HttpTest, BodyInSeveralReceivesAndNoMoreThanAnnounced) {
    Connection c;
    // The pieces bring 2 and 3 body bytes, leaving 5 of the 10 to ask for, so "67890" is taken and
    // "NEXT" stays behind. The stream is left open, so the reader has to stop by counting.
    ASSERT_EQ(run(c, read_steps, {"POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n12", "345", "67890NEXT"}, false), 0);
    EXPECT_EQ(body(), "1234567890");
    // The reader asked for the announced rest only: the extra bytes are still queued.
    EXPECT_EQ(c.queued(), 4);
}

// ---------------------------------------------------------------------------
// Step engine, dispatch and error replies

std::vector<int> step_log;
// The step's argument doubles as its identity in the log, which shows both the order of the calls
// and that the argument from the table is passed on.
int step_zero(engine_context*, uintptr_t id) {
    step_log.push_back(static_cast<int>(id));
    return 0;
}
int step_stop(engine_context*, uintptr_t id) {
    step_log.push_back(static_cast<int>(id));
    return -2;
}

TEST_F(HttpTest, StepsRunInOrderUntilTheFirstNegativeResult) {
    const fsm_step all_zero[] = {{step_zero, 1}, {step_zero, 2}, {step_zero, 3}, {nullptr, 0}};
    step_log.clear();
    EXPECT_EQ(upnp_http_fsm_engine(&ctx, all_zero), 0);
    EXPECT_EQ(step_log, (std::vector<int>{1, 2, 3}));

    const fsm_step stops[] = {{step_zero, 1}, {step_stop, 2}, {step_zero, 3}, {nullptr, 0}};
    step_log.clear();
    // The step's own negative value comes back unchanged, which is how -2 and -1 remain distinct
    // for the caller. Step 3 must not appear in the log.
    EXPECT_EQ(upnp_http_fsm_engine(&ctx, stops), -2);
    EXPECT_EQ(step_log, (std::vector<int>{1, 2}));

    // A table with nothing but the end mark runs no step and counts as success.
    const fsm_step empty[] = {{nullptr, 0}};
    EXPECT_EQ(upnp_http_fsm_engine(&ctx, empty), 0);
}

// The handler gets only the context, so the test passes it the result to return and counts its
// calls through these two variables.
int handler_result;
int handler_calls;
int test_handler(engine_context*) {
    ++handler_calls;
    return handler_result;
}
// The first row has no handler, so dispatch has to go by method_index; taking the first row would
// call a null pointer.
const method_entry test_methods[] = {
    {"A ", 2, METHOD_GET, nullptr},
    {"B ", 2, METHOD_POST, test_handler},
    {nullptr, 0, 0, nullptr},
};

TEST_F(HttpTest, DispatchStoresTheHandlersResultAsStatus) {
    for (int result : {0, 404, 401, -7}) {
        SCOPED_TRACE(result);
        handler_result = result;
        handler_calls = 0;
        ctx.method_index = 1;
        ctx.status = 0;
        // The handler's result is kept as it is in the status, but the return value is reduced to
        // 0 or -1. Both 404 and -7 therefore return -1 and stop the step engine.
        EXPECT_EQ(upnp_http_fsm_dispatch(&ctx, reinterpret_cast<uintptr_t>(test_methods)), result == 0 ? 0 : -1);
        EXPECT_EQ(ctx.status, result);
        EXPECT_EQ(handler_calls, 1);
    }
}

TEST_F(HttpTest, ErrorReplyForms) {
    const struct {
        int status;
        const char* text;
    } known[] = {
        {400, "400 Bad Request"},           {403, "403 Forbidden"},      {404, "404 Not Found"},
        {405, "405 Method Not Allowed"},    {406, "406 Not Acceptable"}, {412, "412 Precondition Fail"},
        {500, "500 Internal Server Error"},
    };
    // -1 stands for a request whose method never matched. The form depends on the method alone, so
    // each status is tried with each method.
    for (int method :
         {-1, int{METHOD_GET}, int{METHOD_SUBSCRIBE}, int{METHOD_UNSUBSCRIBE}, int{METHOD_POST}, int{METHOD_MPOST}}) {
        const bool long_form = method == METHOD_POST || method == METHOD_MPOST;
        for (const auto& k : known) {
            SCOPED_TRACE(std::to_string(method) + " " + k.text);
            Connection c;
            ctx.reply_socket = c.server();
            ctx.method = method;
            ctx.status = k.status;
            EXPECT_EQ(send_error_reply(&ctx), 0);
            // send_error_reply leaves the socket open, so the test ends the stream itself;
            // otherwise reply() would wait forever.
            shutdown(c.server(), SHUT_WR);
            EXPECT_EQ(c.reply(), long_form ? long_error(k.text) : short_error(k.text));
        }
        // A status without a text in the table above sends nothing, and that still counts as
        // success. Refusals that leave status 0 rely on this to end silently.
        for (int status : {0, 200, 401, 501, -1, -7}) {
            SCOPED_TRACE(status);
            Connection c;
            ctx.reply_socket = c.server();
            ctx.method = method;
            ctx.status = status;
            EXPECT_EQ(send_error_reply(&ctx), 0);
            shutdown(c.server(), SHUT_WR);
            EXPECT_EQ(c.reply(), "");
        }
    }
    // A send that fails is reported.
    Connection c;
    ctx.reply_socket = c.server();
    ctx.status = 404;
    // With the peer gone, send fails with an error because SIGPIPE is ignored. Status 404 has a
    // text, so a send is really tried.
    c.close_client();
    EXPECT_EQ(send_error_reply(&ctx), -1);
}

TEST_F(HttpTest, RepliesOverWholeConnections) {
    struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"GET /nothing HTTP/1.1\r\n\r\n", short_error("404 Not Found")},
        {"POST /nothing HTTP/1.1\r\n\r\n", long_error("404 Not Found")},
        {"M-POST /nothing HTTP/1.1\r\n\r\n", long_error("404 Not Found")},
        {"GET /nothing HTTP/1.1\r\nBad\r\n\r\n", short_error("500 Internal Server Error")},
        {"POST /nothing HTTP/1.1\r\nBad\r\n\r\n", long_error("500 Internal Server Error")},
        {"M-POST /nothing HTTP/1.1\r\nContent-Length: -3\r\n\r\n", long_error("400 Bad Request")},
        {"GET /nothing HTTP/1.1\r\nContent-Length: -3\r\n\r\n", short_error("400 Bad Request")},
        {"POST /nothing HTTP/1.1\r\nContent-Length: 9000\r\n\r\n", long_error("500 Internal Server Error")},
        {"POST /nothing HTTP/3\r\n\r\n", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        EXPECT_EQ(exchange({tc.request}), tc.reply);
    }
}

// HOST must be this interface's address, alone or with the HTTP port,
// exactly as the Location names it; a request without HOST is served. The
// request then reaches its handler (404: nothing is attached here).
TEST_F(HttpTest, HostMustNameTheInterfacesAddress) {
    struct {
        const char* host;  // null: no HOST line
        bool served;
    } cases[] = {
        {nullptr, true},
        {"192.168.1.1", true},
        {"192.168.1.1:1780", true},
        {"\t192.168.1.1:1780", true},  // the reader skips blanks before a value
        {"evil.example", false},
        {"evil.example:1780", false},
        {"192.168.1.2:1780", false},
        {"192.168.1.1:80", false},
        {"192.168.1.1:01780", false},
        {"192.168.1.1:17800", false},
        {"192.168.1.1:178", false},
        {"192.168.1.1:", false},
        {"192.168.001.1", false},
        {"192.168.1.10", false},
        {"192.168.1", false},
        {"192.168.1.1.", false},
        {"3232235777", false},
        {"192.168.1.1 ", false},
        {"192.168.1.1:1780 ", false},
        {"[::1]:1780", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(none)");
        const std::string host = c.host ? "HOST: "s + c.host + "\r\n" : "";
        EXPECT_EQ(exchange({"GET /nothing HTTP/1.1\r\n" + host + "\r\n"}),
                  short_error(c.served ? "404 Not Found" : "400 Bad Request"));
        // The same check applies to POST, where the refusal takes the long form.
        EXPECT_EQ(exchange({"POST /nothing HTTP/1.1\r\n" + host + "\r\n"}),
                  long_error(c.served ? "404 Not Found" : "400 Bad Request"));
    }
    // The port is the one served; the address, the interface's own.
    ctx.http_port = 80;
    EXPECT_EQ(exchange({"GET /nothing HTTP/1.1\r\nHOST: 192.168.1.1:80\r\n\r\n"}), short_error("404 Not Found"));
    lan.addr.s_addr = htonl(0x0a000001);
    EXPECT_EQ(exchange({"GET /nothing HTTP/1.1\r\nHOST: 10.0.0.1\r\n\r\n"}), short_error("404 Not Found"));
    EXPECT_EQ(exchange({"GET /nothing HTTP/1.1\r\nHOST: 192.168.1.1\r\n\r\n"}), short_error("400 Bad Request"));
}

TEST_F(HttpTest, FailuresBeforeAMethodMatchedUseTheShortFormAfterAPost) {
    for (const std::string& bad :
         {sized_request(UPNP_MSG_SIZE, false), "BREW / HTTP/1.1\r\n\r\n"s, lines_request(64)}) {
        // Leaves POST behind as the context's method. The bad request that follows fails before
        // its own method is matched, so a method that was not cleared would show up as a long
        // reply.
        ASSERT_EQ(exchange({"POST /nothing HTTP/1.1\r\n\r\n"}), long_error("404 Not Found"));
        std::string reply = exchange({bad});
        EXPECT_EQ(reply.find("Content-Type"), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(0, 9), "HTTP/1.1 ");
        // The first CR LF is also the last two bytes, so the reply is the status line alone.
        EXPECT_EQ(reply.find("\r\n"), reply.size() - 2);
    }
}

// ---------------------------------------------------------------------------
// Description documents

char test_device_doc[] = "<root><presentationURL>x</presentationURL><UDN>u</UDN></root>\r\n";
// Has the same element as the device document, to show that a service description keeps its
// content.
char test_service_doc[] = "<scpd><presentationURL>keep</presentationURL></scpd>\r\n";
// The element is opened and never closed, so the end of the content to replace cannot be found.
char unclosed_doc[] = "<root><presentationURL>http://old/</root>\r\n";
char long_content_doc[] = "<root><presentationURL>http://a.very.long.name.example/index.html</presentationURL>\r\n";
char empty_element_doc[] = "<root><presentationURL></presentationURL></root>";

description_entry test_descriptions[] = {
    {"/Test.xml", test_device_doc},
    {"/svc.xml", test_service_doc},
    {nullptr, nullptr},
};
// "Test.xml" names the device's own description: the row whose path is that name after a slash is
// the one whose presentationURL is rewritten. Its place in the table does not matter; in
// many_descriptions it is the last row.
device_record test_device = {nullptr, "Test.xml", nullptr, nullptr, test_descriptions,
                             nullptr, nullptr,    nullptr, nullptr, nullptr,
                             nullptr, 1,          0};

description_entry unclosed_descriptions[] = {{"/Unclosed.xml", unclosed_doc}, {nullptr, nullptr}};
device_record unclosed_device = {
    nullptr, "Unclosed.xml", nullptr, nullptr, unclosed_descriptions, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,        1,       0};

description_entry long_descriptions[] = {{"/Long.xml", long_content_doc}, {nullptr, nullptr}};
device_record long_device = {nullptr, "Long.xml", nullptr, nullptr, long_descriptions,
                             nullptr, nullptr,    nullptr, nullptr, nullptr,
                             nullptr, 1,          0};

description_entry empty_descriptions[] = {{"/Empty.xml", empty_element_doc}, {nullptr, nullptr}};
device_record empty_device = {nullptr, "Empty.xml", nullptr, nullptr, empty_descriptions,
                              nullptr, nullptr,     nullptr, nullptr, nullptr,
                              nullptr, 1,           0};

class DescriptionTest : public HttpTest {
protected:
    void SetUp() override {
        // The base fixture sets up `lan` and the context, so it must run before a device can be
        // attached to that interface.
        HttpTest::SetUp();
        attach_by_hand(lan, wfa, &WFADevice);
    }

    // Sends no HOST line, which the server accepts, so the same helper works whatever address the
    // interface has.
    std::string get(const std::string& path) { return exchange({"GET " + path + " HTTP/1.1\r\n\r\n"}); }

    device_attachment wfa{};
};

TEST_F(DescriptionTest, DeviceDescriptionWhole) {
    const std::string doc = xml_WFADevice;
    EXPECT_EQ(get("/WFADevice.xml"), description_header(doc.size()) + doc);
}

TEST_F(DescriptionTest, ServiceDescriptionHeaderInOneSendAndTheTextInPiecesOf2048) {
    const std::string doc = xml_x_wfawlanconfig;
    // Fixes the piece sizes checked below: 6078 = 2048 + 2048 + 1982, which with the header makes
    // four sends.
    ASSERT_EQ(doc.size(), 6078u);
    // On a stream socket the sends would run together; here each one arrives as a record of its
    // own.
    Connection c(SOCK_SEQPACKET);
    c.feed({"GET /x_wfawlanconfig.xml HTTP/1.1\r\n\r\n"});
    upnp_http_process(&ctx, c.server());
    c.server_closed();
    std::vector<std::string> sends = c.records();
    ASSERT_EQ(sends.size(), 4u);
    EXPECT_EQ(sends[0], description_header(doc.size()));
    EXPECT_EQ(sends[1].size(), 2048u);
    EXPECT_EQ(sends[2].size(), 2048u);
    EXPECT_EQ(sends[1] + sends[2] + sends[3], doc);
}

// The path is compared whole and with its case. A query, a trailing slash or a missing leading
// slash is enough to miss.
TEST_F(DescriptionTest, OnlyTheExactPathMatches) {
    for (const char* path : {"/wfadevice.xml", "/WFADevice.xml?x=1", "/WFADevice.xml/", "WFADevice.xml", "/",
                             "/X_wfawlanconfig.xml", "/WFADevice.xm", "*"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path), short_error("404 Not Found"));
    }
}

TEST_F(DescriptionTest, NothingIsServedWhereNoDeviceIsAttached) {
    lan_interface other = fake_interface(1, "192.168.2.1");
    // The lookup covers the interface the request came in on. The device is still attached to
    // `lan`, but the focus is now on an interface that has none.
    ctx.focus_ifp = &other;
    EXPECT_EQ(get("/WFADevice.xml"), short_error("404 Not Found"));
}

TEST_F(DescriptionTest, LookupMakesTheOwningAttachmentCurrent) {
    device_attachment test{};
    attach_by_hand(lan, test, &test_device);  // now first in the list
    // Starts with the focus on the wrong attachment, so the first GET must move it and the second
    // must move it back. Each GET finds its document under a different attachment.
    lan.focus = &test;
    ASSERT_TRUE(get("/WFADevice.xml").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(lan.focus, &wfa);
    ASSERT_TRUE(get("/svc.xml").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(lan.focus, &test);
}

TEST_F(DescriptionTest, PresentationUrlNamesTheServingInterface) {
    device_attachment test{};
    attach_by_hand(lan, test, &test_device);
    const std::string rewritten = "<root><presentationURL>http://192.168.1.1</presentationURL><UDN>u</UDN></root>\r\n";
    EXPECT_EQ(get("/Test.xml"), description_header(rewritten.size()) + rewritten);

    lan_interface other = fake_interface(7, "10.20.30.40");
    device_attachment test2{};
    // The same device record is now attached to two interfaces. The rewritten text must belong to
    // the attachment, or one interface would hand out the other's address.
    attach_by_hand(other, test2, &test_device);
    ctx.focus_ifp = &other;
    const std::string there = "<root><presentationURL>http://10.20.30.40</presentationURL><UDN>u</UDN></root>\r\n";
    EXPECT_EQ(get("/Test.xml"), description_header(there.size()) + there);
    // The stored text is left as it was.
    EXPECT_STREQ(test_device_doc, "<root><presentationURL>x</presentationURL><UDN>u</UDN></root>\r\n");
}

// What a GET sends is made once per attachment and interface address: a
// new address of the interface is seen at the next GET, and the stored
// text is never touched.
TEST_F(DescriptionTest, PresentationUrlFollowsAnAddressChange) {
    device_attachment test{};
    attach_by_hand(lan, test, &test_device);
    // The addresses differ in length (11, 10, 11 and 7 characters) and the first one returns, so
    // neither an outdated text nor the tail of a longer one may survive a change.
    for (const char* addr : {"192.168.1.1", "10.0.0.254", "192.168.1.1", "1.2.3.4"}) {
        SCOPED_TRACE(addr);
        // The address changes without any notice to the server, so the GET itself has to detect
        // it.
        inet_pton(AF_INET, addr, &lan.addr);
        const std::string doc =
            "<root><presentationURL>http://" + std::string(addr) + "</presentationURL><UDN>u</UDN></root>\r\n";
        EXPECT_EQ(get("/Test.xml"), description_header(doc.size()) + doc);
    }
    EXPECT_STREQ(test_device_doc, "<root><presentationURL>x</presentationURL><UDN>u</UDN></root>\r\n");
}

// Rows beyond those made ahead are made at their GET, to the same bytes; a
// rewrite longer than a send piece goes out around the stored text whole.
char many_doc[][64] = {"<a/>", "<b/>", "<c/>", "<d/>", "<e>five</e>", "<f>six</f>"};
// Must stay above many_descriptions, which takes its data() while the globals are being
// initialised, in the order they are written here. Changing the string's length later could move
// its storage and leave that pointer dangling.
std::string long_url_doc =
    "<root>" + std::string(3000, 'x') + "<presentationURL>old</presentationURL>" + std::string(3000, 'y') + "</root>";
description_entry many_descriptions[] = {
    {"/0.xml", many_doc[0]}, {"/1.xml", many_doc[1]}, {"/2.xml", many_doc[2]},
    {"/3.xml", many_doc[3]}, {"/4.xml", many_doc[4]}, {"/Many.xml", long_url_doc.data()},
    {nullptr, nullptr},
};
device_record many_device = {nullptr, "Many.xml", nullptr, nullptr, many_descriptions,
                             nullptr, nullptr,    nullptr, nullptr, nullptr,
                             nullptr, 1,          0};

TEST_F(DescriptionTest, RowsBeyondTheMadeOnesAndLongRewrites) {
    // The table has six rows and /Many.xml is the last, so under this limit at least that one is
    // not made ahead. Raising the limit to 6 or more would leave that path untested, so the build
    // stops instead.
    static_assert(UPNP_MAX_DOCUMENTS < 6, "the table reaches beyond the rows made ahead");
    device_attachment many{};
    attach_by_hand(lan, many, &many_device);
    for (int i = 0; i < 5; ++i) {
        const std::string doc = many_doc[i];
        EXPECT_EQ(get("/" + std::to_string(i) + ".xml"), description_header(doc.size()) + doc) << i;
    }
    // There are 3000 bytes on either side of the element, more than one piece of 2048, so the text
    // before and after the new URL each needs several sends.
    const std::string rewritten = "<root>" + std::string(3000, 'x') +
                                  "<presentationURL>http://192.168.1.1</presentationURL>" + std::string(3000, 'y') +
                                  "</root>";
    EXPECT_EQ(get("/Many.xml"), description_header(rewritten.size()) + rewritten);
}

TEST_F(DescriptionTest, PresentationUrlRewriteEdges) {
    // All four are attached to the same interface next to the fixture's own device, so each GET
    // must also find the right one among five. They have to outlive the requests, as the
    // interface's list refers to them.
    device_attachment atts[4]{};
    attach_by_hand(lan, atts[0], &test_device);
    attach_by_hand(lan, atts[1], &unclosed_device);
    attach_by_hand(lan, atts[2], &long_device);
    attach_by_hand(lan, atts[3], &empty_device);

    // Only the device's own description is rewritten.
    const std::string svc = test_service_doc;
    EXPECT_EQ(get("/svc.xml"), description_header(svc.size()) + svc);
    // An opening tag without a closing one: the header with length 0, no body.
    EXPECT_EQ(get("/Unclosed.xml"), description_header(0));
    // Content longer or shorter than the URL.
    const std::string shorter = "<root><presentationURL>http://192.168.1.1</presentationURL>\r\n";
    // The 42 characters of the old URL shrink to 18, and the text after the closing tag must
    // follow directly with nothing of the old content left.
    EXPECT_EQ(get("/Long.xml"), description_header(shorter.size()) + shorter);
    const std::string filled = "<root><presentationURL>http://192.168.1.1</presentationURL></root>";
    // There is no old content at all, so the URL is inserted between the two tags and the document
    // grows by its full 18 characters.
    EXPECT_EQ(get("/Empty.xml"), description_header(filled.size()) + filled);
}

}  // namespace
