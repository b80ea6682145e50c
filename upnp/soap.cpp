// SOAP control. Until actions are served, a control request answers as a
// missing service would.
#include <cstring>

#include "upnp.h"

int soap_process(engine_context*) { return 404; }

in_argument* upnp_get_in_argument(in_argument* list, const char* name) {
    for (; list; list = list->next)
        if (strcmp(list->name, name) == 0) return list;
    return nullptr;
}

out_argument* upnp_get_out_argument(out_argument* list, const char* name) {
    for (; list; list = list->next)
        if (strcmp(list->name, name) == 0) return list;
    return nullptr;
}
