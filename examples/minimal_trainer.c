/* minimal_trainer HOST:PORT NAME
 *
 * The smallest trainer, written against halvard/coop.h alone: the client layer does the
 * session (Hello repeats, States at the Welcome's rate, time-outs, the answer to a Bye) and
 * the library's UDP transport carries its datagrams. It joins, plays two seconds standing
 * still, and leaves. It prints "welcome player N" and "snapshots K", and exits with 0 when it
 * was welcomed and saw at least 20 snapshot ticks arrive whole (the server sends 20 a
 * second). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "halvard/coop.h"

#define JOIN_MS 10000
#define PLAY_MS 2000
#define SLICE_MS 50
#define SNAPSHOTS_EXPECTED 20

/* Prints what the server said; 0 once the session is over. */
static int show_events(halvard_coop_client* client, int* welcomed) {
    halvard_coop_event e;
    while (halvard_coop_client_poll(client, &e)) {
        if (e.type == HALVARD_COOP_EVENT_WELCOMED) {
            printf("welcome player %u\n", (unsigned)e.body.welcomed.player);
            *welcomed = 1;
        } else if (e.type == HALVARD_COOP_EVENT_BYE) {
            fprintf(stderr, "sent away (reason %u)\n", (unsigned)e.body.bye.reason);
        } else if (e.type == HALVARD_COOP_EVENT_TIMED_OUT) {
            fprintf(stderr, "no answer from the server\n");
        }
    }
    return halvard_coop_client_status_of(client) == HALVARD_COOP_CLIENT_JOINING ||
           halvard_coop_client_status_of(client) == HALVARD_COOP_CLIENT_PLAYING;
}

/* Runs the client in slices until `until_ms`, or until it is welcomed when `to_welcome`. */
static void run(halvard_coop_udp* udp, halvard_coop_client* client, uint64_t until_ms,
                int to_welcome, int* welcomed) {
    while (halvard_coop_udp_now_ms() < until_ms && !(to_welcome && *welcomed)) {
        halvard_coop_udp_pump(udp, client, halvard_coop_udp_now_ms() + SLICE_MS);
        if (!show_events(client, welcomed)) {
            return;
        }
    }
}

int main(int argc, char** argv) {
    halvard_coop_client_config config;
    halvard_coop_player_state player;
    halvard_coop_client_stats stats;
    halvard_coop_client* client = NULL;
    halvard_coop_udp* udp = NULL;
    void* memory;
    int welcomed = 0;
    if (argc != 3) {
        fprintf(stderr, "usage: minimal_trainer HOST:PORT NAME\n");
        return 2;
    }
    if (halvard_coop_udp_open(argv[1], &udp) != HALVARD_COOP_OK) {
        fprintf(stderr, "cannot reach %s\n", argv[1]);
        return 1;
    }
    memset(&config, 0, sizeof config);
    config.name = argv[2];
    config.token = (uint32_t)halvard_coop_udp_now_ms() | 1u; /* never 0 */
    config.join_timeout_ms = JOIN_MS;
    /* malloc's memory is aligned for any type, as the client needs. */
    memory = malloc(halvard_coop_client_size());
    if (memory == NULL ||
        halvard_coop_client_init(memory, halvard_coop_client_size(), &config,
                                 halvard_coop_udp_now_ms(), &client) != HALVARD_COOP_OK) {
        return 1;
    }
    memset(&player, 0, sizeof player);
    player.pos.x = 100.0f;
    player.pos.y = 200.0f;
    player.pos.z = 10.0f;
    halvard_coop_client_set_player(client, &player, NULL);

    run(udp, client, halvard_coop_udp_now_ms() + JOIN_MS, 1, &welcomed);
    if (welcomed) {
        run(udp, client, halvard_coop_udp_now_ms() + PLAY_MS, 0, &welcomed);
        halvard_coop_client_leave(client);
        halvard_coop_udp_pump(udp, client, halvard_coop_udp_now_ms());
    }
    halvard_coop_client_stats_of(client, &stats);
    printf("snapshots %u\n", (unsigned)stats.ticks_whole);
    halvard_coop_udp_close(udp);
    free(memory);
    return welcomed && stats.ticks_whole >= SNAPSHOTS_EXPECTED ? 0 : 1;
}
