// SPDX-License-Identifier: BSD-2-Clause
// WSC registration messages: attribute codes, the TLV reader and writer.
//
// A message is a run of attributes, each a big-endian 16-bit type, a 16-bit
// value length and the value, with no header around them. The reader checks
// every length against the buffer and the fixed lengths the registrar itself
// insists on, so that nothing later reads past a value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wsc {

// Attribute types.
enum : uint16_t {
    kAttrAssocState = 0x1002,
    kAttrAuthType = 0x1003,
    kAttrAuthTypeFlags = 0x1004,
    kAttrAuthenticator = 0x1005,
    kAttrConfigMethods = 0x1008,
    kAttrConfigError = 0x1009,
    kAttrConnTypeFlags = 0x100D,
    kAttrCredential = 0x100E,
    kAttrEncrType = 0x100F,
    kAttrEncrTypeFlags = 0x1010,
    kAttrDeviceName = 0x1011,
    kAttrDevPasswordId = 0x1012,
    kAttrEHash1 = 0x1014,
    kAttrEHash2 = 0x1015,
    kAttrESNonce1 = 0x1016,
    kAttrESNonce2 = 0x1017,
    kAttrEncrSettings = 0x1018,
    kAttrEnrolleeNonce = 0x101A,
    kAttrKeyWrapAuth = 0x101E,
    kAttrMacAddr = 0x1020,
    kAttrManufacturer = 0x1021,
    kAttrMsgType = 0x1022,
    kAttrModelName = 0x1023,
    kAttrModelNumber = 0x1024,
    kAttrNetworkIndex = 0x1026,
    kAttrNetworkKey = 0x1027,
    kAttrNetworkKeyIndex = 0x1028,
    kAttrOsVersion = 0x102D,
    kAttrPublicKey = 0x1032,
    kAttrRegistrarNonce = 0x1039,
    kAttrRfBands = 0x103C,
    kAttrRHash1 = 0x103D,
    kAttrRHash2 = 0x103E,
    kAttrRSNonce1 = 0x103F,
    kAttrRSNonce2 = 0x1040,
    kAttrSerialNumber = 0x1042,
    kAttrWpsState = 0x1044,
    kAttrSsid = 0x1045,
    kAttrUuidE = 0x1047,
    kAttrUuidR = 0x1048,
    kAttrVendorExt = 0x1049,
    kAttrVersion = 0x104A,
    kAttrPrimaryDevType = 0x1054,
    kAttrApSetupLocked = 0x1057,
};

// Message Type values.
enum : uint8_t {
    kMsgM1 = 0x04,
    kMsgM2 = 0x05,
    kMsgM2D = 0x06,
    kMsgM3 = 0x07,
    kMsgM4 = 0x08,
    kMsgM5 = 0x09,
    kMsgM6 = 0x0A,
    kMsgM7 = 0x0B,
    kMsgM8 = 0x0C,
    kMsgAck = 0x0D,
    kMsgNack = 0x0E,
    kMsgDone = 0x0F,
};

// Configuration Error values we send.
enum : uint16_t {
    kErrNone = 0,
    kErrSetupLocked = 15,
    kErrDevicePasswordAuth = 18,
};

inline constexpr size_t kNonceLen = 16;
inline constexpr size_t kUuidLen = 16;
inline constexpr size_t kMacLen = 6;
inline constexpr size_t kPublicKeyLen = 192;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kAuthLen = 8;  // Authenticator and Key Wrap Authenticator
inline constexpr size_t kAttrHeader = 4;
inline constexpr size_t kMaxSsid = 32;
inline constexpr size_t kMaxKey = 64;

// More attributes than any message of the run carries (M1 has 23); a message
// with more is refused rather than partly read.
inline constexpr size_t kMaxAttrs = 48;

struct Attr {
    uint16_t type;
    uint16_t len;
    const unsigned char* value;
    size_t offset;  // of the attribute's type field in the message
};

enum class ParseError {
    ok,
    truncated,   // a header or a value runs past the end
    too_many,    // more than kMaxAttrs attributes
    bad_length,  // a fixed-length attribute with another length
    duplicate,   // an attribute that may appear once appears twice
};

// The attributes of one message, pointing into the caller's bytes.
struct Message {
    Attr attrs[kMaxAttrs];
    size_t count = 0;
    size_t size = 0;  // bytes parsed

    // The first attribute of this type, or null.
    const Attr* find(uint16_t type) const;
    // The attribute if present with exactly this length, else null.
    const Attr* find(uint16_t type, size_t len) const;
    // The last attribute (null for an empty message).
    const Attr* last() const { return count == 0 ? nullptr : &attrs[count - 1]; }
};

[[nodiscard]] ParseError parse(const unsigned char* data, size_t len, Message& out);
const char* parse_error_text(ParseError e);

// The Message Type value, or 0 when it is missing.
uint8_t message_type(const Message& m);
// "M1".."M8", "M2D", "WSC_ACK", "WSC_NACK", "WSC_Done", or "?" for others.
const char* message_name(uint8_t type);

// Appends attributes into a fixed buffer; once a put does not fit, the
// writer stays failed and ok() tells.
class Writer {
public:
    Writer(unsigned char* buf, size_t cap) : buf_(buf), cap_(cap) {}
    void put(uint16_t type, const void* value, size_t len);
    void put_u8(uint16_t type, uint8_t v);
    void put_u16(uint16_t type, uint16_t v);
    void put_u32(uint16_t type, uint32_t v);
    // The WFA vendor extension with Version2 2.0.
    void put_version2();
    void put_raw(const void* bytes, size_t len);
    void clear() {
        len_ = 0;
        ok_ = true;
    }
    bool ok() const { return ok_; }
    size_t size() const { return len_; }
    const unsigned char* data() const { return buf_; }
    unsigned char* data() { return buf_; }

private:
    unsigned char* buf_;
    size_t cap_;
    size_t len_ = 0;
    bool ok_ = true;
};

uint16_t get_u16(const Attr& a);

}  // namespace wsc
