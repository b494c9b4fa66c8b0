// The commander's main program, the registration of the built-in commands,
// and the commands that drive the loader ("lib", "load"), inspect it
// ("whatis", "files"), print help ("help") and run command files ("@").
//
// The loader commands hold the load-state lock with every runtime signal
// masked, so that no signal handler can unwind the thread while it holds
// the lock; they print their one failure reason after releasing it.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "cmd/cmd_pvt.h"
#include "zot/base.h"
#include "zot/io.h"
#include "zot/mm.h"

// The C library emulation's getenv, when the program has it.
extern "C" ZOT_WEAK char *ZOT_getenv(const char *name);

namespace {

constexpr ZOT_Msec kForever = 0xFFFFFFFFu;  // ZOT_Msec_waitForever
const ZOT_sigset_t *const kAllMasked = &ZOT_sigset_t_readonlyFull;

// The descriptor number itself is stored in the pointer-sized data word; neither value is an
// address to follow.
const ZOT_Ref kStdIn = (ZOT_Ref)0;
const ZOT_Ref kStdOut = (ZOT_Ref)1;

// The help texts of the interpreter's own words, in the order "help" lists
// them.
const char *const kWordHelp[][2] = {
    {"if", "if cmd -- conditional testing success of cmd"},
    {"else", "else [cmd] -- part of conditional"},
    {"fi", "fi -- part of conditional"},
    {"exit", "exit -- leave (poss nested) zot commander"},
    {"quit", "quit -- leave (poss nested) zot commander"},
};

// One failure reason of a loader command, cut to the buffer.
struct Reason {
  // Starts empty and holds the latest text only, since each set() overwrites the one before.
  char buf[256];
  Reason() { buf[0] = 0; }
  // The format is argument 2 for the attribute because the implicit this pointer counts as
  // argument 1.
  void set(const char *fmt, ...) ZOT_PRINTF_LIKE(2, 3) {
    va_list ap;
    va_start(ap, fmt);
    ZOT_BaseImpl_vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
  }
};

// "lib" and "load": all runtime signals masked (the caller's mask kept in
// *caller, and given to the loader's waits), then the load-state lock.
ZOT_ERes lockForLoaderCommand(ZOT_sigset_t *caller, Reason *why) {
  // The mask is changed before the lock is tried, so the caller must restore *caller on success
  // and failure alike, but unlock only when the result is not negative.
  ZOT_Th_SetSigMask(kAllMasked, caller);
  ZOT_ERes res = ZOT_IL_Lock(ZOT_Bool_true, caller, kForever);
  if (res < 0) why->set("Cannot lock loadstate (%ld)\n", -res);
  return res;
}

// The copy belongs to the caller, who releases it with ZOT_MM_Free; null means there was no
// memory.
char *copyString(const char *s) {
  size_t n = strlen(s) + 1;
  char *c = (char *)ZOT_MM_Alloc(n, ZOT_Bool_true, ZOT_Bool_false);
  if (c) memcpy(c, s, n);
  return c;
}

// getenv, inside the critical section when it is the host's; the value is
// copied out.  Null when unset or when there is no memory for the copy.
char *getEnvCopy(const char *name) {
  if (ZOT_getenv) {
    char *v = ZOT_getenv(name);
    return v ? copyString(v) : nullptr;
  }
  char *copy = nullptr;
  ZOT_ThCrSec_EnterSys();
  const char *v = getenv(name);
  // The size includes the terminating NUL, so a variable that is set but empty gives 1, and 0 is
  // left for one that is unset.
  size_t n = v ? strlen(v) + 1 : 0;
  ZOT_ThCrSec_ExitSys();
  // The memory provider is called outside the section: measure, allocate,
  // then copy.
  if (v && (copy = (char *)ZOT_MM_Alloc(n, ZOT_Bool_true, ZOT_Bool_false))) {
    ZOT_ThCrSec_EnterSys();
    // The environment may have changed while the section was left, so the value is fetched again
    // and copied only if it still fits exactly. Otherwise the result is an empty string, not null.
    v = getenv(name);
    if (v && strlen(v) + 1 == n)
      memcpy(copy, v, n);
    else
      copy[0] = 0;
    ZOT_ThCrSec_ExitSys();
  }
  return copy;
}

// Libraries are reached through their table of procedures, so the list code does not depend on the
// kind of library.
ZOT_ERes freeLib(ZOT_ILLib_ObjPtr lib, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  return lib->ill_procs->illp_free(lib, sigMask, wakeup);
}

// "help": one registered help text per entry.
struct HelpData {
  // Enumeration passes a single data word to its callback, so the printer and its own data word
  // travel together in this struct.
  ZOT_Cmd_PrintProc printProc;
  ZOT_Ref printData;
};

// ---- "whatis"

constexpr int kWhatIsMax = 32;

// Filled from the top slot down, so wid_i is both the insertion point and the last slot to print.
// With three matches, slots 31, 30 and 29 are used and wid_i is 29; at 32 nothing was found.
struct WhatIsDataRep {
  int wid_i;  // the next free slot, counted downwards
  ZOT_ILSym_EntryPtr wid_se[kWhatIsMax];
};

// A source's name to print; the caller frees it (ZOT_MM_Free) when not null.
char *nameOf(ZOT_DataSource_ObjPtr ds) { return ds ? ZOT_DataSource_GetCopyOfName(ds) : nullptr; }

void freeName(char *name) {
  if (name) ZOT_MM_Free(name);
}

}  // namespace

