// SPDX-License-Identifier: BSD-2-Clause
// The trace lines that no integration test of this tree can raise yet (a
// relay datagram drained as stale, a subscription evicted, a request past
// its deadline) and the bounds of a line, read back from standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "test_support.h"
#include "upnp.h"

namespace {

// Standard error into a pipe while the object lives; the trace on.
class CapturedTrace {
public:
    // The order matters: the real standard error is saved first, the pipe takes its place next,
    // and the trace starts last, so that the "stderr" it opens is already the pipe. O_NONBLOCK
    // lets take() return on an empty pipe and fill() stop on a full one instead of hanging the
    // test.
    CapturedTrace() {
        saved_ = dup(STDERR_FILENO);
        if (pipe2(fds_, O_NONBLOCK) == 0) dup2(fds_[1], STDERR_FILENO);
        upnp_trace_init("stderr");
    }
    ~CapturedTrace() {
        // The trace stops while its sink is still the pipe; then the real standard error comes
        // back and the descriptors are closed.
        upnp_trace_init(nullptr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    // The object owns three descriptors and the process's standard error; a copy would close and
    // restore them twice.
    CapturedTrace(const CapturedTrace&) = delete;
    CapturedTrace& operator=(const CapturedTrace&) = delete;

    // Writes until the pipe takes nothing more: a reader that stopped reading.
    void fill() {
        (void)fcntl(fds_[1], F_SETPIPE_SZ, 4096);
        const char block[256] = {};
        // A pipe write this small is all or nothing, so the block loop stops with up to 255 bytes
        // still free. The one-byte loop below uses those up, leaving no room even for a short
        // line.
        while (write(fds_[1], block, sizeof block) > 0) {
        }
        while (write(fds_[1], block, 1) > 0) {
        }
    }

    // Drains what is in the pipe now. The write end stays open, so read never reports end of file
    // here; the loop ends when the empty non-blocking pipe makes it return -1. Each call therefore
    // yields just the lines written since the one before.
    std::string take() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int saved_ = -1;
    int fds_[2] = {-1, -1};
};

struct TraceTest : ::testing::Test {
    test_support::FakeClock clock{1700000000};
    engine_context* ctx = &upnp_context;
    lan_interface ifp{};
    // The subscriber refers to its callback path by pointer, so the text sits beside it in the
    // same record; SetUp joins the two.
    struct {
        subscriber sub;
        char path[8];
    } rec{};

    void SetUp() override {
        // ctx is the process-wide context, so state left by an earlier test is wiped before it is
        // pointed at this fixture's interface.
        memset(ctx, 0, sizeof *ctx);
        strcpy(ifp.name, "lan0");
        inet_aton("192.168.1.1", &ifp.addr);
        inet_aton("255.255.255.0", &ifp.netmask);
        ctx->focus_ifp = &ifp;
        ctx->peer_addr.sin_family = AF_INET;
        inet_aton("192.168.1.20", &ctx->peer_addr.sin_addr);
        ctx->peer_addr.sin_port = htons(49152);
        strcpy(rec.path, "/cb");
        rec.sub.path = rec.path;
        strcpy(rec.sub.sid, "uuid:6582c000-4d2-7");
        inet_aton("192.168.1.20", &rec.sub.addr);
        rec.sub.port = 5000;
        // 250 s past the fake clock's 1700000000, which the eviction line shows as expiry=250s.
        rec.sub.expiry = 1700000000 + 250;
    }
};

TEST_F(TraceTest, EventsRaisedByTheRelayDrainEvictionAndRequestDeadline) {
    CapturedTrace trace;
    upnp_trace_relay_drop(ctx, TRACE_DROP_STALE, 2, 300);
    upnp_trace_subscription_evicted(ctx, &rec.sub, "oldest of 192.168.1.20 (4 per host)");
    upnp_trace_http_deadline(ctx, 10);
    EXPECT_EQ(trace.take(),
              "zavupnp trace: relay lan0 dropped a datagram of 300 bytes (type 2): stale, queued before the "
              "request was sent\n"
              "zavupnp trace: gena evict lan0 sid=uuid:6582c000-4d2-7 callback=http://192.168.1.20:5000/cb "
              "expiry=250s reason=oldest of 192.168.1.20 (4 per host)\n"
              "zavupnp trace: http lan0 peer=192.168.1.20:49152 request deadline passed (10 s): connection "
              "closed\n");
}

TEST_F(TraceTest, AFullPipeCostsLinesNotTimeAndTheNextLineCountsThem) {
    CapturedTrace trace;
    trace.fill();
    // The pipe is non-blocking on this side only; the trace has its own.
    for (int i = 0; i < 3; ++i) upnp_trace_http_deadline(ctx, 10);
    upnp_trace_http_gave_way(ctx, 1000);
    const std::string filler = trace.take();
    // The drained bytes hold no piece of a trace line: a line that does not fit is dropped whole.
    // Draining also makes the room that the next line needs.
    EXPECT_EQ(filler.find("zavupnp"), std::string::npos);
    upnp_trace_http_held(&ifp, ctx->peer_addr, TRACE_HELD_SILENT);
    EXPECT_EQ(trace.take(),
              "zavupnp trace: trace: 4 lines dropped before this one: the sink did not take them at once\n"
              "zavupnp trace: http lan0 peer=192.168.1.20:49152 sent nothing within 5 s of its accept: connection "
              "closed\n");
    // The count was reported once and starts again from zero, so this line comes without a notice.
    upnp_trace_http_held(&ifp, ctx->peer_addr, TRACE_HELD_GAVE_WAY);
    EXPECT_EQ(trace.take(),
              "zavupnp trace: http lan0 peer=192.168.1.20:49152 silent, gave way to a newer connection (32 held at "
              "most): connection closed\n");
}

TEST_F(TraceTest, ReceivedTextIsEscapedAndBounded) {
    CapturedTrace trace;
    struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"notify * x\nA=\x01\x7f\xc3\xa9\"\\", R"(notify * x\x0aA=\x01\x7f\xc3\xa9\x22\x5c)"},
        // A NUL ends nothing: the datagram's length does.
        {std::string("attach a\0b", 10), R"(attach a\x00b)"},
        {std::string(8192, 'z'), std::string(200, 'z') + "...[cut]"},
    };
    for (const auto& c : cases) {
        memcpy(ctx->msg, c.text.data(), c.text.size());
        ctx->msg[c.text.size()] = '\0';
        // The length is set apart from the NUL: "attach a\0b" is 10 bytes, and the b after the NUL
        // must still be shown. The longest case needs room for 8193 bytes in msg.
        ctx->msg_len = static_cast<int>(c.text.size());
        upnp_trace_control(ctx, TRACE_COMMAND_IGNORED);
        const std::string line = trace.take();
        // The closing quote is part of the match, so nothing may follow the expected text: 8192
        // z's must give 200 of them and the cut mark.
        EXPECT_NE(line.find("text=\"" + c.shown + "\""), std::string::npos) << line;
        EXPECT_LT(line.size(), 1024u);
        EXPECT_EQ(line.back(), '\n');
    }
}

}  // namespace
