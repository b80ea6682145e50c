// SPDX-License-Identifier: BSD-2-Clause
// Description documents: GET of a device's or service's description.
//
// What a GET sends for each row (its length, its presentationURL rewrite,
// its 200 header) is made once per attachment and interface address
// (attachment_texts), so a GET only finds the row and sends.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include "upnp.h"
#include "upnp_util.h"

namespace {

constexpr int DESCRIPTION_PIECE = 2048;  // bytes handed to one send
constexpr char OPEN_TAG[] = "<presentationURL>";
constexpr char CLOSE_TAG[] = "</presentationURL>";

// Makes the header of a reply that sends len bytes.
void make_head(served_document* doc) {
    strbuf head(doc->head);
    head.printf(
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\nConnection: close\r\nPragma: "
        "no-cache\r\n\r\n",
        doc->len);
    doc->head_len = static_cast<int>(head.len);
}

// How a GET on the current interface sends the row, into doc (and the URL
// of a rewrite into url).
void make_document(engine_context* ctx, const description_entry* entry, served_document* doc,
                   char (&url)[UPNP_URL_SIZE]) {
    doc->len = 0;
    (void)rewrite_presentation_url(ctx, entry, doc, url);
    make_head(doc);
}

// Sends bytes [at, at + n) of the three parts of a document (before the
// URL, the URL, after it) with one call, as one piece.
ssize_t send_span(int sock, const iovec (&parts)[3], size_t at, size_t n, int flags) {
    if (parts[1].iov_len == 0) return send(sock, static_cast<char*>(parts[0].iov_base) + at, n, flags);  // as stored
    iovec iov[3];
    size_t count = 0;
    for (const iovec& part : parts) {
        if (n == 0) break;
        if (at >= part.iov_len) {
            at -= part.iov_len;
            continue;
        }
        const size_t take = part.iov_len - at < n ? part.iov_len - at : n;
        iov[count++] = {static_cast<char*>(part.iov_base) + at, take};
        n -= take;
        at = 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    return sendmsg(sock, &msg, flags);
}

}  // namespace

int rewrite_presentation_url(engine_context* ctx, const description_entry* entry, served_document* doc,
                             char (&url)[UPNP_URL_SIZE]) {
    const char* text = entry->document;
    doc->cut = -1;
    device_attachment* att = ctx->focus_ifp->focus;
    if (!att || strcmp(entry->path + 1, att->device->name) != 0) {
        doc->len = static_cast<int>(strlen(text));
        return 0;
    }
    const char* open = strstr(text, OPEN_TAG);
    if (!open) {
        doc->len = static_cast<int>(strlen(text));
        return 0;
    }
    const char* content = open + sizeof OPEN_TAG - 1;
    const char* close = strstr(content, CLOSE_TAG);
    if (!close) return -1;  // the length stays 0

    // The URL goes between the tags; the stored text is left as it is.
    char host[UPNP_HOST_ADDR_SIZE];
    upnp_host_addr(host, ctx->focus_ifp->addr, 80);
    strbuf u(url);
    u.printf("http://%s", host);
    doc->cut = static_cast<int>(content - text);
    doc->resume = static_cast<int>(close - text);
    doc->len = doc->cut + static_cast<int>(u.len) + static_cast<int>(strlen(close));
    return 0;
}

void description_make_texts(engine_context* ctx, attachment_texts* texts) {
    const description_entry* entry = ctx->focus_ifp->focus->device->descriptions;
    for (int i = 0; entry && entry->document && i < UPNP_MAX_DOCUMENTS; ++i, ++entry)
        make_document(ctx, entry, &texts->docs[i], texts->url);
}

int send_description(engine_context* ctx, const description_entry* entry) {
    const description_entry* first = ctx->focus_ifp->focus->device->descriptions;
    attachment_texts& texts = upnp_current_texts(ctx);
    const char* url = texts.url;
    const served_document* doc;
    served_document beyond;
    char beyond_url[UPNP_URL_SIZE];
    if (entry - first < UPNP_MAX_DOCUMENTS) {
        doc = &texts.docs[entry - first];
    } else {
        make_document(ctx, entry, &beyond, beyond_url);
        doc = &beyond;
        url = beyond_url;
    }

    const int len = doc->len;
    // The request is no longer needed, nor is its buffer. MSG_MORE lets the
    // header and the pieces leave in full segments; the last piece pushes
    // them out.
    if (send(ctx->reply_socket, doc->head, static_cast<size_t>(doc->head_len), len > 0 ? MSG_MORE : 0) < 0) return 500;

    char* text = entry->document;
    iovec parts[3] = {{text, static_cast<size_t>(len)}, {nullptr, 0}, {nullptr, 0}};
    if (doc->cut >= 0) {
        const size_t url_len = strlen(url);
        parts[0].iov_len = static_cast<size_t>(doc->cut);
        parts[1] = {const_cast<char*>(url), url_len};
        parts[2] = {text + doc->resume, static_cast<size_t>(len - doc->cut) - url_len};
    }
    for (int sent = 0; sent < len;) {
        int piece = len - sent < DESCRIPTION_PIECE ? len - sent : DESCRIPTION_PIECE;
        const int more = sent + piece < len ? MSG_MORE : 0;
        ssize_t n = send_span(ctx->reply_socket, parts, static_cast<size_t>(sent), static_cast<size_t>(piece), more);
        if (n < 0) return -1;
        sent += static_cast<int>(n);
    }
    return 0;
}

int description_process(engine_context* ctx) {
    lan_interface* ifp = ctx->focus_ifp;
    for (device_attachment* att = ifp->attachments; att; att = att->next) {
        const description_entry* entry = att->device->descriptions;
        if (!entry) continue;
        for (; entry->document; ++entry) {
            if (strcmp(ctx->uri, entry->path) == 0) {
                ifp->focus = att;
                (void)send_description(ctx, entry);
                return 0;
            }
        }
    }
    return 404;
}
