#ifndef ORVELAPI_STANDIN_CONTROL_H
#define ORVELAPI_STANDIN_CONTROL_H

/* The test side of a recording stand-in vendor library. Every stand-in DLL
 * exports these beside its vendor exports. Scripts and records belong to the
 * calling thread, so tests on several threads do not see each other's calls.
 * Arguments are numbered from 1. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*standin_reset_fn)(void);
typedef void (*standin_answer_number_fn)(int32_t result);
typedef void (*standin_answer_text_fn)(const char* text); /* NULL: the export returns a null pointer */
typedef void (*standin_expect_capacity_fn)(int argument, int capacity);
typedef void (*standin_write_buffer_fn)(int argument, const char* bytes, int length);
typedef void (*standin_store_number_fn)(int argument, int32_t value);
typedef int (*standin_call_count_fn)(void);
typedef int (*standin_last_call_fn)(char* out, int capacity);
/* Answers every later call of this thread, until reset, with results drawn
 * from `seed` instead of the script: varied numbers and texts (also a null
 * text), and varied bytes written only over what a buffer held before its
 * first zero, which always lies within its room. */
typedef void (*standin_answer_varied_fn)(uint64_t seed);

#ifdef __cplusplus
}
#endif

#endif
