// SPDX-License-Identifier: MIT
/*
 * tokendev: access library for the 0x3689:0x8762 USB HID security token
 *
 * The library finds tokens among the machine's HID interfaces and talks to them in feature
 * reports: one command report out, one reply report in, the device opened and closed for each
 * command. Nothing is cached or left open between calls; the only lasting state is in the token.
 * It is a set of plain C functions: none throws, logs, prints or shows anything.
 *
 * RESULTS
 *
 * The functions that reach a token return a StatusCode: StatusOk (0) on success, else one of the
 * negative codes below. Four functions do not: DescribeStatus and LibraryVersion return static
 * text, LibraryHasVirtualTokens returns 0 or 1, and SetReportTrace (trace.h) returns nothing.
 * Besides the results listed with each function, every function that reaches a token may return
 * StatusBadAddress when an out-parameter or a data buffer it needs is null, and
 * StatusLockUnavailable when the device lock cannot be had; neither touches the token.
 * StatusNoDevice also covers a failure inside the library that no other code describes, before
 * anything was sent; such a failure once a command has been sent is reported as that command's
 * StatusSendFailed or StatusReceiveFailed.
 *
 * Out-parameters of a function that sends one command are written only on StatusOk. What a
 * function of several commands leaves in its output after a failure is said with it.
 *
 * PATHS
 *
 * A device path is a NUL-terminated string of at most 259 bytes (TOKENDEV_PATH_SIZE with the
 * NUL), as LocateDevice gives it: on Linux a hidraw node such as /dev/hidraw3, on Windows a HID
 * interface path. A null or empty path means the first token found. On Linux that is the first
 * token found when the function takes its lock: every command under that hold goes to it, so one
 * hold never spreads over two tokens (functions that lock per byte look again for each byte). On
 * Windows it is the first token found at the time of each command: a function of several commands
 * looks it up again for every command. A path with no NUL within its first 260 bytes is no device
 * path (StatusNoDevice).
 *
 * PASSWORDS
 *
 * The token holds two 8-byte passwords, a read password and a write password. Every memory
 * command carries one 8-byte password, given to the library as two strings of hexadecimal digits:
 * first for bytes 0..3, second for bytes 4..7 ("7D2A6E4C", "7D2A6E4C"). Only the last eight
 * characters of a string count, letter case is ignored, and any other character counts as the
 * digit 0, so a typing error gives another password without any error here. The library sends the
 * password it is given and attaches no meaning to it: the token decides. The token this library
 * serves, and the project's virtual token and token-emulator, accept the read password or the
 * write password for a read and only the write password for a write, a password change or a
 * block write; a refused command gives StatusReadRefused or StatusWriteRefused. The library keeps
 * no password beyond the call.
 *
 * MEMORY AND ITS LIMITS
 *
 * Single-byte commands reach a byte area of 512 bytes: the user area 0..495, the read-password
 * field 496..503 and the write-password field 504..511 (written only by SetReadPassword and
 * SetWritePassword). Block commands move up to 16 bytes per read and 8 per write; their addresses
 * 0..495 are the same bytes as the user area. The public functions stay inside the user area, with
 * bounds that are the token's contract as the library has always served it, kept exactly because
 * programs rely on them:
 *
 * - ReadByte, WriteByte, ReadBlock and WriteBlock reach address 495 (address + length <= 496).
 * - ReadRange and WriteText accept address + length <= 495 only, so they never reach address 495:
 *   a run ending at 495 is refused with StatusOutsideUserArea. Use ReadBlock, WriteBlock,
 *   ReadBytes or WriteBytes for it.
 * - ReadBytes and WriteBytes test no bound of their own: a run past 495 moves the bytes up to 495
 *   and then stops with StatusBadAddress.
 * - Addresses and counts are signed 16-bit; ReadRange alone takes a 32-bit length.
 *
 * THE DEVICE LOCK
 *
 * Every function that reaches a token takes the token's device lock, shared by every thread and
 * every process that uses the library, so their commands never interleave within one hold. On
 * Linux it is an flock on the token's own device node, the same for every user and process that
 * may open the node (whatever their home or session), so calls on two different tokens run side
 * by side; StatusLockUnavailable there means the node opened but could not be locked. On Windows
 * it is the named semaphore "ex_sim" of the login, one for all tokens, followed by
 * "Global\ex_sim" where that can be opened (shared with services in other sessions). The system
 * drops the lock when its holder ends, even by a crash. Each function says how long it holds the lock: for
 * its whole run (one hold across all its commands) or per byte (taken and released for every
 * byte, so another program's commands may come between two bytes of one run). No lock is held
 * between calls. The lock admits no re-entry: a call made by a thread that already holds it (from
 * inside a report trace observer, see trace.h) returns StatusLockUnavailable at once and sends
 * nothing. DescribeStatus, LibraryVersion, LibraryHasVirtualTokens and SetReportTrace take no lock.
 *
 * HOW LONG A CALL BLOCKS
 *
 * A call waits for the lock without time limit, for as long as another call holds it (a program
 * that holds it for ever blocks every other user of the token). Each command then takes one
 * report exchange; a token that stops answering costs the kernel's time-out for each transfer of
 * the command in progress (on Linux usbhid's control transfers time out after 5 seconds; Windows
 * HID class driver time-outs are its own), after which the run stops with StatusSendFailed or
 * StatusReceiveFailed. A healthy token answers in milliseconds, yet a byte-wise run of the whole
 * user area through a real token takes tens of seconds: prefer the block functions for long runs.
 *
 * THREADS, FORK AND SIGNALS
 *
 * Every function may be called from any thread, also at the same time: the device lock
 * serialises them, and the library keeps no state between calls and starts no threads. Only
 * SetReportTrace must not be called while other threads are inside the library. After fork() the
 * child may call the library as any process may, provided no other thread of the parent was
 * inside a call at the fork (the child would inherit a copy of that thread's lock handle). A
 * signal whose handler returns does not cut a call short: the wait for the lock goes on after the
 * handler, and a transfer in progress finishes or times out; a signal that ends the process ends
 * the call, and the system releases the lock. No function may be called from a signal handler
 * (they allocate memory and take locks). Programs that must not leave a run half done (a password
 * change of eight writes) block or defer their signals around the call.
 */
