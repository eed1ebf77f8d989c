/* The field probe's entry point, exported by the driver DLL (both builds)
   as "KelvaneProbe": a plain C interface, the same in 32- and 64-bit, that
   a tool loads with GetProcAddress. The probe runs on the caller's thread
   through the DLL's own device layer, so that the shipped DLL reports the
   system's kernel-streaming stack and the virtual-mixer build its
   simulation; the report reaches the caller as text, piece by piece. */
#ifndef KELVANE_PROBE_H
#define KELVANE_PROBE_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives `length` bytes of the report (no terminator counted; each piece
   is one or more whole lines). */
typedef void(WINAPI* PFN_KELVANE_PROBE_WRITE)(void* context, const char* text, ULONG length);

/* What to probe. cbSize is the caller's sizeof of this record; zeros ask
   for the defaults. */
typedef struct KELVANE_PROBE_REQUEST {
    ULONG cbSize;
    ULONG StreamMilliseconds; /* looped streaming measured: default 3000, at most 60000 */
    ULONG BufferFrames;       /* frames a notification: default 128, 16 to 4096 */
    ULONG GrantCount;         /* buffer sizes asked: default 4096, 32768, 65536, 100000 */
    const ULONG* GrantSizes;  /* GrantCount sizes in bytes, at most 16, each 1 to 16 MiB */
    ULONG NoStream;           /* nonzero: leave out the looped streaming */
} KELVANE_PROBE_REQUEST;

/* S_OK: the report is complete. S_FALSE: the mixer was not found or did not
   open; the report says why. E_POINTER: no write function (or sizes without
   their array); E_INVALIDARG: a request outside the limits (nothing is
   probed); E_OUTOFMEMORY. `request` may be null for the defaults. */
typedef HRESULT(WINAPI* PFN_KELVANE_PROBE)(const KELVANE_PROBE_REQUEST* request,
                                           PFN_KELVANE_PROBE_WRITE write, void* context);

#ifdef __cplusplus
}
#endif

#endif
