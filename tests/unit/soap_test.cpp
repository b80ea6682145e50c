// SPDX-License-Identifier: BSD-2-Clause
// SOAP control: the in-place envelope reader on real bytes, then actions and
// queries end to end through a socketpair under upnp_http_process, with
// WFADevice attached to an interface record of the test's own. The WPS side
// is a loopback UDP socket of the test: answers are queued on the relay's
// receive port before the request, so no call waits for the relay deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "WFADevice.h"
#include "nvram.h"
#include "test_support.h"
#include "upnp.h"
#include "wfa_relay.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers written from the wire formats.
// ---------------------------------------------------------------------------

std::string b64(const std::string& bytes) {
    // The standard base64 alphabet. The position of a character is its 6-bit value.
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The bound is written as i + 3 <= size because size - 3 would wrap around for inputs shorter
    // than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
        // neighbours. "ABC" gives 0x414243, which splits into 16, 20, 9 and 3, hence "QUJD".
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    // One byte left over: its 8 bits fill one character and the top two bits of the next. "x"
    // (0x78) gives 30 and 0, hence "eA==".
    if (bytes.size() - i == 1) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        // Two bytes left over: 16 bits need three characters, the last one padded with two zero
        // bits. "ok" gives 27, 54 and 44, hence "b2s=".
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Since 7 is odd, the sequence runs through all 256 byte values before it repeats. It therefore
// holds a zero byte (at index 219, as 219 * 7 + 3 = 1536), and code that treated the data as a C
// string would cut it there.
std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

// Used in the requests sent as well as in the replies expected. The two literals join into one
// start tag with a single space between the attributes.
const std::string kEnvelopeStart =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
// Held without a version: request helpers append ":1" themselves, and SoapActionForms appends
// other endings.
const std::string kServiceType = "urn:schemas-wifialliance-org:service:WFAWLANConfig";
// The value the tests expect from WFADevice wherever AP or STA settings are returned. It is built
// during static initialisation, which works because b64 uses only its own constant table.
const std::string kSample = b64("Sample Binary");

// ---------------------------------------------------------------------------
// The reader.
// ---------------------------------------------------------------------------

struct token_case {
    // Kept as a literal and copied into a writable buffer for each case, because the function
    // under test changes its input.
    const char* text;
    const char* delimiters;
    const char* token;  // null: none
    const char* rest;   // null: none
};

// Each row gives the first token and what follows the delimiter run. Delimiters before the token
// are skipped, and a run that reaches the end of the text leaves no rest.
TEST(SoapReader, NextTokenSplitsAndZeroesDelimiterRuns) {
    const token_case cases[] = {
        {"abc", " ", "abc", nullptr},    {"  abc", " ", "abc", nullptr},
        {"abc  def", " ", "abc", "def"}, {"abc \t\r\ndef ghi", " \t\r\n", "abc", "def ghi"},
        {"abc   ", " ", "abc", nullptr},  // nothing after the run
        {"", " ", nullptr, nullptr},     {"   ", " ", nullptr, nullptr},
        {"<a>>>b", ">", "<a", "b"},      {"<a b='1'>c", ">", "<a b='1'", "c"},
    };
    for (const auto& c : cases) {
        std::string buf = c.text;
        // Makes the terminator part of the string's own content, so the in-place reader may touch
        // every byte up to and including it.
        buf.push_back('\0');
        // A non-null start value, so that a null seen afterwards must have been written by the
        // call and was not simply left over.
        char* rest = reinterpret_cast<char*>(1);
        char* token = soap_next_token(buf.data(), c.delimiters, &rest);
        SCOPED_TRACE(c.text);
        if (c.token) {
            ASSERT_NE(token, nullptr);
            EXPECT_STREQ(token, c.token);
        } else {
            EXPECT_EQ(token, nullptr);
        }
        if (c.rest) {
            ASSERT_NE(rest, nullptr);
            EXPECT_STREQ(rest, c.rest);
        } else {
            EXPECT_EQ(rest, nullptr);
        }
    }
    // Null input must still set the rest to null, which the same non-null start value makes
    // visible.
    char* rest = reinterpret_cast<char*>(1);
    EXPECT_EQ(soap_next_token(nullptr, " ", &rest), nullptr);
    EXPECT_EQ(rest, nullptr);

    // Leading and trailing delimiters really become NUL bytes.
    char buf[] = "  ab  cd";
    char* r = nullptr;
    (void)soap_next_token(buf, " ", &r);
    // memcmp over all 8 bytes, since a string comparison would stop at the first NUL. Both blanks
    // of each run are expected to be cleared, not only the first.
    EXPECT_EQ(memcmp(buf, "\0\0ab\0\0cd", 8), 0);
}

// The sign and the size of the result are both checked: it is the difference of the first unequal
// characters after conversion to upper case.
TEST(SoapReader, StrcasecmpIgnoresLetterCaseOnlyAndUsesSignedBytes) {
    EXPECT_EQ(soap_strcasecmp("Envelope", "ENVELOPE"), 0);
    EXPECT_EQ(soap_strcasecmp("body", "BoDy"), 0);
    EXPECT_EQ(soap_strcasecmp("", ""), 0);
    // Comes to -1: both letters are folded to upper case before subtracting.
    EXPECT_EQ(soap_strcasecmp("a", "b"), 'A' - 'B');
    EXPECT_EQ(soap_strcasecmp("Body", "Bod"), 'Y');  // b's terminator differs first
    EXPECT_EQ(soap_strcasecmp("Bod", "Body"), -'Y');
    // 0xE9 read as signed is 233 - 256 = -23, so the result is -88. Unsigned bytes would give 168
    // and turn the order round.
    EXPECT_EQ(soap_strcasecmp("\xe9", "a"), -23 - 'A');  // 0xE9 as a signed byte
    EXPECT_NE(soap_strcasecmp("Envelope ", "Envelope"), 0);
}

// Each block has a buffer of its own because the function writes into its argument, and a second
// call would see the bytes changed by the first.
TEST(SoapReader, SkipPrologFindsTheFirstElement) {
    {
        // Blanks before the declaration and the line break after it are both passed over.
        char buf[] = " \r\n<?xml version=\"1.0\"?>\r\n<s:Envelope>";
        char* p = soap_skip_prolog(buf);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, "<s:Envelope>");
    }
    {
        char buf[] = "<?xml version=\"1.0\"?><Envelope>";  // no line break
        char* p = soap_skip_prolog(buf);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, "<Envelope>");
    }
    {
        char buf[] = "<?xml version=\"1.0\"?>\r\n \t<E>";  // blanks are left to the element reader
        char* p = soap_skip_prolog(buf);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, " \t<E>");
    }
    {
        // Without a declaration the first '>' belongs to the element itself, so the text up to it
        // remains and the returned pointer is the buffer's start.
        char buf[] = "<Envelope>x</Envelope>";  // no declaration: the start, cut at '>'
        char* p = soap_skip_prolog(buf);
        EXPECT_EQ(p, buf);
        EXPECT_STREQ(p, "<Envelope");
    }
    {
        char buf[] = "<?xml version=\"1.0\"?>";  // nothing follows
        EXPECT_EQ(soap_skip_prolog(buf), buf);
    }
    {
        // Text that does not begin with '<' after the blanks is no document, and the result is
        // null.
        char buf[] = "  text";
        EXPECT_EQ(soap_skip_prolog(buf), nullptr);
    }
}

// Copies of all that soap_get_element reports, so that a case can be compared after the buffer is
// gone. Strings stand in for pointers, with "<null>" for a null one and "<unset>" for one the call
// did not write.
struct element_result {
    bool found;
    std::string content;
    std::string prefix;  // "<null>" for none
    std::string name;
    std::string attributes;
    std::string next;  // "<null>" for none
};

