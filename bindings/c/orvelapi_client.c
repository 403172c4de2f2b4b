/* orvelapi for C: see orvelapi_client.h. */
#include "orvelapi_client.h"

#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#define DELIMITER "<@#DELIMIT#@>"
#define END_MARKER "<@#FIMSTR#@>"
#define STATUS_FAILED (-8888)
#define STATUS_DONE 1

typedef int (*exec_function)(int, const char*, char*, int);

struct orvelapi_client {
#ifdef _WIN32
  HMODULE library;
#else
  void* library;
#endif
  exec_function exec;
};

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const char* orvelapi_error_text(orvelapi_error error) {
  switch (error) {
    case ORVELAPI_OK:
      return "done";
    case ORVELAPI_FIELD_HOLDS_MARKER:
      return "a field holds the delimiter, the end marker or nothing at all; nothing was sent";
    case ORVELAPI_FIELD_NOT_LATIN1:
      return "the text holds a character that Latin-1 lacks, or is not UTF-8";
    case ORVELAPI_REPLY_NOT_BASE64:
      return "the reply is not base64";
    case ORVELAPI_REPLY_CUT:
      return "the reply filled its room and may be cut";
    case ORVELAPI_CALL_FAILED:
      return "the call failed (status -8888)";
    case ORVELAPI_UNKNOWN_LIBRARY:
      return "no library answers to the code";
    case ORVELAPI_NO_MEMORY:
      return "out of memory";
    case ORVELAPI_CANNOT_LOAD:
      return "the bridge could not be loaded";
    case ORVELAPI_BAD_ARGUMENT:
      return "a null pointer, or fewer than two fields";
  }
  return "unknown error";
}

void orvelapi_free(void* memory) {
  free(memory);
}

orvelapi_error orvelapi_open(const char* path, orvelapi_client** client) {
  if (path == NULL || client == NULL) return ORVELAPI_BAD_ARGUMENT;
  *client = calloc(1, sizeof **client);
  if (*client == NULL) return ORVELAPI_NO_MEMORY;
#ifdef _WIN32
  (*client)->library = LoadLibraryA(path);
  if ((*client)->library != NULL)
    (*client)->exec = (exec_function)(void (*)(void))GetProcAddress((*client)->library, "ExecInClientDLL");
#else
  (*client)->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  /* The cast through an object pointer is how POSIX hands out functions. */
  if ((*client)->library != NULL) *(void**)&(*client)->exec = dlsym((*client)->library, "ExecInClientDLL");
#endif
  if ((*client)->exec == NULL) {
    orvelapi_close(*client);
    *client = NULL;
    return ORVELAPI_CANNOT_LOAD;
  }
  return ORVELAPI_OK;
}

void orvelapi_close(orvelapi_client* client) {
  if (client == NULL) return;
#ifdef _WIN32
  if (client->library != NULL) FreeLibrary(client->library);
#else
  if (client->library != NULL) dlclose(client->library);
#endif
  free(client);
}

void orvelapi_reply_free(orvelapi_reply* reply) {
  if (reply == NULL) return;
  if (reply->items != NULL) free(reply->items[0]); /* the block that holds every item */
  free(reply->items);
  free(reply->lengths);
  free(reply->raw);
  free(reply->reason_text);
  memset(reply, 0, sizeof *reply);
}

/* Where needle first lies in the size bytes of data, or NULL. */
static const char* find(const char* data, size_t size, const char* needle) {
  const size_t length = strlen(needle);
  for (size_t i = 0; i + length <= size; ++i) {
    if (memcmp(data + i, needle, length) == 0) return data + i;
  }
  return NULL;
}

static char* base64_encode(const char* bytes, size_t size) {
  char* text = malloc((size + 2) / 3 * 4 + 1);
  size_t out = 0;
  if (text == NULL) return NULL;
  for (size_t i = 0; i < size; i += 3) {
    unsigned long group = (unsigned long)(unsigned char)bytes[i] << 16;
    if (i + 1 < size) group |= (unsigned long)(unsigned char)bytes[i + 1] << 8;
    if (i + 2 < size) group |= (unsigned char)bytes[i + 2];
    text[out++] = kAlphabet[(group >> 18) & 63];
    text[out++] = kAlphabet[(group >> 12) & 63];
    text[out++] = i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
    text[out++] = i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  text[out] = '\0';
  return text;
}

/* Standard base64 only: whole quanta, padding only at the end. Returns the
 * number of bytes, or -1 when the text is not base64. */
static long base64_decode(const char* text, size_t size, char* bytes) {
  size_t out = 0;
  if (size % 4 != 0) return -1;
  for (size_t i = 0; i < size; i += 4) {
    unsigned long group = 0;
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      const char* found = c != '\0' && c != '=' ? strchr(kAlphabet, c) : NULL;
      if (c == '=' && i + 4 == size && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++padding;
      } else if (found == NULL || padding > 0) {
        return -1;
      }
      group = (group << 6) | (unsigned long)(found != NULL ? found - kAlphabet : 0);
    }
    bytes[out++] = (char)((group >> 16) & 0xFF);
    if (padding < 2) bytes[out++] = (char)((group >> 8) & 0xFF);
    if (padding < 1) bytes[out++] = (char)(group & 0xFF);
  }
  return (long)out;
}

