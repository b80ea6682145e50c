// GENA eventing. Until subscriptions are served, SUBSCRIBE and UNSUBSCRIBE
// answer as a missing service would and there is no per-interface state.
#include "upnp.h"

int gena_process(engine_context*) { return 404; }
int gena_init(engine_context*) { return 0; }
int gena_shutdown(engine_context*) { return 0; }
void gena_timeout(engine_context*) {}
subscriber_chain* get_subscriber_chain(engine_context*, service_record*) { return nullptr; }
event_value* get_evalue(engine_context*, state_var_record*) { return nullptr; }
void gena_event_alarm(engine_context*, const char*, int, char**, const char*) {}