extern "C" {

// The row of nulls ends the table.
ZOT_BaseArgs_TemplateRep ZOT_CmdImpl_argsTemplates[] = {
    {"-initial_command", "command", "initial zot command to run"},
    {nullptr, nullptr, nullptr},
};

// The null first field is the list link, which ZOT_Cmd_Run fills in. The table therefore cannot be
// const and must live as long as the registry.
ZOT_Cmd_RegRep ZOT_CmdImpl_regTbl[8] = {
    {nullptr, "help", ZOT_CmdImpl_HelpCmd, nullptr, "help [cmdname] -- print help message"},
    {nullptr, "lib", ZOT_CmdImpl_LibCmd, nullptr,
     "lib [-verbose] [-add|-delete|libname] ... -- add/delete for automatic library search"},
    {nullptr, "load", ZOT_CmdImpl_LoadCmd, nullptr,
     "load [[-offset bytes] filename] ... -- load object files"},
    {nullptr, "call", ZOT_CmdImpl_CallCmd, nullptr, "call proc [arg ...] -- call procedure"},
    {nullptr, "whatis", ZOT_CmdImpl_WhatIsCmd, nullptr, "whatis name -- print definitions of name "},
    {nullptr, "files", ZOT_CmdImpl_FilesCmd, nullptr, "files -- enumerate loaded files "},
    {nullptr, "db", ZOT_CmdImpl_DBCmd, nullptr,
     "db [print addr [cnt]] | [set addr val ...] -- examine/modify memory "},
    {nullptr, "@", ZOT_CmdImpl_IndirCmd, nullptr,
     "@ [-v|-q] [infile [outfile]] -- execute command file"},
};

// Newest library first, which is also the search order. The "lib" and "load" commands touch the
// list only while they hold the load-state lock.
ZOT_CmdImpl_LibEntryRep *ZOT_CmdImpl_libEntries;

// ---- start-up

ZOT_ERes ZOT_Cmd_Run(void) {
  ZOT_sigset_t old;
  // Signals are masked before the lock is taken and restored after it is released, so no handler
  // runs on this thread while the registry is locked.
  ZOT_Th_SetSigMask(kAllMasked, &old);
  ZOT_Th_ML_Acquire(&ZOT_CmdImpl_ml);
  // Filling only an empty registry makes a repeated call harmless: linking the same static entries
  // again would close the list into a ring.
  if (!ZOT_CmdImpl_regs) {
    for (ZOT_Cmd_RegRep &r : ZOT_CmdImpl_regTbl) {
      // Each entry goes to the front, so the list ends up in reverse table order, with "@" first
      // and "help" last.
      r.cr_next = ZOT_CmdImpl_regs;
      ZOT_CmdImpl_regs = &r;
    }
  }
  ZOT_Th_ML_Release(&ZOT_CmdImpl_ml);
  ZOT_Th_SetSigMask(&old, nullptr);
  return 0;
}

// The arguments are split between commander and client, then the initial command runs, then either
// the client's main or the interactive loop. Each path ends in ZOT_Base_Exit, and the code after
// each error check relies on that call not returning.
int ZOT_Cmd_Main(int nArgs, char **args) {
  ZOT_Cmd_PrintProc pr = ZOT_Cmd_FDPrintProc;
  // One more slot than needed, so that an empty vector is not a failure.
  char **cmdArgs = (char **)ZOT_MM_Alloc((nArgs + 1) * sizeof(char *), ZOT_Bool_false,
                                         ZOT_Bool_true);
  char **clientArgs = (char **)ZOT_MM_Alloc((nArgs + 1) * sizeof(char *), ZOT_Bool_false,
                                            ZOT_Bool_true);
  if (!cmdArgs || !clientArgs) {
    pr(kStdOut, "Out of memory!\n");
    ZOT_Base_Exit(-ENOMEM);
  }
  int nCmd = 0, nClient = 0;
  char reason[200];
  reason[0] = 0;
  // Either output vector can receive every argument, which is why both were allocated at full
  // length.
  ZOT_ERes res = ZOT_BaseArgs_Partition(nArgs, args, ZOT_CmdImpl_argsTemplates, &nCmd,
                                        cmdArgs, &nClient, clientArgs, reason, sizeof reason);
  if (res < 0) {
    pr(kStdOut, "%s\n", reason);
    ZOT_Base_Exit((int)res);
  }

  // The option's command, else the environment's, which is read only when
  // no commander option was given.
  char *initial = nullptr;
  // The result of the lookup is ignored because initial stays null when there is no value, and
  // null simply means no initial command.
  if (nCmd > 0)
    (void)ZOT_BaseArgs_Get(nCmd, cmdArgs, ZOT_CmdImpl_argsTemplates, "-initial_command", 1,
                           ZOT_Bool_false, &initial, nullptr);
  else
    initial = getEnvCopy("ZOT_INITIAL_COMMAND");
  if (initial) {
    // The buffer is used as a pointer vector, so it must be far larger than the text. With 8-byte
    // pointers, one-letter words separated by blanks need 4 bytes of pointer per character. A text
    // of 10 characters gets 82 bytes.
    int size = 5 * (int)strlen(initial) + 32;
    char *buf = (char *)ZOT_MM_Alloc(size, ZOT_Bool_false, ZOT_Bool_false);
    if (!buf) {
      pr(kStdOut, "Out of memory!\n");
      ZOT_Base_Exit(-ENOMEM);
    }
    // A result that is not negative is the number of tokens and becomes argc below.
    ZOT_ERes n = ZOT_BaseArgs_Tokenize(initial, buf, size);
    if (n < 0) {
      pr(kStdOut, "Syntax error in initial command %s\n", initial);
      ZOT_Base_Exit((int)n);
    }
    // Standard input is passed on, so an initial command that reads characters takes them from
    // there.
    res = ZOT_Cmd_EvalPrint((int)n, (char **)buf, ZOT_Cmd_FDGetCharProc, kStdIn, pr, kStdOut,
                            ZOT_Bool_true);
    ZOT_MM_Free(buf);
    // A failed initial command ends the program before the client's main or the loop can start.
    if (res < 0) {
      pr(kStdOut, "Some initial commands failed %ld\n", res);
      ZOT_Base_Exit((int)res);
    }
  }

  // The client's result is negated on the way out, so 2 is passed on as -2, the sign that errors
  // carry elsewhere in this function.
  if (ZOT_Client_main) ZOT_Base_Exit(-ZOT_Client_main(nClient, clientArgs));

  pr(kStdOut, "ZOT cmd loop ");
  // Without a client main nobody consumes these arguments; they are reported, but the loop starts
  // all the same.
  if (nClient > 0) {
    pr(kStdOut, "\nUnknown args: ");
    for (int i = 0; i < nClient; i++) pr(kStdOut, "%s ", clientArgs[i]);
  }
  pr(kStdOut, "\n");
  // Echo is off because what the user types is already visible on a terminal; the prompt is on.
  res = ZOT_Cmd_ReadEvalPrint(ZOT_Cmd_FDGetCharProc, kStdIn, pr, kStdOut, ZOT_Bool_false,
                              ZOT_Bool_true);
  pr(kStdOut, "Bye (%ld)!\n", res);
  ZOT_Base_Exit((int)res);
}

// ---- "help"

long ZOT_CmdImpl_HelpEnumProc(const char *, ZOT_Cmd_CmdProc, ZOT_Ref, const char *helpMsg,
                              ZOT_Ref data) {
  // data must be the HelpData that HelpCmd keeps on its stack, valid only during the enumeration.
  HelpData *h = (HelpData *)data;
  h->printProc(h->printData, "%s\n", helpMsg);
  return 0;
}

long ZOT_CmdImpl_HelpCmd(int argc, char **argv, ZOT_Cmd_GetCharProc, ZOT_Ref,
                         ZOT_Cmd_PrintProc printProc, ZOT_Ref printData, ZOT_Ref) {
  if (argc < 2) {
    HelpData h = {printProc, printData};
    ZOT_Cmd_Enumerate(ZOT_CmdImpl_HelpEnumProc, &h);
    // The conditional and exit words are handled by the interpreter itself and are not in the
    // registration table, so they are listed separately.
    for (const auto &w : kWordHelp) printProc(printData, "%s\n", w[1]);
    return 0;
  }
  for (int i = 1; i < argc; i++) {
    const char *text = nullptr;
    for (const auto &w : kWordHelp)
      if (strcmp(argv[i], w[0]) == 0) text = w[1];
    // The interpreter's words take precedence; the registry is asked only when none matched. text
    // is cleared after a failed lookup so that the "?" line does not depend on what the lookup
    // left in it.
    if (!text && ZOT_Cmd_Lookup(argv[i], nullptr, nullptr, &text) < 0) text = nullptr;
    if (text)
      printProc(printData, "%s\n", text);
    else
      printProc(printData, "%s: ?\n", argv[i]);
  }
  // Unknown names are reported in the output only and do not make the command fail.
  return 0;
}

// ---- the library list

ZOT_IL_LibList ZOT_CmdImpl_GetLibList(void) {
  // The result is a null-terminated snapshot in list order. The caller frees the vector but not
  // the libraries, which the list still owns. An empty list gives a vector holding just the null,
  // so a null return can only mean that memory ran out.
  size_t n = 0;
  for (ZOT_CmdImpl_LibEntryRep *e = ZOT_CmdImpl_libEntries; e; e = e->le_next) n++;
  ZOT_IL_LibList libs = (ZOT_IL_LibList)ZOT_MM_Alloc((n + 1) * sizeof(ZOT_ILLib_ObjPtr),
                                                     ZOT_Bool_false, ZOT_Bool_false);
  if (!libs) return nullptr;
  size_t i = 0;
  for (ZOT_CmdImpl_LibEntryRep *e = ZOT_CmdImpl_libEntries; e; e = e->le_next)
    libs[i++] = e->le_lib;
  libs[i] = nullptr;
  return libs;
}

// Names are compared as typed, so two spellings of the same path count as different libraries.
ZOT_ERes ZOT_CmdImpl_LibFind(const char *libName) {
  for (ZOT_CmdImpl_LibEntryRep *e = ZOT_CmdImpl_libEntries; e; e = e->le_next)
    if (strcmp(e->le_name, libName) == 0) return 0;
  return -ESRCH;
}

// Does not look for an existing entry of that name; LibCmd calls LibFind first to keep names
// unique.
ZOT_ERes ZOT_CmdImpl_LibAdd(const char *libName, const ZOT_sigset_t *sigMask,
                            ZOT_Msec wakeup) {
  ZOT_DataSource_ObjPtr ds = nullptr;
  ZOT_ERes res = ZOT_DataSource_FromFileName(libName, 0, ZOT_Bool_false, ZOT_Bool_false, &ds,
                                             sigMask, wakeup);
  if (res < 0) return res;
  ZOT_ILLib_ObjPtr lib = nullptr;
  res = ZOT_ILLibRanlib_Create(ds, &lib, ZOT_Bool_true, sigMask, wakeup);
  if (res < 0) return res;
  auto *e = (ZOT_CmdImpl_LibEntryRep *)ZOT_MM_Alloc(sizeof(ZOT_CmdImpl_LibEntryRep),
                                                    ZOT_Bool_false, ZOT_Bool_true);
  // name stays null if either allocation failed, so the one test below covers both cases.
  char *name = e ? copyString(libName) : nullptr;
  if (!name) {
    if (e) ZOT_MM_Free(e);
    freeLib(lib, sigMask, wakeup);
    return -ENOMEM;
  }
  e->le_name = name;
  e->le_lib = lib;
  // The entry is linked in only once it is complete, and at the front, so the library added last
  // is searched first.
  e->le_next = ZOT_CmdImpl_libEntries;
  ZOT_CmdImpl_libEntries = e;
  return 0;
}

ZOT_ERes ZOT_CmdImpl_LibDelete(const char *libName, const ZOT_sigset_t *sigMask,
                               ZOT_Msec wakeup) {
  // pp points at the link that leads to the current entry, so the head and an inner entry are
  // unlinked by the same assignment.
  for (ZOT_CmdImpl_LibEntryRep **pp = &ZOT_CmdImpl_libEntries; *pp; pp = &(*pp)->le_next) {
    ZOT_CmdImpl_LibEntryRep *e = *pp;
    if (strcmp(e->le_name, libName) != 0) continue;
    *pp = e->le_next;
    // The entry is already unlinked, so it is gone from the list even if freeing the library
    // fails; that error is still returned. libName may be the entry's own le_name, as with
    // "-clear", and is not read after this point.
    ZOT_ERes res = freeLib(e->le_lib, sigMask, wakeup);
    ZOT_MM_Free(e->le_name);
    ZOT_MM_Free(e);
    return res < 0 ? res : 0;
  }
  return -ESRCH;
}

// One failure does not stop the walk: every library is reset, and the first error is the one
// returned.
ZOT_ERes ZOT_CmdImpl_LibReset(ZOT_Bool rereadSoon, const ZOT_sigset_t *sigMask,
                              ZOT_Msec wakeup) {
  ZOT_ERes res = 0;
  for (ZOT_CmdImpl_LibEntryRep *e = ZOT_CmdImpl_libEntries; e; e = e->le_next) {
    ZOT_ERes r = e->le_lib->ill_procs->illp_reset(e->le_lib, rereadSoon, sigMask, wakeup);
    if (r < 0 && res == 0) res = r;
  }
  return res;
}

ZOT_ERes ZOT_CmdImpl_LibLookupSym(ZOT_ILSym_EntryPtr ref, ZOT_DataSource_ObjPtr *member,
                                  ZOT_ILRdr_ID *memberRdrID, ZOT_Ref *memberRdrArg,
                                  const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  for (ZOT_CmdImpl_LibEntryRep *e = ZOT_CmdImpl_libEntries; e; e = e->le_next) {
    ZOT_ERes r = e->le_lib->ill_procs->illp_lookup(e->le_lib, ref, member, memberRdrID,
                                                   memberRdrArg, sigMask, wakeup);
    // Only "not found" moves on to the next library. A hit ends the search, and so does any other
    // error, so that a broken library is not silently passed over.
    if (r != -ESRCH) return r;
  }
  return -ESRCH;
}

// ---- "lib"

long ZOT_CmdImpl_LibCmd(int argc, char **argv, ZOT_Cmd_GetCharProc, ZOT_Ref,
                        ZOT_Cmd_PrintProc printProc, ZOT_Ref printData, ZOT_Ref) {
  Reason why;
  ZOT_sigset_t caller;
  ZOT_ERes res = lockForLoaderCommand(&caller, &why);
  if (res >= 0) {
    res = 0;
    // The mode applies to the names that follow it: "lib a -delete b -add c" adds a, removes b and
    // adds c. The first error stops the loop, but changes already made stay.
    bool deleting = false;
    for (int i = 1; i < argc && res >= 0; i++) {
      const char *a = argv[i];
      if (strcmp(a, "-v") == 0 || strcmp(a, "-verbose") == 0) {
      } else if (strcmp(a, "-clear") == 0) {
        // Always removes the head. LibDelete unlinks the entry before it frees anything, so each
        // pass shortens the list and the loop ends.
        while (ZOT_CmdImpl_libEntries && res >= 0) {
          res = ZOT_CmdImpl_LibDelete(ZOT_CmdImpl_libEntries->le_name, &caller, kForever);
          if (res < 0) why.set("Internal error %ld.1\n", res);
        }
        deleting = false;
      } else if (strcmp(a, "-delete") == 0) {
        deleting = true;
      } else if (strcmp(a, "-add") == 0) {
        deleting = false;
      } else if (a[0] == '-') {
        why.set("Bad flag %s\n", a);
        res = -EINVAL;
      } else if (deleting) {
        res = ZOT_CmdImpl_LibDelete(a, &caller, kForever);
        // Deleting a library that is not in the list counts as success.
        if (res == -ESRCH) res = 0;
        if (res < 0) why.set("Internal error %ld.1\n", res);
      } else {
        // A name already in the list is left where it is, so adding it again does not move it to
        // the front of the search order.
        res = ZOT_CmdImpl_LibFind(a);
        if (res == -ESRCH) {
          res = ZOT_CmdImpl_LibAdd(a, &caller, kForever);
          if (res < 0) why.set("Cannot create library %s\n", a);
        } else if (res < 0) {
          why.set("Internal error %ld.2\n", res);
        }
      }
    }
    ZOT_IL_Unlock();
  }
  // Printed after the unlock, so that a slow output descriptor does not hold up other users of the
  // loader.
  if (res < 0) printProc(printData, "%s\n", why.buf);
  // lockForLoaderCommand stored the mask even when the lock failed, so this restore is right on
  // both paths.
  ZOT_Th_SetSigMask(&caller, nullptr);
  return res;
}

// ---- "load"

long ZOT_CmdImpl_LoadCmd(int argc, char **argv, ZOT_Cmd_GetCharProc, ZOT_Ref,
                         ZOT_Cmd_PrintProc printProc, ZOT_Ref printData, ZOT_Ref) {
  // The files form one batch: they are committed together after the last has loaded, and the first
  // failure aborts them all.
  Reason why;
  ZOT_sigset_t caller;
  ZOT_ERes res = lockForLoaderCommand(&caller, &why);
  if (res >= 0) {
    res = 0;
    unsigned long offset = 0;
    for (int i = 1; i < argc && res >= 0; i++) {
      const char *a = argv[i];
      if (strcmp(a, "-offset") == 0) {
        if (i + 1 >= argc) {
          why.set("Missing offset\n");
          res = -EINVAL;
        } else {
          // The number is the next argument and is consumed here. Base 0 applies, so "0x200" and
          // "512" mean the same offset.
          offset = (unsigned long)ZOT_CmdImpl_StrToL(argv[++i], nullptr, 0);
        }
        continue;
      }
      ZOT_DataSource_ObjPtr ds = nullptr;
      res = ZOT_DataSource_FromFileName(a, offset, ZOT_Bool_false, ZOT_Bool_false, &ds,
                                        &caller, kForever);
      // An offset serves one file only: "load -offset 0x40 a b" opens a at 64 and b at 0.
      offset = 0;
      if (res < 0) {
        why.set("Cannot open %s\n", a);
        break;
      }
      ZOT_IL_LibList libs = ZOT_CmdImpl_GetLibList();
      if (!libs) {
        // The source has not been given to the loader yet, so it is released here.
        ZOT_DataSource_Free(ds, &caller, kForever);
        res = -ENOMEM;
        break;
      }
      res = ZOT_IL_Load(ds, 0, nullptr, libs, nullptr, &caller, kForever);
      ZOT_MM_Free(libs);
      if (res < 0) {
        // The loader's message is copied into the reason at once, before further loader calls are
        // made.
        why.set("Cannot load %s (%ld): %s\n", a, -res, ZOT_IL_GetErrorMsg());
        // The source is released here only after a failed load; after a successful one this
        // command does not touch it again.
        ds->ds_dsp->dsp_free(ds, &caller, kForever);
      }
    }
    if (res >= 0) {
      res = ZOT_IL_CommitLoads(&caller, kForever);
      if (res < 0) why.set("Cannot commit loads (%ld): %s\n", -res, ZOT_IL_GetErrorMsg());
    }
    // Also reached when the commit itself failed. The abort waits with everything masked, unlike
    // the calls above, so a signal the caller accepts cannot cut the clean-up short.
    if (res < 0) ZOT_IL_AbortLoads(kAllMasked, kForever);
    else res = 0;
    // Done after success and failure alike and still under the lock. Its result is ignored, so it
    // cannot hide the outcome of the load.
    ZOT_CmdImpl_LibReset(ZOT_Bool_false, &caller, kForever);
    ZOT_IL_Unlock();
  }
  if (res < 0) printProc(printData, "%s\n", why.buf);
  ZOT_Th_SetSigMask(&caller, nullptr);
  return res;
}

// ---- "whatis"

long ZOT_CmdImpl_WhatIsCallbackProc(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  WhatIsDataRep *d = (WhatIsDataRep *)data;
  // Matches beyond the 32nd are dropped. The first goes to slot 31, the next to slot 30.
  if (d->wid_i > 0) d->wid_se[--d->wid_i] = se;
  return 0;
}

long ZOT_CmdImpl_WhatIsCmd(int argc, char **argv, ZOT_Cmd_GetCharProc, ZOT_Ref,
                           ZOT_Cmd_PrintProc pr, ZOT_Ref pd, ZOT_Ref) {
  if (argc != 2) return -EINVAL;
  const char *name = argv[1];
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(kAllMasked, &old);
  ZOT_ERes res = ZOT_IL_Lock(ZOT_Bool_true, nullptr, kForever);
  if (res < 0) {
    pr(pd, "Cannot lock loadstate\n");
    ZOT_Th_SetSigMask(&old, nullptr);
    return res;
  }
  WhatIsDataRep d;
  d.wid_i = kWhatIsMax;
  res = ZOT_ILSym_GetEntriesByPattern(name, ZOT_Bool_true, ZOT_CmdImpl_WhatIsCallbackProc, &d);
  ZOT_IL_Unlock();

  pr(pd, "%s ...", name);
  // wid_i still at its starting value means that the callback never ran.
  if (res < 0 || d.wid_i == kWhatIsMax) {
    pr(pd, " undefined\n");
  } else {
    // Runs from the top slot down to wid_i, which is the order in which the matches were found.
    for (int i = kWhatIsMax - 1; i >= d.wid_i; i--) {
      ZOT_ILSym_EntryPtr se = d.wid_se[i];
      pr(pd, "\n  value 0x%lx", (unsigned long)se->se_value.sv_any);
      pr(pd, "  type 0x%lx size %ld\n", se->se_info, (long)se->se_size);
      if (se->se_nameQualifier) pr(pd, "  module %s\n", se->se_nameQualifier->se_name);
      ZOT_IL_LoadedSegment *ls = se->se_src;
      // An entry with no source segment has no file to show either, so the rest is skipped.
      if (!ls) continue;
      pr(pd, "  segment 0x%lx (%ld:%s) at 0x%lx\n", (unsigned long)ls, ls->ls_id,
         ls->ls_name ? ls->ls_name : "", (unsigned long)ls->ls_addr);
      if (ZOT_IL_LoadedFile *lf = ls->ls_lf) {
        // The name is a fresh copy, freed right after printing. It is null when the file has no
        // data source, and then an empty name is printed.
        char *fn = nameOf(lf->lf_ds);
        pr(pd, "  file 0x%lx (%ld:%s)\n", (unsigned long)lf, (long)lf->lf_seqNum, fn ? fn : "");
        freeName(fn);
      }
    }
  }
  ZOT_Th_SetSigMask(&old, nullptr);
  return res;
}

// ---- "files"

void ZOT_CmdImpl_PrintFile(ZOT_IL_LoadedFile *lf, ZOT_Cmd_PrintProc pr, ZOT_Ref pd) {
  char *fn = nameOf(lf->lf_ds);
  pr(pd, "File %ld: %s\n", (long)lf->lf_seqNum, fn ? fn : "");
  freeName(fn);
  for (ZOT_IL_LoadedSegment *ls = lf->lf_ls; ls; ls = ls->ls_next)
    pr(pd, "  seg %ld (%s): flags 0x%lx addr 0x%lx len 0x%lx\n", ls->ls_id,
       ls->ls_name ? ls->ls_name : "", ls->ls_flags, (unsigned long)ls->ls_addr, ls->ls_bytes);
}

long ZOT_CmdImpl_FilesCmd(int argc, char **, ZOT_Cmd_GetCharProc, ZOT_Ref,
                          ZOT_Cmd_PrintProc pr, ZOT_Ref pd, ZOT_Ref) {
  if (argc != 1) return -EINVAL;
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(kAllMasked, &old);
  ZOT_ERes res = ZOT_IL_Lock(ZOT_Bool_true, nullptr, kForever);
  if (res < 0) {
    pr(pd, "Cannot lock loadstate\n");
    ZOT_Th_SetSigMask(&old, nullptr);
    return res;
  }
  // The lock is held during the printing as well, because the walk follows links inside the
  // loader's own records.
  for (ZOT_IL_LoadedFile *lf = ZOT_IL_GetFirstLoadedFile(); lf; lf = lf->lf_next)
    ZOT_CmdImpl_PrintFile(lf, pr, pd);
  pr(pd, ">>><<<\n");
  // The same list backwards: files 1, 2, 3 print as 1 2 3, the marker, then 3 2 1, which shows
  // whether both directions of links agree.
  for (ZOT_IL_LoadedFile *lf = ZOT_IL_GetLastLoadedFile(); lf; lf = lf->lf_prev)
    ZOT_CmdImpl_PrintFile(lf, pr, pd);
  ZOT_IL_Unlock();
  ZOT_Th_SetSigMask(&old, nullptr);
  return res;
}

// ---- "@"

long ZOT_CmdImpl_IndirCmd(int argc, char **argv, ZOT_Cmd_GetCharProc, ZOT_Ref,
                          ZOT_Cmd_PrintProc pr, ZOT_Ref pd, ZOT_Ref) {
  bool quiet = false, verbose = false;
  int i = 1;
  // Flags end at the first argument without a leading dash, so the file names must come after
  // them.
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (strcmp(argv[i], "-q") == 0) {
      quiet = true;
    } else if (strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else {
      pr(pd, "bad flag %s\n", argv[i]);
      return -EINVAL;
    }
  }
  int nFiles = argc - i;
  // With no file a nested interactive loop runs on standard input and output, with echo only on
  // "-v". With a file it is the other way round: lines are echoed unless "-q" is given, and there
  // is no prompt.
  if (nFiles == 0)
    return ZOT_Cmd_ReadEvalPrint(ZOT_Cmd_FDGetCharProc, kStdIn, ZOT_Cmd_FDPrintProc, kStdOut,
                                 verbose, ZOT_Bool_true);
  if (nFiles > 2) return -EINVAL;
  ZOT_ERes in = ZOT_IO_Open(argv[i], O_RDONLY, 0, nullptr, kForever);
  if (in < 0) return in;
  ZOT_Ref out = pd;
  // A negative value means that no output file was opened here, so there is none to close at the
  // end.
  ZOT_ERes outFd = -1;
  if (nFiles == 2) {
    // Output is appended, so repeated runs collect in the same file; a new file gets mode 0666
    // less the umask.
    outFd = ZOT_IO_Open(argv[i + 1], O_WRONLY | O_CREAT | O_APPEND, 0666, nullptr, kForever);
    if (outFd < 0) {
      // This return bypasses the closes at the end, so the input must be closed here.
      ZOT_IO_Close((int)in, kAllMasked, kForever);
      return outFd;
    }
    out = (ZOT_Ref)(intptr_t)outFd;
  }
  // An "exit" in the command file ends only this nested loop; its value becomes the result of "@".
  ZOT_ERes res = ZOT_Cmd_ReadEvalPrint(ZOT_Cmd_FDGetCharProc, (ZOT_Ref)(intptr_t)in,
                                       ZOT_Cmd_FDPrintProc, out, !quiet, ZOT_Bool_false);
  // Only descriptors opened here are closed; the caller's output stays open. Everything is masked
  // so that no signal interrupts the close.
  ZOT_IO_Close((int)in, kAllMasked, kForever);
  if (outFd >= 0) ZOT_IO_Close((int)outFd, kAllMasked, kForever);
  return res;
}

}  // extern "C"
