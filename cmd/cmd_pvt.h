// The commander's private records: registry entries, the conditional state of
// one loop and the growing buffers of one read loop.
#ifndef ZOT_CMD_CMD_PVT_H
#define ZOT_CMD_CMD_PVT_H

#include "zot/cmd.h"
#include "zot/il.h"
#include "zot/th.h"

ZOT_EXTERN_C_BEGIN

// One registered command, in a list newest first.  Entries are never
// removed; a deleted command keeps its entry with a null procedure.
typedef struct ZOT_Cmd_RegRep {
  struct ZOT_Cmd_RegRep *cr_next;
  const char *cr_name;
  ZOT_Cmd_CmdProc cr_proc;
  ZOT_Ref cr_data;
  const char *cr_helpMsg;
} ZOT_Cmd_RegRep;

extern ZOT_Cmd_RegRep *ZOT_CmdImpl_regs;
extern ZOT_Th_ML ZOT_CmdImpl_ml;

// The state of one loop: cs_fnest is 0 while commands run, otherwise the
// depth of conditional parts being skipped; cs_res is the last command's
// result or the value given to "exit"/"quit".
typedef struct ZOT_CmdImpl_CondStateRep {
  unsigned cs_fnest;
  long cs_res;
} ZOT_CmdImpl_CondStateRep;

// The buffers of one read loop.  The token vector has room for repb_argcmax
// tokens and the null after the last; repb_blast is the end of the usable
// text (one spare byte lies beyond it).
typedef struct ReadEvalPrintBuffersRep {
  int repb_argc;
  int repb_argcmax;
  char **repb_argv;
  char *repb_buf;
  char *repb_bp;
  char *repb_blast;
} ReadEvalPrintBuffersRep;

// The conditional step of one command line (tokens argv[0..argc-1]).
void ZOT_CmdImpl_CondStep(ZOT_CmdImpl_CondStateRep *cs, int argc, char **argv,
                          ZOT_Cmd_GetCharProc getCharProc, ZOT_Ref getCharData,
                          ZOT_Cmd_PrintProc printProc, ZOT_Ref printData, ZOT_Bool echo);

// strtol of the C library emulation when the program has it, else the
// host's inside the system critical section.
long ZOT_CmdImpl_StrToL(const char *s, char **endp, int base);

// ---- the built-in commands (main.cpp, call.cpp)

extern ZOT_Cmd_RegRep ZOT_CmdImpl_regTbl[8];

long ZOT_CmdImpl_HelpCmd(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                         ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc, ZOT_Ref printData,
                         ZOT_Ref data);
long ZOT_CmdImpl_LibCmd(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                        ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc, ZOT_Ref printData,
                        ZOT_Ref data);
long ZOT_CmdImpl_LoadCmd(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                         ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc, ZOT_Ref printData,
                         ZOT_Ref data);
long ZOT_CmdImpl_WhatIsCmd(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                           ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc,
                           ZOT_Ref printData, ZOT_Ref data);
long ZOT_CmdImpl_FilesCmd(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                          ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc, ZOT_Ref printData,
                          ZOT_Ref data);
long ZOT_CmdImpl_IndirCmd(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                          ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc, ZOT_Ref printData,
                          ZOT_Ref data);
long ZOT_CmdImpl_CallCmd(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                         ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc, ZOT_Ref printData,
                         ZOT_Ref data);
long ZOT_CmdImpl_DBCmd(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                       ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc, ZOT_Ref printData,
                       ZOT_Ref data);

// ---- libraries chosen with "lib", newest first; changed only under the
// load-state lock

typedef struct ZOT_CmdImpl_LibEntryRep {
  struct ZOT_CmdImpl_LibEntryRep *le_next;
  char *le_name;
  ZOT_ILLib_ObjPtr le_lib;
} ZOT_CmdImpl_LibEntryRep;

extern ZOT_CmdImpl_LibEntryRep *ZOT_CmdImpl_libEntries;

// A new null-terminated vector of the chosen libraries, newest first (the
// caller frees it); null when there is no memory.
ZOT_IL_LibList ZOT_CmdImpl_GetLibList(void);
// 0 when the library is chosen, -ESRCH when not.
ZOT_ERes ZOT_CmdImpl_LibFind(const char *libName);
ZOT_ERes ZOT_CmdImpl_LibAdd(const char *libName, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_CmdImpl_LibDelete(const char *libName, const ZOT_sigset_t *sigMask,
                               ZOT_Msec wakeup);
ZOT_ERes ZOT_CmdImpl_LibReset(ZOT_Bool rereadSoon, const ZOT_sigset_t *sigMask,
                              ZOT_Msec wakeup);
// Asks each chosen library, newest first, for the member that defines ref;
// the first answer other than -ESRCH, else -ESRCH.
ZOT_ERes ZOT_CmdImpl_LibLookupSym(ZOT_ILSym_EntryPtr ref, ZOT_DataSource_ObjPtr *member,
                                  ZOT_ILRdr_ID *memberRdrID, ZOT_Ref *memberRdrArg,
                                  const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);

// ---- procedure calls and memory words (call.cpp)

// The loop's context, handed from a command to its inner part.
typedef struct ZOT_CmdImpl_CmdEnvRep {
  ZOT_Cmd_GetCharProc ce_getCharProc;
  ZOT_Ref ce_getCharData;
  ZOT_Cmd_PrintProc ce_printProc;
  ZOT_Ref ce_printData;
  ZOT_Ref ce_data;
} ZOT_CmdImpl_CmdEnvRep;

long ZOT_CmdImpl_CallCmdInner(int argc, char **argv, ZOT_CmdImpl_CmdEnvRep *ce);
long ZOT_CmdImpl_DBCmdInner(int argc, char **argv, ZOT_CmdImpl_CmdEnvRep *ce);
// One argument text as a word: a number, the word at an address ('*'), a
// symbol's value ('!', or any name when asSym is given; asSym receives the
// entry used), or the address of the text itself (with '*' the code of its
// first character).  -EINVAL when it does not convert.
ZOT_ERes ZOT_CmdImpl_LookupCallArg(const char *arg, long *valp, ZOT_ILSym_EntryPtr *asSym);
// Calls pv with the first nargs words of args (0 to 16); -EINVAL for
// another count.
ZOT_ERes ZOT_CmdImpl_CallWithArgs(ZOT_Ref pv, int nargs, const long *args, long *resultp);
// The memory-fault handler of "call" and "db": jumps to the buffer data.
void ZOT_CmdImpl_CallSigHandler(int sig, ZOT_Ref osData, ZOT_Ref data);

ZOT_EXTERN_C_END

#endif
