/* halvard-coop: the Halvard co-op protocol for trainers, as a C library.
 *
 * Plain structs for every message, encoders that write one datagram into the caller's buffer,
 * one decoder that reads a datagram into the caller's struct, assemblers for snapshots and
 * traffic sets that arrive in parts, and the small helpers a trainer needs (sequence numbers,
 * the 16-bit quantisation of traffic records, extension records).
 *
 * The rules of the interface:
 * - Every struct is caller memory with fixed capacities; the library keeps nothing between
 *   calls and has no global state, so calls on different structs may run on any threads.
 *   Inside a call the C++ protocol library underneath works with memory of its own, which it
 *   frees before the call returns; nothing is ever handed out for the caller to free.
 * - Every function returns a result code (or a plain value); nothing is thrown and nothing
 *   outlives a call. The decoder is total: any bytes give HALVARD_COOP_OK or a classified
 *   error, and it never reads past `size`.
 * - Only C types cross the interface, so a program built with any C or C++ compiler can link
 *   the shared library (halvard-coop.dll with its import library on Windows,
 *   libhalvard-coop.so on Linux). Programs that link the static library (libhalvard-coop.a)
 *   define HALVARD_COOP_STATIC before including this header.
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
/* The library's version, such as "0.1.0". */
HALVARD_COOP_API const char* halvard_coop_version(void);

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
 * snapshot part with more entries than one datagram carries, which is written whole. */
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
 * use; about 155 KB. */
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

#ifdef __cplusplus
}
#endif

#endif /* HALVARD_COOP_H */
