#ifndef ORVELAPI_H
#define ORVELAPI_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs one request. `params` is the base64 request text; the base64 reply is
 * copied into `outBuf`, at most `outLen` bytes, zero-filled behind it and not
 * terminated when it fills the buffer. Returns 1 when the request ran to its
 * end, -8888 when it failed. */
int ExecInClientDLL(int nFunc, const char* params, char* outBuf, int outLen);

#ifdef __cplusplus
}
#endif

#endif
