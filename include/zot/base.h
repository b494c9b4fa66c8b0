/* Start-up, option templates, messages, panics, the at-exit list and exit. */
#ifndef ZOT_BASE_H
#define ZOT_BASE_H

#include <stdarg.h>
#include "zot/config.h"

ZOT_EXTERN_C_BEGIN

/* ---- option templates ---- */
typedef struct ZOT_BaseArgs_TemplateRep {
  const char *at_name;    /* "-stack" */
  const char *at_options; /* argument grammar with defaults; null: an alias */
  const char *at_doc;     /* help text; for an alias, the name it stands for */
} ZOT_BaseArgs_TemplateRep;
typedef ZOT_BaseArgs_TemplateRep *ZOT_BaseArgs_TemplatePtr;
typedef ZOT_BaseArgs_TemplateRep *ZOT_BaseArgs_Templates;

ZOT_ERes ZOT_BaseArgs_CheckFirst(int nArgs, char **args, ZOT_BaseArgs_Templates templates,
                                 int *pCnt, ZOT_BaseArgs_TemplatePtr *pTemplate);
ZOT_ERes ZOT_BaseArgs_Partition(int nArgs, char **args, ZOT_BaseArgs_Templates templates,
                                int *nKnownArgs, char **knownArgs, int *nUnknownArgs,
                                char **unknownArgs, char *msgBuf, int msgBufLen);
ZOT_ERes ZOT_BaseArgs_Get(int nArgs, char **args, ZOT_BaseArgs_Templates templates,
                          const char *argName, int index, ZOT_Bool useDefault,
                          char **sp, long *np);
ZOT_ERes ZOT_BaseArgs_GetDefault(ZOT_BaseArgs_TemplatePtr at, int index,
                                 ZOT_BaseArgs_Templates templates, char *buf);
ZOT_ERes ZOT_BaseArgs_GetUsageMsg(const char *arg, ZOT_BaseArgs_Templates templates,
                                  char *buf, int len);
ZOT_BaseArgs_TemplatePtr ZOT_BaseArgs_GetTemplatePtr(const char *arg,
                                                     ZOT_BaseArgs_Templates templates);
ZOT_ERes ZOT_BaseArgs_EnumerateTemplates(ZOT_BaseArgs_Templates templates,
                                         ZOT_ERes (*proc)(ZOT_BaseArgs_TemplatePtr, ZOT_Ref),
                                         ZOT_Ref data);
ZOT_ERes ZOT_BaseArgs_OverrideTemplateDefaults(ZOT_BaseArgs_Templates overrides,
                                               ZOT_BaseArgs_Templates templates);
/* Cut a string into tokens stored in one pointer-aligned buffer: pointer
 * slots first, then the token texts.  No null pointer follows the last. */
ZOT_ERes ZOT_BaseArgs_Tokenize(const char *argsString, char *argsBuf, int sizeOfArgsBuf);

/* ---- start-up ---- */
extern char *ZOT_Base_cmdName;
extern int ZOT_Base_startNArgs;
extern char **ZOT_Base_startArgs;
extern ZOT_BaseArgs_TemplateRep ZOT_Base_defaultArgsTemplates[];
extern ZOT_BaseArgs_Templates ZOT_Base_startArgsTemplates;
/* A client linked into the program may define this override table. */
extern ZOT_BaseArgs_Templates ZOT_Client_startArgsDefaults;
extern int ZOT_BaseMain_clientNArgs;
extern char **ZOT_BaseMain_clientArgs;
extern void (*ZOT_BaseImpl_startProc)(ZOT_Ref);
extern ZOT_Ref ZOT_BaseImpl_startProcData;

typedef ZOT_ERes (*ZOT_Base_PhaseProc)(void);
typedef int (*ZOT_Base_MainProc)(int nArgs, char **args);
/* Run hooks of optional modules; empty when the module is absent. */
extern ZOT_Base_PhaseProc ZOT_VD_run;
extern ZOT_Base_PhaseProc ZOT_GC_run;
extern ZOT_Base_PhaseProc ZOT_Cmd_run;
extern ZOT_Base_PhaseProc ZOT_Dbg_run;
/* Main programs, tried in this order.  A client defines ZOT_main or
 * ZOT_Client_main to fill them. */
