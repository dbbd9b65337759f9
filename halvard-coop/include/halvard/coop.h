/* halvard-coop: the Halvard co-op protocol for trainers, as a C library.
 *
 * Plain structs for every message, encoders that write one datagram into the caller's buffer
 * and refuse what the server would drop, one decoder that reads a datagram into the caller's
 * struct, assemblers for snapshots and traffic sets that arrive in parts, a splitter for
 * traffic reports, the small helpers a trainer needs (sequence numbers, the 16-bit
 * quantisation of traffic records, extension records), a client layer that does a trainer's
 * whole session without sockets, and an optional UDP transport for it.
 *
 * The rules of the interface:
 * - Every struct is caller memory with fixed capacities, and so is a client; the library has
 *   no global state, so calls on different structs and clients may run on any threads.
 *   Inside a call the C++ protocol library underneath works with memory of its own, which it
 *   frees before the call returns. The one thing the library allocates for the caller is a UDP
 *   transport, freed by halvard_coop_udp_close.
 * - Every function returns a result code (or a plain value); nothing is thrown. The decoder is total: any bytes give HALVARD_COOP_OK or a classified
 *   error, and it never reads past `size`.
 * - Only C types cross the interface, so a program built with any C or C++ compiler can link
 *   the shared library (halvard-coop.dll with its import library on Windows,
 *   libhalvard-coop.so.0 on Linux). Programs that link the static library (libhalvard-coop.a)
 *   define HALVARD_COOP_STATIC before including this header, and link the C++ runtime with it
 *   (-lstdc++ -lm on Linux; -static -lstdc++ -lws2_32 -lbcrypt with mingw-w64).
 * - Some structs are large (a decoded message can hold a whole snapshot part with its
 *   extension records, about 42 KB); keep them static or on the heap rather than on a small
 *   thread stack.
 *
 * Everything on the wire is little-endian; the library does the conversion. */
#ifndef HALVARD_COOP_H
#define HALVARD_COOP_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(HALVARD_COOP_STATIC)
#define HALVARD_COOP_API
#elif defined(HALVARD_COOP_BUILDING)
#define HALVARD_COOP_API __declspec(dllexport)
#else
#define HALVARD_COOP_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define HALVARD_COOP_API __attribute__((visibility("default")))
#else
#define HALVARD_COOP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Versions ---------------------------------------------------------------------------- */

/* The library this header belongs to; halvard_coop_version() says which one is linked. */
#define HALVARD_COOP_VERSION_MAJOR 0
#define HALVARD_COOP_VERSION_MINOR 1
#define HALVARD_COOP_VERSION_PATCH 0
#define HALVARD_COOP_VERSION_STRING "0.1.0"

/* ---- Limits ------------------------------------------------------------------------------ */

#define HALVARD_COOP_PROTOCOL_VERSION 2
#define HALVARD_COOP_MAX_DATAGRAM 1200
/* Names are written with at most this many bytes, cut on a character boundary. */
#define HALVARD_COOP_MAX_NAME 32
/* A received name of 32 bytes decodes to at most 96 bytes (each invalid byte becomes U+FFFD),
 * plus the terminating NUL. */
#define HALVARD_COOP_NAME_CAPACITY 97
/* Extension records written behind a message or an entry; also the capacity when decoding. */
#define HALVARD_COOP_MAX_EXT 900
#define HALVARD_COOP_MAX_LIFE_EVENTS 16
#define HALVARD_COOP_MAX_LOOK_PAIRS 24
/* The most records that one datagram can carry, so that decoding never runs out of room. */
#define HALVARD_COOP_LIST_MAX_CARS 25
#define HALVARD_COOP_LIST_MAX_PEDS 39
#define HALVARD_COOP_MAX_HITS 91
#define HALVARD_COOP_MAX_MEMBERS 255
#define HALVARD_COOP_MAX_TAKEN 255
#define HALVARD_COOP_PART_MAX_PLAYERS 22
#define HALVARD_COOP_PART_MAX_VEHICLES 19
/* A set or a snapshot is cut into at most this many datagrams. */
#define HALVARD_COOP_MAX_PARTS 255
/* Capacities of the assemblers; a whole snapshot or set beyond them is refused. */
#define HALVARD_COOP_SNAPSHOT_MAX_PLAYERS 32
#define HALVARD_COOP_SNAPSHOT_MAX_VEHICLES 128
#define HALVARD_COOP_SET_MAX_CARS 128
#define HALVARD_COOP_SET_MAX_PEDS 128

/* ---- Results ----------------------------------------------------------------------------- */

typedef enum halvard_coop_result {
    HALVARD_COOP_OK = 0,
    /* Decoding: shorter than 6 bytes, or another magic; not a co-op datagram at all. */
    HALVARD_COOP_ERR_NOT_OURS = 1,
    /* Decoding: a co-op datagram of another protocol version (in `version` of the message). */
    HALVARD_COOP_ERR_VERSION = 2,
    /* Decoding: too long, an unknown kind, or a field missing or invalid. */
    HALVARD_COOP_ERR_MALFORMED = 3,
    /* Decoding: a valid datagram that does not fit this library's fixed capacities (a name
     * longer than HALVARD_COOP_NAME_CAPACITY - 1 bytes, or more than HALVARD_COOP_MAX_EXT
     * bytes of extension records). Also a name or an extension block that would outgrow its
     * struct in halvard_coop_name_set and halvard_coop_ext_append. */
    HALVARD_COOP_ERR_CAPACITY = 4,
    /* Encoding: the output buffer is too small; `*written` then holds the size needed. */
    HALVARD_COOP_ERR_BUFFER = 5,
    /* A null pointer, or a count or field beyond what its struct or the wire allows. */
    HALVARD_COOP_ERR_ARGUMENT = 6
} halvard_coop_result;

/* A short English name of a result, such as "malformed"; never null. */
HALVARD_COOP_API const char* halvard_coop_result_name(halvard_coop_result result);

/* The linked library's version and the protocol version it speaks. A program built against
 * this header can compare them with the macros above. */
typedef struct halvard_coop_version_info {
    uint16_t major;
    uint16_t minor;
    uint16_t patch;
    uint8_t protocol; /* HALVARD_COOP_PROTOCOL_VERSION of the library */
    const char* text; /* such as "0.1.0", never null */
} halvard_coop_version_info;