// Runs the reader on a private copy and turns each pointer into a string before that copy is
// destroyed.
element_result read_element(const std::string& text) {
    std::string buf = text;
    buf.push_back('\0');
    // The value 1 is no pointer the reader could return, so an output left alone can be told from
    // one set to null. The name starts as null, so for it both cases read "<null>".
    char* prefix = reinterpret_cast<char*>(1);
    char* name = nullptr;
    char* attributes = reinterpret_cast<char*>(1);
    char* next = reinterpret_cast<char*>(1);
    char* content = soap_get_element(buf.data(), &prefix, &name, &attributes, &next);
    auto str = [](const char* p) { return p ? std::string(p) : std::string("<null>"); };
    element_result r;
    r.found = content != nullptr;
    r.content = str(content);
    // The marker has to be tested before str sees the pointer, because str would read from address
    // 1.
    r.prefix = prefix == reinterpret_cast<char*>(1) ? "<unset>" : str(prefix);
    r.name = str(name);
    r.attributes = attributes == reinterpret_cast<char*>(1) ? "<unset>" : str(attributes);
    r.next = next == reinterpret_cast<char*>(1) ? "<unset>" : str(next);
    return r;
}

// The wanted fields are in the order found, content, prefix, name, attributes, next. Rows with
// "<unset>" are refusals that leave the optional outputs untouched, while rows with false and a
// name are tags that were read but have no content.
TEST(SoapReader, GetElementReadsOneElement) {
    struct element_case {
        const char* text;
        element_result want;
    };
    const element_case cases[] = {
        {"<a>x</a>rest", {true, "x", "<null>", "a", "<null>", "rest"}},
        {" \r\n\t<u:Act xmlns:u=\"urn:x\">  v  </u:Act>\r\n<n/>",
         {true, "v", "u", "Act", "xmlns:u=\"urn:x\"", "\r\n<n/>"}},
        {"<a>\r\n \t</a>", {true, "", "<null>", "a", "<null>", ""}},  // all white space: empty
        // no closing tag: the rest, untrimmed, no next
        {"<a> x <b>y</b> ", {true, " x <b>y</b> ", "<null>", "a", "<null>", "<null>"}},
        // another prefix on the closing tag: not found either
        {"<s:Body>x</Body>", {true, "x</Body>", "s", "Body", "<null>", "<null>"}},
        // two '>' are both lost
        {"<a>>x</a>", {true, "x", "<null>", "a", "<null>", ""}},
        // the first closing text decides (same name nested)
        {"<a><a>x</a></a>", {true, "<a>x", "<null>", "a", "<null>", "</a>"}},
        // the self-closing form keeps its '/' in the name
        {"<a/>", {false, "<null>", "<null>", "a/", "<null>", "<null>"}},
        // the start tag is the end of the text: null, but the name is written
        {"<u:GetDeviceInfo xmlns:u=\"x\">", {false, "<null>", "u", "GetDeviceInfo", "xmlns:u=\"x\"", "<null>"}},
        {"<open", {false, "<null>", "<null>", "open", "<null>", "<null>"}},
        // '/' and the name inside the content, not as a closing tag
        {"<a>b/a</a>", {false, "<null>", "<unset>", "<null>", "<unset>", "<unset>"}},
        {"<a>x</ax>", {false, "<null>", "<unset>", "<null>", "<unset>", "<unset>"}},
        // not an element
        {"text<a>", {false, "<null>", "<unset>", "<null>", "<unset>", "<unset>"}},
        {"", {false, "<null>", "<unset>", "<null>", "<unset>", "<unset>"}},
    };
    // Expectations and not assertions, so one wrong field does not hide the others. The trace
    // names the text that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        element_result r = read_element(c.text);
        EXPECT_EQ(r.found, c.want.found);
        EXPECT_EQ(r.content, c.want.content);
        EXPECT_EQ(r.prefix, c.want.prefix);
        EXPECT_EQ(r.name, c.want.name);
        EXPECT_EQ(r.attributes, c.want.attributes);
        EXPECT_EQ(r.next, c.want.next);
    }
}

