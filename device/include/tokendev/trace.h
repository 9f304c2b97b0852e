// SPDX-License-Identifier: MIT
/*
 * tokendev report trace: lets an in-process caller watch every feature report the library
 * exchanges, for diagnosis. Off unless a caller installs an observer; the library itself never
 * prints anything. Every byte that carries a password is zeroed in what the observer sees and
 * named by maskedFirst/maskedCount, in both directions, so no password ever reaches it: in a
 * command, the eight password bytes of a memory command and the value byte of a write into a
 * password field (a byte of the new password); in a reply, byte 0 of the reply to such a write
 * (which the library never reads, and a token may echo the value in).
 */
#ifndef TOKENDEV_TRACE_H
#define TOKENDEV_TRACE_H

#include "tokendev.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { TraceOutgoing = 0, TraceIncoming = 1 };

/* Called after each successful transfer with the whole report (report number or reply byte 0
 * first) and its length. Bytes maskedFirst..maskedFirst+maskedCount-1 were zeroed.
 * It runs on the calling thread while that thread holds the token's device lock: it must not
 * call the library's token functions (such a call returns StatusLockUnavailable at once and sends
 * nothing), and the longer it takes, the longer every other caller waits for the lock. */
typedef void (*ReportTraceFn)(void* context, int32_t direction, const uint8_t* report,
                              int32_t length, int32_t maskedFirst, int32_t maskedCount);

/* Installs an observer for the whole process (null turns tracing off); no result, it cannot fail.
 * Not for use while other threads are inside the library. */
TOKENDEV_API void SetReportTrace(ReportTraceFn observer, void* context);

#ifdef __cplusplus
}
#endif

#endif /* TOKENDEV_TRACE_H */