/* The library's version, such as "0.1.0". */
HALVARD_COOP_API const char* halvard_coop_version(void);
/* Fills `*info`; HALVARD_COOP_ERR_ARGUMENT for a null pointer. */
HALVARD_COOP_API halvard_coop_result halvard_coop_version_get(halvard_coop_version_info* info);

/* ---- Message kinds ----------------------------------------------------------------------- */

typedef enum halvard_coop_kind {
    HALVARD_COOP_HELLO = 1,            /* trainer to server */
    HALVARD_COOP_STATE = 2,            /* trainer to server */
    HALVARD_COOP_LEAVE = 3,            /* trainer to server */
    HALVARD_COOP_VEHICLE_UPDATE = 4,   /* trainer to server */
    HALVARD_COOP_WELCOME = 5,          /* server to trainer */
    HALVARD_COOP_BYE = 6,              /* server to trainer */
    HALVARD_COOP_SNAPSHOT = 7,         /* server to trainer, one part of a snapshot */
    HALVARD_COOP_VEHICLE_ID = 8,       /* server to trainer */
    HALVARD_COOP_TRAFFIC_REPORT = 9,   /* trainer to server */
    HALVARD_COOP_TRAFFIC_SET = 10,     /* server to trainer */
    HALVARD_COOP_TRAFFIC_ROLE = 11,    /* server to trainer */
    HALVARD_COOP_TRAFFIC_HITS = 12,    /* both ways */
    HALVARD_COOP_DISPATCH_REPORT = 13, /* trainer to server */
    HALVARD_COOP_DISPATCH_SET = 14,    /* server to trainer */
    HALVARD_COOP_PLAYER_UPDATE = 15,   /* server to trainer */
    HALVARD_COOP_LIFE_EVENTS = 16      /* both ways */
} halvard_coop_kind;

/* ---- Shared records ---------------------------------------------------------------------- */

typedef struct halvard_coop_vec2 {
    float x, y;
} halvard_coop_vec2;

typedef struct halvard_coop_vec3 {
    float x, y, z;
} halvard_coop_vec3;

/* Components in wire order x, y, z, w. */
typedef struct halvard_coop_quat {
    float x, y, z, w;
} halvard_coop_quat;

/* UTF-8 text. `len` bytes of `text` are sent (at most HALVARD_COOP_MAX_NAME of them); after
 * decoding, `text` is also NUL-terminated. */
typedef struct halvard_coop_name {
    uint16_t len;
    char text[HALVARD_COOP_NAME_CAPACITY];
} halvard_coop_name;

/* A block of extension records: type byte, length byte, data, back to back. Only whole records
 * of at most HALVARD_COOP_MAX_EXT bytes in all are sent. */
typedef struct halvard_coop_ext {
    uint16_t len;
    uint8_t bytes[HALVARD_COOP_MAX_EXT];
} halvard_coop_ext;

#define HALVARD_COOP_PLAYER_IN_VEHICLE 1 /* bit of halvard_coop_player_state.flags */

/* A player as its trainer reports it. Decoding refuses positions at or beyond 100000 in any
 * axis, velocities at or beyond 1000 and non-finite numbers. */
typedef struct halvard_coop_player_state {
    halvard_coop_vec3 pos;
    halvard_coop_vec3 vel;
    float heading;
    uint64_t ident;
    uint32_t aux;
    uint16_t flags;
    uint16_t vehicle; /* server vehicle id, 0 for none */
    uint8_t seat;     /* 0 is the driver's seat */
} halvard_coop_player_state;

/* A car that a trainer simulates. Decoding refuses what the player state refuses and rotations
 * whose length is below 0.5 or at least 1.5, and rescales the rotation to unit length. */
typedef struct halvard_coop_vehicle_state {
    uint64_t ident;
    halvard_coop_vec3 pos;
    halvard_coop_quat rot;
    halvard_coop_vec3 vel;
    uint16_t aux;
    uint8_t aux_a;
    uint8_t aux_b;
} halvard_coop_vehicle_state;

/* ---- Session messages -------------------------------------------------------------------- */

#define HALVARD_COOP_TAKES_PLAYER_UPDATES 1 /* Hello and Welcome flags */
#define HALVARD_COOP_TAKES_LIFE_EVENTS 2

/* Kind 1. A trainer repeats its Hello with the same token until a Welcome arrives. */
typedef struct halvard_coop_hello {
    uint32_t token; /* chosen by the trainer, not 0 */
    halvard_coop_name name;
    uint8_t flags;
} halvard_coop_hello;

#define HALVARD_COOP_WEATHER_UNKNOWN 0x80000000u /* top bit of a weather number */

/* Kind 2: the trainer's own player. */
typedef struct halvard_coop_state {
    uint32_t session;
    uint16_t seq;
    uint8_t hour;   /* decodes as at most 23 */
    uint8_t minute; /* decodes as at most 59 */
    uint32_t weather;
    halvard_coop_player_state state;
    halvard_coop_ext ext;
} halvard_coop_state;

/* Kind 3. */
typedef struct halvard_coop_leave {
    uint32_t session;
} halvard_coop_leave;

/* Kind 4: a car the trainer simulates. */
typedef struct halvard_coop_vehicle_update {
    uint32_t session;
    uint16_t seq;
    uint16_t vehicle; /* 0 while the server id is not known yet */
    uint16_t handle;  /* the trainer's own handle for the car */
    halvard_coop_vehicle_state state;
    halvard_coop_ext ext;
} halvard_coop_vehicle_update;

/* Kind 5: the join was accepted. */
typedef struct halvard_coop_welcome {
    uint32_t token;
    uint32_t session; /* goes into every later datagram */
    uint16_t player;
    uint8_t snapshot_hz;
    uint32_t clock_ms;
    uint8_t players;
    uint8_t max_players;
    uint16_t stream_radius;
    halvard_coop_name server_name;
    uint8_t flags;
    uint8_t player_rate; /* States a second the trainer should send; 0 when not said */
} halvard_coop_welcome;

