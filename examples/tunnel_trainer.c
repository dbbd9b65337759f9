/* tunnel_trainer URL NAME  (Windows)
 *
 * A trainer that joins through the server's tunnel: the address the server prints ("Friends
 * join at https://....trycloudflare.com") is a WebSocket server in front of the game port, and
 * every binary WebSocket message carries one co-op datagram, both ways. This example speaks
 * WebSocket with Windows' own WinHTTP and plays with the same client layer as over UDP: it
 * joins, plays two seconds, leaves, prints "welcome player N" and "snapshots K", and exits
 * with 0 when it was welcomed and saw at least 20 snapshot ticks whole.
 *
 * URL: wss://HOST or https://HOST for the tunnel's address (TLS), ws://127.0.0.1:PORT or
 * http://... for a server's local bridge in a test.
 *
 * WinHTTP's WebSocket receive blocks, so one thread receives and hands the datagrams to the
 * main thread, which alone uses the client. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>
#include <winhttp.h>

#include "halvard/coop.h"

#define JOIN_MS 10000
#define PLAY_MS 2000
#define SNAPSHOTS_EXPECTED 20
#define INBOX 64

/* Datagrams from the receiving thread to the main thread. */
typedef struct inbox {
    CRITICAL_SECTION lock;
    halvard_coop_datagram items[INBOX];
    unsigned first, count;
    volatile LONG closed;
} inbox;

static inbox in;

static DWORD WINAPI receive_loop(LPVOID ws) {
    halvard_coop_datagram d;
    DWORD got = 0, held = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type;
    for (;;) {
        if (WinHttpWebSocketReceive((HINTERNET)ws, d.bytes + held, (DWORD)sizeof d.bytes - held,
                                    &got, &type) != NO_ERROR ||
            type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
            break;
        }
        held += got;
        if (type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE && held < sizeof d.bytes) {
            continue; /* the rest of the message follows */
        }
        d.size = (uint16_t)held;
        held = 0;
        EnterCriticalSection(&in.lock);
        if (in.count < INBOX) { /* a full inbox loses the datagram, as UDP may */
            in.items[(in.first + in.count++) % INBOX] = d;
        }
        LeaveCriticalSection(&in.lock);
    }
    InterlockedExchange(&in.closed, 1);
    return 0;
}

/* The WebSocket of `url`; NULL when it cannot be opened. */
static HINTERNET open_websocket(HINTERNET session, const char* url) {
    char http_url[1024];
    wchar_t wide[1024], host[256], path[768];
    URL_COMPONENTS parts;
    HINTERNET connection, request, ws = NULL;
    DWORD status = 0, size = sizeof status;
    const char* rest = strstr(url, "://");
    int secure = strncmp(url, "wss:", 4) == 0 || strncmp(url, "https:", 6) == 0;
    /* WinHTTP cracks http and https URLs only. */
    if (rest == NULL || strlen(rest) + 6 >= sizeof http_url) {
        return NULL;
    }
    strcpy(http_url, secure ? "https" : "http");
    strcat(http_url, rest);
    if (MultiByteToWideChar(CP_UTF8, 0, http_url, -1, wide, 1024) == 0) {
        return NULL;
    }
    memset(&parts, 0, sizeof parts);
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 768;
    if (!WinHttpCrackUrl(wide, 0, 0, &parts)) {
        return NULL;
    }
    connection = WinHttpConnect(session, host, parts.nPort, 0);
    request = connection == NULL
                  ? NULL
                  : WinHttpOpenRequest(connection, L"GET", path[0] ? path : L"/", NULL,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       secure ? WINHTTP_FLAG_SECURE : 0);
    if (request != NULL &&
        WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, NULL, 0) &&
        WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, NULL, 0, 0, 0) &&
        WinHttpReceiveResponse(request, NULL) &&
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                            WINHTTP_NO_HEADER_INDEX) &&
        status == 101) {
        ws = WinHttpWebSocketCompleteUpgrade(request, 0);
    }
    if (request != NULL) {
        WinHttpCloseHandle(request);
    }
    /* The WebSocket keeps what it needs of the connection handle. */
    if (connection != NULL) {
        WinHttpCloseHandle(connection);
    }
    return ws;
}

