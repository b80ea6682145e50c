// wps-standin: a command-line stand-in for the router's WPS process.
//
// It speaks the daemon's two loopback protocols from the other end: the text
// commands of the control socket, and the relay datagrams with their 24-byte
// header. It shares no code with the daemon on purpose, so that tests using it
// as the peer cannot be wrong the same way the daemon is.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

using std::string_view;

constexpr const char* kProg = "wps-standin";

// Indexes start at 0, so there are 255 of them, which is why the arrays over indexes have
// kMaxIndex + 1 places.
constexpr unsigned kMaxIndex = 254;       // LAN indexes the daemon can serve
constexpr unsigned kControlBase = 40100;  // daemon's control socket: + index
constexpr unsigned kRelayBase = 40000;    // WPS process receives relay datagrams: + index
constexpr unsigned kAnswerBase = 40040;   // daemon receives answers: + index

constexpr size_t kHeaderSize = 24;
constexpr size_t kTypeOffset = 0;
constexpr size_t kAddrOffset = 4;
constexpr size_t kAddrSize = 16;  // dotted text, at most 15 characters and a NUL
constexpr size_t kLengthOffset = 20;

// 65535 bytes for the whole packet, less 20 for the IPv4 header and 8 for the UDP header.
constexpr size_t kMaxDatagram = 65507;  // largest UDP payload over IPv4
constexpr size_t kMaxPayload = kMaxDatagram - kHeaderSize;
constexpr size_t kRecvCapacity = 65536;  // more than any datagram, so none is cut
constexpr size_t kMaxItems = 1024;       // ordered lines and pieces from the command line
constexpr size_t kMaxAnswers = 16;       // answers sent per request of one type
constexpr size_t kPoolSize = 4 * 65536;  // all answer payloads given by hex, text or file
constexpr size_t kShownBytes = 64;       // payload bytes printed per line unless --full
// One year. The limit keeps the conversion to milliseconds and the later additions to the clock
// far away from overflow.
constexpr uint64_t kMaxSeconds = 365ull * 24 * 3600;
constexpr uint32_t kMaxDelayMs = 3600u * 1000u;

constexpr string_view kDefaultDevice = "WFADevice.xml";
constexpr string_view kDefaultService = "urn:schemas-wifialliance-org:service:WFAWLANConfig";

// Written by hand and not generated from the tables, so a change to kOptions, to a limit or to an
// output line has to be repeated here.
const char kHelp[] =
    "Usage: wps-standin [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "A stand-in for the router's WPS process, to run beside the UPnP daemon. It\n"
    "sends the daemon the local control commands that process sends, and it\n"
    "receives the daemon's WPS relay datagrams and answers them as told.\n"
    "Options may come before or after the command; \"--\" ends the options.\n"
    "\n"
    "Commands (each sends one UDP datagram to 127.0.0.1, port 40100 + INDEX):\n"
    "  attach [DEVICE]         \"attach DEVICE\"; DEVICE defaults to WFADevice.xml\n"
    "  detach [DEVICE]         \"detach DEVICE\"\n"
    "  notify TARGET [SERVICE] [VAR=VALUE...]\n"
    "                          \"notify TARGET SERVICE\", LF, then each VAR=VALUE line\n"
    "                          ended by LF. TARGET is \"*\" (every subscriber) or a\n"
    "                          dotted IPv4 address (the subscribers with that\n"
    "                          callback address). SERVICE defaults to\n"
    "                          urn:schemas-wifialliance-org:service:WFAWLANConfig;\n"
    "                          a second argument holding \"=\" is taken as a line.\n"
    "                          Lines are sent as given, in command-line order.\n"
    "  raw [TEXT...]           the bytes of every TEXT argument and of every --text,\n"
    "                          --hex and --file piece, concatenated in command-line\n"
    "                          order and sent exactly as given (NUL bytes included)\n"
    "\n"
    "  serve                   listen on 127.0.0.1, port 40000 + INDEX, for every\n"
    "                          INDEX given, print each datagram received and answer\n"
    "                          types 2 and 3 to 127.0.0.1, port 40040 + INDEX\n"
    "\n"
    "Common options:\n"
    "  -i, --index LIST        LAN interface index 0..254, or a comma-separated list\n"
    "                          of them; may be repeated (default 0). Commands are\n"
    "                          sent to each index listed, in order.\n"
    "  -h, --help              print this text and exit\n"
    "\n"
    "Options of attach, detach, notify and raw:\n"
    "  --lf                    end the datagram with LF (the default of notify)\n"
    "  --no-lf                 do not (the default of attach, detach and raw); for\n"
    "                          notify it drops the last LF\n"
    "Options of notify:\n"
    "  --service NAME          the service name (then every argument after TARGET\n"
    "                          is a line)\n"
    "  --wlan-event-hex HEX    add the line WLANEvent=<base64 of the bytes HEX>\n"
    "  --wlan-event-file PATH  add the line WLANEvent=<base64 of the file's bytes>\n"
    "Options of raw:\n"
    "  --text TEXT             append the bytes of TEXT\n"
    "  --hex HEX               append the bytes HEX\n"
    "  --file PATH             append the bytes of the file\n"
    "  --repeat-to N           repeat the bytes cyclically to exactly N bytes, or cut\n"
    "                          them to N (before --lf adds its LF)\n"
    "HEX is pairs of hex digits; blanks and colons between pairs are skipped.\n"
    "\n"
    "Options of serve:\n"
    "  --answer TYPE=ITEM[,ITEM...]\n"
    "                          send one answer to every request of TYPE (2 or 3);\n"
    "                          repeat the option for several answers per request,\n"
    "                          sent in the order given. One payload item:\n"
    "                            echo        the request's payload\n"
    "                            empty       no payload (a 24-byte datagram)\n"
    "                            hex:HEX     these bytes\n"
    "                            text:TEXT   the bytes of TEXT (no commas)\n"
    "                            file:PATH   the file's bytes, read at the start\n"
    "                                        (no commas)\n"
    "                          and any of:\n"
    "                            type=N      header type N instead of TYPE\n"
    "                            delay=MS    wait MS milliseconds first (counted from\n"
    "                                        the previous answer or the request)\n"
    "                            size=N      repeat the payload cyclically to exactly\n"
    "                                        N bytes (zero bytes if it is empty)\n"
    "                            len=N       header length N instead of the payload\n"
    "                                        size\n"
    "                            addr=TEXT   header address TEXT (at most 15\n"
    "                                        characters) instead of the request's\n"
    "                                        address\n"
    "                          Requests of a type without --answer go unanswered.\n"
    "                          While answers wait, further datagrams stay queued.\n"
    "  --count N               exit after N datagrams (and their answers)\n"
    "  --timeout SECONDS       exit SECONDS after the start (fractions allowed)\n"
    "  --idle SECONDS          exit after SECONDS without a datagram\n"
    "  --full                  print whole payloads (default: the first 64 bytes,\n"
    "                          then \"...\")\n"
    "  --stray TYPE,MS         besides the answers, send a datagram of header type\n"
    "                          TYPE with a 4-byte payload to every INDEX's answer\n"
    "                          port every MS milliseconds (not while an answer's\n"
    "                          delay runs): a WPS process that chatters\n"
    "SIGINT and SIGTERM end the run normally.\n"
    "\n"
    "Relay datagram, the same both ways: a 24-byte header, then the payload.\n"
    "Integers are 32 bits in host byte order (both ends run on one machine).\n"
    "  offset  0, 4 bytes   type\n"
    "  offset  4, 16 bytes  address: dotted IPv4 text of the control point whose\n"
    "                       request is served, ended by a NUL byte\n"
    "  offset 20, 4 bytes   length: number of payload bytes\n"
    "  offset 24            payload: the WPS message bytes\n"
    "Types:  1 SetSelectedRegistrar  NewMessage bytes; no answer awaited\n"
    "        2 PutMessage            NewInMessage bytes; answer of type 2 awaited\n"
    "        3 GetDeviceInfo         no payload; answer of type 3 awaited\n"
    "        4 PutWLANResponse       NewMessage bytes; no answer awaited\n"
    "The daemon waits 5 seconds for an answer of the request's type. It reads only\n"
    "the answer's type and the datagram's size: an answer of another type is dropped\n"
    "and restarts the wait, a header-only answer ends it with an empty result, and\n"
    "payloads beyond 1024 bytes are cut.\n"
    "Ports of indexes 40 and above coincide with ports of other indexes\n"
    "(40000 + 40 = 40040 + 0).\n"
    "\n"
    "Output of serve, one line per event, flushed at once:\n"
    "  ready index=LIST\n"
    "  recv index=I type=T addr=A len=L size=S payload=HEX\n"
    "  short index=I size=S data=HEX         (datagram shorter than the header)\n"
    "  sent index=I type=T addr=A len=L size=S payload=HEX\n"
    "  stray index=I type=T addr=A len=L size=S payload=HEX\n"
    "  done reason=count|timeout|idle|signal messages=N\n"
    "len is the header's length field, size the payload bytes actually carried;\n"
    "address bytes other than printable ASCII are written as \\xNN.\n"
    "\n"
    "Exit status: 0 success, 1 system error, 2 usage error.\n"
    "\n"
    "Examples:\n"
    "  wps-standin attach\n"
    "  wps-standin -i 1 notify '*' --wlan-event-hex 0102030405\n"
    "  wps-standin raw --text 'notify * x' --hex 00 --repeat-to 9000\n"
    "  wps-standin serve -i 0,1 --answer 2=echo --answer 3=file:devinfo.bin\n"
    "  wps-standin serve --answer 2=empty,type=3 --answer 2=hex:1020,delay=500\n";

