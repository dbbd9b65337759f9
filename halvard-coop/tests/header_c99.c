/* coop.h as a C99 program sees it: compiled with -std=c99 -Wall -Wextra -Wpedantic -Werror,
 * so a C++ construct, a C11 feature or a careless declaration in the header breaks the build.
 * It is compiled, not run: the C++ tests check what the calls do. */
#include "halvard/coop.h"

size_t coop_header_c99_hello(uint8_t* out, size_t capacity);

size_t coop_header_c99_hello(uint8_t* out, size_t capacity) {
    halvard_coop_hello hello = {0};
    size_t written = 0;
    hello.token = 1;
    if (halvard_coop_name_set(&hello.name, "C99") != HALVARD_COOP_OK ||
        halvard_coop_encode_hello(&hello, out, capacity, &written) != HALVARD_COOP_OK) {
        return 0;
    }
    return written;
}

int coop_header_c99_client(void* memory, size_t size);

/* The client layer and its events from C99: a tagged struct with a named union. */
int coop_header_c99_client(void* memory, size_t size) {
    halvard_coop_client_config config = {0};
    halvard_coop_client* client = NULL;
    halvard_coop_event event;
    int welcomed = 0;
    config.name = "C99";
    config.token = 1;
    if (size < halvard_coop_client_size() ||
        halvard_coop_client_init(memory, size, &config, 0, &client) != HALVARD_COOP_OK) {
        return -1;
    }
    halvard_coop_client_update(client, 0);
    while (halvard_coop_client_poll(client, &event)) {
        welcomed |= event.type == HALVARD_COOP_EVENT_WELCOMED && event.body.welcomed.player != 0;
    }
    return welcomed;
}