#ifndef TOKENDEV_TOKENDEV_H
#define TOKENDEV_TOKENDEV_H

#include <stdint.h>

#if defined(TOKENDEV_STATIC)
#define TOKENDEV_API
#elif defined(_WIN32)
#if defined(TOKENDEV_BUILDING)
#define TOKENDEV_API __declspec(dllexport)
#else
#define TOKENDEV_API __declspec(dllimport)
#endif
#else
#define TOKENDEV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t StatusCode;

enum {
    /* success */
    StatusOk = 0,
    /* ReadRange or WriteText: address + length is greater than 495; nothing was sent */
    StatusOutsideUserArea = -47,
    /* an address, or the last address of a run, lies outside what the function serves, or a
     * buffer it needs is null; the command concerned was not sent */
    StatusBadAddress = -81,
    /* the token refused a write, a password change or a reset (for a write: the password may be
     * wrong) */
    StatusWriteRefused = -82,
    /* the token refused a read (the password may be wrong) */
    StatusReadRefused = -83,
    /* a block longer than the command allows (not returned by the public functions) */
    StatusTooLong = -87,
    /* a block read reaching past the block area's readable end (not returned by the public
     * functions) */
    StatusPastEnd = -88,
    /* no token found for an empty path, the path does not open, or there is no n-th token;
     * nothing was sent */
    StatusNoDevice = -92,
    /* the command report could not be sent; for the three queries also: no reply came */
    StatusSendFailed = -93,
    /* the reply report could not be fetched: the command may or may not have taken effect */
    StatusReceiveFailed = -94,
    /* the device lock could not be had (Linux: the token's node opened but could not be locked;
     * Windows: the semaphore "ex_sim" could be neither created nor opened); the token was not
     * touched */
    StatusLockUnavailable = -95
};

/* A short lower-case English sentence, without a full stop, saying what code means, for messages
 * ("write: " followed by it, for instance). Any value the table above does not define gives one
 * fixed text. Never fails, never returns null, takes no lock; the text is static. */
TOKENDEV_API const char* DescribeStatus(StatusCode code);

/* The library's version as "major.minor.patch", for instance "0.2.0". Never fails, never returns
 * null, takes no lock; the text is static. */
TOKENDEV_API const char* LibraryVersion(void);

/* 1 when this build of the library serves virtual tokens (a development build: the state files
 * that the environment variable TOKENDEV_VIRTUAL names stand in for real tokens), 0 when it has no
 * such backend and ignores the variable (release builds, the packages). Never fails, takes no
 * lock. */