typedef enum halvard_coop_bye_reason {
    HALVARD_COOP_BYE_UNKNOWN = 0,
    HALVARD_COOP_BYE_STOPPING = 1,
    HALVARD_COOP_BYE_KICKED = 2,
    HALVARD_COOP_BYE_FULL = 3,
    HALVARD_COOP_BYE_BANNED = 4,
    HALVARD_COOP_BYE_VERSION = 5,
    HALVARD_COOP_BYE_TIMED_OUT = 6
} halvard_coop_bye_reason;

/* Kind 6. A reason outside 1 to 6 decodes as 0. */
typedef struct halvard_coop_bye {
    uint8_t reason;
} halvard_coop_bye;

/* Kind 8: the server id of the trainer's car with that handle. */
typedef struct halvard_coop_vehicle_id {
    uint16_t handle;
    uint16_t vehicle;
} halvard_coop_vehicle_id;

/* Kind 15: one player's state passed on at once. */
typedef struct halvard_coop_player_update {
    uint32_t clock_ms;
    uint16_t player;
    uint16_t seq;
    halvard_coop_player_state state;
    halvard_coop_ext ext;
} halvard_coop_player_update;

/* A kill or a wreck. Decoding drops events whose type is not 1 to 3, whose ident is 0 or whose
 * position is outside the world. */
typedef struct halvard_coop_life_event {
    uint16_t detail;
    uint8_t event_type;
    uint64_t ident;
    halvard_coop_vec3 pos;
} halvard_coop_life_event;

/* Kind 16. */
typedef struct halvard_coop_life_events {
    uint32_t session; /* the sender's; 0 from the server */
    uint16_t player;  /* from the server: whose events these are */
    uint8_t event_count;
    halvard_coop_life_event events[HALVARD_COOP_MAX_LIFE_EVENTS];
} halvard_coop_life_events;

/* ---- Snapshots --------------------------------------------------------------------------- */

typedef struct halvard_coop_world {
    uint32_t weather; /* top bit set: no weather, the time still applies */
    uint8_t hour;
    uint8_t minute;
} halvard_coop_world;

typedef struct halvard_coop_player_entry {
    uint16_t id;
    uint16_t seq;
    halvard_coop_name name;
    halvard_coop_player_state state;
    halvard_coop_ext ext;
} halvard_coop_player_entry;

typedef struct halvard_coop_vehicle_entry {
    uint16_t id;
    uint16_t controller; /* player whose updates the server accepts; 0 for nobody */
    uint16_t seq;
    halvard_coop_vehicle_state state;
    halvard_coop_ext ext;
} halvard_coop_vehicle_entry;

/* What a snapshot says besides its entries; the server sends the same in every part. */
typedef struct halvard_coop_snapshot_head {
    uint32_t tick;
    uint32_t clock_ms;
    uint8_t players_total;
    uint8_t max_players;
    uint8_t has_world;
    halvard_coop_world world;
} halvard_coop_snapshot_head;

/* Kind 7: one datagram of a snapshot, which the server cuts into `parts` of them. */
typedef struct halvard_coop_snapshot_part {
    halvard_coop_snapshot_head head;
    uint8_t part;
    uint8_t parts;
    uint8_t player_count;
    uint8_t vehicle_count;
    halvard_coop_player_entry players[HALVARD_COOP_PART_MAX_PLAYERS];
    halvard_coop_vehicle_entry vehicles[HALVARD_COOP_PART_MAX_VEHICLES];
} halvard_coop_snapshot_part;

/* A whole snapshot: the head of its parts and their entries in order. */
typedef struct halvard_coop_snapshot {
    halvard_coop_snapshot_head head;
    uint16_t player_count;
    uint16_t vehicle_count;
    halvard_coop_player_entry players[HALVARD_COOP_SNAPSHOT_MAX_PLAYERS];
    halvard_coop_vehicle_entry vehicles[HALVARD_COOP_SNAPSHOT_MAX_VEHICLES];
} halvard_coop_snapshot;

/* ---- Traffic ----------------------------------------------------------------------------- */

/* Bits of halvard_coop_traffic_car.flags (bit 1 also of halvard_coop_traffic_ped.flags). */
#define HALVARD_COOP_CAR_ADOPTED 0x02
#define HALVARD_COOP_CAR_FAST_LOOKS 0x60
#define HALVARD_COOP_CAR_HAS_LOOK 0x80

/* An appearance record of a car; opaque words. */
typedef struct halvard_coop_traffic_look {
    uint32_t head[2];
    uint8_t pair_count; /* at most HALVARD_COOP_MAX_LOOK_PAIRS */
    uint8_t mark;
    uint32_t pairs[HALVARD_COOP_MAX_LOOK_PAIRS][2];
} halvard_coop_traffic_look;

/* Rotation and velocity travel quantised to 16 bits (halvard_coop_quantise). */
typedef struct halvard_coop_traffic_car {
    uint16_t id;
    uint8_t ident[8];
    halvard_coop_vec3 pos;
    halvard_coop_quat rot;
    halvard_coop_vec3 vel;
    uint8_t kind;
    uint8_t flags;
    uint8_t aux[8];
    uint8_t extras[4]; /* byte 0 equal to 0 means none; the others then read as 255 */
    uint8_t level;     /* 0 to 5 */
    uint8_t has_look;
    halvard_coop_traffic_look look;
} halvard_coop_traffic_car;

typedef struct halvard_coop_traffic_ped {
    uint16_t id;
    uint8_t ident[8];
    halvard_coop_vec3 pos;
    float heading; /* degrees */
    halvard_coop_vec2 vel;
    uint8_t flags;
    uint8_t extra; /* 0 means none */
    uint8_t extra_arg;
} halvard_coop_traffic_ped;

typedef enum halvard_coop_traffic_mode {
    HALVARD_COOP_MODE_WHOLE = 0, /* the complete list, at most 16 cars and 12 pedestrians */
    HALVARD_COOP_MODE_PART = 1,  /* one part of a set; see halvard_coop_set_assembler */
    HALVARD_COOP_MODE_UPDATE = 2 /* changed entities only */
} halvard_coop_traffic_mode;

/* The list body of kinds 9, 10, 13 and 14. Without a pedestrian list (has_peds 0) a message
 * says nothing about pedestrians, which differs from an empty list. Encoders send the records
 * in order while they fit one datagram. */
