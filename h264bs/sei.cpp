#include "h264bs/sei.h"

#include <cstdlib>

sei_message* sei_message_new() { return static_cast<sei_message*>(calloc(1, sizeof(sei_message))); }

void sei_message_free(sei_message* s) {
    if (!s) return;
    free(s->data);
    free(s);
}