TOKENDEV_API int32_t LibraryHasVirtualTokens(void);

/* Size of a device path buffer, the terminating NUL included. */
#define TOKENDEV_PATH_SIZE 260

/* Copies the path of the n-th token (0 = first, in the platform's listing order) into path, a
 * buffer of TOKENDEV_PATH_SIZE bytes. Sends no command: it looks at the HID interfaces' vendor and
 * product numbers. Holds the lock during the search. StatusOk; StatusNoDevice when there is no
 * n-th token (also for a negative n), with path reading as an empty string; StatusBadAddress for
 * a null path. Interfaces whose path does not fit the buffer are skipped and not counted. */
TOKENDEV_API StatusCode LocateDevice(int32_t n, char path[260]);

/* Fills paths[0..] with up to capacity token paths in listing order, in one walk of the
 * interfaces: paths[k] is the path LocateDevice gives for n = k at that moment, so listing N
 * tokens costs one walk, not N. *count is the number of tokens found, which may exceed capacity:
 * only the first capacity paths are written, and the others are left as they were. Sends no
 * command; locks as LocateDevice. A token that goes during the walk is not listed, and the walk's
 * end on a platform failure lists the tokens before it. StatusOk, also for zero tokens;
 * StatusBadAddress for a null count, or a null paths with capacity > 0. A capacity below 0
 * counts as 0 (a null paths then only counts). *count is 0 after any failure. */
TOKENDEV_API StatusCode ListDevices(char (*paths)[TOKENDEV_PATH_SIZE], int32_t capacity,
                                    int32_t* count);

/* Reads the token's version (0..255) with one command; no password. StatusOk, StatusNoDevice, or
 * StatusSendFailed (the command was not sent or no reply came). */
TOKENDEV_API StatusCode QueryVersion(int32_t* version, const char* path);

/* Reads the token's identity as two numbers, most significant byte first, with one command; no
 * password. Results as QueryVersion. */
TOKENDEV_API StatusCode QueryDeviceId(uint32_t* first, uint32_t* second, const char* path);

/* Reads the token's auxiliary byte (0..255) with one command; no password. Results as
 * QueryVersion. */
TOKENDEV_API StatusCode QueryAuxByte(int32_t* value, const char* path);

/* Reads the byte at address (0..495) of the user area with one command, authorised by the read
 * or the write password. StatusOk; StatusBadAddress for an address above 495 (before the lock is
 * taken) or below 0 (before the device is opened); StatusReadRefused when the token refuses (a
 * wrong password); StatusNoDevice, StatusSendFailed or StatusReceiveFailed. */
TOKENDEV_API StatusCode ReadByte(uint8_t* value, int16_t address, const char* first,
                                 const char* second, const char* path);

/* Writes value at address (0..495) of the user area with one command, authorised by the write
 * password. StatusOk; StatusBadAddress as for ReadByte; StatusWriteRefused when the token refuses
 * (a wrong password); StatusNoDevice, StatusSendFailed or StatusReceiveFailed (the byte may or may
 * not be written). */
TOKENDEV_API StatusCode WriteByte(uint8_t value, int16_t address, const char* first,
                                  const char* second, const char* path);

/* Reads count bytes from address on into buffer (count bytes), one ReadByte per byte: the lock is
 * taken per byte, so the run is not atomic, and each byte costs one lock, one open and one
 * command. Stops at the first failure and returns its status, with the buffer bytes before it
 * filled and the rest untouched. A run past 495 reads up to 495 and then returns StatusBadAddress
 * without sending more. A count of 0 or less reads nothing and returns StatusOk. */
TOKENDEV_API StatusCode ReadBytes(uint8_t* buffer, int16_t address, int16_t count,
                                  const char* first, const char* second, const char* path);

/* Writes count bytes of data from address on, one WriteByte per byte (the lock per byte, as
 * ReadBytes). Stops at the first failure and returns its status: every byte before it was
 * written and confirmed by the token, nothing after it is sent. A run past 495 writes up to 495
 * and then returns StatusBadAddress. A count of 0 or less writes nothing and returns StatusOk. */
TOKENDEV_API StatusCode WriteBytes(const uint8_t* data, int16_t address, int16_t count,
                                   const char* first, const char* second, const char* path);