typedef struct halvard_coop_traffic_lists {
    uint8_t mode;
    uint8_t part; /* mode PART only; part < parts */
    uint8_t parts;
    uint8_t car_count;
    uint8_t has_peds;
    uint8_t ped_count;
    halvard_coop_traffic_car cars[HALVARD_COOP_LIST_MAX_CARS];
    halvard_coop_traffic_ped peds[HALVARD_COOP_LIST_MAX_PEDS];
} halvard_coop_traffic_lists;

/* Kinds 9 and 13: the traffic (or the police dispatch units) a trainer simulates. */
typedef struct halvard_coop_traffic_report {
    uint32_t session;
    uint16_t set_id;
    halvard_coop_traffic_lists lists;
} halvard_coop_traffic_report;

/* Kinds 10 and 14: an owner's traffic (or dispatch units) passed to a follower. */
typedef struct halvard_coop_traffic_msg {
    uint32_t clock_ms;
    uint16_t owner;
    uint16_t set_id;
    halvard_coop_traffic_lists lists;
} halvard_coop_traffic_msg;

typedef struct halvard_coop_traffic_stats {
    uint16_t cars_cap;
    uint16_t peds_cap;
    uint16_t kbps;
    uint16_t live_cars;
    uint16_t live_peds;
    uint16_t in_grace;
    uint32_t rescued;
    uint32_t evicted;
    uint32_t cap_dropped;
    uint32_t budget_drops;
} halvard_coop_traffic_stats;

typedef enum halvard_coop_role {
    HALVARD_COOP_ROLE_OWN = 0,
    HALVARD_COOP_ROLE_OWNER = 1,
    HALVARD_COOP_ROLE_FOLLOWER = 2
} halvard_coop_role;

typedef struct halvard_coop_taken_pair {
    uint16_t local;
    uint16_t sid;
} halvard_coop_taken_pair;

/* Kind 11: the trainer's part in traffic sharing. At most 64 taken pairs are sent. */
typedef struct halvard_coop_traffic_role {
    uint8_t role;
    uint16_t owner;
    uint8_t member_count;
    uint16_t members[HALVARD_COOP_MAX_MEMBERS];
    uint8_t taken_count;
    halvard_coop_taken_pair taken[HALVARD_COOP_MAX_TAKEN];
    uint8_t feature0;
    uint8_t feature1;
    uint8_t has_stats;
    halvard_coop_traffic_stats stats;
} halvard_coop_traffic_role;

typedef struct halvard_coop_traffic_hit {
    uint16_t target;
    uint16_t value;
    uint16_t attacker; /* set by the server */
    uint8_t detail[5];
    uint8_t is_car;
} halvard_coop_traffic_hit;

/* Kind 12. At most 32 hits are sent. */
typedef struct halvard_coop_traffic_hits {
    uint32_t session; /* the sender's; 0 from the server */
    uint8_t hit_count;
    halvard_coop_traffic_hit hits[HALVARD_COOP_MAX_HITS];
} halvard_coop_traffic_hits;

/* ---- Encoding ---------------------------------------------------------------------------- */

