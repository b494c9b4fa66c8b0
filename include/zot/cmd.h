/* The commander: a registry of named commands and the line interpreter that
 * runs them, reading from a character source and writing to a printer. */
#ifndef ZOT_CMD_H
#define ZOT_CMD_H

#include "zot/config.h"

ZOT_EXTERN_C_BEGIN

/* The next input byte as 1 to 255; 0 at end of input; negative on error. */
typedef long (*ZOT_Cmd_GetCharProc)(ZOT_Ref getCharData);

/* Print a formatted text (%c %d %o %s %x, and %ld %lo %lx for words). */
typedef long (*ZOT_Cmd_PrintProc)(ZOT_Ref printData, const char *fmt, ...);

/* A command.  argv[0] is the command's name and argv[argc] is null; the
 * character source and printer are those of the running loop; data is the
 * word given at registration.  0 or positive is success, negative a failure
 * (a negated errno). */
typedef long (*ZOT_Cmd_CmdProc)(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                                ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc,
                                ZOT_Ref printData, ZOT_Ref data);

/* Called per registered command; nonzero stops the walk.  The walk holds
 * the registry lock, so it must not register, look up or call commands. */
typedef long (*ZOT_Cmd_EnumProc)(const char *cmdName, ZOT_Cmd_CmdProc cmdProc,
                                 ZOT_Ref cmdData, const char *helpMsg, ZOT_Ref data);

/* Register a command, replace one of the same name (it keeps its place), or
 * delete it (null proc).  The name and help text are not copied: they must
 * live as long as the process.  0, or -ENOMEM when no entry can be made. */
ZOT_ERes ZOT_Cmd_Register(const char *cmdName, ZOT_Cmd_CmdProc proc, ZOT_Ref data,
                          const char *helpMsg);
/* Fill each non-null output from the entry of that name (a deleted entry
 * gives a null procedure and "(deleted)").  0 when the command exists and is
 * not deleted, else -EINVAL. */
ZOT_ERes ZOT_Cmd_Lookup(const char *cmdName, ZOT_Cmd_CmdProc *procp, ZOT_Ref *datap,
                        const char **helpMsgp);
/* Call enumProc for every entry, newest first, until one answers nonzero;
 * that answer, else 0. */
ZOT_ERes ZOT_Cmd_Enumerate(ZOT_Cmd_EnumProc enumProc, ZOT_Ref data);

/* Run one command; -ESRCH (after "%s: command not found\n") when the name is not
 * registered or was deleted. */
ZOT_ERes ZOT_Cmd_Call(const char *cmdName, int argc, char **argv,
                      ZOT_Cmd_GetCharProc getCharProc, ZOT_Ref getCharData,
                      ZOT_Cmd_PrintProc printProc, ZOT_Ref printData, ZOT_Bool echo);
/* Run the commands of an argument vector, separated by ";" arguments. */
ZOT_ERes ZOT_Cmd_EvalPrint(int argc, char **argv, ZOT_Cmd_GetCharProc getCharProc,
                           ZOT_Ref getCharData, ZOT_Cmd_PrintProc printProc,
                           ZOT_Ref printData, ZOT_Bool echo);
/* The read loop: the value of "exit"/"quit", or the result of the last
 * command that ran. */
ZOT_ERes ZOT_Cmd_ReadEvalPrint(ZOT_Cmd_GetCharProc getCharProc, ZOT_Ref getCharData,
                               ZOT_Cmd_PrintProc printProc, ZOT_Ref printData,
                               ZOT_Bool echo, ZOT_Bool prompt);

/* Character source and printer on runtime descriptors: the data word is the
 * descriptor number. */
long ZOT_Cmd_FDGetCharProc(ZOT_Ref fd);
long ZOT_Cmd_FDPrintProc(ZOT_Ref fd, const char *fmt, ...) ZOT_PRINTF_LIKE(2, 3);

/* The commander's Run procedure (reached through ZOT_Cmd_run): registers the
 * built-in commands. */
ZOT_ERes ZOT_Cmd_Run(void);

ZOT_EXTERN_C_END

#endif