orvelapi_error orvelapi_build_request(size_t count, const char* const* fields, char** request, size_t* bad_field) {
  size_t size = sizeof END_MARKER;
  char* joined;
  char* at;
  if (fields == NULL || request == NULL || count < 2) return ORVELAPI_BAD_ARGUMENT;
  *request = NULL;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = fields[i] == NULL ? 0 : strlen(fields[i]);
    if (fields[i] == NULL || find(fields[i], length, DELIMITER) != NULL ||
        find(fields[i], length, END_MARKER) != NULL) {
      if (bad_field != NULL) *bad_field = i;
      return ORVELAPI_FIELD_HOLDS_MARKER;
    }
    size += length + strlen(DELIMITER);
  }
  joined = malloc(size);
  if (joined == NULL) return ORVELAPI_NO_MEMORY;
  at = joined;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = strlen(fields[i]);
    if (i > 0) {
      memcpy(at, DELIMITER, strlen(DELIMITER));
      at += strlen(DELIMITER);
    }
    memcpy(at, fields[i], length);
    at += length;
  }
  memcpy(at, END_MARKER, strlen(END_MARKER));
  at += strlen(END_MARKER);
  *request = base64_encode(joined, (size_t)(at - joined));
  free(joined);
  return *request == NULL ? ORVELAPI_NO_MEMORY : ORVELAPI_OK;
}

orvelapi_error orvelapi_split_reply(const char* text, size_t length, int status, int filled, orvelapi_reply* reply) {
  const size_t quanta = filled ? length - length % 4 : length;
  const size_t marker = strlen(END_MARKER);
  size_t count = 1;
  char* body;
  long decoded;
  if (text == NULL || reply == NULL) return ORVELAPI_BAD_ARGUMENT;
  memset(reply, 0, sizeof *reply);
  reply->status = status;
  reply->raw = malloc(length + 1);
  body = malloc(quanta / 4 * 3 + 1);
  if (reply->raw == NULL || body == NULL) {
    free(body);
    return ORVELAPI_NO_MEMORY;
  }
  memcpy(reply->raw, text, length);
  reply->raw[length] = '\0';
  decoded = base64_decode(text, quanta, body);
  if (decoded < 0) {
    free(body);
    return ORVELAPI_REPLY_NOT_BASE64;
  }
  reply->marked = (size_t)decoded >= marker && memcmp(body + decoded - (long)marker, END_MARKER, marker) == 0;
  reply->cut = filled && !reply->marked;
  if (reply->marked) decoded -= (long)marker;
  body[decoded] = '\0';
  for (const char* at = body; (at = find(at, (size_t)(body + decoded - at), DELIMITER)) != NULL;
       at += strlen(DELIMITER))
    ++count;
  reply->items = malloc(count * sizeof *reply->items);
  reply->lengths = malloc(count * sizeof *reply->lengths);
  if (reply->items == NULL || reply->lengths == NULL) {
    free(body);
    free(reply->items);
    reply->items = NULL;
    return ORVELAPI_NO_MEMORY;
  }
  /* Items stay in the one block: a zero over each delimiter's first byte. */
  reply->count = count;
  char* start = body;
  for (size_t i = 0; i < count; ++i) {
    const char* found = find(start, (size_t)(body + decoded - start), DELIMITER);
    char* end = found == NULL ? body + decoded : start + (found - start);
    *end = '\0';
    reply->items[i] = start;
    reply->lengths[i] = (size_t)(end - start);
    start = end + strlen(DELIMITER);
  }
  return ORVELAPI_OK;
}

