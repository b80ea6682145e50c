// SPDX-License-Identifier: BSD-2-Clause
// Device attachment to interfaces, UUIDs, host texts and service lookups.
#include <cstdlib>
#include <cstring>

#include "ether.h"
#include "md5.h"
#include "upnp.h"
#include "upnp_osl.h"
#include "upnp_util.h"

namespace {

constexpr size_t UUID_ELEMENT_MAX = 256;  // element content of 256 characters or more is refused

// Finds the closing tag of an element whose content starts at p; stores the
// content (at most 255 characters) in out. Null when there is none or it is too long.
char* element_end(char* p, const char* close, char* out) {
    char* end = strstr(p, close);
    if (!end) return nullptr;
    size_t n = static_cast<size_t>(end - p);
    if (n >= UUID_ELEMENT_MAX) return nullptr;
    if (out) {
        memcpy(out, p, n);
        out[n] = '\0';
    }
    return end;
}

bool starts_with(const char* p, const char* prefix, size_t n) { return strncmp(p, prefix, n) == 0; }

template <typename Key>
service_record* find_service(engine_context* ctx, const char* key, Key field) {
    lan_interface* ifp = ctx->focus_ifp;
    if (!ifp || !key) return nullptr;
    for (device_attachment* att = ifp->attachments; att; att = att->next) {
        service_record* svc = att->device->services;
        if (!svc) continue;
        for (; field(svc); ++svc) {
            if (strcmp(field(svc), key) == 0) {
                ifp->focus = att;
                return svc;
            }
        }
    }
    return nullptr;
}

}  // namespace

int upnp_device_attach(engine_context* ctx, device_record* device) {
    lan_interface* ifp = ctx->focus_ifp;
    for (device_attachment* att = ifp->attachments; att; att = att->next)
        if (att->device == device) return 0;

    auto* att = static_cast<device_attachment*>(calloc(1, sizeof(device_attachment)));
    if (!att) return -1;
    att->ifp = ifp;
    att->device = device;
    att->next = ifp->attachments;
    ifp->attachments = att;
    ifp->focus = att;

    if (device->open && device->open(ctx) != 0) {
        ifp->attachments = att->next;
        ifp->focus = ifp->attachments;
        free(att);
        return -1;
    }
    upnp_make_texts(ctx);
    (void)gena_init(ctx);
    ssdp_alive(ctx);
    return 0;
}

void upnp_device_detach(engine_context* ctx, device_record* device) {
    lan_interface* ifp = ctx->focus_ifp;
    device_attachment* prev = nullptr;
    device_attachment* att = ifp->attachments;
    while (att && att->device != device) {
        prev = att;
        att = att->next;
    }
    if (!att) return;

    ifp->focus = att;
    if (device->close) (void)device->close(ctx);
    (void)gena_shutdown(ctx);
    ssdp_byebye(ctx);

    if (prev)
        prev->next = att->next;
    else
        ifp->attachments = att->next;
    free(att);
    // Never leave the focus on freed memory.
    ifp->focus = ifp->attachments;
}

device_record* upnp_find_device(engine_context*, const char* name) {
    if (!name) return nullptr;
    for (device_record** d = upnp_device_table; *d; ++d)
        if (strcmp((*d)->name, name) == 0) return *d;
    return nullptr;
}

namespace {

// The six bytes of lan_hwaddr; all zero when it is missing or does not parse.
void uuid_hwaddr(unsigned char (&hw)[6]) {
    memset(hw, 0, sizeof hw);
    if (const char* text = upnp_get_config("lan_hwaddr")) (void)ether_atoe(text, hw);
}

}  // namespace

const char* upnp_hwaddr_fault() {
    if (!upnp_get_config("lan_hwaddr")) return "is not set";
    unsigned char hw[6];
    uuid_hwaddr(hw);
    static constexpr unsigned char zero[6] = {};
    // Whatever the parser does with bad text, six zero bytes are what the UUID is made of.
    return memcmp(hw, zero, sizeof hw) == 0 ? "is not a MAC address" : nullptr;
}

void upnp_gen_uuid(char* out, const char* device_type) {
    unsigned char hw[6];
    uuid_hwaddr(hw);

    unsigned char digest[16];
    MD5_CTX md5;
    MD5Init(&md5);
    MD5Update(&md5, hw, sizeof hw);
    MD5Update(&md5, reinterpret_cast<const unsigned char*>(device_type), static_cast<unsigned>(strlen(device_type)));
    MD5Final(digest, &md5);

    upnp_uuid_text(digest, out);
}