/* Each encoder writes one datagram of its kind into `out` (`capacity` bytes) and its length
 * into `*written`. A buffer of HALVARD_COOP_MAX_DATAGRAM bytes holds every kind except a
 * snapshot part with more entries than one datagram carries, which is written whole.
 *
 * What the encoders refuse. The server drops a datagram that holds any of these values without
 * an answer (or ignores that part of it), so the encoders refuse them with
 * HALVARD_COOP_ERR_ARGUMENT instead of writing them:
 * - A player state (State, PlayerUpdate, snapshot entries) with a position component that is
 *   not finite or of absolute value 100000 or more, a velocity component that is not finite
 *   or of absolute value 1000 or more, a heading that is not finite, or the in-vehicle flag
 *   with a seat above 15.
 * - A vehicle state (VehicleUpdate, snapshot entries) with such a position or velocity, or a
 *   rotation with a component that is not finite or whose length is below 0.5 or 1.5 or more
 *   (a zero rotation among them).
 * - A traffic car with such a position, or a rotation that, quantised to 16 bits, is below 0.5
 *   or 1.5 or more long (a zero or non-finite rotation among them); a pedestrian with such a
 *   position.
 * - Traffic lists in mode PART whose `part` is not below `parts`; a DispatchReport in another
 *   mode than PART; lists that one datagram does not carry whole (in mode WHOLE more than 16
 *   cars or 12 pedestrians; in any mode more records than fit; cut a larger report with
 *   halvard_coop_split_traffic_report).
 * - A life event whose type is not 1 to 3, whose ident is 0, or whose position is as above.
 * - More than 32 traffic hits; more than 64 taken pairs in a traffic role.
 * - A Hello with token 0; a State, Leave, VehicleUpdate, TrafficReport or DispatchReport with
 *   session 0 (the server never gives out session 0); a VehicleUpdate with both vehicle 0 and
 *   handle 0.
 * - A snapshot part with `parts` 0 or `part` not below `parts`.
 * - Besides, as for every struct: a count or a length beyond its array, an enumerator beyond
 *   its last value (traffic mode, role). */
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_hello(const halvard_coop_hello* msg,
                                                               uint8_t* out, size_t capacity,
                                                               size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_state(const halvard_coop_state* msg,
                                                               uint8_t* out, size_t capacity,
                                                               size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_leave(const halvard_coop_leave* msg,
                                                               uint8_t* out, size_t capacity,
                                                               size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_vehicle_update(
    const halvard_coop_vehicle_update* msg, uint8_t* out, size_t capacity, size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_welcome(const halvard_coop_welcome* msg,
                                                                 uint8_t* out, size_t capacity,
                                                                 size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_bye(const halvard_coop_bye* msg,
                                                             uint8_t* out, size_t capacity,
                                                             size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_snapshot_part(
    const halvard_coop_snapshot_part* msg, uint8_t* out, size_t capacity, size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_vehicle_id(
    const halvard_coop_vehicle_id* msg, uint8_t* out, size_t capacity, size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_traffic_report(
    const halvard_coop_traffic_report* msg, uint8_t* out, size_t capacity, size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_traffic_set(
    const halvard_coop_traffic_msg* msg, uint8_t* out, size_t capacity, size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_traffic_role(
    const halvard_coop_traffic_role* msg, uint8_t* out, size_t capacity, size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_traffic_hits(
    const halvard_coop_traffic_hits* msg, uint8_t* out, size_t capacity, size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_dispatch_report(
    const halvard_coop_traffic_report* msg, uint8_t* out, size_t capacity, size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_dispatch_set(
    const halvard_coop_traffic_msg* msg, uint8_t* out, size_t capacity, size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_player_update(
    const halvard_coop_player_update* msg, uint8_t* out, size_t capacity, size_t* written);
HALVARD_COOP_API halvard_coop_result halvard_coop_encode_life_events(
    const halvard_coop_life_events* msg, uint8_t* out, size_t capacity, size_t* written);

/* ---- Decoding ---------------------------------------------------------------------------- */

/* One received datagram: `kind` says which member of `body` holds it. */
typedef struct halvard_coop_message {
    uint8_t kind;
    uint8_t version; /* 2 after a decode; another version's byte with ERR_VERSION */
    union {
        halvard_coop_hello hello;
        halvard_coop_state state;
        halvard_coop_leave leave;
        halvard_coop_vehicle_update vehicle_update;
        halvard_coop_welcome welcome;
        halvard_coop_bye bye;
        halvard_coop_snapshot_part snapshot;
        halvard_coop_vehicle_id vehicle_id;
        halvard_coop_traffic_report traffic_report;
        halvard_coop_traffic_msg traffic_set;
        halvard_coop_traffic_role traffic_role;
        halvard_coop_traffic_hits traffic_hits;
        halvard_coop_traffic_report dispatch_report;
        halvard_coop_traffic_msg dispatch_set;
        halvard_coop_player_update player_update;
        halvard_coop_life_events life_events;
    } body;
} halvard_coop_message;

/* Reads `size` bytes of `data`. On HALVARD_COOP_OK `out->kind` and its member of `out->body`
 * hold the message; on an error `out->kind` is 0 and the body says nothing. */
HALVARD_COOP_API halvard_coop_result halvard_coop_decode(const uint8_t* data, size_t size,
                                                         halvard_coop_message* out);
/* Encodes a message of any kind, as the encoder of `msg->kind` does. */
HALVARD_COOP_API halvard_coop_result halvard_coop_encode(const halvard_coop_message* msg,
                                                         uint8_t* out, size_t capacity,
                                                         size_t* written);

/* ---- Assemblers -------------------------------------------------------------------------- */

typedef enum halvard_coop_assembly {
    /* Stored; more parts are missing. */
    HALVARD_COOP_PENDING = 0,
    /* That part completed the whole; it is in the assembler's `snapshot` or `set` until the
     * next call. */
    HALVARD_COOP_COMPLETE = 1,
    /* Not stored: an older snapshot or set, a part seen before, a part index at or beyond its
     * count, or a count that disagrees with the earlier parts. */
    HALVARD_COOP_DROPPED = 2,
    /* The whole is larger than the assembler's capacity; it is given up, and its later parts
     * are dropped. */
    HALVARD_COOP_OVERFLOW = 3,
    /* A null pointer. */
    HALVARD_COOP_BAD_ARGUMENT = 4
} halvard_coop_assembly;

/* Collects the parts of the newest snapshot: a tick is newer when its difference to the one
 * being assembled, read as a signed 32-bit number, is above 0. Set it to zeros before the first
 * use; about 155 KB. While a snapshot is PENDING, `snapshot` already holds the entries of the
 * parts received so far (in part order) and `received` says how many parts that is: the
 * server need not be waited for, and a part of a newer tick starts over, so read what arrived
 * before adding it. The client layer below hands out every part as it arrives. */
typedef struct halvard_coop_snapshot_assembler {
    uint8_t active;
    uint8_t parts; /* of the snapshot being assembled; 0 once it is complete or given up */
    uint16_t received;
    uint8_t players_in[HALVARD_COOP_MAX_PARTS]; /* entries of each received part */
    uint8_t vehicles_in[HALVARD_COOP_MAX_PARTS];
    uint8_t have[HALVARD_COOP_MAX_PARTS];
    halvard_coop_snapshot snapshot;
} halvard_coop_snapshot_assembler;

HALVARD_COOP_API halvard_coop_assembly halvard_coop_snapshot_add(
    halvard_coop_snapshot_assembler* assembler, const halvard_coop_snapshot_part* part);

/* A whole traffic set. */
typedef struct halvard_coop_traffic_whole {
    uint16_t car_count;
    uint8_t has_peds;
    uint16_t ped_count;
    halvard_coop_traffic_car cars[HALVARD_COOP_SET_MAX_CARS];
    halvard_coop_traffic_ped peds[HALVARD_COOP_SET_MAX_PEDS];
} halvard_coop_traffic_whole;

/* Collects the parts (mode PART) of one owner's newest set of traffic, or of dispatch units:
 * one assembler per list kind. Set it to zeros before the first use; about 40 KB. An
 * unfinished set stays until a newer set id arrives. */
typedef struct halvard_coop_set_assembler {
    uint8_t active;
    uint16_t set_id;
    uint8_t any_peds;
    uint8_t parts; /* of the set being assembled; 0 once it is complete or given up */
    uint8_t cars_in[HALVARD_COOP_MAX_PARTS];
    uint8_t peds_in[HALVARD_COOP_MAX_PARTS];
    uint8_t have[HALVARD_COOP_MAX_PARTS];
    halvard_coop_traffic_whole set;
} halvard_coop_set_assembler;

HALVARD_COOP_API halvard_coop_assembly halvard_coop_set_add(halvard_coop_set_assembler* assembler,
                                                            const halvard_coop_traffic_msg* msg);

/* One datagram in caller memory. */
typedef struct halvard_coop_datagram {
    uint16_t size;
    uint8_t bytes[HALVARD_COOP_MAX_DATAGRAM];
} halvard_coop_datagram;

/* Cuts a traffic report (kind 9, or kind 13 when `dispatch` is set) that one datagram does not
 * carry into parts by the protocol's split rule and writes every part, in part order, into
 * `parts[0]`, `parts[1]`, ...: mode PART, `part` its index, `parts` their number, each at most
 * HALVARD_COOP_MAX_DATAGRAM bytes. `*count` is the number of parts; with fewer than that in
 * `capacity`, nothing is written, `*count` says how many are needed and the result is
 * HALVARD_COOP_ERR_BUFFER. The records are refused as the encoders refuse them; more parts
 * than HALVARD_COOP_MAX_PARTS cannot be sent and are refused as well. The set's id is
 * `set_id`; send a new id for each new set. */
HALVARD_COOP_API halvard_coop_result halvard_coop_split_traffic_report(
    int dispatch, uint32_t session, uint16_t set_id, const halvard_coop_traffic_whole* set,
    halvard_coop_datagram* parts, size_t capacity, size_t* count);

/* ---- Helpers ----------------------------------------------------------------------------- */

/* 1 when sequence number `seq` is newer than `last` in 16-bit wrap-around order (their
 * difference read as a signed 16-bit number is above 0), else 0. */
HALVARD_COOP_API int halvard_coop_seq_newer(uint16_t seq, uint16_t last);

/* Scales of the quantised traffic fields. */
#define HALVARD_COOP_ROT_SCALE 32767.0f
#define HALVARD_COOP_VEL_SCALE 100.0f
#define HALVARD_COOP_HEADING_SCALE 100.0f

/* round(value * scale), halves away from zero, clamped to -32767..32767; non-finite gives 0. */
HALVARD_COOP_API int16_t halvard_coop_quantise(float value, float scale);
/* A heading in degrees brought into [-180, 180); non-finite gives 0. */
HALVARD_COOP_API float halvard_coop_wrap_heading(float degrees);

/* Sets a name from NUL-terminated UTF-8, keeping at most HALVARD_COOP_NAME_CAPACITY - 1
 * bytes (the encoders send at most HALVARD_COOP_MAX_NAME of them). */
HALVARD_COOP_API halvard_coop_result halvard_coop_name_set(halvard_coop_name* name,
                                                           const char* text);

/* One extension record, pointing into the block it was read from. */
typedef struct halvard_coop_ext_record {
    uint8_t type;
    uint8_t len;
    const uint8_t* data;
} halvard_coop_ext_record;

/* Walks the whole records of a block: start with `*offset` 0; each call that returns 1 fills
 * `*record` and moves `*offset` past it; 0 at the end or at a record that is not whole. */
HALVARD_COOP_API int halvard_coop_ext_next(const uint8_t* block, size_t size, size_t* offset,
                                           halvard_coop_ext_record* record);
/* Appends one record; HALVARD_COOP_ERR_CAPACITY when the block would pass its capacity. */
HALVARD_COOP_API halvard_coop_result halvard_coop_ext_append(halvard_coop_ext* ext, uint8_t type,
                                                             const uint8_t* data, uint8_t len);
/* Appends the traffic capabilities record (type 6) to a State's extension records. */
HALVARD_COOP_API halvard_coop_result halvard_coop_ext_append_caps(halvard_coop_ext* ext, int shares,
                                                                  int sets_ok, int police_ok);
/* Appends a take-over of a traffic car (type 7) to a VehicleUpdate's extension records: `id`
 * is a server id when `by_server_id` is set, else the sender's own local id. */
HALVARD_COOP_API halvard_coop_result halvard_coop_ext_append_take_over(halvard_coop_ext* ext,
                                                                       int by_server_id,
                                                                       uint16_t id);

/* ---- Client --------------------------------------------------------------------------------
 *
 * The session of one trainer with one server, without sockets and without a clock of its own:
 * the caller feeds it every datagram that came from the server, calls
 * halvard_coop_client_update with the time now and sends the datagrams it hands back, tells it
 * the player's state and cars when they change, and polls its events. It
 * - repeats the Hello until a Welcome or a Bye comes, and gives up after the join time-out;
 * - sends a State at once after the Welcome (the server serves a join from the trainer's first
 *   datagram with its session on), then States at the Welcome's rate with sequence numbers that
 *   wrap around at 65536, each with the cars the trainer simulates as VehicleUpdates;
 * - takes every snapshot part as it arrives (a tick of which parts were lost still delivers the
 *   parts that came) and turns parts, PlayerUpdates and the other messages into events;
 * - notices a Bye and a server that has gone silent for the silence time-out.
 *
 * Time is milliseconds of any monotonic clock the caller chooses (never going backwards makes
 * the most sense; a time earlier than the last one counts as no time passed). The client lives
 * in memory the caller provides (halvard_coop_client_size bytes, aligned like a pointer or a
 * uint64_t, whichever is stricter): it keeps nothing outside that memory, allocates nothing
 * after init (the codec underneath uses memory of its own inside a call, as said at the top),
 * starts no threads and has no global state, so clients on different threads need no locks;
 * one client is used by one thread at a time. It ends when the memory is reused; there is
 * nothing to free.
 *
 * "Appeared" and "left" are about what this trainer sees: the server lists the other players
 * within its stream radius that have sent a state, so a player who drives away leaves and
 * comes back. A player leaves when a snapshot tick that arrived whole no longer lists it. */

typedef struct halvard_coop_client halvard_coop_client;

typedef enum halvard_coop_client_status {
    HALVARD_COOP_CLIENT_JOINING = 1, /* repeating the Hello */
    HALVARD_COOP_CLIENT_PLAYING = 2, /* welcomed */
    HALVARD_COOP_CLIENT_LEFT = 3,    /* halvard_coop_client_leave was called */
    HALVARD_COOP_CLIENT_ENDED = 4    /* a Bye came, or the server timed out */
} halvard_coop_client_status;

typedef struct halvard_coop_client_config {
    const char* name; /* the player's name, UTF-8, NUL-terminated; at most 32 bytes are sent */
    uint8_t flags;    /* HALVARD_COOP_TAKES_PLAYER_UPDATES, HALVARD_COOP_TAKES_LIFE_EVENTS */
    uint32_t token;   /* this join attempt's token, not 0; pick a random one per start */
    uint32_t hello_every_ms;     /* Hello repeats; 0 means 250 */
    uint32_t join_timeout_ms;    /* no Welcome within this time: TIMED_OUT; 0 means 10000 */
    uint32_t silence_timeout_ms; /* nothing from the server for this time: TIMED_OUT; 0 means
                                  * 10000 (the server drops a trainer silent for 10 s) */
} halvard_coop_client_config;

/* The most cars the client sends for (the server keeps at most 8 that a player created, and
 * a player may be handed more to simulate), and the most players and cars it keeps track of. */
#define HALVARD_COOP_CLIENT_MAX_CARS 16
#define HALVARD_COOP_CLIENT_MAX_PLAYERS 32
#define HALVARD_COOP_CLIENT_MAX_VEHICLES 128
/* Events waiting to be polled; further events are counted in halvard_coop_client_stats. */
#define HALVARD_COOP_CLIENT_MAX_EVENTS 512

/* The bytes of caller memory a client needs (about 330 KB). */
HALVARD_COOP_API size_t halvard_coop_client_size(void);

/* Starts a client in `memory` (`size` bytes, at least halvard_coop_client_size, aligned as said
 * above) and sets `*client`. It begins JOINING: the first Hello goes out with the first
 * update. HALVARD_COOP_ERR_ARGUMENT for a null pointer, too little or misaligned memory, token
 * 0 or a name that is not NUL-terminated within 255 bytes. */
HALVARD_COOP_API halvard_coop_result
halvard_coop_client_init(void* memory, size_t size, const halvard_coop_client_config* config,
                         uint64_t now_ms, halvard_coop_client** client);

/* One datagram from the server. The result is the decoder's (a datagram that does not decode
 * changes nothing); kinds a trainer sends are ignored. Poll the events after each call. */
HALVARD_COOP_API halvard_coop_result halvard_coop_client_receive(halvard_coop_client* client,
                                                                 const uint8_t* data, size_t size,
                                                                 uint64_t now_ms);

/* Moves the client on to `now_ms`: Hellos, States, VehicleUpdates and time-outs. Afterwards
 * take the datagrams to send with halvard_coop_client_next_datagram. */
HALVARD_COOP_API void halvard_coop_client_update(halvard_coop_client* client, uint64_t now_ms);

/* The next datagram to send to the server, in order: 1 with `*data` and `*size` set (the bytes
 * stay valid until the next call on this client), 0 when there is none left. */
HALVARD_COOP_API int halvard_coop_client_next_datagram(halvard_coop_client* client,
                                                       const uint8_t** data, size_t* size);

/* The player's state, sent with every State from now on. Before the first call the state is all
 * zeros. `ext` (may be null) holds the extension records to send with the next State only; a
 * later call before that State replaces them, and a call with null keeps them. Records the
 * server keeps (types 1, 4, 9) need to be sent when they change, not each time.
 * Refused as the State encoder refuses (HALVARD_COOP_ERR_ARGUMENT), and then nothing changes. */
HALVARD_COOP_API halvard_coop_result
halvard_coop_client_set_player(halvard_coop_client* client, const halvard_coop_player_state* state,
                               const halvard_coop_ext* ext);

/* The trainer's game clock and weather, sent with every State (the server's lead player
 * sets everyone's world from them). Before the first call: 12:00, weather unknown. */
HALVARD_COOP_API void halvard_coop_client_set_clock(halvard_coop_client* client, uint8_t hour,
                                                    uint8_t minute, uint32_t weather);

/* A car the trainer simulates, under its own `handle` (not 0): sent as a VehicleUpdate with
 * every State until it is removed. A new handle makes a new car; the server's id comes back
 * as a VEHICLE_ID event and is used from then on. `vehicle` names a car by its server id
 * instead (0: not known), for a car the server handed to this trainer to simulate. `ext` (may
 * be null) goes with the next update only, as with halvard_coop_client_set_player. HALVARD_COOP_ERR_ARGUMENT as the VehicleUpdate
 * encoder refuses, HALVARD_COOP_ERR_CAPACITY beyond HALVARD_COOP_CLIENT_MAX_CARS cars. */
HALVARD_COOP_API halvard_coop_result
halvard_coop_client_set_car(halvard_coop_client* client, uint16_t handle, uint16_t vehicle,
                            const halvard_coop_vehicle_state* state, const halvard_coop_ext* ext);
/* Stops sending that car; 0 when there was none under that handle. */
HALVARD_COOP_API int halvard_coop_client_remove_car(halvard_coop_client* client, uint16_t handle);

/* Leaves: the next update hands back the Leave (twice, in case one is lost) and nothing after
 * it. A client that was still joining just stops. */
HALVARD_COOP_API void halvard_coop_client_leave(halvard_coop_client* client);

HALVARD_COOP_API halvard_coop_client_status
halvard_coop_client_status_of(const halvard_coop_client* client);

typedef enum halvard_coop_event_type {
    HALVARD_COOP_EVENT_WELCOMED = 1,        /* welcomed */
    HALVARD_COOP_EVENT_PLAYER_APPEARED = 2, /* player, with its name */
    HALVARD_COOP_EVENT_PLAYER_UPDATE = 3,   /* player: a newer state */
    HALVARD_COOP_EVENT_PLAYER_LEFT = 4,     /* player: its last state */
    HALVARD_COOP_EVENT_VEHICLE_UPDATE = 5,  /* vehicle: new, newer, or another controller */
    HALVARD_COOP_EVENT_VEHICLE_LEFT = 6,    /* vehicle: its last state */
    HALVARD_COOP_EVENT_VEHICLE_ID = 7,      /* vehicle_id: the server id of one of our cars */
    HALVARD_COOP_EVENT_LIFE = 8,            /* life: one kill or wreck near us */
    HALVARD_COOP_EVENT_WORLD = 9,           /* world: the imposed time and weather changed */
    HALVARD_COOP_EVENT_TRAFFIC_ROLE = 10,   /* traffic_role; all of it in client_traffic_role */
    HALVARD_COOP_EVENT_SNAPSHOT = 11,       /* snapshot: a tick is over, whole or in part */
    HALVARD_COOP_EVENT_MESSAGE = 12,        /* message: traffic sets and hits, not digested */
    HALVARD_COOP_EVENT_BYE = 13,            /* bye: the server sent us away; the client ENDED */
    HALVARD_COOP_EVENT_TIMED_OUT = 14       /* timed_out: no Welcome, or the server fell silent */
} halvard_coop_event_type;

typedef struct halvard_coop_event {
    uint8_t type; /* halvard_coop_event_type; `body` member named after each */
    union {
        struct {
            uint16_t player;
            uint32_t session;
            uint8_t snapshot_hz;
            uint8_t player_rate; /* States a second the client sends */
            uint8_t players;
            uint8_t max_players;
            uint16_t stream_radius;
            uint8_t flags;
            halvard_coop_name server_name;
        } welcomed;
        struct {
            uint16_t id;
            uint16_t seq;
            halvard_coop_player_state state;
            halvard_coop_name name; /* PLAYER_APPEARED only */
        } player;
        struct {
            uint16_t id;
            uint16_t controller; /* our own player id: this trainer should simulate the car */
            uint16_t seq;
            halvard_coop_vehicle_state state;
        } vehicle;
        halvard_coop_vehicle_id vehicle_id;
        struct {
            uint16_t player; /* whose event it is */
            halvard_coop_life_event event;
        } life;
        struct {
            uint8_t has_world; /* 0: the server imposes nothing (any more) */
            halvard_coop_world world;
        } world;
        struct {
            uint8_t role; /* halvard_coop_role */
            uint16_t owner;
        } traffic_role;
        struct {
            uint32_t tick;
            uint8_t parts;    /* the tick's parts */
            uint8_t received; /* of which arrived; below `parts` when some were lost */
        } snapshot;
        struct {
            uint8_t kind; /* the message is halvard_coop_client_message until the next receive */
        } message;
        struct {
            uint8_t reason; /* halvard_coop_bye_reason */
        } bye;
        struct {
            uint8_t joining; /* 1: no Welcome came; 0: the server fell silent */
        } timed_out;
    } body;
} halvard_coop_event;

/* The next event: 1 with `*event` filled, 0 when there is none. */
HALVARD_COOP_API int halvard_coop_client_poll(halvard_coop_client* client,
                                              halvard_coop_event* event);

/* What the client knows now; null when it does not (not welcomed yet, no such player or car,
 * no role or message yet). The pointers stay valid until the next receive or update. A
 * player's entry holds its name, latest state and the extension records of the last snapshot
 * that listed it. */
HALVARD_COOP_API const halvard_coop_welcome* halvard_coop_client_welcome(
    const halvard_coop_client* client);
HALVARD_COOP_API const halvard_coop_player_entry* halvard_coop_client_player(
    const halvard_coop_client* client, uint16_t id);
HALVARD_COOP_API const halvard_coop_vehicle_entry* halvard_coop_client_vehicle(
    const halvard_coop_client* client, uint16_t id);
HALVARD_COOP_API const halvard_coop_traffic_role* halvard_coop_client_traffic_role(
    const halvard_coop_client* client);
HALVARD_COOP_API const halvard_coop_message* halvard_coop_client_message(
    const halvard_coop_client* client);

typedef struct halvard_coop_client_stats {
    uint32_t datagrams_in;  /* decoded and taken */
    uint32_t datagrams_out; /* handed out to send */
    uint32_t ticks_whole;   /* snapshot ticks of which every part arrived */
    uint32_t ticks_partial; /* ticks of which some parts arrived */
    uint32_t events_lost;   /* events beyond HALVARD_COOP_CLIENT_MAX_EVENTS, not polled */
    uint16_t seq;           /* the last State's sequence number */
} halvard_coop_client_stats;

HALVARD_COOP_API void halvard_coop_client_stats_of(const halvard_coop_client* client,
                                                   halvard_coop_client_stats* stats);

/* ---- UDP transport ------------------------------------------------------------------------
 *
 * A small optional transport for the client: one UDP socket connected to the server (IPv4 or
 * IPv6, BSD sockets or Winsock), so that only the server's datagrams reach it. On Windows it
 * starts Winsock itself (WSAStartup) and ends its share when closed; a program that links the
 * static library also links ws2_32. */

typedef struct halvard_coop_udp halvard_coop_udp;

/* Opens a socket to `address`, "host:port" or "[ipv6]:port" (a name is looked up, its first
 * address is used). HALVARD_COOP_ERR_ARGUMENT for a bad address or a null pointer,
 * HALVARD_COOP_ERR_NOT_OURS when the name does not resolve or no socket can be made; on
 * success `*udp` is the transport, closed with halvard_coop_udp_close. */
HALVARD_COOP_API halvard_coop_result halvard_coop_udp_open(const char* address,
                                                           halvard_coop_udp** udp);
/* Sends one datagram; 0 when the system refused it (UDP may lose it anyway). */
HALVARD_COOP_API int halvard_coop_udp_send(halvard_coop_udp* udp, const uint8_t* data, size_t size);
/* Waits at most `wait_ms` for one datagram into `buffer`: its size, 0 when none came in time
 * (or on an error, such as the port being closed on the other side). */
HALVARD_COOP_API size_t halvard_coop_udp_receive(halvard_coop_udp* udp, uint8_t* buffer,
                                                 size_t capacity, uint32_t wait_ms);
/* A monotonic clock in milliseconds, for the client's `now_ms`. */
HALVARD_COOP_API uint64_t halvard_coop_udp_now_ms(void);
/* Closes the socket and frees the transport; a null pointer is fine. */
HALVARD_COOP_API void halvard_coop_udp_close(halvard_coop_udp* udp);

/* Plays one session over the transport until the client stops being JOINING or PLAYING or
 * `until_ms` (of halvard_coop_udp_now_ms) has come: updates, sends what the client hands out,
 * receives (waiting at most 5 ms at a time), and at the end updates and sends once more, so
 * that a Leave asked for goes out. Events are left to poll, at most
 * HALVARD_COOP_CLIENT_MAX_EVENTS of them between two calls, so call it in short slices (say
 * 50 ms) and poll in between. */
HALVARD_COOP_API void halvard_coop_udp_pump(halvard_coop_udp* udp, halvard_coop_client* client,
                                            uint64_t until_ms);

#ifdef __cplusplus
}
#endif

#endif /* HALVARD_COOP_H */
