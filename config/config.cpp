// Exported constants and the small helpers of the runtime's vocabulary.
#include "zot/config.h"

extern "C" {

// Defines the runtime's constants as linkable symbols, along with small predicates and conversions
// under C linkage. The predicates judge a value by its number alone and never follow it as a
// pointer. No function here keeps state, so calls may come in any order.
const ZOT_Bool ZOT_Bool_false = 0;
const ZOT_Bool ZOT_Bool_true = 1;
const ZOT_ERes ZOT_ERes_okay = 0;
const ZOT_Msec ZOT_Msec_waitForever = 0xFFFFFFFFu;
const ZOT_Msec ZOT_Msec_dontWait = 0;
// One less than the alignment, as the rounding helpers expect: 7 where long has eight bytes.
const uintptr_t ZOT_defaultAlignMASK = sizeof(long) - 1;
const ZOT_sigset_t ZOT_sigset_t_readonlyEmpty = 0;
// The test monitor compares for equality with this value, so a mask with even one bit clear counts
// as a fault.
const ZOT_sigset_t ZOT_sigset_t_readonlyFull = 0xFFFFFFFFu;
const ZOT_Th_Pri ZOT_Th_Pri_readonlyStopped = 0;
const ZOT_Th_Pri ZOT_Th_Pri_readonlyIdle = 1;
const ZOT_Th_Pri ZOT_Th_Pri_readonlyUserBackground = 2;
const ZOT_Th_Pri ZOT_Th_Pri_readonlyUserNormal = 4;
const ZOT_Th_Pri ZOT_Th_Pri_readonlyUserForeground = 6;

const long ZOT_majorVersion = 2;
const long ZOT_minorVersion = 0;
const char *const ZOT_Arch_v_name = "X86_64";
const long ZOT_Arch_v_SPARC = 0;
const long ZOT_Arch_v_TAS = 1;
const char *const ZOT_OS_v_name = "LINUX";

// What this host offers, in the order loaded code expects them.
const long ZOT_OS_v_SUNOS = 0;
const long ZOT_OS_v_IOCTL = 1;
const long ZOT_OS_v_POLL = 1;
const long ZOT_OS_v_ENOSTR = 1;
const long ZOT_OS_v_SELECT = 1;
const long ZOT_OS_v_SIGPOLL = 0;       // readiness comes as SIGIO
const long ZOT_OS_v_IOCTL_SETSIG = 0;  // no STREAMS signal request
const long ZOT_OS_v_SIGIO = 1;
const long ZOT_OS_v_FCNTL_FASYNC = 1;
const long ZOT_OS_v_FCNTL_F_SETOWN = 1;
const long ZOT_OS_v_SIGURG = 1;
// As the two names share one number, a switch with a case for each would not compile.
const long ZOT_OS_v_EWOULDBLOCK = 0;   // EWOULDBLOCK is EAGAIN here
const long ZOT_OS_v_SYNC = 1;
const long ZOT_OS_v_FSYNC = 1;
const long ZOT_OS_v_FCHMOD = 1;
const long ZOT_OS_v_FCHOWN = 1;
const long ZOT_OS_v_TRUNCATE = 1;
const long ZOT_OS_v_FTRUNCATE = 1;
const long ZOT_OS_v_SYMLINK = 1;
const long ZOT_OS_v_READLINK = 1;
const long ZOT_OS_v_ELOOP = 1;
const long ZOT_OS_v_SOCKET = 1;
const long ZOT_OS_v_EINPROGRESS = 1;
const long ZOT_OS_v_EALREADY = 1;
const long ZOT_OS_v_EISCONN = 1;
const long ZOT_OS_v_SIGCHLD = 1;
const long ZOT_OS_v_PAGESIZE = 0;      // no PAGESIZE macro; ask getpagesize
const long ZOT_OS_v_GETPAGESIZE = 1;
const long ZOT_OS_v_MPROTECT = 1;
const long ZOT_OS_v_MMAP = 1;
const long ZOT_OS_v_SHMOPS = 1;
const long ZOT_OS_v_SP_IN_HEAP = 0;    // thread stacks are mapped apart from the heap
const long ZOT_OS_v_ITIMER = 1;
const long ZOT_OS_v_STRERROR = 1;
const long ZOT_OS_v_CSYMCVT_PREPEND__ = 0;  // C names carry no leading '_'
const long ZOT_ShmBSD_v_IMPL = 1;
const long ZOT_ShmSV_v_IMPL = 1;
const long ZOT_IOSocket_v_IMPL = 1;
const long ZOT_IOStream_v_IMPL = 0;    // no STREAMS on this host

// The cast turns negatives into huge values, so one comparison checks both ends: 4095 passes,
// while -1 and 4096 fail.
ZOT_Bool ZOT_Any_IsUnsigned(ZOT_Any x) { return (uintptr_t)x < 4096; }
ZOT_Bool ZOT_Any_IsInt(ZOT_Any x) { return x >= -4095 && x <= 4095; }
// Zero is both an integer and a null reference, so this is not the plain opposite of IsInt.
ZOT_Bool ZOT_Any_IsRef(ZOT_Any x) { return x == 0 || !ZOT_Any_IsInt(x); }
ZOT_Bool ZOT_ERes_IsRes(ZOT_ERes r) { return r >= 0; }
ZOT_Bool ZOT_ERes_IsErr(ZOT_ERes r) { return r < 0; }
// Expects a positive error number: 2 becomes -2, but 0 would stay 0 and read as success.
ZOT_ERes ZOT_ERes_FromErr(long e) { return -e; }
long ZOT_ERes_ToErr(ZOT_ERes r) { return -r; }
ZOT_ERes ZOT_ERes_FromRes(long r) { return r; }
long ZOT_ERes_ToRes(ZOT_ERes r) { return r; }
// The earlier time goes first: 100 and 250 give 150.
ZOT_Msec ZOT_Msec_Between(ZOT_Msec a, ZOT_Msec b) { return b - a; }
// The mask must be a power of two less one. With mask 7, 13 becomes 20 and then 16, while 16 stays
// 16.
uintptr_t ZOT_RoundUp(uintptr_t x, uintptr_t mask) { return (x + mask) & ~mask; }
uintptr_t ZOT_RoundDown(uintptr_t x, uintptr_t mask) { return x & ~mask; }
// Both queries answer no for every reference, so a no from one does not imply a yes from the
// other.
ZOT_Bool ZOT_IsMutable(ZOT_Ref) { return 0; }
ZOT_Bool ZOT_IsImmutable(ZOT_Ref) { return 0; }

}  // extern "C"
