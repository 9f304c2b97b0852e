// SPDX-License-Identifier: MIT
/*
 * tokendev: access library for the 0x3689:0x8762 USB HID security token.
 *
 * Every function returns a StatusCode: StatusOk (0) on success or one of the negative codes below.
 * No function throws, logs or shows anything. Every call that reaches a token takes the token's
 * device lock, shared by every thread and process that can use the token, for its own duration,
 * so such calls on one token are serialised (calls on two tokens run side by side). It waits for
 * the lock without time limit, for as long as another call holds it. The lock admits no re-entry: a call made by a thread that already holds it
 * (from inside a report trace observer, see trace.h) returns StatusLockUnavailable at once and
 * sends nothing. DescribeStatus, LibraryVersion and SetReportTrace take no lock.
 *
 * Paths: a device path is a NUL-terminated string of at most 259 bytes. A null or empty path means
 * "the first token found at the time of the command".
 *
 * Passwords: every password (and every 8-byte value written into a password field) is given as two
 * strings of hexadecimal digits, `first` for bytes 0..3 and `second` for bytes 4..7. Only the last
 * eight characters of a string count, letter case is ignored and any other character counts as the
 * digit 0.
 *
 * Out-parameters of single-command functions are written only on StatusOk.
 *
 * Besides the results listed with each function, every function may return StatusBadAddress when
 * an out-parameter or a data buffer it needs is null, and StatusLockUnavailable when the device
 * lock cannot be had; neither touches the token. StatusNoDevice also covers a failure inside the
 * library that no other code describes, before anything was sent; such a failure once a command
 * has been sent is reported as that command's StatusSendFailed or StatusReceiveFailed.
 *
 * On Linux the lock is an flock on the token's own device node, the same for every user and
 * process that may open it; StatusLockUnavailable means the node opened but could not be locked.
 * A null or empty path locks the first token found when the call starts, and all of that call's
 * commands go to it. On Windows the lock is the named semaphore "ex_sim" of the login, one for
 * all tokens.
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
    /* ReadRange/WriteText: address + length is greater than 495 */
    StatusOutsideUserArea = -47,
    /* an address, or the last address of a range, lies outside what the function serves */
    StatusBadAddress = -81,
    /* the token refused a write, a password change or a reset */
    StatusWriteRefused = -82,
    /* the token refused a read */
    StatusReadRefused = -83,
    /* a block longer than the command allows */
    StatusTooLong = -87,
    /* a block read reaching past the readable end of the block area */
    StatusPastEnd = -88,
    /* no token found for an empty path, the path does not open, or no n-th token */
    StatusNoDevice = -92,
    /* the command report could not be sent; for the three queries also: no reply */
    StatusSendFailed = -93,
    /* the reply report could not be fetched */
    StatusReceiveFailed = -94,
    /* the device lock could not be had (Windows: the semaphore "ex_sim"); the token was not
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

/* Size of a device path buffer, the terminating NUL included. */
#define TOKENDEV_PATH_SIZE 260

/* Copies the path of the n-th token (0 = first) into path. StatusOk, or StatusNoDevice with path
 * reading as an empty string. */
TOKENDEV_API StatusCode LocateDevice(int32_t n, char path[260]);

/* Reads the token's version (0..255). StatusOk, StatusNoDevice or StatusSendFailed. */
TOKENDEV_API StatusCode QueryVersion(int32_t* version, const char* path);

/* Reads the token's identity as two numbers, most significant byte first. StatusOk, StatusNoDevice
 * or StatusSendFailed. */
TOKENDEV_API StatusCode QueryDeviceId(uint32_t* first, uint32_t* second, const char* path);

/* Reads the token's auxiliary byte (0..255). StatusOk, StatusNoDevice or StatusSendFailed. */
TOKENDEV_API StatusCode QueryAuxByte(int32_t* value, const char* path);

/* Reads one byte of the user area (0..495). StatusOk, StatusBadAddress, StatusReadRefused,
 * StatusNoDevice, StatusSendFailed or StatusReceiveFailed. */
