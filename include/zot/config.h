/* The runtime's basic vocabulary: result words, truth values, untyped words,
 * millisecond times, signal sets, priorities, rounding, and the exported
 * constants that describe the runtime and the platform. */
#ifndef ZOT_CONFIG_H
#define ZOT_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZOT_EXTERN_C_BEGIN extern "C" {
#define ZOT_EXTERN_C_END }
#else
#define ZOT_EXTERN_C_BEGIN
#define ZOT_EXTERN_C_END
#endif

#define ZOT_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#define ZOT_NORETURN __attribute__((noreturn))
#define ZOT_WEAK __attribute__((weak))

ZOT_EXTERN_C_BEGIN

/* A result: >= 0 success (a count, a descriptor, a value), < 0 a negated
 * host errno value, or ZOT_ERes_timeout. */
typedef long ZOT_ERes;
typedef long ZOT_Bool;
typedef void *ZOT_Ref;
typedef void (*ZOT_ProcPtr)(void);
/* A small integer when it lies from -4095 to 4095, otherwise a pointer. */
typedef intptr_t ZOT_Any;
/* Unsigned milliseconds on the runtime clock; wraps at 2^32. */
typedef uint32_t ZOT_Msec;
/* A set of runtime signals 1 to 26, bit n for signal n. */
typedef uint32_t ZOT_sigset_t;
/* A scheduling priority, 0 to 7; 7 is the most deserving. */
typedef unsigned long ZOT_Th_Pri;

/* The runtime's own "timed out" error. */
#define ZOT_ERes_timeout (-1025L)

extern const ZOT_Bool ZOT_Bool_false;
extern const ZOT_Bool ZOT_Bool_true;
extern const ZOT_ERes ZOT_ERes_okay;
extern const ZOT_Msec ZOT_Msec_waitForever;
extern const ZOT_Msec ZOT_Msec_dontWait;
extern const uintptr_t ZOT_defaultAlignMASK;
extern const ZOT_sigset_t ZOT_sigset_t_readonlyEmpty;
extern const ZOT_sigset_t ZOT_sigset_t_readonlyFull;
extern const ZOT_Th_Pri ZOT_Th_Pri_readonlyStopped;
extern const ZOT_Th_Pri ZOT_Th_Pri_readonlyIdle;
extern const ZOT_Th_Pri ZOT_Th_Pri_readonlyUserBackground;
extern const ZOT_Th_Pri ZOT_Th_Pri_readonlyUserNormal;
extern const ZOT_Th_Pri ZOT_Th_Pri_readonlyUserForeground;

/* Version and platform description. */
extern const long ZOT_majorVersion;
extern const long ZOT_minorVersion;
extern const char *const ZOT_Arch_v_name;
extern const long ZOT_Arch_v_SPARC;
extern const long ZOT_Arch_v_TAS;
extern const char *const ZOT_OS_v_name;
extern const long ZOT_OS_v_SUNOS;
extern const long ZOT_OS_v_IOCTL;
extern const long ZOT_OS_v_POLL;
extern const long ZOT_OS_v_ENOSTR;
extern const long ZOT_OS_v_SELECT;
extern const long ZOT_OS_v_SIGPOLL;
extern const long ZOT_OS_v_IOCTL_SETSIG;
extern const long ZOT_OS_v_SIGIO;
extern const long ZOT_OS_v_FCNTL_FASYNC;
extern const long ZOT_OS_v_FCNTL_F_SETOWN;
extern const long ZOT_OS_v_SIGURG;
extern const long ZOT_OS_v_EWOULDBLOCK;
extern const long ZOT_OS_v_SYNC;
extern const long ZOT_OS_v_FSYNC;
extern const long ZOT_OS_v_FCHMOD;
extern const long ZOT_OS_v_FCHOWN;
extern const long ZOT_OS_v_TRUNCATE;
extern const long ZOT_OS_v_FTRUNCATE;
extern const long ZOT_OS_v_SYMLINK;
extern const long ZOT_OS_v_READLINK;
extern const long ZOT_OS_v_ELOOP;
extern const long ZOT_OS_v_SOCKET;
extern const long ZOT_OS_v_EINPROGRESS;
extern const long ZOT_OS_v_EALREADY;
extern const long ZOT_OS_v_EISCONN;
extern const long ZOT_OS_v_SIGCHLD;
extern const long ZOT_OS_v_PAGESIZE;
extern const long ZOT_OS_v_GETPAGESIZE;
extern const long ZOT_OS_v_MPROTECT;
extern const long ZOT_OS_v_MMAP;
extern const long ZOT_OS_v_SHMOPS;
extern const long ZOT_OS_v_SP_IN_HEAP;
extern const long ZOT_OS_v_ITIMER;
extern const long ZOT_OS_v_STRERROR;
extern const long ZOT_OS_v_CSYMCVT_PREPEND__;
extern const long ZOT_ShmBSD_v_IMPL;
extern const long ZOT_ShmSV_v_IMPL;
extern const long ZOT_IOSocket_v_IMPL;
extern const long ZOT_IOStream_v_IMPL;

ZOT_Bool ZOT_Any_IsUnsigned(ZOT_Any x);
ZOT_Bool ZOT_Any_IsInt(ZOT_Any x);
ZOT_Bool ZOT_Any_IsRef(ZOT_Any x);
ZOT_Bool ZOT_ERes_IsRes(ZOT_ERes r);
ZOT_Bool ZOT_ERes_IsErr(ZOT_ERes r);
ZOT_ERes ZOT_ERes_FromErr(long e);
long ZOT_ERes_ToErr(ZOT_ERes r);
ZOT_ERes ZOT_ERes_FromRes(long r);
long ZOT_ERes_ToRes(ZOT_ERes r);
/* b - a modulo 2^32: the milliseconds from time a to time b. */
ZOT_Msec ZOT_Msec_Between(ZOT_Msec a, ZOT_Msec b);
uintptr_t ZOT_RoundUp(uintptr_t x, uintptr_t mask);
uintptr_t ZOT_RoundDown(uintptr_t x, uintptr_t mask);
ZOT_Bool ZOT_IsMutable(ZOT_Ref p);
ZOT_Bool ZOT_IsImmutable(ZOT_Ref p);

ZOT_EXTERN_C_END

#endif