/* Replaces the write password (old: oldFirst, oldSecond) by the new one, one byte at a time into
 * the write-password field (504..511), holding the lock for all eight writes. Each write is
 * authorised by the field as the writes before it left it. StatusOk, StatusWriteRefused (the
 * first write refused means a wrong old password, and nothing changed), StatusNoDevice,
 * StatusSendFailed or StatusReceiveFailed. On a failure at byte k the field holds the new bytes
 * 0..k-1 and the old bytes from k on (byte k is uncertain after StatusReceiveFailed); to finish,
 * call again with that mixed password as the old one. */
TOKENDEV_API StatusCode SetWritePassword(const char* oldFirst, const char* oldSecond,
                                         const char* newFirst, const char* newSecond,
                                         const char* path);

/* Replaces the read password, one byte at a time into the read-password field (496..503), each
 * write authorised by the write password (writeFirst, writeSecond), holding the lock for all eight
 * writes. Results and what a failure leaves as for SetWritePassword; the write password never
 * changes. */
TOKENDEV_API StatusCode SetReadPassword(const char* writeFirst, const char* writeSecond,
                                        const char* newFirst, const char* newSecond,
                                        const char* path);

/* Resets the token with one command; no password. Afterwards the token's write password is its
 * reset write password (the window tool's ResetWritePassword). StatusOk; StatusWriteRefused (the
 * token refused: whether it reset is unknown); StatusNoDevice or StatusSendFailed (the reset
 * never reached the token); StatusReceiveFailed (unknown). */
TOKENDEV_API StatusCode ResetDevice(const char* path);

/* Reads length bytes of the user area from address on into output (length bytes) with block
 * commands of up to 16 bytes, from address on (not aligned), holding the lock for the whole run.
 * address >= 0 and address + length <= 496, else StatusBadAddress before the lock is taken. The
 * password as for ReadByte. StatusOk, StatusBadAddress, StatusReadRefused (a wrong password, or a
 * token that refuses block commands), StatusNoDevice, StatusSendFailed or StatusReceiveFailed; on
 * a failure the chunks before the failing one hold their data and the rest is untouched. A length
 * of 0 or less reads nothing and returns StatusOk. */
TOKENDEV_API StatusCode ReadBlock(uint8_t* output, int16_t address, int16_t length,
                                  const char* first, const char* second, const char* path);

/* Writes length bytes of data from address on with block commands of up to 8 bytes, cut at
 * 16-byte page boundaries, holding the lock for the whole run; bounds as ReadBlock; the write
 * password. StatusOk, StatusBadAddress, StatusWriteRefused, StatusNoDevice, StatusSendFailed or
 * StatusReceiveFailed; every write before the failing one was confirmed, nothing after it is
 * sent. A length of 0 or less writes nothing and returns StatusOk. */
TOKENDEV_API StatusCode WriteBlock(const uint8_t* data, int16_t address, int16_t length,
                                   const char* first, const char* second, const char* path);

/* Reads address..address+length-1 into output with block commands, holding the lock for them; if
 * a block read fails for any reason it releases the lock and reads the whole range again from its
 * first byte with ReadBytes (the lock then per byte), and returns that run's result. The contract,
 * kept as programs written for it rely on it:
 * - output bytes 0..3 are set to zero first, whatever the length and also when the call is
 *   refused, so output must hold at least 4 bytes and at least length bytes;
 * - address + length must be at most 495 (so address 495 is never read), else
 *   StatusOutsideUserArea before the lock is taken; there is no lower bound test of its own (a
 *   negative address ends in the byte-wise run's StatusBadAddress);
 * - the length is 32-bit; a length of 0 or less reads nothing and returns StatusOk.
 * After a failed byte-wise run at byte k, bytes 0..k-1 hold what it read and the later bytes what
 * the block phase left there. */
TOKENDEV_API StatusCode ReadRange(uint8_t* output, int16_t address, int32_t length,
                                  const char* first, const char* second, const char* path);

/* Stores the bytes of text before its NUL from address on with block writes of 8 bytes (not cut
 * at page boundaries), holding the lock for them; if one fails for any reason it releases the
 * lock and writes the whole text again from its first byte with WriteBytes, and returns that
 * run's result. address + the text's length must be at most 495 (so address 495 is never
 * written), else StatusOutsideUserArea before the lock is taken; no lower bound test of its own.
 * An empty text writes nothing and returns StatusOk. The write password. */
TOKENDEV_API StatusCode WriteText(const char* text, int16_t address, const char* first,
                                  const char* second, const char* path);

#ifdef __cplusplus
}
#endif

#endif /* TOKENDEV_TOKENDEV_H */