extern ZOT_Base_MainProc ZOT_main;
extern ZOT_Base_MainProc ZOT_Cmd_main;
extern ZOT_Base_MainProc ZOT_Client_main;

long ZOT_Base_Start(char *cmdName, int nArgs, char **args, void (*proc)(ZOT_Ref),
                    ZOT_Ref data, char *msgBuf, int msgBufLen);
void ZOT_BaseImpl_DoCall(ZOT_Base_PhaseProc proc, const char *name, const char *phase);
void ZOT_BaseImpl_InitialThread(ZOT_Ref data);
void ZOT_BaseMain_FirstThread(ZOT_Ref data);
int ZOT_BaseMain_Oops(int nArgs, char **args);
double ZOT_IncludeMathLibrary(double x);
ZOT_ERes ZOT_Base_FindFileUsingSearchRules(const char *name, const char *dir, char *buf,
                                           int bufLen, ZOT_ERes (*proc)(char *, ZOT_Ref),
                                           ZOT_Ref data);

/* ---- messages, panics, exit ---- */
extern char ZOT_BaseImpl_msgBuf[512];
extern unsigned long ZOT_Base_nBreakpoints;
extern ZOT_Ref (*ZOT_IOGblGlue_lockStdHD)(int fd);
extern void (*ZOT_IOGblGlue_unlockStdHD)(int fd, ZOT_Ref info);

typedef void ZOT_Base_PanicFunc(const char *fmt, ...);

ZOT_Ref ZOT_BaseImpl_AcquireStd(int fd);
void ZOT_BaseImpl_ReleaseStd(int fd, ZOT_Ref info);
void ZOT_BaseImpl_WriteStd(int fd, const char *buf, size_t len);
/* One host descriptor, every byte: retries EINTR and partial writes and
 * waits out EAGAIN.  1 when all was written.  The caller holds the critical
 * section when there is a current thread. */
ZOT_Bool ZOT_BaseImpl_WriteAll(int fd, const char *buf, size_t len);

int ZOT_Base_CvtNum(char *buf, unsigned long n, int base);
/* %c %d %o %x %s as in C (%d %o %x take an int); 'l' before d, o or x takes
 * a long.  Anything else after '%' prints a single '%'. */
int ZOT_Base_vsprintf(char *s, const char *fmt, va_list ap);
int ZOT_Base_sprintf(char *s, const char *fmt, ...) ZOT_PRINTF_LIKE(2, 3);
/* The same, writing at most n - 1 characters and a NUL. */
int ZOT_BaseImpl_vsnprintf(char *s, size_t n, const char *fmt, va_list ap);
int ZOT_Base_vprintf(const char *fmt, va_list ap);
int ZOT_Base_printf(const char *fmt, ...) ZOT_PRINTF_LIKE(1, 2);
int ZOT_Base_Msg(const char *fmt, ...) ZOT_PRINTF_LIKE(1, 2);

ZOT_Base_PanicFunc *ZOT_Base__Panic(const char *file, int line);
ZOT_NORETURN void ZOT_Base__PanicMsg(const char *fmt, ...) ZOT_PRINTF_LIKE(1, 2);
ZOT_NORETURN void ZOT_Base_Panic(const char *fmt, ...) ZOT_PRINTF_LIKE(1, 2);
ZOT_NORETURN void ZOT_Base_PanicSpin(void);
void ZOT_BaseImpl_PanicSigHandler(int sig);
void ZOT_Base__NYI(const char *file, int line, ZOT_Bool fatal);
void ZOT_Base_NYI(ZOT_Bool fatal);
void ZOT_Base_Breakpoint(void);
void ZOT_Base_AtExit(void (*proc)(ZOT_Ref), ZOT_Ref data);
ZOT_NORETURN void ZOT_Base_Exit(int status);

/* A panic that names its place: ZOT_PANIC("fmt", args...). */
#define ZOT_PANIC (*ZOT_Base__Panic(__FILE__, __LINE__))
#define ZOT_NYI(fatal) ZOT_Base__NYI(__FILE__, __LINE__, (fatal))

ZOT_EXTERN_C_END

#endif