void upnp_uuid_text(const unsigned char (&bytes)[16], char* out) {
    static constexpr char hex[] = "0123456789abcdef";
    char* p = out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = hex[bytes[i] >> 4];
        *p++ = hex[bytes[i] & 15];
    }
    *p = '\0';
}

unsigned upnp_uuid_renewals;

void upnp_make_texts(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    attachment_texts* texts = &ifp->focus->texts;
    description_make_texts(ctx, texts);
    ssdp_make_texts(ctx, texts);
    texts->addr = ifp->addr.s_addr;
    texts->made_at = upnp_uuid_renewals + 1;
}

int upnp_device_renew_uuid(engine_context*, device_record* device) {
    // Whatever comes of it, texts made before may carry the old UUIDs.
    if (++upnp_uuid_renewals + 1 == 0) ++upnp_uuid_renewals;
    description_entry* desc = device->descriptions;
    if (!desc) return -1;
    for (; desc->path; ++desc)
        if (strcmp(desc->path + 1, device->name) == 0) break;
    if (!desc->path || !desc->document) return -1;

    char device_type[UUID_ELEMENT_MAX] = "";
    char service_type[UUID_ELEMENT_MAX];
    char uuid[UPNP_UUID_LEN + 1] = "";
    char* p = desc->document;
    while (*p) {
        if (starts_with(p, "<deviceType>", 12)) {
            p += 12;
            char* end = element_end(p, "</deviceType>", device_type);
            if (!end) return -1;
            p = end + 13;
        }
        if (starts_with(p, "<UDN>", 5)) {
            p += 5;
            char* end = element_end(p, "</UDN>", nullptr);
            // "uuid:" and the 36 characters of the UUID
            if (!end || end - p != 5 + UPNP_UUID_LEN) return -1;
            p += 5;
            upnp_gen_uuid(uuid, device_type);
            memcpy(p, uuid, UPNP_UUID_LEN);
            p += UPNP_UUID_LEN;
            (void)upnp_set_advert_uuid(device, uuid, device_type);
        }
        if (starts_with(p, "<serviceType>", 13)) {
            p += 13;
            char* end = element_end(p, "</serviceType>", service_type);
            if (!end) return -1;
            p = end + 14;
            // A service before any UDN has no UUID to share.
            if (uuid[0]) (void)upnp_set_advert_uuid(device, uuid, service_type);
        }
        if (*p) ++p;
    }
    return 0;
}

int upnp_set_advert_uuid(device_record* device, const char* uuid, const char* type) {
    if (!device->adverts) return 0;
    for (advert_entry* a = device->adverts; a->type; ++a) {
        if (strncmp(a->type, type, strlen(a->type)) == 0) {
            size_t n = strnlen(uuid, sizeof a->uuid - 1);
            memcpy(a->uuid, uuid, n);
            memset(a->uuid + n, 0, sizeof a->uuid - n);
            break;
        }
    }
    return 0;
}

namespace {

// Decimal digits of v at p; returns the end. At most 5 digits.
char* put_number(char* p, unsigned v) {
    char digits[5];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

// The decimal digits of one address byte at p; returns the end.
char* put_octet(char* p, unsigned v) {
    if (v >= 100) {
        *p++ = static_cast<char>('0' + v / 100);
        v %= 100;
        *p++ = static_cast<char>('0' + v / 10);
    } else if (v >= 10) {
        *p++ = static_cast<char>('0' + v / 10);
    }
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

}  // namespace

void upnp_host_addr(char* out, in_addr addr, uint16_t port) {
    // Every NOTIFY and relayed action names a host: no formatter here.
    // "255.255.255.255:65535" and the NUL fit UPNP_HOST_ADDR_SIZE.
    const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
    char* p = out;
    for (int i = 0; i < 4; ++i) {
        if (i) *p++ = '.';
        p = put_octet(p, b[i]);
    }
    if (port != 80) {
        *p++ = ':';
        p = put_number(p, port);
    }
    *p = '\0';
}

service_record* upnp_get_service_by_control_url(engine_context* ctx, const char* url) {
    return find_service(ctx, url, [](const service_record* s) { return s->control_url; });
}

service_record* upnp_get_service_by_event_url(engine_context* ctx, const char* url) {
    return find_service(ctx, url, [](const service_record* s) { return s->event_url; });
}

service_record* upnp_get_service_by_name(engine_context* ctx, const char* name) {
    return find_service(ctx, name, [](const service_record* s) { return s->type; });
}