TOKENDEV_API StatusCode ReadByte(uint8_t* value, int16_t address, const char* first,
                                 const char* second, const char* path);

/* Writes one byte of the user area (0..495). StatusOk, StatusBadAddress, StatusWriteRefused,
 * StatusNoDevice, StatusSendFailed or StatusReceiveFailed. */
TOKENDEV_API StatusCode WriteByte(uint8_t value, int16_t address, const char* first,
                                  const char* second, const char* path);

/* Reads count bytes one by one from address on (each byte a ReadByte, so the same results);
 * stops at the first failure, whose status it returns, with the bytes before it filled. A count
 * of 0 or less reads nothing and returns StatusOk. */
TOKENDEV_API StatusCode ReadBytes(uint8_t* buffer, int16_t address, int16_t count,
                                  const char* first, const char* second, const char* path);

/* Writes count bytes one by one from address on (each byte a WriteByte, so the same results);
 * stops at the first failure, whose status it returns, with the bytes before it written. A count
 * of 0 or less writes nothing and returns StatusOk. */
TOKENDEV_API StatusCode WriteBytes(const uint8_t* data, int16_t address, int16_t count,
                                   const char* first, const char* second, const char* path);

/* Replaces the write password, authorised by the old one, byte by byte under one hold of the lock.
 * On failure at byte k the field holds the new bytes 0..k-1 and the old bytes from k on (byte k is
 * uncertain after StatusReceiveFailed). StatusOk, StatusWriteRefused, StatusNoDevice,
 * StatusSendFailed or StatusReceiveFailed. */
TOKENDEV_API StatusCode SetWritePassword(const char* oldFirst, const char* oldSecond,
                                         const char* newFirst, const char* newSecond,
                                         const char* path);

/* Replaces the read password, authorised by the write password; same results as
 * SetWritePassword. */
TOKENDEV_API StatusCode SetReadPassword(const char* writeFirst, const char* writeSecond,
                                        const char* newFirst, const char* newSecond,
                                        const char* path);

/* Resets the token. StatusOk, StatusWriteRefused, StatusNoDevice, StatusSendFailed or
 * StatusReceiveFailed. */
TOKENDEV_API StatusCode ResetDevice(const char* path);

/* Reads length bytes of the user area (address >= 0, address + length <= 496) with block commands
 * under one hold of the lock. StatusOk, StatusBadAddress, StatusReadRefused, StatusNoDevice,
 * StatusSendFailed or StatusReceiveFailed. */
TOKENDEV_API StatusCode ReadBlock(uint8_t* output, int16_t address, int16_t length,
                                  const char* first, const char* second, const char* path);

/* Writes length bytes of the user area (address >= 0, address + length <= 496) with block commands
 * cut at 16-byte pages. StatusOk, StatusBadAddress, StatusWriteRefused, StatusNoDevice,
 * StatusSendFailed or StatusReceiveFailed. */
TOKENDEV_API StatusCode WriteBlock(const uint8_t* data, int16_t address, int16_t length,
                                   const char* first, const char* second, const char* path);

/* Reads address..address+length-1 (address + length <= 495) with block commands, falling back to
 * byte reads of the whole range if a block read fails. output must hold at least 4 and at least
 * length bytes; its bytes 0..3 are zeroed first. StatusOk, StatusOutsideUserArea, or the status of
 * the byte-wise fallback. */
TOKENDEV_API StatusCode ReadRange(uint8_t* output, int16_t address, int32_t length,
                                  const char* first, const char* second, const char* path);

/* Stores the bytes of text before its NUL from address on (address + length <= 495) with block
 * commands, falling back to byte writes of the whole text if a block write fails. StatusOk,
 * StatusOutsideUserArea, or the status of the byte-wise fallback. */
TOKENDEV_API StatusCode WriteText(const char* text, int16_t address, const char* first,
                                  const char* second, const char* path);

#ifdef __cplusplus
}
#endif

#endif /* TOKENDEV_TOKENDEV_H */
