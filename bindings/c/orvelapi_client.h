/* orvelapi for C: a helper to copy into a project beside orvelapi.h
 * (C99; Windows and Linux). It loads the bridge at run time, builds requests,
 * splits replies, asks again when a repeatable request's reply was cut and
 * reads the "996" reason of a failed call.
 *
 *   orvelapi_client* client;
 *   orvelapi_reply reply;
 *   const char* fields[] = {"12", "ConsultarSAT", "300001"};
 *   if (orvelapi_open("./liborvelapi.so", &client) == ORVELAPI_OK &&
 *       orvelapi_call(client, ORVELAPI_REPEATABLE, 0, 3, fields, &reply) == ORVELAPI_OK)
 *     puts(reply.items[0]);                       // 300001|08000|SAT em operacao||
 *   orvelapi_reply_free(&reply);
 *
 * Text. Fields and items are bytes, sent and returned unchanged: the vendor
 * DLLs read and write single bytes (Windows-1252 / Latin-1), so pass text in
 * that encoding. orvelapi_latin1_from_utf8 converts UTF-8 text, refusing a
 * character that Latin-1 lacks.
 *
 * Errors are orvelapi_error values; orvelapi_error_text names each. Whatever
 * a call returns, its reply holds what arrived: the items of a cut reply,
 * the raw text of one that is not base64, the reason of a failed call.
 * Free it with orvelapi_reply_free.
 *
 * Threads. A client keeps nothing between calls but the loaded library, and
 * each call allocates its own buffers, so any number of threads may share
 * one. The "996" answer is about the calling thread's last call, so
 * orvelapi_call reads it at once, on the thread that failed. The bridge does
 * not serialise calls to one device: send one device's requests from one
 * thread, or behind one lock. */
#ifndef ORVELAPI_CLIENT_H
#define ORVELAPI_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  ORVELAPI_OK = 0,
  ORVELAPI_FIELD_HOLDS_MARKER, /* a field holds the delimiter, the end marker; nothing was sent */
  ORVELAPI_FIELD_NOT_LATIN1,   /* text with a character Latin-1 lacks, or not UTF-8 */
  ORVELAPI_REPLY_NOT_BASE64,   /* the reply is not base64: reply.raw holds it */
  ORVELAPI_REPLY_CUT,          /* the reply filled its room: reply holds what arrived */
  ORVELAPI_CALL_FAILED,        /* status -8888: reply.reason_* hold the "996" answer */
  ORVELAPI_UNKNOWN_LIBRARY,    /* no library answers to the code */
  ORVELAPI_NO_MEMORY,
  ORVELAPI_CANNOT_LOAD, /* the bridge could not be loaded, or exports no ExecInClientDLL */
  ORVELAPI_BAD_ARGUMENT /* a null pointer, or fewer than two fields */
} orvelapi_error;

/* orvelapi_call's flags. */
#define ORVELAPI_REPEATABLE 1 /* a query: a cut reply is asked for again with twice the room */
#define ORVELAPI_DEFAULT_ROOM 65536
#define ORVELAPI_MAXIMUM_ROOM (64 * 1024 * 1024)

typedef struct orvelapi_client orvelapi_client;

typedef struct {
  int status;      /* 1: the request ran; -8888: it failed */
  int marked;      /* it ended with the end marker */
  int cut;         /* it filled its room and may be cut */
  size_t count;    /* the number of items */
  char** items;    /* each zero-terminated; lengths[i] bytes (an item may hold a zero byte) */
  size_t* lengths; /* each item's length */
  char* raw;       /* the base64 text as it came, zero-terminated */
  int has_reason;  /* after ORVELAPI_CALL_FAILED: whether the bridge answered "996" */
  int reason_code;
  char* reason_text;
} orvelapi_reply;

const char* orvelapi_error_text(orvelapi_error error);

/* Loads the bridge from path (orvelapi.dll, liborvelapi.so). */
orvelapi_error orvelapi_open(const char* path, orvelapi_client** client);
void orvelapi_close(orvelapi_client* client);

/* Sends fields[0] (the library code), fields[1] (the function) and its
 * arguments, each zero-terminated; room is the first reply room (0: the
 * default). Fills *reply in every case; free it with orvelapi_reply_free. */
orvelapi_error orvelapi_call(const orvelapi_client* client, int flags, size_t room, size_t count,
                             const char* const* fields, orvelapi_reply* reply);

/* The bridge's "996" answer about this thread's last call: ORVELAPI_OK with
 * *code (0 when that call did what it was asked) and *text (free it with
 * orvelapi_free), or ORVELAPI_CALL_FAILED when the bridge gives none. */
orvelapi_error orvelapi_last_reason(const orvelapi_client* client, int* code, char** text);

/* The base64 request for count fields; *bad_field is the index of a field
 * that cannot be sent. Free *request with orvelapi_free. */
orvelapi_error orvelapi_build_request(size_t count, const char* const* fields, char** request, size_t* bad_field);

/* Splits the base64 text of a reply; filled says that it filled its whole
 * buffer (no zero byte behind it), so it may be cut. */
orvelapi_error orvelapi_split_reply(const char* text, size_t length, int status, int filled, orvelapi_reply* reply);

/* Converts UTF-8 text to Latin-1; *bad_offset is the byte offset of the
 * first character Latin-1 lacks. Free *latin1 with orvelapi_free. */
orvelapi_error orvelapi_latin1_from_utf8(const char* utf8, char** latin1, size_t* bad_offset);

void orvelapi_reply_free(orvelapi_reply* reply);
void orvelapi_free(void* memory);

#ifdef __cplusplus
}
#endif

#endif
