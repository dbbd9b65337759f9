/* pair_trainer HOST:PORT NAME X MAX_MS: a test trainer in C on the client layer and the UDP
 * transport. It stands at (X, 200, 10) and prints what it sees, one line each:
 *   welcome ID
 *   appeared ID NAME X Y Z
 *   left ID
 *   ticks WHOLE PARTIAL PARTIAL_WITH_PLAYERS
 * PARTIAL_WITH_PLAYERS counts the ticks of which some parts were lost and the parts that came
 * still brought player updates. It leaves half a second after it saw a player leave, or after
 * MAX_MS. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "halvard/coop.h"

#define AFTER_LEFT_MS 500

int main(int argc, char** argv) {
    halvard_coop_client_config config;
    halvard_coop_player_state player;
    halvard_coop_client_stats stats;
    halvard_coop_client* client = NULL;
    halvard_coop_udp* udp = NULL;
    halvard_coop_event e;
    void* memory = malloc(halvard_coop_client_size());
    uint64_t end;
    unsigned updates_in_tick = 0, partial_with_players = 0;
    if (argc != 5 || memory == NULL || halvard_coop_udp_open(argv[1], &udp) != HALVARD_COOP_OK) {
        fprintf(stderr, "usage: pair_trainer HOST:PORT NAME X MAX_MS\n");
        return 2;
    }
    memset(&config, 0, sizeof config);
    config.name = argv[2];
    config.token = (uint32_t)halvard_coop_udp_now_ms() | 1u;
    /* No PlayerUpdate relays: every player update it counts came in a snapshot. */
    if (halvard_coop_client_init(memory, halvard_coop_client_size(), &config,
                                 halvard_coop_udp_now_ms(), &client) != HALVARD_COOP_OK) {
        return 1;
    }
    memset(&player, 0, sizeof player);
    player.pos.x = (float)atof(argv[3]);
    player.pos.y = 200.0f;
    player.pos.z = 10.0f;
    halvard_coop_client_set_player(client, &player, NULL);
    end = halvard_coop_udp_now_ms() + (uint64_t)atol(argv[4]);
    while (halvard_coop_udp_now_ms() < end) {
        halvard_coop_udp_pump(udp, client, halvard_coop_udp_now_ms() + 20);
        while (halvard_coop_client_poll(client, &e)) {
            if (e.type == HALVARD_COOP_EVENT_WELCOMED) {
                printf("welcome %u\n", (unsigned)e.body.welcomed.player);
            } else if (e.type == HALVARD_COOP_EVENT_PLAYER_APPEARED) {
                printf("appeared %u %s %g %g %g\n", (unsigned)e.body.player.id,
                       e.body.player.name.text, e.body.player.state.pos.x,
                       e.body.player.state.pos.y, e.body.player.state.pos.z);
            } else if (e.type == HALVARD_COOP_EVENT_PLAYER_UPDATE) {
                ++updates_in_tick;
            } else if (e.type == HALVARD_COOP_EVENT_PLAYER_LEFT) {
                printf("left %u\n", (unsigned)e.body.player.id);
                end = halvard_coop_udp_now_ms() + AFTER_LEFT_MS;
            } else if (e.type == HALVARD_COOP_EVENT_SNAPSHOT) {
                if (e.body.snapshot.received < e.body.snapshot.parts && updates_in_tick > 0) {
                    ++partial_with_players;
                }
                updates_in_tick = 0;
            } else if (e.type == HALVARD_COOP_EVENT_BYE || e.type == HALVARD_COOP_EVENT_TIMED_OUT) {
                printf("ended %u\n", (unsigned)e.type);
                end = 0;
            }
        }
        fflush(stdout);
        if (halvard_coop_client_status_of(client) != HALVARD_COOP_CLIENT_PLAYING &&
            halvard_coop_client_status_of(client) != HALVARD_COOP_CLIENT_JOINING) {
            break;
        }
    }
    halvard_coop_client_leave(client);
    halvard_coop_udp_pump(udp, client, halvard_coop_udp_now_ms());
    halvard_coop_client_stats_of(client, &stats);
    printf("ticks %u %u %u\n", (unsigned)stats.ticks_whole, (unsigned)stats.ticks_partial,
           partial_with_players);
    halvard_coop_udp_close(udp);
    free(memory);
    return 0;
}