/* One call with room bytes for the reply. */
static orvelapi_error send_request(const orvelapi_client* client, const char* request, size_t room,
                                   orvelapi_reply* reply) {
  char* out = calloc(room, 1);
  orvelapi_error error;
  if (out == NULL) return ORVELAPI_NO_MEMORY;
  const int status = client->exec(0, request, out, (int)room);
  const char* zero = memchr(out, '\0', room);
  error = orvelapi_split_reply(out, zero != NULL ? (size_t)(zero - out) : room, status, zero == NULL, reply);
  free(out);
  return error;
}

orvelapi_error orvelapi_last_reason(const orvelapi_client* client, int* code, char** text) {
  orvelapi_reply reply;
  char* request = base64_encode("996" END_MARKER, strlen("996" END_MARKER));
  orvelapi_error error;
  char* end = NULL;
  if (client == NULL || code == NULL || text == NULL) {
    free(request);
    return ORVELAPI_BAD_ARGUMENT;
  }
  *text = NULL;
  if (request == NULL) return ORVELAPI_NO_MEMORY;
  error = send_request(client, request, 4096, &reply);
  free(request);
  if (error == ORVELAPI_OK) {
    if (reply.status == STATUS_DONE && reply.marked && reply.count == 2) *code = (int)strtol(reply.items[0], &end, 10);
    if (end != NULL && end != reply.items[0] && *end == '\0') {
      *text = malloc(reply.lengths[1] + 1);
      if (*text == NULL)
        error = ORVELAPI_NO_MEMORY;
      else
        memcpy(*text, reply.items[1], reply.lengths[1] + 1);
    } else {
      error = ORVELAPI_CALL_FAILED;
    }
  }
  orvelapi_reply_free(&reply);
  return error;
}

static int all_zero(const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != '\0') return 0;
  }
  return 1;
}

orvelapi_error orvelapi_call(const orvelapi_client* client, int flags, size_t room, size_t count,
                             const char* const* fields, orvelapi_reply* reply) {
  char* request = NULL;
  orvelapi_error error;
  if (reply == NULL) return ORVELAPI_BAD_ARGUMENT;
  memset(reply, 0, sizeof *reply);
  if (client == NULL) return ORVELAPI_BAD_ARGUMENT;
  error = orvelapi_build_request(count, fields, &request, NULL);
  if (error != ORVELAPI_OK) return error;
  room = room < 4 ? (room == 0 ? ORVELAPI_DEFAULT_ROOM : 4) : room;
  for (;;) {
    error = send_request(client, request, room, reply);
    if (error != ORVELAPI_OK) break;
    if (reply->status == STATUS_FAILED) {
      reply->has_reason = orvelapi_last_reason(client, &reply->reason_code, &reply->reason_text) == ORVELAPI_OK;
      error = ORVELAPI_CALL_FAILED;
      break;
    }
    if (reply->cut && reply->count == 1 && all_zero(reply->items[0], reply->lengths[0])) {
      error = ORVELAPI_UNKNOWN_LIBRARY;
      break;
    }
    if (!reply->cut) break;
    if (!(flags & ORVELAPI_REPEATABLE) || room >= ORVELAPI_MAXIMUM_ROOM) {
      error = ORVELAPI_REPLY_CUT;
      break;
    }
    orvelapi_reply_free(reply);
    room = room * 2 > ORVELAPI_MAXIMUM_ROOM ? ORVELAPI_MAXIMUM_ROOM : room * 2;
  }
  free(request);
  return error;
}

orvelapi_error orvelapi_latin1_from_utf8(const char* utf8, char** latin1, size_t* bad_offset) {
  const unsigned char* in = (const unsigned char*)utf8;
  size_t out = 0;
  if (utf8 == NULL || latin1 == NULL) return ORVELAPI_BAD_ARGUMENT;
  *latin1 = malloc(strlen(utf8) + 1);
  if (*latin1 == NULL) return ORVELAPI_NO_MEMORY;
  for (size_t i = 0; in[i] != '\0';) {
    if (in[i] < 0x80) {
      (*latin1)[out++] = (char)in[i++];
    } else if ((in[i] == 0xC2 || in[i] == 0xC3) && (in[i + 1] & 0xC0) == 0x80) {
      (*latin1)[out++] = (char)(((in[i] & 0x1F) << 6) | (in[i + 1] & 0x3F));
      i += 2;
    } else {
      if (bad_offset != NULL) *bad_offset = i;
      free(*latin1);
      *latin1 = NULL;
      return ORVELAPI_FIELD_NOT_LATIN1;
    }
  }
  (*latin1)[out] = '\0';
  return ORVELAPI_OK;
}
