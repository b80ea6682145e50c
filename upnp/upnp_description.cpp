// Description documents: GET of a device's or service's description.
#include <cstring>
#include <sys/socket.h>

#include "upnp.h"
#include "upnp_util.h"

namespace {

constexpr int DESCRIPTION_PIECE = 2048;  // bytes handed to one send
// A rewritten device description: the stored text plus the longest URL.
constexpr size_t REWRITE_SIZE = 8192;
char rewrite_buffer[REWRITE_SIZE];

}  // namespace

int rewrite_presentation_url(engine_context* ctx, const description_entry* entry, const char** text, int* len) {
    const char* doc = entry->document;
    *text = doc;
    device_attachment* att = ctx->focus_ifp->focus;
    if (!att || strcmp(entry->path + 1, att->device->name) != 0) {
        *len = static_cast<int>(strlen(doc));
        return 0;
    }
    static constexpr char open_tag[] = "<presentationURL>";
    static constexpr char close_tag[] = "</presentationURL>";
    const char* open = strstr(doc, open_tag);
    if (!open) {
        *len = static_cast<int>(strlen(doc));
        return 0;
    }
    const char* content = open + sizeof open_tag - 1;
    const char* close = strstr(content, close_tag);
    if (!close) return -1;  // the length stays 0

    char host[UPNP_HOST_ADDR_SIZE];
    upnp_host_addr(host, ctx->focus_ifp->addr, 80);
    strbuf out(rewrite_buffer);
    out.put(doc, static_cast<size_t>(content - doc));
    out.printf("http://%s", host);
    out.puts(close);
    if (out.overflow) return -1;
    *text = out.data;
    *len = static_cast<int>(out.len);
    return 0;
}

int send_description(engine_context* ctx, const description_entry* entry) {
    const char* text = entry->document;
    int len = 0;
    (void)rewrite_presentation_url(ctx, entry, &text, &len);

    // The request is no longer needed: the header is built in its buffer.
    strbuf header(ctx->msg, sizeof ctx->msg);
    header.printf(
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\nConnection: close\r\nPragma: "
        "no-cache\r\n\r\n",
        len);
    // MSG_MORE lets the header and the pieces leave in full segments; the
    // last piece pushes them out.
    if (send(ctx->reply_socket, header.data, header.len, len > 0 ? MSG_MORE : 0) < 0) return 500;

    for (int sent = 0; sent < len;) {
        int piece = len - sent < DESCRIPTION_PIECE ? len - sent : DESCRIPTION_PIECE;
        const int more = sent + piece < len ? MSG_MORE : 0;
        ssize_t n = send(ctx->reply_socket, text + sent, static_cast<size_t>(piece), more);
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
