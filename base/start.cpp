// Start-up: the runtime options, the Setup phases on the host stack, the Run
// phases in the initial thread, and the choice of the main program.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "zot/base.h"
#include "zot/mm.h"
#include "zot/th.h"

// Phase procedures of the modules.  A module that is not part of this build
// has no phase: its weak reference stays null and is skipped.
extern "C" {
// Brings the runtime up in two stages and then runs a main program. ZOT_Base_Start records its
// arguments in globals, checks the options and runs the Setup phases in order before it starts the
// initial thread. That thread runs the Run phases, calls the recorded start procedure and exits.
// When that procedure is ZOT_BaseMain_FirstThread, it picks the main program from a list of hooks.
// The file search at the end is independent of all this.
ZOT_WEAK ZOT_ERes ZOT_Exec_Setup(void);
ZOT_WEAK ZOT_ERes ZOT_Sig_Setup(void);
ZOT_WEAK ZOT_ERes ZOT_IO_Setup(void);
ZOT_WEAK ZOT_ERes ZOT_IL_Setup(void);
ZOT_WEAK ZOT_ERes ZOT_Emu_Setup(void);
ZOT_WEAK ZOT_ERes ZOT_Sig_Run(void);
ZOT_WEAK ZOT_ERes ZOT_IO_Run(void);
ZOT_WEAK ZOT_ERes ZOT_IL_Run(void);
ZOT_WEAK ZOT_ERes ZOT_Emu_Run(void);
ZOT_WEAK ZOT_ERes ZOT_Exec_Run(void);
ZOT_WEAK ZOT_ERes ZOT_VD_Run(void);
ZOT_WEAK ZOT_ERes ZOT_Cmd_Run(void);
ZOT_WEAK ZOT_ERes ZOT_Dbg_Run(void);
ZOT_WEAK int ZOT_Cmd_Main(int nArgs, char **args);

char *ZOT_Base_cmdName;
int ZOT_Base_startNArgs;
char **ZOT_Base_startArgs;
// Not const, because ZOT_BaseArgs_OverrideTemplateDefaults replaces at_options in place. An empty
// grammar means the option takes no argument.
ZOT_BaseArgs_TemplateRep ZOT_Base_defaultArgsTemplates[] = {
    {"-stack", "#bytes (48000)", "default stack bytes / thread"},
    {"-noexec", "", "don't start exec server process"},
    {"-noclock", "", "no system clock -- WIZARDS ONLY"},
    {nullptr, nullptr, nullptr},
};
ZOT_BaseArgs_Templates ZOT_Base_startArgsTemplates = ZOT_Base_defaultArgsTemplates;
int ZOT_BaseMain_clientNArgs;
char **ZOT_BaseMain_clientArgs;
// The procedure and its data travel through globals because the initial thread is started with
// null data.
void (*ZOT_BaseImpl_startProc)(ZOT_Ref);
ZOT_Ref ZOT_BaseImpl_startProcData;

// Hooks: weak definitions, so that a client's own definition replaces them.
ZOT_WEAK ZOT_BaseArgs_Templates ZOT_Client_startArgsDefaults = nullptr;
// Starts as the address of a weak procedure, so it is null when the module is absent, and
// ZOT_BaseImpl_DoCall skips it.
ZOT_WEAK ZOT_Base_PhaseProc ZOT_VD_run = ZOT_VD_Run;
ZOT_WEAK ZOT_Base_PhaseProc ZOT_GC_run = nullptr;
ZOT_WEAK ZOT_Base_PhaseProc ZOT_Cmd_run = ZOT_Cmd_Run;
ZOT_WEAK ZOT_Base_PhaseProc ZOT_Dbg_run = ZOT_Dbg_Run;
ZOT_WEAK ZOT_Base_MainProc ZOT_main = nullptr;
ZOT_WEAK ZOT_Base_MainProc ZOT_Cmd_main = ZOT_Cmd_Main;
ZOT_WEAK ZOT_Base_MainProc ZOT_Client_main = nullptr;

// A negative result ends the process with status 1, so a later phase can count on the earlier ones
// having succeeded. Zero and positive results both pass.
void ZOT_BaseImpl_DoCall(ZOT_Base_PhaseProc proc, const char *name, const char *phase) {
  if (!proc) return;
  ZOT_ERes res = proc();
  if (res < 0) {
    ZOT_Base_Msg("%s failure (%d) for %s\n", phase, (int)-res, name);
    ZOT_Base_Exit(1);
  }
}

// Returns only when the options are refused, with the reason in msgBuf.
long ZOT_Base_Start(char *cmdName, int nArgs, char **args, void (*proc)(ZOT_Ref),
                    ZOT_Ref data, char *msgBuf, int msgBufLen) {
  ZOT_Base_cmdName = cmdName;
  ZOT_Base_startNArgs = nArgs;
  ZOT_Base_startArgs = args;
  ZOT_BaseImpl_startProc = proc;
  ZOT_BaseImpl_startProcData = data;
  // With null lists nothing is copied and an unknown option is refused, so this is purely a check.
  ZOT_ERes res = ZOT_BaseArgs_Partition(nArgs, args, ZOT_Base_startArgsTemplates, nullptr,
                                        nullptr, nullptr, nullptr, msgBuf, msgBufLen);
  if (res < 0) return res;

  static const char kSetup[] = "Setup";
  ZOT_BaseImpl_DoCall(ZOT_Th_Setup, "Th", kSetup);
  ZOT_BaseImpl_DoCall(ZOT_Exec_Setup, "Exec", kSetup);
  ZOT_BaseImpl_DoCall(ZOT_MM_Setup, "MM", kSetup);
  ZOT_BaseImpl_DoCall(ZOT_Sig_Setup, "Sig", kSetup);
  ZOT_BaseImpl_DoCall(ZOT_IO_Setup, "IO", kSetup);
  ZOT_BaseImpl_DoCall(ZOT_IL_Setup, "IL", kSetup);
  ZOT_BaseImpl_DoCall(ZOT_Emu_Setup, "Emu", kSetup);

  ZOT_Th_Start(ZOT_BaseImpl_InitialThread, nullptr);
  // Reached only if ZOT_Th_Start comes back; the panic never returns, so no result is needed.
  ZOT_Base_Panic(nullptr);
}

void ZOT_BaseImpl_InitialThread(ZOT_Ref) {
  static const char kRun[] = "Run";
  ZOT_BaseImpl_DoCall(ZOT_MM_Run, "MM", kRun);
  ZOT_BaseImpl_DoCall(ZOT_Sig_Run, "Sig", kRun);
  ZOT_BaseImpl_DoCall(ZOT_IO_Run, "IO", kRun);
  ZOT_BaseImpl_DoCall(ZOT_IL_Run, "IL", kRun);
  ZOT_BaseImpl_DoCall(ZOT_Emu_Run, "Emu", kRun);
  ZOT_BaseImpl_DoCall(ZOT_VD_run, "VD", kRun);
  ZOT_BaseImpl_DoCall(ZOT_GC_run, "GC", kRun);
  ZOT_BaseImpl_DoCall(ZOT_Cmd_run, "Cmd", kRun);
  ZOT_BaseImpl_DoCall(ZOT_Exec_Run, "Exec", kRun);
  ZOT_BaseImpl_DoCall(ZOT_Dbg_run, "Dbg", kRun);
  ZOT_BaseImpl_startProc(ZOT_BaseImpl_startProcData);
  // Gives status 0 when the start procedure returns; ZOT_BaseMain_FirstThread does not, as it
  // exits with its program's own result.
  ZOT_Base_Exit(0);
}

int ZOT_BaseMain_Oops(int, char **) {
  ZOT_Base_Msg("Oops! No main program.\n");
  return -1;
}

void ZOT_BaseMain_FirstThread(ZOT_Ref) {
  // The first hook that is set wins, so ZOT_Client_main runs only if both ZOT_main and
  // ZOT_Cmd_main are null.
  ZOT_Base_MainProc m = ZOT_main    ? ZOT_main
                        : ZOT_Cmd_main ? ZOT_Cmd_main
                        : ZOT_Client_main ? ZOT_Client_main
                                          : ZOT_BaseMain_Oops;
  ZOT_Base_Exit(m(ZOT_BaseMain_clientNArgs, ZOT_BaseMain_clientArgs));
}

double ZOT_IncludeMathLibrary(double x) { return sin(x); }

// Builds one candidate path after another in buf and offers each to proc. A result of 0 accepts it
// and leaves the path in buf; any other value, negative ones included, moves on to the next.
ZOT_ERes ZOT_Base_FindFileUsingSearchRules(const char *name, const char *dir, char *buf,
                                           int bufLen, ZOT_ERes (*proc)(char *, ZOT_Ref),
                                           ZOT_Ref data) {
  size_t dirLen = dir ? strlen(dir) : 0;
  const char *list;
  // An absolute name ignores PATH and dir. Joined to the entry "/", "/opt/f" becomes "///opt/f",
  // which names the same file.
  if (name[0] == '/') {
    list = "/";
  } else if (strchr(name, '/')) {
    if (dirLen == 0) return -EINVAL;
    // A name with a slash inside is looked for under dir only, never along PATH.
    list = dir;
  } else {
    list = getenv("PATH");
    if (!list) return -EINVAL;
  }
  if (!buf || bufLen <= 0) return -EINVAL;
  size_t cap = (size_t)bufLen;
  size_t nameLen = strlen(name);
  for (const char *p = list; *p;) {
    const char *end = strchr(p, ':');
    if (!end) end = p + strlen(p);
    size_t entLen = end - p;
    const char *entry = p;
    p = *end ? end + 1 : end;
    // An empty entry is passed over and does not stand for the current directory.
    if (entLen == 0) continue;
    size_t partLen;
    if (entry[0] == '/') {
      if (entLen >= cap) return -ERANGE;
      memcpy(buf, entry, entLen);
      partLen = entLen;
    } else {
      if (dirLen == 0) continue;
      // "." is the directory itself and "./x" is x under it; every other
      // relative entry, "..", "../bin" or ".local/bin" among them, is kept.
      const char *rest = entry;
      size_t restLen = entLen;
      // For "." nothing follows dir and its slash, so "/h/u" gives "/h/u//name".
      if (entLen == 1 && entry[0] == '.') {
        restLen = 0;
      } else if (entLen >= 2 && entry[0] == '.' && entry[1] == '/') {
        rest += 2;
        restLen -= 2;
      }
      if (dirLen + restLen + 1 >= cap) return -ERANGE;
      memcpy(buf, dir, dirLen);
      buf[dirLen] = '/';
      memcpy(buf + dirLen + 1, rest, restLen);
      partLen = dirLen + 1 + restLen;
    }
    // Counts the slash and the NUL: "/usr/bin" and "kwzot" need 8 + 1 + 5 + 1 = 15 bytes. A
    // candidate that does not fit ends the whole search.
    if (partLen + 1 + nameLen + 1 > cap) return -ERANGE;
    buf[partLen] = '/';
    memcpy(buf + partLen + 1, name, nameLen + 1);
    if (proc(buf, data) == 0) return 0;
  }
  return -ENOEXEC;
}

}  // extern "C"
