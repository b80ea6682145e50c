// SPDX-License-Identifier: BSD-2-Clause
#include "wsc_msg.h"

#include <cstring>

namespace wsc {

namespace {

// Attributes the reader knows: the fixed length the registrar also insists
// on (0: any length), and whether a second copy makes the message invalid.
// Vendor extensions and Credentials may repeat; unknown types pass unchecked.
struct Rule {
    uint16_t type;
    uint16_t len;
};

// A length of 0 still earns a type its place here, because being listed is what turns on the
// duplicate check in parse().
constexpr Rule kRules[] = {
    {kAttrVersion, 1},       {kAttrMsgType, 1},       {kAttrEnrolleeNonce, 16}, {kAttrRegistrarNonce, 16},
    {kAttrUuidE, 16},        {kAttrUuidR, 16},        {kAttrAuthTypeFlags, 2},  {kAttrEncrTypeFlags, 2},
    {kAttrConnTypeFlags, 1}, {kAttrConfigMethods, 2}, {kAttrPrimaryDevType, 8}, {kAttrRfBands, 1},
    {kAttrAssocState, 2},    {kAttrConfigError, 2},   {kAttrDevPasswordId, 2},  {kAttrOsVersion, 4},
    {kAttrWpsState, 1},      {kAttrAuthenticator, 8}, {kAttrEHash1, 32},        {kAttrEHash2, 32},
    {kAttrRHash1, 32},       {kAttrRHash2, 32},       {kAttrESNonce1, 16},      {kAttrESNonce2, 16},
    {kAttrRSNonce1, 16},     {kAttrRSNonce2, 16},     {kAttrKeyWrapAuth, 8},    {kAttrAuthType, 2},
    {kAttrEncrType, 2},      {kAttrNetworkIndex, 1},  {kAttrMacAddr, 6},        {kAttrNetworkKeyIndex, 1},
    {kAttrPublicKey, 0},     {kAttrEncrSettings, 0},  {kAttrSsid, 0},           {kAttrNetworkKey, 0},
    {kAttrManufacturer, 0},  {kAttrModelName, 0},     {kAttrModelNumber, 0},    {kAttrSerialNumber, 0},
    {kAttrDeviceName, 0},    {kAttrApSetupLocked, 1},
};

// Null means the type is unknown, and parse() then checks neither its length nor whether it
// repeats.
const Rule* rule_for(uint16_t type) {
    for (const Rule& r : kRules)
        if (r.type == type) return &r;
    return nullptr;
}

void put_be16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

}  // namespace

const Attr* Message::find(uint16_t type) const {
    for (size_t i = 0; i < count; ++i)
        if (attrs[i].type == type) return &attrs[i];
    return nullptr;
}

// Looks at the first attribute of the type alone: if that one has another length the result is
// null, even when a later copy would fit.
const Attr* Message::find(uint16_t type, size_t len) const {
    const Attr* a = find(type);
    return a != nullptr && a->len == len ? a : nullptr;
}

ParseError parse(const unsigned char* data, size_t len, Message& out) {
    // Clears what an earlier parse left. On an error out keeps the attributes read so far and size
    // stays 0, so callers must go by the result and not by count.
    out.count = 0;
    out.size = 0;
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < kAttrHeader) return ParseError::truncated;
        const uint16_t type = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
        const uint16_t alen = static_cast<uint16_t>((data[pos + 2] << 8) | data[pos + 3]);
        // Compares with the room left instead of adding to pos, so nothing can wrap; the header
        // check above keeps the subtraction from going below zero. With 10 bytes in all and a
        // length field of 7, 10 - 0 - 4 leaves 6, and 7 is truncated.
        if (alen > len - pos - kAttrHeader) return ParseError::truncated;
        if (out.count == kMaxAttrs) return ParseError::too_many;
        if (const Rule* r = rule_for(type)) {
            if (r->len != 0 && alen != r->len) return ParseError::bad_length;
            // The current attribute is not stored yet, so a hit here is an earlier copy.
            if (out.find(type) != nullptr) return ParseError::duplicate;
        }
        // The value is not copied: data must outlive out and every Attr pointer taken from it.
        out.attrs[out.count++] = Attr{type, alen, data + pos + kAttrHeader, pos};
        pos += kAttrHeader + alen;
    }
    out.size = pos;
    return ParseError::ok;
}

const char* parse_error_text(ParseError e) {
    switch (e) {
        case ParseError::ok:
            return "ok";
        case ParseError::truncated:
            return "attribute runs past the end";
        case ParseError::too_many:
            return "too many attributes";
        case ParseError::bad_length:
            return "attribute of wrong length";
        case ParseError::duplicate:
            return "attribute given twice";
    }
    return "?";
}

// Zero is none of the kMsg values, so a message without a type falls through to the default case
// in the callers' switches.
uint8_t message_type(const Message& m) {
    const Attr* a = m.find(kAttrMsgType, 1);
    return a == nullptr ? 0 : a->value[0];
}

const char* message_name(uint8_t type) {
    switch (type) {
        case kMsgM1:
            return "M1";
        case kMsgM2:
            return "M2";
        case kMsgM2D:
            return "M2D";
        case kMsgM3:
            return "M3";
        case kMsgM4:
            return "M4";
        case kMsgM5:
            return "M5";
        case kMsgM6:
            return "M6";
        case kMsgM7:
            return "M7";
        case kMsgM8:
            return "M8";
        case kMsgAck:
            return "WSC_ACK";
        case kMsgNack:
            return "WSC_NACK";
        case kMsgDone:
            return "WSC_Done";
        default:
            return "?";
    }
}

// A value shorter than two bytes reads as 0 and is never read past its end; bytes after the second
// are ignored.
uint16_t get_u16(const Attr& a) { return a.len < 2 ? 0 : static_cast<uint16_t>((a.value[0] << 8) | a.value[1]); }

// A failure sticks until clear(), so callers can chain puts and test ok() once at the end. len_
// never passes cap_, which keeps cap_ - len_ from wrapping.
void Writer::put_raw(const void* bytes, size_t len) {
    if (!ok_ || len > cap_ - len_) {
        ok_ = false;
        return;
    }
    // Skipping the copy for an empty value allows a null pointer with length 0, which memcpy does
    // not.
    if (len != 0) memcpy(buf_ + len_, bytes, len);
    len_ += len;
}

void Writer::put(uint16_t type, const void* value, size_t len) {
    // All of the attribute or none of it.
    if (!ok_ || len > 0xFFFF || kAttrHeader + len > cap_ - len_) {
        ok_ = false;
        return;
    }
    unsigned char head[kAttrHeader];
    put_be16(head, type);
    put_be16(head + 2, static_cast<uint16_t>(len));
    // The check above covered header and value together, so neither of these two calls can fail
    // and leave a header without its value.
    put_raw(head, sizeof head);
    put_raw(value, len);
}

void Writer::put_u8(uint16_t type, uint8_t v) { put(type, &v, 1); }

void Writer::put_u16(uint16_t type, uint16_t v) {
    unsigned char b[2];
    put_be16(b, v);
    put(type, b, sizeof b);
}

void Writer::put_u32(uint16_t type, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    put(type, b, sizeof b);
}

void Writer::put_version2() {
    static constexpr unsigned char kWfaVersion2[] = {0x00, 0x37, 0x2A, 0x00, 0x01, 0x20};
    put(kAttrVendorExt, kWfaVersion2, sizeof kWfaVersion2);
}

}  // namespace wsc
