// SPDX-License-Identifier: BSD-2-Clause
// SOAP control from the LAN: raw POST and M-POST requests (header block and
// SOAP body) through the real connection handling, upnp_http_process over a
// socketpair, into the action and query paths of WFADevice attached to an
// interface record of the target's own.
//
// Input: the first byte sets the size of the WPS answers (byte * 6, so 0 to
// 1530 payload bytes: empty, cut and everything between), the rest is the
// request. Inputs that are not POST or M-POST are skipped: the other methods
// have their own targets, and SUBSCRIBE would connect out.
//
// The relay would wait 5 seconds for an answer nobody sends, and drops what
// waits on its port before each request, so a thread of the target plays the
// WPS process: to each request of type 2 or 3 it answers with a datagram of
// the other type, which the relay skips, and then one of the request's type.
// The connection's writing end is shut after the request, so a short body
// ends the read at once instead of after the receive time-out.
//
// Every reply must be whole: a Content-Length header counts exactly the bytes
// that follow the header block.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>

#include "WFADevice.h"
#include "fuzz_support.h"
#include "upnp.h"
#include "wfa_relay.h"

namespace {

using fuzz::check;

constexpr int kIndex = 5;
constexpr size_t kMaxRequest = UPNP_MSG_SIZE + 512;  // past the reader's limit, no further
constexpr size_t kAnswerStep = 6;

engine_context fuzz_ctx;
lan_interface fuzz_ifp;
int wps_sock = -1;
const sockaddr_in peer = test_support::peer_at("192.168.15.2", 0);

// The engine keeps its real clocks here: the relay's wait must last until it
// has read the answer of its type, not end at the first reading.
void play_wps_process();

void setup() {
    fuzz::private_process();  // relay ports are fixed
    test_support::reset_context(fuzz_ctx);
    upnp_init_devices(&fuzz_ctx);
    fuzz_ifp = test_support::fake_interface(kIndex, "192.168.15.1");
    test_support::serve_on(fuzz_ctx, fuzz_ifp);
    check(upnp_device_attach(&fuzz_ctx, &WFADevice) == 0);

    // The WPS side: absorbs the relay's datagrams, sends the answers.
    wps_sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(WFA_WPS_PORT_BASE + kIndex);
    check(wps_sock >= 0 && bind(wps_sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    std::thread(play_wps_process).detach();
}

std::atomic<size_t> answer_size{0};

void send_answer(int32_t type, size_t size) {
    static unsigned char datagram[sizeof(wps_relay_header) + 255 * kAnswerStep];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(WFA_RELAY_PORT_BASE + kIndex);
    wps_relay_header h{};
    h.type = type;
    strcpy(h.ip, "127.0.0.1");
    h.length = static_cast<int32_t>(size);
    memcpy(datagram, &h, sizeof h);
    for (size_t i = 0; i < size; ++i) datagram[sizeof h + i] = static_cast<unsigned char>(i * 31 + type);
    check(sendto(wps_sock, datagram, sizeof h + size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(sizeof h + size));
}

// Runs for the life of the process: answers every request that awaits one.
void play_wps_process() {
    for (;;) {
        char buf[2048];
        const ssize_t n = recv(wps_sock, buf, sizeof buf, 0);
        if (n < static_cast<ssize_t>(sizeof(wps_relay_header))) continue;
        int32_t type;
        memcpy(&type, buf, sizeof type);
        if (type != WFA_PUT_MESSAGE && type != WFA_GET_DEVICE_INFO) continue;
        const size_t size = answer_size.load();
        send_answer(type == WFA_PUT_MESSAGE ? WFA_GET_DEVICE_INFO : WFA_PUT_MESSAGE, size);
        send_answer(type, size);
    }
}

bool starts_with(const uint8_t* data, size_t size, const char* text) {
    const size_t n = strlen(text);
    return size >= n && memcmp(data, text, n) == 0;
}

void check_whole_reply(const std::string& reply) {
    const char* text = reply.c_str();
    const size_t n = reply.size();
    const char* end = static_cast<const char*>(memmem(text, n, "\r\n\r\n", 4));
    const char* length = static_cast<const char*>(memmem(text, n, "\r\nContent-Length: ", 18));
    if (!end || !length || length > end) return;
    check(static_cast<size_t>(atoi(length + 18)) == n - static_cast<size_t>(end + 4 - text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1) return 0;
    const size_t answer = data[0] * kAnswerStep;
    ++data;
    --size;
    if (!starts_with(data, size, "POST ") && !starts_with(data, size, "M-POST ")) return -1;
    if (size > kMaxRequest) size = kMaxRequest;

    answer_size.store(answer);

    fuzz_ctx.focus_ifp = &fuzz_ifp;
    fuzz_ctx.peer_addr = peer;
    const test_support::http_exchange r = test_support::serve_http(fuzz_ctx, data, size);
    check(r.sent == size);
    check(r.reply.size() <= UPNP_OUT_SIZE);
    check_whole_reply(r.reply);
    return 0;
}
