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
