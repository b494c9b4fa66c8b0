// libFuzzer target for the a.out reader and the ranlib library, through
// memory sources.  An input that begins like an archive becomes a library:
// every name of its directory is looked up and its member loaded (pulling
// further members from the same library); any other input is loaded as an
// object.  Whatever loads is committed, so that relocations are applied, or
// aborted.  Each input gets a fresh load state, and everything of the old
// one is given back.
//
// The program exports every name that begins with 'h' (at addresses below
// 4 GiB), so that objects can bind to it; any other undefined name must come
// from the library or fails the load.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "il/aout_pvt.h"

namespace {

long progGetEntries(ZOT_ILRdr_TPtr, ZOT_IL_LoadedFile *lf, const char *pattern,
                    ZOT_Bool caseSensitive, ZOT_ILSym_GetEntriesCallbackProc proc,
                    ZOT_Ref data) {
  if (!caseSensitive || strchr(pattern, '*')) return -ENOSYS;
  if (pattern[0] != 'h') return 0;
  auto *se = (ZOT_ILSym_EntryPtr)ZOT_ILRdr_Malloc(sizeof(ZOT_ILSym_EntryRep));
  if (!se) return -ENOMEM;
  memset(se, 0, sizeof *se);
  se->se_info = 0x0121;
  se->se_name = (char *)pattern;
  se->se_value.sv_abs = 0x400000 + (ZOT_ILPvt_HashFromSym(pattern) & 0xffff) * 16;
  se->se_src = lf->lf_lsAbsolute;
  return proc(se, data);
}

long progFree(ZOT_ILRdr_TPtr) { return 0; }
ZOT_ILRdr_ID progID(ZOT_ILRdr_TPtr) { return 0x46555a5a; }  // "FUZZ"
void progLoad(ZOT_ILRdr_TPtr, ZOT_DataSource_ObjPtr, ZOT_Ref, ZOT_ILSym_EntryPtr,
              ZOT_IL_LibList, const ZOT_sigset_t *, ZOT_Msec) {
  ZOT_ILRdr_SetError(EINVAL, 0, "Cannot load (file format error)");
}
void progExport(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr ds, ZOT_Bool, ZOT_Ref rdrArg,
                const ZOT_sigset_t *, ZOT_Msec) {
  if (!ZOT_IL_GetFirstLoadedFile()) ZOT_ILRdr_CreateAndLinkLoadedFile(ds, self, rdrArg);
}
void progNothing(ZOT_ILRdr_TPtr, ZOT_IL_LoadedFile *, const ZOT_sigset_t *, ZOT_Msec) {
  ZOT_ILRdr_ClearError();
}

ZOT_ILRdr_TProcsRep progProcs = {progFree, progID, progLoad, progExport,
                                 progNothing, progNothing, progGetEntries};
ZOT_ILRdr_TRep progRdr = {&progProcs};
const char kProg[] = "prog";

void freshState() {
  ZOT_ILPvt_registeredReaders = nullptr;
  ZOT_ILImpl_symsExported = 0;
  ZOT_ILImpl_exportDataSourcePtr = nullptr;
  if (ZOT_ILPvt_CreateSymTab() < 0) __builtin_trap();
  ZOT_ILRdr_RegisterReader(&ZOT_ILRdrADotOutImpl_rdr);
  ZOT_ILRdr_RegisterReader(&progRdr);
  ZOT_ILRdrGlue_exportRdrID = 0x46555a5a;
  ZOT_DataSource_ObjPtr ds = nullptr;
  ZOT_DataSource_FromMem("/bin/prog", kProg, sizeof kProg, &ds);
  ZOT_IL_SetExportSource(ds);
  if (ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever) < 0) __builtin_trap();
}

// Gives back the segment memory (in the low arena), then every object of
// the memory provider: what the loader keeps for the life of the process
// (committed files, load summaries, library records, sources) goes as well.
void dropState() {
  ZOT_ILZone_Revert(ZOT_ILPvt_symTab->pst_zoneSegments, ZOT_ILZone_RevertInfo_freeEverything);
  ZOT_ILPvt_symTab = nullptr;
  ZOT_ILPvt_registeredReaders = nullptr;
  ZOT_MMImpl_DefaultObjHdrRep *heads[] = {&ZOT_MMImpl_defaultObjListHead,
                                          &ZOT_MMImpl_defaultPtrFreeObjListHead};
  for (ZOT_MMImpl_DefaultObjHdrRep *head : heads) {
    while (head->doh_next != head) {
      ZOT_MMImpl_DefaultObjHdrRep *h = head->doh_next;
      h->doh_prev->doh_next = h->doh_next;
      h->doh_next->doh_prev = h->doh_prev;
      free(h);
    }
  }
}

// Loads and commits (or aborts) one source.
void loadOne(ZOT_DataSource_ObjPtr ds, ZOT_IL_LibList libs) {
  if (ZOT_IL_Load(ds, 0, nullptr, libs, nullptr, nullptr, ZOT_Msec_waitForever) >= 0 &&
      ZOT_IL_CommitLoads(nullptr, ZOT_Msec_waitForever) >= 0)
    return;
  ZOT_IL_AbortLoads(nullptr, ZOT_Msec_waitForever);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  freshState();
  ZOT_DataSource_ObjPtr ds = nullptr;
  ZOT_DataSource_FromMem("input", data, size, &ds);
  if (size >= 8 && memcmp(data, "!<arch>\n", 8) == 0) {
    ZOT_ILLib_ObjPtr lib = nullptr;
    if (ZOT_ILLibRanlib_Create(ds, &lib, size & 1, nullptr, ZOT_Msec_waitForever) >= 0) {
      ZOT_ILLib_ObjPtr libs[] = {lib, nullptr};
      ZOT_ILSym_EntryRep ref = {};
      ref.se_name = (char *)"not in any directory";
      lib->ill_procs->illp_lookup(lib, &ref, nullptr, nullptr, nullptr, nullptr,
                                  ZOT_Msec_waitForever);
      auto *d = (ZOT_ILLibRanlib_DataRep *)lib->ill_data;
      for (unsigned long i = 0; d->illrl_createRes == 0 && i < d->illrl_nSymEntries && i < 16;
           i++) {
        ref.se_name = (char *)d->illrl_allSymEntries[i].rlse_ran.ran_name;
        ZOT_DataSource_ObjPtr member = nullptr;
        if (lib->ill_procs->illp_lookup(lib, &ref, &member, nullptr, nullptr, nullptr,
                                        ZOT_Msec_waitForever) == 0)
          loadOne(member, libs);
      }
      lib->ill_procs->illp_free(lib, nullptr, ZOT_Msec_waitForever);
    }
  } else if (ds) {
    loadOne(ds, nullptr);
  }
  dropState();
  return 0;
}