// ---------------------------------------------------------------- errors

// "wps-standin: " and the message, after whatever stdout still holds.
__attribute__((format(printf, 1, 0))) void report(const char* fmt, va_list ap) {
  // Stdout is flushed first so that, when both streams go to one place, the event lines printed
  // earlier appear before the error.
  fflush(stdout);
  fprintf(stderr, "%s: ", kProg);
  vfprintf(stderr, fmt, ap);
}

// Ends the process with status 2. Callers depend on it not returning: they carry on after the
// check without an else or a return value.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report(fmt, ap);
  va_end(ap);
  fprintf(stderr, "\nTry '%s --help'.\n", kProg);
  exit(2);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void system_error(const char* fmt, ...) {
  // Saved at once, because the flush and the prints in report() can change errno before strerror()
  // reads it.
  const int saved = errno;
  va_list ap;
  va_start(ap, fmt);
  report(fmt, ap);
  va_end(ap);
  fprintf(stderr, ": %s\n", strerror(saved));
  exit(1);
}

// ---------------------------------------------------------------- small helpers

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Copying is ruled out because two owners of one descriptor would both close it, and the second
  // close could hit a descriptor opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // Closes what it held and takes ownership of the new descriptor, which may be the -1 of a failed
  // call. The caller then tests get().
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Appends into a fixed buffer; a put that does not fit changes nothing.
struct ByteBuf {
  unsigned char* data;
  size_t cap;
  size_t len = 0;

  bool put(const void* p, size_t n) {
    // Compared by subtraction, which can't wrap since len never exceeds cap; len + n could
    // overflow for a huge n.
    if (n > cap - len) return false;
    // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) memcpy(data + len, p, n);
    len += n;
    return true;
  }
  bool put(string_view s) { return put(s.data(), s.size()); }
  bool put_byte(unsigned char c) { return put(&c, 1); }
};