// Also shows how a caller descends: the content of the outer element is itself terminated text and
// can be passed to the next call. All pointers lead into the same buffer, so it has to outlive
// them.
TEST(SoapReader, GetElementOutParametersAreOptional) {
    char buf[] = "<s:Envelope a=\"1\"><s:Body>x</s:Body></s:Envelope>";
    char* content = soap_get_element(buf, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(content, nullptr);
    EXPECT_STREQ(content, "<s:Body>x</s:Body>");
    char* name = nullptr;
    char* inner = soap_get_element(content, nullptr, &name, nullptr, nullptr);
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(inner, "x");
    EXPECT_STREQ(name, "Body");
}

// ---------------------------------------------------------------------------
// Through the connection: actions and queries.
// ---------------------------------------------------------------------------

constexpr int kIndex = 3;  // relay ports 40003 / 40043
// Put into the context as the requesting peer by exchange. expect_datagram looks for the same text
// in the header of each datagram sent to the WPS side.
constexpr const char* kPeer = "192.168.13.77";

engine_context soap_ctx;  // too large for the stack; reset per test

// A device of the test's own, for what WFADevice cannot show: results that
// do not fit, more than eight out-arguments, handler and getter faults.
int handler_calls;
// Fills each out-argument to the limit, to size the reply against the body buffer. Action "Eight"
// uses it too, but has no out-arguments, so there only the call is counted.
int fill_full(engine_context*, service_record*, in_argument*, out_argument* out) {
    ++handler_calls;
    for (; out; out = out->next) {
        out->value.len = UPNP_VALUE_SIZE;
        memset(out->value.val, 0x5A, UPNP_VALUE_SIZE);
    }
    return 0;
}
// Gives a code without a description of its own, to show that a handler's result is passed on as
// the fault code.
int fail_600(engine_context*, service_record*, in_argument*, out_argument*) {
    ++handler_calls;
    return 600;
}
// Looks its arguments up by name, so the order in the request does not matter to it. The ui1, i2
// and string inputs are read from their converted form in the value buffer.
int echo_numbers(engine_context*, service_record*, in_argument* in, out_argument* out) {
    ++handler_calls;
    // Out "Sum" (ui4) = ui1 "A" + i2 "B"; out "Text" (string) = "S".
    in_argument* a = upnp_get_in_argument(in, "A");
    in_argument* b = upnp_get_in_argument(in, "B");
    in_argument* s = upnp_get_in_argument(in, "S");
    out_argument* sum = upnp_get_out_argument(out, "Sum");
    out_argument* text = upnp_get_out_argument(out, "Text");
    // A failed lookup would show up in the test as fault 501 instead of a crash in the handler.
    if (!a || !b || !s || !sum || !text) return 501;
    int16_t bv;
    // memcpy is used because the value is a plain byte buffer, which promises no alignment for
    // wider integers.
    memcpy(&bv, b->value.val, sizeof bv);
    // The cast to unsigned char keeps 200 from being read as -56. With B = -300 the sum is -100,
    // which as an unsigned 32-bit number is 4294967196.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(a->value.val[0]) + bv);
    memcpy(sum->value.val, &v, sizeof v);
    sum->value.len = 4;
    // The length comes from the record and not from a terminator, and is handed on with the bytes.
    memcpy(text->value.val, s->value.val, static_cast<size_t>(s->value.len));
    text->value.len = s->value.len;
    return 0;
}
// Posts a new value of the evented variable, as device code does on a change.
int post_event(engine_context* ctx, service_record* service, in_argument*, out_argument*) {
    // Counted before the value is built, so the first call after SetUp posts 1, the number
    // AChangedEventValueIsNotifiedAndMarkedDone expects.
    ++handler_calls;
    typed_value v{};
    v.type = type_ui1;
    v.len = 1;
    v.val[0] = static_cast<char>(handler_calls);
    (void)set_evalue(ctx, service, &service->state_vars[4], &v);
    return 0;
}
// A getter's non-zero result becomes the code of the query fault.
int getter_403(engine_context*, service_record*, state_var_record*, typed_value*) { return 403; }
// Reports success without touching the value, so the reply shows what an unwritten value looks
// like: "0" for ui1 and empty text for base64.
int getter_silent(engine_context*, service_record*, state_var_record*, typed_value*) { return 0; }

// Shared by three actions that take its first one, two or nine entries, according to the count in
// their action record.
const argument_record test_out_nine[] = {
    {"O1", type_bin_base64, 0}, {"O2", type_bin_base64, 0}, {"O3", type_bin_base64, 0},
    {"O4", type_bin_base64, 0}, {"O5", type_bin_base64, 0}, {"O6", type_bin_base64, 0},
    {"O7", type_bin_base64, 0}, {"O8", type_bin_base64, 0}, {"O9", type_bin_base64, 0},
};
const argument_record test_in_numbers[] = {{"A", type_ui1, 1}, {"B", type_i2, 1}, {"S", type_string, 1}};
const argument_record test_out_numbers[] = {{"Sum", type_ui4, 1}, {"Text", type_string, 1}};
const argument_record test_in_eight[] = {
    {"I1", type_string, 1}, {"I2", type_string, 1}, {"I3", type_string, 1}, {"I4", type_string, 1},
    {"I5", type_string, 1}, {"I6", type_string, 1}, {"I7", type_string, 1}, {"I8", type_string, 1},
};
// Each row holds the name, the number and table of in-arguments, the number and table of
// out-arguments, and the handler. The counts must not exceed the tables they refer to, and the row
// with a null name ends the list.
const action_record test_actions[] = {
    {"OneFull", 0, nullptr, 1, test_out_nine, fill_full},
    {"TwoFull", 0, nullptr, 2, test_out_nine, fill_full},
    {"NineOut", 0, nullptr, 9, test_out_nine, fill_full},
    {"Fail600", 0, nullptr, 0, nullptr, fail_600},
    {"Numbers", 3, test_in_numbers, 2, test_out_numbers, echo_numbers},
    {"Eight", 8, test_in_eight, 0, nullptr, fill_full},
    {"Post", 0, nullptr, 0, nullptr, post_event},
    {nullptr, 0, nullptr, 0, nullptr, nullptr},
};
// Order matters: the tests and post_event reach "Level" by its index 4, so a new variable belongs
// after it and before the closing row. "Level" is the row marked 1, the one whose value is posted
// as an event.
state_var_record test_vars[] = {
    {nullptr, "Blob", type_bin_base64, nullptr, 0, nullptr},
    {nullptr, "Count", type_ui1, getter_silent, 0, nullptr},
    {nullptr, "Locked", type_ui1, getter_403, 0, nullptr},
    {nullptr, "Empty", type_bin_base64, getter_silent, 0, nullptr},
    {nullptr, "Level", type_ui1, nullptr, 1, nullptr},
    {nullptr, nullptr, 0, nullptr, 0, nullptr},
};
// Paths and service type differ from those of WFADevice, so both devices can be attached to the
// same interface and requests still find the right one. Its changed mark is modified by tests and
// cleared in TearDown.
service_record test_service[] = {
    {"/control?T", "/event?T", "urn:test:service:T", "T1", test_actions, test_vars, 0, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr},
};
advert_entry test_adverts[] = {{nullptr, "", 0}};
description_entry test_descriptions[] = {{nullptr, nullptr}};
// Joins the tables above into a device. It is attached only by tests that call attach_test_device,
// in addition to WFADevice.
device_record test_device = {nullptr, "T.xml", test_service, test_adverts, test_descriptions, nullptr,
                             nullptr, nullptr, nullptr,      nullptr,      nullptr,           1,
                             0};

struct http_reply {
    std::string raw;
    // Stays 0 when the reply has no complete header or does not start with "HTTP/1.1 ", which
    // matches none of the expected codes.
    int status = 0;
    std::string head;  // through the empty line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Splits a reply at the first empty line. A reply without one returns early with only raw set,
// which failing tests can still print.
http_reply parse(const std::string& raw) {
    http_reply r;
    r.raw = raw;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = raw.substr(0, end + 4);
    r.body = raw.substr(end + 4);
    // The prefix is 9 characters long, so atoi starts right at the status code and stops at the
    // blank behind it.
    if (raw.compare(0, 9, "HTTP/1.1 ") == 0) r.status = atoi(raw.c_str() + 9);
    size_t pos = raw.find("\r\n") + 2;
    // Header lines begin after the status line. The last one ends at the position "end" itself, so
    // pos then becomes end + 2 and the loop stops.
    while (pos < end) {
        size_t eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        // Removes just the one blank after the colon; further blanks would remain part of the
        // value.
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = eol + 2;
    }
    return r;
}

// Built from fixed English names, so the process locale has no influence on it. Time 0 gives "Thu,
// 01 Jan 1970 00:00:00 GMT".
std::string http_date(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The type here includes its version, unlike the type given to response_body, which appends ":1"
// by itself. Tests of the test service pass "urn:test:service:T:1" here and "urn:test:service:T"
// there.
std::string call_body(const std::string& action, const std::string& args,
                      const std::string& type = kServiceType + ":1") {
    return "<?xml version=\"1.0\"?>\r\n" + kEnvelopeStart + "\r\n<s:Body>\r\n<u:" + action + " xmlns:u=\"" + type +
           "\">" + args + "</u:" + action + ">\r\n</s:Body>\r\n</s:Envelope>\r\n";
}

// Takes the inner markup ready-made, so tests can leave the varName element out, misspell it or
// put something after it.
std::string query_body(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n" + kEnvelopeStart +
           "\r\n<s:Body>\r\n<u:QueryStateVariable xmlns:u=\"urn:schemas-upnp-org:control-1-0\">" + inner +
           "</u:QueryStateVariable>\r\n</s:Body>\r\n</s:Envelope>\r\n";
}

// The text is inserted as it is, without escaping, so it must not contain markup unless a test
// wants it to.
std::string arg(const std::string& name, const std::string& text) {
    return "<" + name + ">" + text + "</" + name + ">";
}

// The order of the pairs is the order expected on the wire. With no pairs, the closing tag follows
// the line break after the start tag directly.
std::string response_body(const std::string& action, const std::vector<std::pair<std::string, std::string>>& outs,
                          const std::string& type = kServiceType) {
    std::string b = kEnvelopeStart + "\r\n<s:Body>\r\n<u:" + action + "Response xmlns:u=\"" + type + ":1\">\r\n";
    for (const auto& [n, t] : outs) b += "<" + n + ">" + t + "</" + n + ">\r\n";
    b += "</u:" + action + "Response>\r\n</s:Body>\r\n</s:Envelope>\r\n";
    return b;
}

std::string query_response_body(const std::string& text) {
    return kEnvelopeStart +
           "\r\n<s:Body>\r\n<u:QueryStateVariableResponse xmlns:u=\"urn:schemas-upnp-org:control-1-0\">\r\n<return>" +
           text + "</return>\r\n</u:QueryStateVariableResponse>\r\n</s:Body>\r\n</s:Envelope>\r\n";
}

// Faults are expected without the line breaks that ordinary responses have between elements. The
// comparison is byte for byte, so the two layouts must stay apart.
std::string fault_body(int code, const std::string& description) {
    return kEnvelopeStart +
           "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + description +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// Fixture for tests that pass a request through the engine and compare the whole reply. It owns
// the private store, the interface record, the WPS socket and, where permitted, a network
// namespace. A test arms answers with wps_answer, calls post, query or exchange, and then reads
// what the WPS side got with wps_received.
class SoapWire : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: a socket belongs to the namespace in which it was created, so all
        // sockets of the test have to be opened after the switch.
        EnterPrivateNetwork();
        ASSERT_TRUE(nvram_.create("soap"));

        // The context is a global that outlives each test, so it is cleared before anything is set
        // in it.
        test_support::reset_context(soap_ctx);
        strcpy(soap_ctx.server_name, "TestOS");  // the replies show them
        strcpy(soap_ctx.server_version, "1.2.3");
        ifp_ = test_support::fake_interface(kIndex, "192.168.13.1");
        test_support::serve_on(soap_ctx, ifp_);

        // The WPS side: receives on 40000+index, answers to 40040+index.
        wps_ = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(wps_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With index 3 this is port 40003. The socket is bound before the device is attached, so
        // whatever is sent from then on has a receiver.
        a.sin_port = htons(WFA_WPS_PORT_BASE + kIndex);
        ASSERT_EQ(bind(wps_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);

        ASSERT_EQ(upnp_device_attach(&soap_ctx, &WFADevice), 0);
        // Reset last, so each test counts its handler calls from zero.
        handler_calls = 0;
    }

    void TearDown() override {
        // Detaching works on the interface in focus, so it is set again here whatever the test
        // left there. The loop then removes devices until none is attached, which covers tests
        // with one device and with two.
        soap_ctx.focus_ifp = &ifp_;
        while (ifp_.attachments) upnp_device_detach(&soap_ctx, ifp_.attachments->device);
        // The service table is static, so a mark left by one test would be seen by the next.
        test_service[0].changed = 0;
        if (wps_ >= 0) close(wps_);
        LeavePrivateNetwork();
    }

    // Relay ports are fixed: a private network namespace keeps parallel test
    // runs apart (and anything the attachment sends off the host).
    void EnterPrivateNetwork() {
        // Namespaces belong to threads, hence thread-self. The open descriptor is the way back to
        // the original one, and has to be taken before unshare.
        home_ns_ = open("/proc/thread-self/ns/net", O_RDONLY);
        if (home_ns_ < 0 || unshare(CLONE_NEWNET) != 0) {
            if (home_ns_ >= 0) close(home_ns_);
            // The value -1 tells LeavePrivateNetwork that there is nothing to return to.
            home_ns_ = -1;
            return;  // not privileged: the host's loopback serves
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        strcpy(ifr.ifr_name, "lo");
        // The current flags are read first, so that setting the two bits keeps the others.
        ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
        close(s);
    }
    void LeavePrivateNetwork() {
        if (home_ns_ < 0) return;
        // Returns this thread to its first namespace, so the next test does not start in the one
        // left behind.
        EXPECT_EQ(setns(home_ns_, CLONE_NEWNET), 0);
        close(home_ns_);
        home_ns_ = -1;
    }

    // Adds the test service beside WFADevice on the same interface. TearDown detaches it with the
    // rest, so tests need not do so.
    void attach_test_device() {
        soap_ctx.focus_ifp = &ifp_;
        ASSERT_EQ(upnp_device_attach(&soap_ctx, &test_device), 0);
    }

    // One connection: the request written whole, served, read to EOF.
    http_reply exchange(const std::string& request) {
        // A fresh connection for each call. The replies are expected to carry "Connection: close",
        // so no connection is used twice.
        test_support::LocalConnection c;
        EXPECT_EQ(c.send(request), static_cast<ssize_t>(request.size()));
        soap_ctx.focus_ifp = &ifp_;
        // The peer is set by hand because the request does not arrive from a network address. The
        // relay writes this address into its header, where expect_datagram checks it.
        soap_ctx.peer_addr = sockaddr_in{};
        soap_ctx.peer_addr.sin_family = AF_INET;
        inet_aton(kPeer, &soap_ctx.peer_addr.sin_addr);
        soap_ctx.peer_addr.sin_port = htons(50123);
        soap_ctx.reply_peer = &soap_ctx.peer_addr;
        // Together with after_ this encloses the time of serving, within which expect_reply
        // accepts the Date header.
        before_ = time(nullptr);
        // The WPS side answers once the request has reached it: what was
        // queued before is stale and the relay drops it.
        std::thread responder;
        // Without armed answers no thread is started. A datagram sent by the daemon then stays in
        // the socket's queue, where wps_received finds it later.
        if (!armed_.empty()) {
            // The answers are moved into the lambda on this thread, before the new one starts, so
            // clearing armed_ below does not race with it.
            responder = std::thread([this, answers = std::move(armed_)] {
                pollfd p{wps_, POLLIN, 0};
                // Waits at most 6 seconds, so the join below comes to an end even when the request
                // does not reach the relay.
                if (poll(&p, 1, 6000) <= 0) return;
                char buf[4096];
                const ssize_t n = recv(wps_, buf, sizeof buf, 0);
                // The request was taken out of the socket here, so it is kept for wps_received.
                // Then the answers go out in the order they were armed.
                if (n > 0) requests_.emplace_back(buf, static_cast<size_t>(n));
                for (const std::string& d : answers) (void)send_to_relay(d);
            });
            armed_.clear();
        }
        upnp_http_process(&soap_ctx, c.hand_over());  // closes its end
        // Joined before anything else reads requests_, which the responder fills without a lock.
        if (responder.joinable()) responder.join();
        after_ = time(nullptr);
        return parse(c.reply());
    }

    static std::string request(const std::string& method, const std::string& uri, const std::string& soapaction,
                               const std::string& body) {
        std::string r = method + " " + uri + " HTTP/1.1\r\nHOST: 192.168.13.1:1780\r\n";
        r += "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n";
        if (soapaction != "<none>") r += "SOAPACTION: " + soapaction + "\r\n";
        r += "CONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return r;
    }

    // The plain case: SOAPACTION in quotes with version 1, naming the same action as the element
    // in the body.
    http_reply post(const std::string& action, const std::string& args) {
        return exchange(request("POST", "/control?WFAWLANConfig", "\"" + kServiceType + ":1#" + action + "\"",
                                call_body(action, args)));
    }

    // The SOAPACTION can be replaced to try other spellings while the body remains a correct
    // query.
    http_reply query(const std::string& inner,
                     const std::string& soapaction = "\"urn:schemas-upnp-org:control-1-0#QueryStateVariable\"") {
        return exchange(request("POST", "/control?WFAWLANConfig", soapaction, query_body(inner)));
    }

    // The whole reply as it must be: the Date header is one written while
    // the request was served.
    void expect_reply(const http_reply& r, const std::string& status, const std::string& body) {
        // The date cannot be known in advance, so it is cut out of the reply, checked by itself
        // and put into the expected text. The other bytes are fixed.
        const size_t at = r.raw.find("\r\nDate: ");
        ASSERT_NE(at, std::string::npos) << r.raw;
        // 8 is the length of "\r\nDate: ", so from points at the first character of the date.
        const size_t from = at + 8;
        const std::string date = r.raw.substr(from, r.raw.find("\r\n", from) - from);
        bool date_ok = false;
        // Tries each second from before_ to after_, because the clock may move on while the
        // request is served. A test that does not use exchange has to set both itself.
        for (time_t t = before_; t <= after_; ++t) date_ok = date_ok || date == http_date(t);
        EXPECT_TRUE(date_ok) << date;
        // Fixes the order and spelling of the headers too. The length is that of the expected
        // body, so a wrong Content-Length fails even if the body is right.
        const std::string want = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nDate: " + date +
                                 "\r\nEXT: \r\nServer: POSIX, UPnP/1.0 TestOS/1.2.3\r\nConnection: close\r\n\r\n" +
                                 body;
        EXPECT_EQ(r.raw, want);
    }
    void expect_response(const http_reply& r, const std::string& action,
                         const std::vector<std::pair<std::string, std::string>>& outs,
                         const std::string& type = kServiceType) {
        expect_reply(r, "200 OK", response_body(action, outs, type));
    }
    // UPnP faults travel with HTTP status 500 whatever their own code, so the code is checked in
    // the body.
    void expect_fault(const http_reply& r, int code, const std::string& description) {
        expect_reply(r, "500 Internal Server Error", fault_body(code, description));
    }

    // Relay datagrams.
    static std::string relay_datagram(int32_t type, const std::string& payload) {
        // The header is copied as it lies in memory, in the byte order of the host, which suits a
        // relay between processes of one machine. Zero initialisation clears the rest of the
        // address field.
        std::string d(sizeof(wps_relay_header), '\0');
        wps_relay_header h{};
        h.type = type;
        strcpy(h.ip, "127.0.0.1");
        h.length = static_cast<int32_t>(payload.size());
        memcpy(d.data(), &h, sizeof h);
        return d + payload;
    }
    // Sent from the bound WPS socket to the relay's receive port, 40043 for index 3. True means
    // the datagram was sent in full.
    bool send_to_relay(const std::string& d) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(WFA_RELAY_PORT_BASE + kIndex);
        return sendto(wps_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(d.size());
    }
    // Sent by the WPS side after the next request has reached it.
    void wps_answer(int32_t type, const std::string& payload) { armed_.push_back(relay_datagram(type, payload)); }
    // Sent now, before any request: stale by the time one is made.
    void wps_queue_now(int32_t type, const std::string& payload) {
        ASSERT_TRUE(send_to_relay(relay_datagram(type, payload)));
    }
    // The next datagram the daemon sent to the WPS side, or "" when none is queued.
    std::string wps_received() {
        // Datagrams taken by the responder are handed out first, because they arrived before those
        // still waiting in the socket.
        if (!requests_.empty()) {
            std::string d = requests_.front();
            requests_.pop_front();
            return d;
        }
        char buf[4096];
        // Does not block, so a test can also show that nothing was sent.
        ssize_t n = recv(wps_, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    static void expect_datagram(const std::string& d, int32_t type, const std::string& payload) {
        // The header takes 24 bytes: the type at 0, the address text from 4 to 19 and the length
        // at 20. This has to be an assertion, because the reads below rely on those bytes being
        // there.
        ASSERT_EQ(d.size(), 24 + payload.size());
        int32_t t, len;
        memcpy(&t, d.data(), 4);
        memcpy(&len, d.data() + 20, 4);
        EXPECT_EQ(t, type);
        EXPECT_EQ(len, static_cast<int32_t>(payload.size()));
        EXPECT_STREQ(d.data() + 4, kPeer);
        EXPECT_EQ(d.substr(24), payload);
    }

    test_support::PrivateNvram nvram_;
    lan_interface ifp_;
    // Stays -1 if SetUp fails before the socket exists, and TearDown then does not close it.
    int wps_ = -1;
    std::vector<std::string> armed_;    // answers to the next request
    std::deque<std::string> requests_;  // requests the responder took, oldest first
    int home_ns_ = -1;
    time_t before_ = 0, after_ = 0;
};

// Covers the actions that reply without waiting for the WPS side, so no answer is armed.
// PutMessage and GetDeviceInfo, which do wait, have tests of their own.
TEST_F(SoapWire, EveryActionAnswersWithItsResponse) {
    const std::string m = b64("msg");
    struct action_case {
        const char* action;
        std::string args;
        std::vector<std::pair<std::string, std::string>> outs;
    };
    // An empty list of outs still requires a response element. SetSTASettings is the one here that
    // takes no argument yet returns one.
    const action_case cases[] = {
        {"DelAPSettings", arg("NewAPSettings", m), {}},
        {"DelSTASettings", arg("NewSTASettings", m), {}},
        {"GetAPSettings", arg("NewMessage", m), {{"NewAPSettings", kSample}}},
        {"GetSTASettings", arg("NewMessage", m), {{"NewSTASettings", kSample}}},
        {"PutWLANResponse",
         arg("NewMessage", m) + arg("NewWLANEventType", "1") + arg("NewWLANEventMAC", "00:11:22:33:44:55"),
         {}},
        {"RebootAP", arg("NewAPSettings", m), {}},
        {"RebootSTA", arg("NewSTASettings", m), {}},
        {"ResetAP", arg("NewMessage", m), {}},
        {"ResetSTA", arg("NewMessage", m), {}},
        {"SetAPSettings", arg("NewAPSettings", m), {}},
        {"SetSTASettings", "", {{"NewSTASettings", kSample}}},
        {"SetSelectedRegistrar", arg("NewMessage", m), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        expect_response(post(c.action, c.args), c.action, c.outs);
    }
    // The two that do not wait still told the WPS process, in call order.
    expect_datagram(wps_received(), WFA_PUT_WLAN_RESPONSE, "msg");
    // The queue is read after all calls, so its order shows the order of sending, and the empty
    // result after it shows that the other actions sent nothing.
    expect_datagram(wps_received(), WFA_SET_SELECTED_REGISTRAR, "msg");
    EXPECT_EQ(wps_received(), "");
}

// Follows a payload both ways: base64 in the request becomes raw bytes in the datagram, and the
// raw answer becomes base64 in the response.
TEST_F(SoapWire, RelayingActionsCarryTheWpsAnswer) {
    wps_answer(WFA_PUT_MESSAGE, "M2 answer");
    expect_response(post("PutMessage", arg("NewInMessage", b64("M1 bytes"))), "PutMessage",
                    {{"NewOutMessage", b64("M2 answer")}});
    expect_datagram(wps_received(), WFA_PUT_MESSAGE, "M1 bytes");

    wps_answer(WFA_GET_DEVICE_INFO, "device info");
    expect_response(post("GetDeviceInfo", ""), "GetDeviceInfo", {{"NewDeviceInfo", b64("device info")}});
    expect_datagram(wps_received(), WFA_GET_DEVICE_INFO, "");  // header only, length 0
}

TEST_F(SoapWire, RelayDropsStaleAndOtherTypesAndHeaderOnlyEndsEmpty) {
    // Queued before the call, of every type: stale, never taken.
    wps_queue_now(WFA_PUT_MESSAGE, "late answer to an earlier call");
    // Left in the relay's queue together with the one above, before the request is made. Taking
    // the first, which even has the right type, would put the wrong text into the reply.
    wps_queue_now(WFA_SET_SELECTED_REGISTRAR, "stale");
    // After the request: another type, then the answer.
    wps_answer(WFA_GET_DEVICE_INFO, "other");
    // Follows an answer of another type, so the relay has to go on waiting after the first
    // datagram and accept the second.
    wps_answer(WFA_PUT_MESSAGE, "right");
    expect_response(post("PutMessage", arg("NewInMessage", b64("x"))), "PutMessage", {{"NewOutMessage", b64("right")}});

    // A header-only answer ends the wait with an empty value; what follows it
    // is stale for the next call, which takes its own answer.
    wps_answer(WFA_PUT_MESSAGE, "");
    // Arrives after the empty answer has ended the call for "y", and so lies in the queue when the
    // call for "z" begins.
    wps_answer(WFA_PUT_MESSAGE, "meant for y");
    expect_response(post("PutMessage", arg("NewInMessage", b64("y"))), "PutMessage", {{"NewOutMessage", ""}});
    wps_answer(WFA_PUT_MESSAGE, "for z");
    expect_response(post("PutMessage", arg("NewInMessage", b64("z"))), "PutMessage", {{"NewOutMessage", b64("for z")}});
}

TEST_F(SoapWire, FullRelayAnswersComeBackWholeAndLongerOnesAreCut) {
    const std::string full = pattern_bytes(1024);
    wps_answer(WFA_PUT_MESSAGE, full);
    http_reply r = post("PutMessage", arg("NewInMessage", b64("x")));
    expect_response(r, "PutMessage", {{"NewOutMessage", b64(full)}});
    // 1024 bytes make 342 groups of three, the last one padded, and 342 * 4 = 1368 characters.
    EXPECT_EQ(b64(full).size(), 1368u);

    // Sent as one datagram of 1500 payload bytes. The first 1024 are expected back, without an
    // error for the rest.
    const std::string longer = pattern_bytes(1500);
    wps_answer(WFA_GET_DEVICE_INFO, longer);
    expect_response(post("GetDeviceInfo", ""), "GetDeviceInfo", {{"NewDeviceInfo", b64(longer.substr(0, 1024))}});
}

TEST_F(SoapWire, EveryStateVariableAnswersTheQuery) {
    // Text expected from the freshly attached device. Variables without a value give empty text,
    // or "0" in the case of WLANEventType.
    const std::pair<const char*, std::string> cases[] = {
        {"WLANResponse", ""},    {"WLANEventType", "0"},   {"InMessage", ""},  {"OutMessage", ""},
        {"APSettings", kSample}, {"Message", ""},          {"STAStatus", "1"}, {"WLANEventMAC", ""},
        {"DeviceInfo", ""},      {"STASettings", kSample}, {"APStatus", "1"},  {"WLANEvent", ""},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        expect_reply(query(arg("varName", name)), "200 OK", query_response_body(text));
    }
    // Both recognised spellings of the query action.
    expect_reply(query(arg("varName", "APStatus"), "urn:schemas-upnp-org:control-1-0#QueryStateVariable"), "200 OK",
                 query_response_body("1"));
}

TEST_F(SoapWire, QueryFaultsAndMalformedQueries) {
    expect_fault(query(arg("varName", "NoSuchVar")), 404, "Invalid Variable");
    // Same letters in another case: names of variables are compared exactly.
    expect_fault(query(arg("varName", "apstatus")), 404, "Invalid Variable");
    // The name is the trimmed content; what follows the element is not read.
    expect_reply(query(arg("varName", " \r\n APStatus\t") + "<x>"), "200 OK", query_response_body("1"));

    // A wrong element name or no element at all makes the request malformed. It is answered with
    // HTTP status 400 and not with a UPnP fault, unlike an unknown variable.
    EXPECT_EQ(query(arg("varname", "APStatus")).status, 400);
    EXPECT_EQ(query("").status, 400);
    EXPECT_EQ(
        exchange(request("POST", "/control?WFAWLANConfig", "\"urn:schemas-upnp-org:control-1-0#QueryStateVariable\"",
                         "<?xml version=\"1.0\"?>\r\n" + kEnvelopeStart +
                             "<s:Body><u:querystatevariable><varName>APStatus</varName>"
                             "</u:querystatevariable></s:Body></s:Envelope>"))
            .status,
        400);
    // Other spellings of the query action are not queries, and then not of this service.
    for (const char* sa : {"\"urn:schemas-upnp-org:control-1-0#querystatevariable\"",
                           "urn:schemas-upnp-org:control-1-1#QueryStateVariable",
                           "\"urn:schemas-upnp-org:control-1-0#QueryStateVariable",
                           "urn:schemas-upnp-org:control-1-0#QueryStateVariable\"",
                           "urn:schemas-upnp-org:control-1-0#QueryStateVariable "}) {
        // The spellings differ in letter case, version, an unpaired quote or a trailing blank. The
        // body is a correct query each time, so the header alone decides.
        SCOPED_TRACE(sa);
        EXPECT_EQ(query(arg("varName", "APStatus"), sa).status, 400);
    }
}

TEST_F(SoapWire, QueryOfTheTestService) {
    attach_test_device();
    // Uses the unquoted form of the query action and the path of the test service.
    auto q = [&](const char* name) {
        return exchange(request("POST", "/control?T", "urn:schemas-upnp-org:control-1-0#QueryStateVariable",
                                query_body(arg("varName", name))));
    };
    expect_reply(q("Blob"), "200 OK", query_response_body(""));    // no getter
    expect_reply(q("Count"), "200 OK", query_response_body("0"));  // getter wrote nothing
    expect_reply(q("Empty"), "200 OK", query_response_body(""));
    // The getter's own code reaches the reply, with the description that belongs to it.
    expect_fault(q("Locked"), 403, "Out of Sync");
}

TEST_F(SoapWire, SoapActionForms) {
    // The same body for every form, so a difference in status can come only from the header.
    const std::string body = call_body("SetSTASettings", "");
    const std::string ok = response_body("SetSTASettings", {{"NewSTASettings", kSample}});
    struct form {
        std::string soapaction;
        int status;
    };
    // The header has to name the service type exactly and, after '#', the same action as the
    // element in the body. One leading quote is allowed, and a quote, blank or tab ends the action
    // name.
    const form forms[] = {
        {"\"" + kServiceType + ":1#SetSTASettings\"", 200},
        {kServiceType + ":1#SetSTASettings", 200},
        {kServiceType + ":1#SetSTASettings trailing text", 200},
        {"\"" + kServiceType + ":1#SetSTASettings\" more", 200},
        {kServiceType + ":1#SetSTASettings\tx", 200},
        {kServiceType + ":2#SetSTASettings", 200},  // the version is not examined
        {kServiceType + "#SetSTASettings", 200},
        {"urn:schemas-wifialliance-org:service:wfawlanconfig:1#SetSTASettings", 400},
        {"\"\"" + kServiceType + ":1#SetSTASettings\"", 400},  // one quote is skipped, not two
        {kServiceType + ":1", 400},                            // no '#': names no action
        {"\"" + kServiceType + ":1\"", 400},
        {kServiceType, 400},
        {"urn:schemas-wifialliance-org:service:WFAWLANConf", 400},
        {"", 400},
        {"<none>", 400},
        {kServiceType + ":1#GetSTASettings", 400},  // another action than the element's
        {kServiceType + ":1#setstasettings", 400},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.soapaction);
        http_reply r = exchange(request("POST", "/control?WFAWLANConfig", f.soapaction, body));
        EXPECT_EQ(r.status, f.status) << r.raw;
        // On success the complete reply is compared, so a tolerated spelling must not change the
        // response either.
        if (f.status == 200) expect_reply(r, "200 OK", ok);
    }
    // An unknown control path is refused with 404, although header and body are valid.
    EXPECT_EQ(exchange(request("POST", "/control?Other", "\"" + kServiceType + ":1#SetSTASettings\"", body)).status,
              404);
    // M-POST is served like POST.
    expect_reply(exchange(request("M-POST", "/control?WFAWLANConfig", kServiceType + ":1#SetSTASettings", body)),
                 "200 OK", ok);
}

// Here the SOAPACTION stays correct and the body varies. SetSTASettings suits this because it
// needs no arguments, so an empty element is a complete call.
TEST_F(SoapWire, ActionElementAndEnvelope) {
    const std::string sa = "\"" + kServiceType + ":1#SetSTASettings\"";
    auto send = [&](const std::string& body) { return exchange(request("POST", "/control?WFAWLANConfig", sa, body)); };
    const std::string ok = response_body("SetSTASettings", {{"NewSTASettings", kSample}});
    const std::string open = kEnvelopeStart + "<s:Body>";
    const std::string close = "</s:Body></s:Envelope>";
    // Accepted: no declaration, other prefixes and letter case on Envelope and
    // Body, empty, blank or unclosed action elements of an action without arguments.
    for (const std::string& body : {
             open + "<u:SetSTASettings xmlns:u=\"x\"></u:SetSTASettings>" + close,
             open + "<u:SetSTASettings xmlns:u=\"x\">\r\n \t</u:SetSTASettings>" + close,
             open + "<u:SetSTASettings xmlns:u=\"x\">" + close, open + "<SetSTASettings>" + close,
             std::string(" \r\n<?xml version=\"1.0\"?><ENVELOPE><soap:bODY><SetSTASettings></SetSTASettings>"
                         "</soap:bODY></ENVELOPE>"),
             std::string("<Envelope><Body><m:SetSTASettings>"),  // the start tag ends the body
         }) {
        SCOPED_TRACE(body);
        expect_reply(send(body), "200 OK", ok);
    }
    // Refused with 400.
    for (const std::string& body : {
             std::string(""),
             std::string("<?xml version=\"1.0\"?>"),
             std::string("<?xml version=\"1.0\"?>\r\n"),
             std::string("<!-- c --><Envelope><Body><SetSTASettings/></Body></Envelope>"),
             std::string("<Envelop><Body><SetSTASettings></SetSTASettings></Body></Envelop>"),
             std::string("<Envelope><Bod><SetSTASettings></SetSTASettings></Bod></Envelope>"),
             std::string("<Envelope><Body></Body></Envelope>"),
             std::string("<Envelope><Body>text</Body></Envelope>"),
             open + "<u:setstasettings></u:setstasettings>" + close,
             open + "<u:SetSTASettings/>" + close,
             open + "<u:SetSTASettings>x/u:SetSTASettings>" + close,
         }) {
        SCOPED_TRACE(body);
        // Only the status is compared: these are errors of the HTTP layer, without a fault body to
        // check.
        EXPECT_EQ(send(body).status, 400);
    }
    // The lowercase element against the SOAPACTION of GetDeviceInfo.
    EXPECT_EQ(exchange(request("POST", "/control?WFAWLANConfig", kServiceType + ":1#GetDeviceInfo",
                               call_body("getdeviceinfo", "")))
                  .status,
              400);
    // GetDeviceInfo was chosen because running it would have sent a datagram. The empty queue
    // shows that the request was refused before the handler.
    EXPECT_EQ(wps_received(), "");  // it never reached the relay
    // An action the service does not have.
    expect_fault(exchange(request("POST", "/control?WFAWLANConfig", kServiceType + ":1#NoSuchAction",
                                  call_body("NoSuchAction", ""))),
                 401, "Invalid Action");
}

TEST_F(SoapWire, ArgumentMatching) {
    const std::string m = b64("msg");
    // Any order.
    expect_response(
        post("PutWLANResponse", arg("NewWLANEventMAC", "aa") + arg("NewWLANEventType", "255") + arg("NewMessage", m)),
        "PutWLANResponse", {});
    expect_datagram(wps_received(), WFA_PUT_WLAN_RESPONSE, "msg");

    // A complete and valid set, so that the row adding "Extra" fails for the surplus argument
    // alone.
    const std::string three = arg("NewMessage", m) + arg("NewWLANEventType", "1") + arg("NewWLANEventMAC", "aa");
    struct refused {
        const char* what;
        const char* action;
        std::string args;
    };
    // Each row breaks one rule: number, name, letter case or value. 256 and -1 lie just outside
    // the range of ui1, whose upper end 255 was accepted above. A single base64 character carries
    // 6 bits, too few for a byte.
    const refused cases[] = {
        {"one too few", "PutWLANResponse", arg("NewMessage", m) + arg("NewWLANEventType", "1")},
        {"one too many", "PutWLANResponse", three + arg("Extra", "1")},
        {"a name twice, one missing", "PutWLANResponse",
         arg("NewMessage", m) + arg("NewMessage", m) + arg("NewWLANEventMAC", "aa")},
        {"wrong name", "ResetAP", arg("NewAPSettings", m)},
        {"name in another case", "ResetAP", arg("newmessage", m)},
        {"no argument", "ResetAP", ""},
        {"argument for an action without", "SetSTASettings", arg("NewMessage", m)},
        {"empty base64", "PutMessage", arg("NewInMessage", "")},
        {"base64 of one character", "ResetAP", arg("NewMessage", "Q")},
        {"ui1 256", "PutWLANResponse",
         arg("NewMessage", m) + arg("NewWLANEventType", "256") + arg("NewWLANEventMAC", "aa")},
        {"ui1 -1", "PutWLANResponse",
         arg("NewMessage", m) + arg("NewWLANEventType", "-1") + arg("NewWLANEventMAC", "aa")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_fault(post(c.action, c.args), 402, "Invalid Argument");
    }
    // PutMessage and PutWLANResponse would have sent a datagram, so an empty queue shows that
    // matching and conversion come before the handler.
    EXPECT_EQ(wps_received(), "");  // none reached a handler
}

TEST_F(SoapWire, ArgumentCountLimitIsEight) {
    attach_test_device();
    // Builds arguments I1 to I<count> in the formal order, so only their number can be wrong.
    auto call = [&](int count) {
        std::string args;
        for (int i = 1; i <= count; ++i) args += arg("I" + std::to_string(i), "v");
        return exchange(request("POST", "/control?T", "urn:test:service:T:1#Eight",
                                call_body("Eight", args, "urn:test:service:T:1")));
    };
    expect_response(call(8), "Eight", {}, "urn:test:service:T");
    // Counted once for the accepted call. The same check at the end shows that the calls with nine
    // and seven arguments did not reach the handler.
    EXPECT_EQ(handler_calls, 1);
    expect_fault(call(9), 402, "Invalid Argument");  // a ninth, even with eight formal ones
    expect_fault(call(7), 402, "Invalid Argument");
    EXPECT_EQ(handler_calls, 1);
}

// Blanks count towards the length of the argument text although they add nothing to the decoded
// bytes. With a terminator, 1023 characters fill 1024 bytes exactly. The bytes behind each payload
// are set to 0x77 beforehand, so a write past the limit would be noticed.
TEST_F(SoapWire, ArgumentTextMustFitThePayload) {
    // 1020 base64 characters with three blanks inside: 1023 characters fit.
    const std::string bytes = pattern_bytes(765);
    // 765 bytes are 255 groups of three, so there are 255 * 4 = 1020 characters and no padding.
    const std::string text = b64(bytes);
    ASSERT_EQ(text.size(), 1020u);
    const std::string fits = text.substr(0, 500) + "   " + text.substr(500);
    for (int i = 0; i < UPNP_MAX_ARGS; ++i)
        memset(soap_ctx.in_arguments[i].value.val + UPNP_VALUE_SIZE, 0x77,
               sizeof soap_ctx.in_arguments[i].value.val - UPNP_VALUE_SIZE);
    wps_answer(WFA_PUT_MESSAGE, "ok");
    expect_response(post("PutMessage", arg("NewInMessage", fits)), "PutMessage", {{"NewOutMessage", b64("ok")}});
    // The decoded bytes equal the original, so the three blanks inside the text were skipped.
    expect_datagram(wps_received(), WFA_PUT_MESSAGE, bytes);
    // 1024 characters do not.
    const std::string too_long = text.substr(0, 500) + "    " + text.substr(500);
    expect_fault(post("PutMessage", arg("NewInMessage", too_long)), 402, "Invalid Argument");
    // Far above the limit, in contrast to the case before it, which exceeds the limit by one
    // character.
    expect_fault(post("PutMessage", arg("NewInMessage", std::string(3000, 'Q'))), 402, "Invalid Argument");
    EXPECT_EQ(wps_received(), "");
    // Nothing was written past the payload of any argument record.
    for (int i = 0; i < UPNP_MAX_ARGS; ++i)
        for (size_t k = UPNP_VALUE_SIZE; k < sizeof soap_ctx.in_arguments[i].value.val; ++k)
            ASSERT_EQ(static_cast<unsigned char>(soap_ctx.in_arguments[i].value.val[k]), 0x77) << i << " " << k;
}

TEST_F(SoapWire, ResultsThatDoNotFitAreRefusedWith501) {
    attach_test_device();
    auto call = [&](const char* action) {
        return exchange(request("POST", "/control?T", std::string("urn:test:service:T:1#") + action,
                                call_body(action, "", "urn:test:service:T:1")));
    };
    // One full value fits the body buffer; two do not.
    expect_response(call("OneFull"), "OneFull", {{"O1", b64(std::string(1024, '\x5A'))}}, "urn:test:service:T");
    // Each full value takes 1368 characters as base64, so two need 2736 before any markup. The
    // handler succeeds, and the failure arises while the response is built.
    expect_fault(call("TwoFull"), 501, "Action Failed");
    // More than eight out-arguments: 500 from the HTTP layer, the handler not called.
    handler_calls = 0;
    http_reply r = call("NineOut");
    EXPECT_EQ(r.status, 500);
    // A UPnP fault has status 500 as well. The missing element name shows that this reply is the
    // plain HTTP error.
    EXPECT_EQ(r.raw.find("UPnPError"), std::string::npos);
    EXPECT_EQ(handler_calls, 0);
    // A handler's own code, with the description of unlisted codes.
    expect_fault(call("Fail600"), 600, "Invalid Argument");
}

TEST_F(SoapWire, AChangedEventValueIsNotifiedAndMarkedDone) {
    attach_test_device();
    soap_ctx.focus_ifp = &ifp_;
    // The record is fetched before the request and read afterwards, so the test sees the change
    // the handler makes to this same record.
    event_value* ev = get_evalue(&soap_ctx, &test_vars[4]);
    ASSERT_NE(ev, nullptr);
    expect_response(exchange(request("POST", "/control?T", "urn:test:service:T:1#Post",
                                     call_body("Post", "", "urn:test:service:T:1"))),
                    "Post", {}, "urn:test:service:T");
    EXPECT_EQ(handler_calls, 1);
    // The value is marked as present and holds the count of the first handler call, which
    // post_event stored.
    EXPECT_EQ(ev->valid, 1);
    EXPECT_EQ(ev->value.val[0], 1);
    // The notification pass ran and completed: no change is left pending.
    EXPECT_EQ(test_service[0].changed, 0);
    // Both marks are checked, the one on the service and the one on the value, since either could
    // remain set without the other.
    EXPECT_EQ(ev->changed, 0);
}

TEST_F(SoapWire, WlanEventQueryGivesThePostedValue) {
    typed_value v{};
    v.type = type_bin_base64;
    v.len = 3;
    memcpy(v.val, "ABC", 3);
    soap_ctx.focus_ifp = &ifp_;
    // Index 11 is "WLANEvent", as ArgumentLookups confirms by name. The result 1 is part of the
    // expectation.
    ASSERT_EQ(set_evalue(&soap_ctx, WFADevice_service, &statevar_x_wfawlanconfig[11], &v), 1);
    // The three bytes 0x41, 0x42 and 0x43 appear as base64 and therefore need no padding.
    expect_reply(query(arg("varName", "WLANEvent")), "200 OK", query_response_body("QUJD"));
}

TEST_F(SoapWire, ArgumentsOfEveryTypeReachTheHandlerConverted) {
    attach_test_device();
    // The arguments are sent in the order S, B, A, the reverse of the formal one, so values have
    // to be assigned by name. The negative number tests the signed type.
    http_reply r = exchange(request(
        "POST", "/control?T", "urn:test:service:T:1#Numbers",
        call_body("Numbers", arg("S", "  text  ") + arg("B", "-300") + arg("A", "200"), "urn:test:service:T:1")));
    // 200 + (-300) as ui4, and the (trimmed) string back.
    expect_response(r, "Numbers", {{"Sum", "4294967196"}, {"Text", "text"}}, "urn:test:service:T");
}

// Calls the fault writer directly, since no action here returns codes such as 0 or -1. The largest
// int checks that ten digits fit into the body and are counted in its length.
TEST_F(SoapWire, FaultTextsOfEveryCode) {
    const std::pair<int, const char*> cases[] = {
        {401, "Invalid Action"},   {402, "Invalid Argument"}, {403, "Out of Sync"},
        {404, "Invalid Variable"}, {501, "Action Failed"},    {600, "Invalid Argument"},
        {0, "Invalid Argument"},   {-1, "Invalid Argument"},  {2147483647, "Invalid Argument"},
    };
    for (const auto& [code, description] : cases) {
        SCOPED_TRACE(code);
        test_support::LocalConnection c;
        ASSERT_TRUE(c.ok());
        soap_ctx.reply_socket = c.engine();
        // exchange is not used here, so the time span for the Date check is recorded by hand.
        before_ = time(nullptr);
        const int sent = soap_send_error(&soap_ctx, code);
        after_ = time(nullptr);
        // The engine's end has to be closed before reading, because the reply is read up to end of
        // file.
        c.close_engine();
        const std::string raw = c.reply();
        // The return value is the number of bytes of header and body together.
        EXPECT_EQ(sent, static_cast<int>(raw.size()));
        expect_fault(parse(raw), code, description);
    }
}

TEST_F(SoapWire, ArgumentLookups) {
    // Zero initialisation leaves the last next pointer null, which ends the list.
    in_argument a[2]{};
    a[0].name = "A";
    a[0].next = &a[1];
    a[1].name = "B";
    EXPECT_EQ(upnp_get_in_argument(a, "B"), &a[1]);
    EXPECT_EQ(upnp_get_in_argument(a, "b"), nullptr);
    // The search runs forward from the record it is given, so an earlier one is not found.
    EXPECT_EQ(upnp_get_in_argument(&a[1], "A"), nullptr);
    EXPECT_EQ(upnp_get_in_argument(nullptr, "A"), nullptr);
    out_argument o{};
    o.name = "X";
    EXPECT_EQ(upnp_get_out_argument(&o, "X"), &o);
    EXPECT_EQ(upnp_get_out_argument(&o, "x"), nullptr);
    // Also ties the index 11 used in WlanEventQueryGivesThePostedValue to its name, so a changed
    // table order shows up here.
    EXPECT_EQ(find_state_var(&soap_ctx, WFADevice_service, "WLANEvent"), &statevar_x_wfawlanconfig[11]);
    EXPECT_EQ(find_state_var(&soap_ctx, WFADevice_service, "wlanevent"), nullptr);
}

}  // namespace