/* Sends what the client has to send, takes what arrived, and prints what matters; 0 once the
 * session is over. */
static int step(HINTERNET ws, halvard_coop_client* client, int* welcomed) {
    const uint8_t* data;
    size_t size;
    halvard_coop_event e;
    halvard_coop_client_update(client, halvard_coop_udp_now_ms());
    while (halvard_coop_client_next_datagram(client, &data, &size)) {
        WinHttpWebSocketSend(ws, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, (PVOID)data,
                             (DWORD)size);
    }
    EnterCriticalSection(&in.lock);
    while (in.count > 0) {
        const halvard_coop_datagram* d = &in.items[in.first];
        halvard_coop_client_receive(client, d->bytes, d->size, halvard_coop_udp_now_ms());
        in.first = (in.first + 1) % INBOX;
        --in.count;
    }
    LeaveCriticalSection(&in.lock);
    while (halvard_coop_client_poll(client, &e)) {
        if (e.type == HALVARD_COOP_EVENT_WELCOMED) {
            printf("welcome player %u\n", (unsigned)e.body.welcomed.player);
            *welcomed = 1;
        } else if (e.type == HALVARD_COOP_EVENT_BYE || e.type == HALVARD_COOP_EVENT_TIMED_OUT) {
            fprintf(stderr, "the session ended (event %u)\n", (unsigned)e.type);
        }
    }
    return halvard_coop_client_status_of(client) <= HALVARD_COOP_CLIENT_PLAYING && !in.closed;
}

int main(int argc, char** argv) {
    halvard_coop_client_config config;
    halvard_coop_player_state player;
    halvard_coop_client_stats stats;
    halvard_coop_client* client = NULL;
    HINTERNET session, ws;
    HANDLE receiver;
    void* memory = malloc(halvard_coop_client_size());
    uint64_t join_end, play_end = 0;
    int welcomed = 0;
    if (argc != 3 || memory == NULL) {
        fprintf(stderr, "usage: tunnel_trainer URL NAME\n");
        return 2;
    }
    session = WinHttpOpen(L"halvard-tunnel-trainer", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    ws = session != NULL ? open_websocket(session, argv[1]) : NULL;
    if (ws == NULL) {
        fprintf(stderr, "cannot open a WebSocket to %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    InitializeCriticalSection(&in.lock);
    receiver = CreateThread(NULL, 0, receive_loop, ws, 0, NULL);

    memset(&config, 0, sizeof config);
    config.name = argv[2];
    config.token = (uint32_t)halvard_coop_udp_now_ms() | 1u;
    config.join_timeout_ms = JOIN_MS;
    memset(&player, 0, sizeof player);
    player.pos.x = 100.0f;
    player.pos.y = 200.0f;
    if (receiver == NULL ||
        halvard_coop_client_init(memory, halvard_coop_client_size(), &config,
                                 halvard_coop_udp_now_ms(), &client) != HALVARD_COOP_OK) {
        return 1;
    }
    halvard_coop_client_set_player(client, &player, NULL);
    join_end = halvard_coop_udp_now_ms() + JOIN_MS;
    while (step(ws, client, &welcomed)) {
        const uint64_t now = halvard_coop_udp_now_ms();
        if (welcomed && play_end == 0) {
            play_end = now + PLAY_MS;
        }
        if (now >= (play_end != 0 ? play_end : join_end)) {
            break;
        }
        Sleep(5);
    }
    halvard_coop_client_leave(client);
    step(ws, client, &welcomed);
    halvard_coop_client_stats_of(client, &stats);
    printf("snapshots %u\n", (unsigned)stats.ticks_whole);
    WinHttpWebSocketClose(ws, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, NULL, 0);
    WaitForSingleObject(receiver, 5000);
    WinHttpCloseHandle(ws);
    WinHttpCloseHandle(session);
    free(memory);
    return welcomed && stats.ticks_whole >= SNAPSHOTS_EXPECTED ? 0 : 1;
}