// Parses plain decimal digits up to max, with no sign, blank or empty text accepted; out is
// written only on success. The 20 characters allowed are the digits of the largest 64-bit number.
bool parse_u64(string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Refuses a digit before it would push v past max, so the multiplication never overflows. With
    // max 254, "254" passes because 25 <= (254 - 4) / 10, and "255" fails because 25 > (254 - 5) /
    // 10 = 24.
    if (d > max || v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// SECONDS with an optional fraction, to milliseconds; digits past the third
// decimal are ignored.
bool parse_seconds(string_view s, uint64_t& ms) {
  const size_t dot = s.find('.');
  uint64_t whole = 0;
  // Without a dot, substr() takes the whole text. The part before the dot is required, so ".5" is
  // refused.
  if (!parse_u64(s.substr(0, dot), kMaxSeconds, whole)) return false;
  uint64_t frac = 0;
  if (dot != string_view::npos) {
    const string_view f = s.substr(dot + 1);
    // A dot must be followed by at least one digit, so "5." is refused as well.
    if (f.empty()) return false;
    uint64_t scale = 100;
    for (char c : f) {
      if (c < '0' || c > '9') return false;
      frac += static_cast<uint64_t>(c - '0') * scale;
      // The scale runs 100, 10, 1 and then 0, so later digits are still checked but add nothing:
      // "1.2345" gives 1000 + 200 + 30 + 4 = 1234 ms.
      scale /= 10;
    }
  }
  ms = whole * 1000 + frac;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Fill { ok, bad, full };

// Decodes pairs of digits and skips separators between them, but not inside a pair: "01:02" is two
// bytes, "0 1" is bad. Bytes decoded before an error stay in the buffer, which is harmless here
// because callers exit on anything but ok.
Fill append_hex(ByteBuf& out, string_view hex) {
  size_t i = 0;
  while (i < hex.size()) {
    const char c = hex[i];
    if (c == ' ' || c == '\t' || c == ':') {
      ++i;
      continue;
    }
    if (i + 1 >= hex.size()) return Fill::bad;
    const int hi = hex_digit(c);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fill::bad;
    if (!out.put_byte(static_cast<unsigned char>(hi * 16 + lo))) return Fill::full;
    i += 2;
  }
  return Fill::ok;
}

// Reads the whole file or exits: 1 when the system refuses, 2 when it does not fit.
void append_file(ByteBuf& out, const char* path) {
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) system_error("%s", path);
  for (;;) {
    unsigned char probe = 0;  // a byte past the buffer tells the file is too long
    // Once the buffer is full, reading goes on into the probe byte. A file that fills the buffer
    // exactly then reaches end of file and is accepted, while one byte more is caught below.
    unsigned char* dst = out.len < out.cap ? out.data + out.len : &probe;
    const size_t room = out.len < out.cap ? out.cap - out.len : 1;
    const ssize_t n = read(fd.get(), dst, room);
    if (n < 0) {
      // A read interrupted by a signal has failed at nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      system_error("%s", path);
    }
    if (n == 0) return;
    if (dst == &probe) usage_error("%s: more than %zu bytes", path, out.cap);
    out.len += static_cast<size_t>(n);
  }
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes three bytes at a time into four characters and pads a short last group with "=". The
// bytes 01 02 03 04 05 become "AQID" and "BAU=". No bytes give no text. On false, the groups that
// did fit remain in the buffer.
bool append_base64(ByteBuf& out, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; i += 3) {
    const size_t left = n - i;
    // Missing bytes of the last group count as zero and are never read, so p needs no room past n.
    const uint32_t v = (uint32_t{p[i]} << 16) | (left > 1 ? uint32_t{p[i + 1]} << 8 : 0u) |
                       (left > 2 ? uint32_t{p[i + 2]} : 0u);
    const char quad[4] = {kBase64[(v >> 18) & 63], kBase64[(v >> 12) & 63],
                          left > 1 ? kBase64[(v >> 6) & 63] : '=', left > 2 ? kBase64[v & 63] : '='};
    if (!out.put(quad, 4)) return false;
  }
  return true;
}

// Monotonic time, so setting the system clock during a run neither stretches nor cuts a delay or
// timeout.
uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The port and address are converted to network byte order here, so callers pass plain numbers.
sockaddr_in loopback(unsigned port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// ---------------------------------------------------------------- command line

enum Command : unsigned { c_attach = 1, c_detach = 2, c_notify = 4, c_raw = 8, c_serve = 16 };
// Each command is a single bit, so that an option can list the commands it belongs to as a sum and
// be checked with one AND.
constexpr unsigned c_send = c_attach | c_detach | c_notify | c_raw;
constexpr unsigned c_all = c_send | c_serve;

// The values also index Args::seen, so they must run from 0 without gaps and match the rows of
// kOptions in number.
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
};

struct OptDef {
  OptId id;
  const char* name;
  // 0 when the option has no one-letter form.
  char short_name;
  bool takes_value;
  unsigned commands;  // where the option applies
};

// The one place where an option's spelling, value and commands are set. Args::seen takes its size
// from this table, so an OptId without a row here would be stored past the end of that array.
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
    {o_timeout, "timeout", 0, true, c_serve},
    {o_idle, "idle", 0, true, c_serve},
    {o_full, "full", 0, false, c_serve},
    {o_stray, "stray", 0, true, c_serve},
};

struct CommandName {
  const char* name;
  Command command;
};
constexpr CommandName kCommands[] = {
    {"attach", c_attach}, {"detach", c_detach}, {"notify", c_notify}, {"raw", c_raw}, {"serve", c_serve},
};

// What follows the command word, in command-line order: positional arguments
// and the options that add lines or pieces.
struct Item {
  OptId kind;  // o_help stands for a positional argument
  // Points into argv, which lives as long as the process, so nothing is copied or freed.
  const char* value;
};
// o_help can serve this second purpose because --help sets a flag and is never added as an item.
constexpr OptId kPositional = o_help;

struct Args {
  unsigned command = 0;
  const char* command_text = nullptr;
  bool help = false;
  // Not initialised; the first index_count places are valid. add_indexes() refuses repeats, so the
  // 255 possible values always fit.
  unsigned indexes[kMaxIndex + 1];
  size_t index_count = 0;
  int lf = -1;  // -1: the command's default
  const char* service = nullptr;
  Item items[kMaxItems];
  size_t item_count = 0;
  size_t positional_count = 0;
  bool have_repeat = false;
  uint64_t repeat_to = 0;
  // Twice kMaxAnswers because the texts for types 2 and 3 are gathered together here;
  // parse_answer() later applies the limit per type.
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
  // Which options were given, by OptId. Options may come before the command, so whether they fit
  // it can be judged only after the whole line is read.
  const OptDef* seen[sizeof(kOptions) / sizeof(kOptions[0])] = {};
};

// Adds a comma-separated list to those given before, so "-i 0,1 -i 5" yields 0, 1 and 5 in that
// order. An empty element, as in "0,,1", is refused by parse_u64().
void add_indexes(Args& a, string_view list) {
  while (true) {
    const size_t comma = list.find(',');
    const string_view one = list.substr(0, comma);
    uint64_t v = 0;
    if (!parse_u64(one, kMaxIndex, v))
      usage_error("bad index '%.*s' (0 to %u)", static_cast<int>(one.size()), one.data(), kMaxIndex);
    // A repeated index is refused for the sake of the array's size and because serve could not
    // bind the same port twice.
    for (size_t i = 0; i < a.index_count; ++i)
      if (a.indexes[i] == v) usage_error("index %u given twice", static_cast<unsigned>(v));
    a.indexes[a.index_count++] = static_cast<unsigned>(v);
    if (comma == string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

void add_item(Args& a, OptId kind, const char* value) {
  if (a.item_count == kMaxItems) usage_error("more than %zu arguments", kMaxItems);
  a.items[a.item_count++] = Item{kind, value};
}

void take_option(Args& a, const OptDef& def, const char* value) {
  // Noted for every option, for the check against the command at the end of parse_args().
  a.seen[def.id] = &def;
  switch (def.id) {
    case o_help: a.help = true; break;
    case o_index: add_indexes(a, value); break;
    // --lf and --no-lf write the same field, so the last one on the command line wins.
    case o_lf: a.lf = 1; break;
    case o_no_lf: a.lf = 0; break;
    case o_service: a.service = value; break;
    // These keep their place among the positional arguments, because notify and raw emit lines and
    // pieces in command-line order. The values are decoded later, when the datagram is built.
    case o_wlan_hex:
    case o_wlan_file:
    case o_text:
    case o_hex:
    case o_file: add_item(a, def.id, value); break;
    case o_repeat_to:
      if (!parse_u64(value, kMaxDatagram, a.repeat_to))
        usage_error("bad --repeat-to '%s' (0 to %zu)", value, kMaxDatagram);
      a.have_repeat = true;
      break;
    case o_answer:
      if (a.answer_count == 2 * kMaxAnswers) usage_error("more than %zu --answer options", 2 * kMaxAnswers);
      a.answers[a.answer_count++] = value;
      break;
    case o_count:
      // 0 is refused because the field uses it for "no limit".
      if (!parse_u64(value, UINT64_MAX, a.count) || a.count == 0) usage_error("bad --count '%s'", value);
      break;
    case o_timeout:
      if (!parse_seconds(value, a.timeout_ms)) usage_error("bad --timeout '%s'", value);
      a.have_timeout = true;
      break;
    case o_idle:
      if (!parse_seconds(value, a.idle_ms)) usage_error("bad --idle '%s'", value);
      a.have_idle = true;
      break;
    case o_full: a.full = true; break;
    case o_stray: {
      const string_view v(value);
      const size_t comma = v.find(',');
      uint64_t type = 0;
      // The comma is tested first, so the second substr() never starts from a missing position. A
      // period of 0 is refused because the next stray would then always be due and the serving
      // loop would send them without pause.
      if (comma == string_view::npos || !parse_u64(v.substr(0, comma), UINT32_MAX, type) ||
          !parse_u64(v.substr(comma + 1), kMaxDelayMs, a.stray_ms) || a.stray_ms == 0)
        usage_error("bad --stray '%s' (TYPE,MS with MS from 1 to %u)", value, kMaxDelayMs);
      a.stray_type = static_cast<uint32_t>(type);
      a.have_stray = true;
      break;
    }
  }
}

const OptDef* find_long(string_view name) {
  for (const OptDef& d : kOptions)
    if (name == d.name) return &d;
  return nullptr;
}

const OptDef* find_short(char c) {
  for (const OptDef& d : kOptions)
    if (d.short_name != 0 && d.short_name == c) return &d;
  return nullptr;
}

// Reads the line from left to right, with options and other words mixed freely, and leaves the
// checks that need the command until the end. An error ends the process, so on return either help
// is set or the command is valid and has at least one index.
void parse_args(int argc, char** argv, Args& a) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const string_view s(arg);
    if (!options_done && s == "--") {
      options_done = true;
      continue;
    }
    // A lone "-" has no option letter and counts as an ordinary word.
    if (!options_done && s.size() > 1 && s[0] == '-') {
      const OptDef* def = nullptr;
      const char* inline_value = nullptr;
      if (s[1] == '-') {
        string_view name = s.substr(2);
        const size_t eq = name.find('=');
        if (eq != string_view::npos) {
          // Only the first "=" separates name and value, so later ones stay in the value. In
          // "--index=3" the "=" is at 5 after the dashes, and the value starts at 2 + 5 + 1 = 8.
          inline_value = arg + 2 + eq + 1;
          name = name.substr(0, eq);
        }
        def = find_long(name);
        if (def == nullptr) usage_error("unknown option '%.*s'", static_cast<int>(name.size() + 2), arg);
        if (inline_value != nullptr && !def->takes_value) usage_error("option --%s takes no value", def->name);
      } else {
        def = find_short(s[1]);
        if (def == nullptr) usage_error("unknown option '-%c'", s[1]);
        if (s.size() > 2) {
          if (!def->takes_value) usage_error("option -%c takes no value", s[1]);
          // The value may be joined to the letter, as in "-i1". Grouping several letters is
          // therefore not possible.
          inline_value = arg + 2;
        }
      }
      const char* value = inline_value;
      if (def->takes_value && value == nullptr) {
        if (i + 1 >= argc) usage_error("option --%s needs a value", def->name);
        // The next word is taken whatever it looks like, even if it begins with a dash.
        value = argv[++i];
      }
      take_option(a, *def, value);
      continue;
    }
    // The first word that isn't an option names the command; the ones after it become its items.
    if (a.command_text == nullptr) {
      a.command_text = arg;
      continue;
    }
    add_item(a, kPositional, arg);
    ++a.positional_count;
  }
  // Help is granted before the command is looked at, so "--help" works alone or next to an unknown
  // command. A malformed option has already ended the process by then.
  if (a.help) return;
  if (a.command_text == nullptr) usage_error("no command given");
  for (const CommandName& c : kCommands)
    if (string_view(a.command_text) == c.name) a.command = c.command;
  if (a.command == 0) usage_error("unknown command '%s'", a.command_text);
  for (const OptDef* d : a.seen)
    if (d != nullptr && (d->commands & a.command) == 0)
      usage_error("option --%s does not apply to %s", d->name, a.command_text);
  // The documented default, added here so that the rest of the program can rely on at least one
  // index.
  if (a.index_count == 0) a.indexes[a.index_count++] = 0;
}

// ---------------------------------------------------------------- control commands

unsigned char g_datagram[kMaxDatagram];

// Exits rather than sending a shortened datagram, which the peer could not tell from a complete
// one.
void put_or_fail(ByteBuf& b, const void* p, size_t n) {
  if (!b.put(p, n)) usage_error("the datagram would exceed %zu bytes", kMaxDatagram);
}
void put_or_fail(ByteBuf& b, string_view s) { put_or_fail(b, s.data(), s.size()); }

// The two usage_error() branches don't return, so leaving this function means that all bytes were
// added.
void put_hex_or_fail(ByteBuf& b, const char* hex) {
  switch (append_hex(b, hex)) {
    case Fill::ok: return;
    case Fill::bad: usage_error("bad hex '%s'", hex);
    case Fill::full: usage_error("the datagram would exceed %zu bytes", kMaxDatagram);
  }
}

// WLANEvent=<base64>: the event bytes are gathered in a buffer of their own
// first, then encoded into the datagram.
void put_wlan_event(ByteBuf& b, const Item& item) {
  // Static to keep 64 KB off the stack. Reuse by several events is fine, since event starts with
  // length 0 on each call.
  static unsigned char raw[kMaxDatagram];
  ByteBuf event{raw, sizeof raw};
  if (item.kind == o_wlan_hex) {
    if (append_hex(event, item.value) != Fill::ok) usage_error("bad hex '%s'", item.value);
  } else {
    append_file(event, item.value);
  }
  put_or_fail(b, "WLANEvent=");
  if (!append_base64(b, event.data, event.len)) usage_error("the datagram would exceed %zu bytes", kMaxDatagram);
}

// The options that add items don't apply to attach and detach, so the items here are all
// positional and items[0] is the DEVICE.
size_t build_device_command(const Args& a, ByteBuf& b) {
  if (a.positional_count > 1) usage_error("%s takes at most one DEVICE", a.command_text);
  const string_view device = a.positional_count == 1 ? string_view(a.items[0].value) : kDefaultDevice;
  put_or_fail(b, a.command == c_attach ? "attach " : "detach ");
  put_or_fail(b, device);
  if (a.lf == 1) put_or_fail(b, "\n");
  return b.len;
}

size_t build_notify(const Args& a, ByteBuf& b) {
  // Index into items from which positional arguments are lines. After "notify * A=1" it is 1, and
  // after "notify * name A=1" it is 2, because "name" has no "=" and is taken as the service.
  size_t first_line = 0;
  const char* target = nullptr;
  string_view service = a.service != nullptr ? string_view(a.service) : kDefaultService;
  size_t positional = 0;
  // TARGET is the first positional argument; without --service a second one
  // that holds no "=" is the service.
  for (size_t i = 0; i < a.item_count; ++i) {
    if (a.items[i].kind != kPositional) continue;
    if (positional == 0) {
      target = a.items[i].value;
      first_line = i + 1;
    } else if (positional == 1 && a.service == nullptr && strchr(a.items[i].value, '=') == nullptr) {
      service = a.items[i].value;
      first_line = i + 1;
    } else {
      // The first word that is neither TARGET nor SERVICE starts the lines, and a later word
      // without "=" is then a line too.
      break;
    }
    ++positional;
  }
  if (target == nullptr) usage_error("notify needs a TARGET (\"*\" or a dotted address)");
  put_or_fail(b, "notify ");
  put_or_fail(b, target);
  put_or_fail(b, " ");
  put_or_fail(b, service);
  put_or_fail(b, "\n");
  for (size_t i = 0; i < a.item_count; ++i) {
    const Item& item = a.items[i];
    if (item.kind == kPositional) {
      // Skips TARGET and SERVICE, which the first line already holds. Event options have no such
      // test, so one given before TARGET still yields its line, placed ahead of those that follow.
      if (i < first_line) continue;
      put_or_fail(b, item.value);
    } else {
      put_wlan_event(b, item);
    }
    put_or_fail(b, "\n");
  }
  if (a.lf == 0) --b.len;  // every notify datagram ends with the LF just written
  return b.len;
}

// Joins the pieces, then applies --repeat-to and last --lf. With both options the datagram is
// therefore one byte longer than N.
size_t build_raw(const Args& a, ByteBuf& b) {
  if (a.item_count == 0) usage_error("raw needs TEXT, --text, --hex or --file");
  for (size_t i = 0; i < a.item_count; ++i) {
    const Item& item = a.items[i];
    switch (item.kind) {
      case o_hex: put_hex_or_fail(b, item.value); break;
      case o_file: append_file(b, item.value); break;
      default: put_or_fail(b, item.value); break;
    }
  }
  if (a.have_repeat) {
    const size_t n = static_cast<size_t>(a.repeat_to);
    // Nothing can be repeated out of an empty buffer, and the modulo below would divide by zero. N
    // = 0 passes and gives an empty datagram.
    if (n > b.len && b.len == 0) usage_error("--repeat-to has no bytes to repeat");
    // b.len keeps its old value during the loop, so the source is always the original bytes: "abc"
    // repeated to 8 is "abcabcab". The option's limit is the buffer's size, so the writes stay
    // inside.
    for (size_t i = b.len; i < n; ++i) b.data[i] = b.data[i % b.len];
    b.len = n;
  }
  if (a.lf == 1) put_or_fail(b, "\n");
  return b.len;
}

// Builds the whole datagram before opening a socket, so a usage error sends nothing. The same
// bytes then go to each index in turn.
int run_send(const Args& a) {
  ByteBuf b{g_datagram, sizeof g_datagram};
  switch (a.command) {
    case c_notify: build_notify(a, b); break;
    case c_raw: build_raw(a, b); break;
    default: build_device_command(a, b); break;
  }
  Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) system_error("socket");
  for (size_t i = 0; i < a.index_count; ++i) {
    const unsigned port = kControlBase + a.indexes[i];
    const sockaddr_in to = loopback(port);
    // The first failure ends the program; datagrams to the indexes before it have already gone
    // out.
    if (sendto(sock.get(), b.data, b.len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      system_error("send to 127.0.0.1:%u", port);
  }
  return 0;
}

// ---------------------------------------------------------------- serving

enum class Source { none, echo, bytes };

// One answer as given by --answer. The have_ flags tell an explicit 0 from an absent item, so
// "type=0" and "len=0" can be sent on purpose.
struct Answer {
  Source source = Source::none;
  size_t offset = 0;  // into g_pool
  size_t length = 0;
  bool have_type = false;
  uint32_t type = 0;
  uint32_t delay_ms = 0;
  bool have_size = false;
  size_t size = 0;
  bool have_len = false;
  uint32_t len = 0;
  bool have_addr = false;
  // Starts as zeros and takes at most 15 characters, so it always ends in a NUL and can be copied
  // into the header whole.
  char addr[kAddrSize] = {};
};

struct AnswerList {
  Answer list[kMaxAnswers];
  size_t count = 0;
};

unsigned char g_pool_data[kPoolSize];
// Payloads of all answers lie here one after another, and an Answer refers to its part by offset
// and length. The pool is filled before serving starts and only read after that.
ByteBuf g_pool{g_pool_data, sizeof g_pool_data};
AnswerList g_answers[2];  // for types 2 and 3

unsigned char g_recv[kRecvCapacity];
// Apart from g_recv, because an echo answer reads the request while its own datagram is being
// written, and later answers to the same request read it again.
unsigned char g_send[kMaxDatagram];

void parse_answer(const char* arg) {
  const string_view s(arg);
  const size_t eq = s.find('=');
  uint64_t type = 0;
  // Parsing with a maximum of 3 and refusing anything below 2 leaves just the two types, which
  // makes type - 2 a valid index into g_answers.
  if (eq == string_view::npos || !parse_u64(s.substr(0, eq), 3, type) || type < 2)
    usage_error("--answer '%s': expected TYPE=ITEM[,ITEM...] with TYPE 2 or 3", arg);
  AnswerList& list = g_answers[type - 2];
  if (list.count == kMaxAnswers) usage_error("more than %zu answers of type %u", kMaxAnswers, unsigned(type));
  Answer& ans = list.list[list.count++];
  string_view rest = s.substr(eq + 1);
  while (true) {
    const size_t comma = rest.find(',');
    const string_view item = rest.substr(0, comma);
    const int item_len = static_cast<int>(item.size());
    const bool payload_item = item == "echo" || item == "empty" || item.starts_with("hex:") ||
                              item.starts_with("text:") || item.starts_with("file:");
    if (payload_item) {
      // One payload per answer. A second one would also leave the first one's bytes in the pool
      // with no answer using them.
      if (ans.source != Source::none) usage_error("--answer '%s': more than one payload", arg);
      ans.source = item == "echo" ? Source::echo : Source::bytes;
      // For "empty" and "echo" nothing is added to the pool, so the length computed below is 0.
      // Echo doesn't use it, as the request supplies the bytes.
      ans.offset = g_pool.len;
      bool fits = true;
      if (item.starts_with("hex:")) {
        const Fill f = append_hex(g_pool, item.substr(4));
        if (f == Fill::bad) usage_error("--answer '%s': bad hex '%.*s'", arg, item_len, item.data());
        fits = f == Fill::ok;
      } else if (item.starts_with("text:")) {
        fits = g_pool.put(item.substr(5));
      } else if (item.starts_with("file:")) {
        // open() needs a terminated path, but the item is a view into the argument and may be
        // followed by a comma and more items, so it is copied here.
        static char path[4096];
        const string_view p = item.substr(5);
        if (p.size() >= sizeof path) usage_error("--answer '%s': path too long", arg);
        memcpy(path, p.data(), p.size());
        path[p.size()] = '\0';
        append_file(g_pool, path);
      }
      if (!fits) usage_error("answer payloads exceed %zu bytes in total", kPoolSize);
      ans.length = g_pool.len - ans.offset;
      if (ans.length > kMaxPayload) usage_error("--answer '%s': payload over %zu bytes", arg, kMaxPayload);
    } else if (item.starts_with("type=")) {
      uint64_t v = 0;
      if (!parse_u64(item.substr(5), UINT32_MAX, v)) usage_error("--answer '%s': bad type", arg);
      ans.have_type = true;
      ans.type = static_cast<uint32_t>(v);
    } else if (item.starts_with("delay=")) {
      uint64_t v = 0;
      if (!parse_u64(item.substr(6), kMaxDelayMs, v)) usage_error("--answer '%s': bad delay", arg);
      ans.delay_ms = static_cast<uint32_t>(v);
    } else if (item.starts_with("size=")) {
      uint64_t v = 0;
      if (!parse_u64(item.substr(5), kMaxPayload, v))
        usage_error("--answer '%s': bad size (0 to %zu)", arg, kMaxPayload);
      // size=N overrides the payload's natural length, while len=N changes only what the header
      // claims. The two together can make a header that disagrees with its datagram.
      ans.have_size = true;
      ans.size = static_cast<size_t>(v);
    } else if (item.starts_with("len=")) {
      uint64_t v = 0;
      if (!parse_u64(item.substr(4), UINT32_MAX, v)) usage_error("--answer '%s': bad len", arg);
      ans.have_len = true;
      ans.len = static_cast<uint32_t>(v);
    } else if (item.starts_with("addr=")) {
      const string_view t = item.substr(5);
      if (t.size() >= kAddrSize) usage_error("--answer '%s': addr over %zu characters", arg, kAddrSize - 1);
      ans.have_addr = true;
      memcpy(ans.addr, t.data(), t.size());
    } else {
      usage_error("--answer '%s': unknown item '%.*s'", arg, item_len, item.data());
    }
    if (comma == string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ans.source == Source::none)
    usage_error("--answer '%s': no payload (echo, empty, hex:, text: or file:)", arg);
}

// One output line, written with a single flush so that readers of a pipe
// never see half a line.
class Line {
 public:
  void text(string_view s) {
    // Text that no longer fits is cut, never written past the buffer.
    const size_t n = s.size() < sizeof buf_ - len_ ? s.size() : sizeof buf_ - len_;
    memcpy(buf_ + len_, s.data(), n);
    len_ += n;
  }
  void number(uint64_t v) {
    char tmp[24];
    const int n = snprintf(tmp, sizeof tmp, "%llu", static_cast<unsigned long long>(v));
    text(string_view(tmp, static_cast<size_t>(n)));
  }
  // Prints all bytes when full is set or when there are at most 64, otherwise the first 64 and
  // "...". The loop also stops when the buffer has no room for another pair of digits.
  void hex(const unsigned char* p, size_t n, bool full) {
    static constexpr char digits[] = "0123456789abcdef";
    const size_t shown = full || n <= kShownBytes ? n : kShownBytes;
    for (size_t i = 0; i < shown && len_ + 2 <= sizeof buf_; ++i) {
      buf_[len_++] = digits[p[i] >> 4];
      buf_[len_++] = digits[p[i] & 15];
    }
    if (shown < n) text("...");
  }
  // The header's address field up to its NUL (or all 16 bytes without one).
  void address(const unsigned char* field) {
    for (size_t i = 0; i < kAddrSize && field[i] != 0; ++i) {
      const unsigned char c = field[i];
      // A blank is escaped because fields in the output are separated by blanks, and a backslash
      // so that an escape can't be confused with the same characters in the address.
      if (c > 0x20 && c < 0x7f && c != '\\') {
        text(string_view(reinterpret_cast<const char*>(&c), 1));
      } else {
        char esc[5];
        snprintf(esc, sizeof esc, "\\x%02x", c);
        text(esc);
      }
    }
  }
  // Writes and flushes the finished line, then empties the buffer. The next text() starts a new
  // line, so each line has to be closed with this call.
  void end() {
    text("\n");
    fwrite(buf_, 1, len_, stdout);
    fflush(stdout);
    len_ = 0;
  }

 private:
  char buf_[2 * kRecvCapacity + 256];  // a whole payload in hex and the fields
  size_t len_ = 0;
};

// Shared by all output and kept off the stack, as it holds more than 128 KB.
Line g_line;

uint32_t read_u32(const unsigned char* p) {
  uint32_t v;
  // Copied bytewise because the field may not be aligned for a 32-bit read. The host's byte order
  // is what the protocol prescribes.
  memcpy(&v, p, sizeof v);
  return v;
}

void write_u32(unsigned char* p, uint32_t v) { memcpy(p, &v, sizeof v); }

// Prints the header fields and payload of a received or sent datagram. size must be at least
// kHeaderSize, otherwise the subtractions wrap around; serve_one() sorts out shorter ones before
// it gets here.
void print_datagram(const char* what, unsigned index, const unsigned char* d, size_t size, bool full) {
  g_line.text(what);
  g_line.text(" index=");
  g_line.number(index);
  g_line.text(" type=");
  g_line.number(read_u32(d + kTypeOffset));
  g_line.text(" addr=");
  g_line.address(d + kAddrOffset);
  g_line.text(" len=");
  g_line.number(read_u32(d + kLengthOffset));
  g_line.text(" size=");
  g_line.number(size - kHeaderSize);
  g_line.text(" payload=");
  g_line.hex(d + kHeaderSize, size - kHeaderSize, full);
  g_line.end();
}

// The type that a signal handler may set; volatile makes the loops read it anew each time.
volatile sig_atomic_t g_stop = 0;
sigset_t g_wait_mask;  // the mask during waits: SIGINT and SIGTERM let through

void on_stop_signal(int) { g_stop = 1; }

// Waits up to ms milliseconds, or until the signal flag is set.
void wait_for(uint64_t ms) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  // With no descriptors to watch, this is a sleep that a signal can end. The result isn't needed,
  // since sleep_ms() looks at the flag and the clock again after each wait.
  pselect(0, nullptr, nullptr, nullptr, &ts, &g_wait_mask);
}

struct Run {
  const Args* args;
  // The largest value stands for "no timeout", so comparisons with the clock need no special case.
  uint64_t deadline = UINT64_MAX;  // from --timeout
  const char* reason = nullptr;    // set when the run must end
  int send_fd = -1;
};

// Sleeps for an answer's delay; false when the run ended meanwhile.
bool sleep_ms(Run& run, uint32_t ms) {
  // The end is fixed once, so waking early doesn't lengthen the delay.
  const uint64_t until = now_ms() + ms;
  for (;;) {
    if (g_stop) {
      run.reason = "signal";
      return false;
    }
    const uint64_t now = now_ms();
    // Tested before the delay's own end, so the deadline wins when both have passed.
    if (now >= run.deadline) {
      run.reason = "timeout";
      return false;
    }
    if (now >= until) return true;
    // Sleeps to the earlier of the two times. Both are later than now at this point, so the
    // subtraction can't wrap.
    wait_for((until < run.deadline ? until : run.deadline) - now);
  }
}

// Sends the configured answers to one request, in order. False means that a delay was cut short by
// a signal or the deadline, with the reason already stored in run. A failed send is reported and
// doesn't count as the end of the run.
bool send_answers(Run& run, unsigned index, const unsigned char* req, size_t req_size) {
  const uint32_t req_type = read_u32(req + kTypeOffset);
  if (req_type != 2 && req_type != 3) return true;
  const AnswerList& list = g_answers[req_type - 2];
  for (size_t i = 0; i < list.count; ++i) {
    const Answer& ans = list.list[i];
    // Delays add up: answers with delay=100 and delay=50 leave about 100 and 150 ms after the
    // request.
    if (ans.delay_ms != 0 && !sleep_ms(run, ans.delay_ms)) return false;

    const unsigned char* src = ans.source == Source::echo ? req + kHeaderSize : g_pool.data + ans.offset;
    const size_t src_len = ans.source == Source::echo ? req_size - kHeaderSize : ans.length;
    const size_t size = ans.have_size ? ans.size : src_len;
    unsigned char* payload = g_send + kHeaderSize;
    // Repeats the source to the wanted size: "abc" with size=5 gives "abcab". An empty source
    // yields zero bytes, and testing for it first avoids a modulo by zero. Size is at most
    // kMaxPayload from either path, so it fits behind the header.
    for (size_t j = 0; j < size; ++j) payload[j] = src_len == 0 ? 0 : src[j % src_len];

    write_u32(g_send + kTypeOffset, ans.have_type ? ans.type : req_type);
    // The address field is cleared first, since g_send still holds the previous answer and a
    // shorter address would otherwise keep its tail.
    memset(g_send + kAddrOffset, 0, kAddrSize);
    if (ans.have_addr) {
      memcpy(g_send + kAddrOffset, ans.addr, kAddrSize);
    } else {
      // The request's text up to its terminator; a field without one is cut
      // to 15 characters so the answer's field is always terminated.
      size_t n = 0;
      while (n < kAddrSize - 1 && req[kAddrOffset + n] != 0) ++n;
      memcpy(g_send + kAddrOffset, req + kAddrOffset, n);
    }
    write_u32(g_send + kLengthOffset, ans.have_len ? ans.len : static_cast<uint32_t>(size));

    const unsigned port = kAnswerBase + index;
    const sockaddr_in to = loopback(port);
    if (sendto(run.send_fd, g_send, kHeaderSize + size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      // The daemon may simply not be there yet; keep serving.
      const int saved = errno;
      fprintf(stderr, "%s: send to 127.0.0.1:%u: %s\n", kProg, port, strerror(saved));
      continue;
    }
    print_datagram("sent", index, g_send, kHeaderSize + size, run.args->full);
  }
  return true;
}

// One unsolicited datagram of the --stray type to every index's answer port.
void send_strays(const Run& run) {
  static constexpr unsigned char kStrayPayload[] = {'s', 't', 'r', 'y'};
  // Zero-filled, so the address field is empty text.
  unsigned char d[kHeaderSize + sizeof kStrayPayload] = {};
  write_u32(d + kTypeOffset, run.args->stray_type);
  write_u32(d + kLengthOffset, sizeof kStrayPayload);
  memcpy(d + kHeaderSize, kStrayPayload, sizeof kStrayPayload);
  for (size_t i = 0; i < run.args->index_count; ++i) {
    const unsigned index = run.args->indexes[i];
    const sockaddr_in to = loopback(kAnswerBase + index);
    // A failed send is passed over without a message and without a line, so the log shows just the
    // strays that were sent.
    if (sendto(run.send_fd, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) continue;
    print_datagram("stray", index, d, sizeof d, run.args->full);
  }
}

// Receives and handles one datagram; false when the run ended meanwhile.
bool serve_one(Run& run, unsigned index, int fd, bool& got) {
  got = false;
  // MSG_DONTWAIT matters because a socket reported as readable can still turn out to have nothing
  // to read, and a blocking call would then stop all indexes. MSG_TRUNC makes the result the
  // datagram's real length.
  const ssize_t r = recv(fd, g_recv, sizeof g_recv, MSG_DONTWAIT | MSG_TRUNC);
  if (r < 0) {
    // Nothing was received: got stays false, so the caller neither counts a message nor restarts
    // the idle time.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    system_error("receive on 127.0.0.1:%u", kRelayBase + index);
  }
  got = true;
  // No IPv4 datagram exceeds the buffer; the cap only keeps that true by construction.
  const size_t size = static_cast<size_t>(r) < sizeof g_recv ? static_cast<size_t>(r) : sizeof g_recv;
  if (size < kHeaderSize) {
    g_line.text("short index=");
    g_line.number(index);
    g_line.text(" size=");
    g_line.number(size);
    g_line.text(" data=");
    g_line.hex(g_recv, size, run.args->full);
    g_line.end();
    // A short datagram gets no answer, but got is set, so it counts for --count and --idle.
    return true;
  }
  print_datagram("recv", index, g_recv, size, run.args->full);
  return send_answers(run, index, g_recv, size);
}

int run_serve(const Args& a) {
  if (a.item_count != 0) usage_error("serve takes no arguments");
  // All answers are parsed and their files read before any port is bound, so a mistake in them
  // shows before the ready line.
  for (size_t i = 0; i < a.answer_count; ++i) parse_answer(a.answers[i]);

  // Signals are blocked except inside pselect, so none slips in between the
  // check of the flag and the wait.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // The old mask is kept for the waits. The two signals are removed from it as well, in case the
  // parent process had them blocked.
  sigprocmask(SIG_BLOCK, &block, &g_wait_mask);
  sigdelset(&g_wait_mask, SIGINT);
  sigdelset(&g_wait_mask, SIGTERM);

  // Filled in the order of a.indexes, so socks[i] belongs to a.indexes[i] and not to index i.
  // Places that aren't used hold -1.
  static Fd socks[kMaxIndex + 1];
  int max_fd = -1;
  for (size_t i = 0; i < a.index_count; ++i) {
    const unsigned port = kRelayBase + a.indexes[i];
    socks[i].reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socks[i].get() < 0) system_error("socket");
    const sockaddr_in at = loopback(port);
    if (bind(socks[i].get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) < 0)
      system_error("bind 127.0.0.1:%u", port);
    if (socks[i].get() > max_fd) max_fd = socks[i].get();
  }
  // FD_SET must not be used with a descriptor of FD_SETSIZE or above, so this is checked before
  // the loop builds its sets.
  if (max_fd >= FD_SETSIZE) usage_error("too many indexes");
  Fd send_sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (send_sock.get() < 0) system_error("socket");

  // Printed after all ports are bound, so a test that waits for this line can send at once without
  // losing a datagram.
  g_line.text("ready index=");
  for (size_t i = 0; i < a.index_count; ++i) {
    if (i != 0) g_line.text(",");
    g_line.number(a.indexes[i]);
  }
  g_line.end();

  Run run;
  run.args = &a;
  run.send_fd = send_sock.get();
  const uint64_t start = now_ms();
  if (a.have_timeout) run.deadline = start + a.timeout_ms;
  uint64_t last = start;
  uint64_t messages = 0;
  uint64_t next_stray = a.have_stray ? start + a.stray_ms : UINT64_MAX;

  // Each pass checks the reasons to stop, sends strays that are due, works out the earliest time
  // at which something must happen, and waits until then or until a datagram arrives. When
  // run.reason is set, here or by a delay in send_answers(), the loop ends.
  while (run.reason == nullptr) {
    if (g_stop) {
      run.reason = "signal";
      break;
    }
    // Comes before the clock checks, so a run that reached its count reports "count" even if the
    // timeout has passed meanwhile.
    if (a.count != 0 && messages >= a.count) {
      run.reason = "count";
      break;
    }
    const uint64_t now = now_ms();
    uint64_t until = run.deadline;
    if (now >= run.deadline) {
      run.reason = "timeout";
      break;
    }
    if (now >= next_stray) {
      send_strays(run);
      // Missed periods (an answer's delay ran) are not made up.
      next_stray = now + a.stray_ms;
    }
    if (next_stray < until) until = next_stray;
    if (a.have_idle) {
      if (now >= last + a.idle_ms) {
        run.reason = "idle";
        break;
      }
      // The wait ends at the earliest of deadline, next stray and idle limit. All three lie after
      // now here, so the differences below are positive.
      if (last + a.idle_ms < until) until = last + a.idle_ms;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (size_t i = 0; i < a.index_count; ++i) FD_SET(socks[i].get(), &readable);
    timespec ts{};
    if (until != UINT64_MAX) {
      ts.tv_sec = static_cast<time_t>((until - now) / 1000);
      ts.tv_nsec = static_cast<long>((until - now) % 1000) * 1000000;
    }
    const int n = pselect(max_fd + 1, &readable, nullptr, nullptr, until == UINT64_MAX ? nullptr : &ts, &g_wait_mask);
    if (n < 0) {
      // A signal arrived during the wait. The loop starts again and finds g_stop set.
      if (errno == EINTR) continue;
      system_error("select");
    }
    // Takes at most one datagram from each ready socket per pass, so a busy index can't keep the
    // others waiting. After a plain timeout n is 0 and nothing is read.
    for (size_t i = 0; n > 0 && i < a.index_count && run.reason == nullptr; ++i) {
      if (!FD_ISSET(socks[i].get(), &readable)) continue;
      bool got = false;
      const bool going = serve_one(run, a.indexes[i], socks[i].get(), got);
      if (got) {
        ++messages;
        // Read after the answers are out, so their delays don't use up the idle time.
        last = now_ms();
      }
      if (!going) break;
      // Stops in the middle of the pass, so datagrams on the remaining ready sockets aren't taken
      // beyond the requested count.
      if (a.count != 0 && messages >= a.count) break;
    }
  }

  g_line.text("done reason=");
  g_line.text(run.reason);
  g_line.text(" messages=");
  g_line.number(messages);
  g_line.end();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Static because its item table has room for 1024 entries, and so that the storage lasts for the
  // whole run.
  static Args args;
  parse_args(argc, argv, args);
  if (args.help) {
    fputs(kHelp, stdout);
    // A flush that fails, for example on a full disk, turns into status 1, so a cut help text
    // isn't reported as success.
    return fflush(stdout) == 0 ? 0 : 1;
  }
  if (args.command == c_serve) return run_serve(args);
  return run_send(args);
}
