// The loader inside the runtime: file data sources through the I/O layer,
// the export of the running program's own file, and the load-state lock
// between threads.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "il/il_pvt.h"
#include "testing/zt.h"
#include "zot/io.h"

namespace {

const char kDir[] = "/tmp";

// A file of the bytes 0, 1, 2, ... of the given length; its path in buf.
void makeFile(char *buf, const char *tag, int n) {
  // The process id in the name keeps test programs that run at the same time from writing over
  // each other's files. buf has to hold the directory, the tag and the id together; the callers
  // pass 128 bytes.
  ZOT_Base_sprintf(buf, "%s/il_rt_%s.%d", kDir, tag, (int)getpid());
  ZOT_ERes fd = ZOT_IO_Open(buf, O_WRONLY | O_CREAT | O_TRUNC, 0644, nullptr, ZOT_Msec_waitForever);
  ZT_CHECK(fd >= 0);
  // n may be at most 256, the size of this array. Within that range no value repeats, so a single
  // byte read back tells its exact offset in the file: 110 can only come from offset 110. The
  // tests below rest on this.
  unsigned char bytes[256];
  for (int i = 0; i < n; i++) bytes[i] = (unsigned char)i;
  ZT_CHECK_EQ(ZOT_IO_Write((int)fd, bytes, n, nullptr, ZOT_Msec_waitForever), n);
  ZOT_IO_Close((int)fd, nullptr, ZOT_Msec_waitForever);
}

ZT_CASE(FileSourceOpensOnFirstUse) {
  char path[128];
  // Nothing creates this path, so every attempt to open it ends in ENOENT.
  ZOT_Base_sprintf(path, "%s/il_rt_missing.%d", kDir, (int)getpid());
  ZOT_DataSource_ObjPtr ds = nullptr;
  // Not eager: a missing file fails at the first read only.
  ZT_CHECK_EQ(ZOT_DataSource_FromFileName(path, 0, 0, 0, &ds, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK(ds != nullptr);
  char buf[8];
  // The creation above gave 0, so the open is tried here. A read and a reset with reread both have
  // to report the negated errno.
  ZT_CHECK_EQ(ZOT_DataSource_GetData(ds, buf, 8, nullptr, ZOT_Msec_waitForever), -ENOENT);
  ZT_CHECK_EQ(ZOT_DataSource_Reset(ds, 1, nullptr, ZOT_Msec_waitForever), -ENOENT);
  // Starts as a non-null value, so that the null check below proves that the failing call itself
  // cleared the result.
  ZOT_DataSource_ObjPtr eager = (ZOT_DataSource_ObjPtr)1;
  ZT_CHECK_EQ(ZOT_DataSource_FromFileName(path, 0, 1, 0, &eager, nullptr, ZOT_Msec_waitForever),
              -ENOENT);
  ZT_CHECK(eager == nullptr);
  // The two bad arguments give different errors: -EFAULT for a null name, -EINVAL when there is
  // nowhere to store the result.
  ZT_CHECK_EQ(ZOT_DataSource_FromFileName(nullptr, 0, 0, 0, &eager, nullptr, 0), -EFAULT);
  ZT_CHECK_EQ(ZOT_DataSource_FromFileName(path, 0, 0, 0, nullptr, nullptr, 0), -EINVAL);
}

ZT_CASE(FileSourceOffsetsAndCopies) {
  char path[128];
  makeFile(path, "bytes", 200);
  ZOT_DataSource_ObjPtr ds = nullptr;
  // Offset 10 is the base of this source. Positions count from it, so position p is byte 10 + p of
  // the file, and the first byte read is 10 while GetPos starts from 0.
  ZT_CHECK_EQ(ZOT_DataSource_FromFileName(path, 10, 1, 0, &ds, nullptr, ZOT_Msec_waitForever), 0);
  unsigned char buf[16];
  ZT_CHECK_EQ(ZOT_DataSource_GetData(ds, buf, 4, nullptr, ZOT_Msec_waitForever), 4);
  ZT_CHECK_EQ(buf[0], 10);
  unsigned long pos = 0;
  ZT_CHECK_EQ(ZOT_DataSource_GetPos(ds, &pos, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(pos, 4);
  // Position 100 on base 10 is file offset 110, which is also the value stored there. The read of
  // 16 bytes then leaves the position at 116.
  ZT_CHECK_EQ(ZOT_DataSource_SetPos(ds, 100, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(ZOT_DataSource_GetData(ds, buf, 16, nullptr, ZOT_Msec_waitForever), 16);
  ZT_CHECK_EQ(buf[0], 110);
  // A copy from k reads the file from b + k, and starts at its position 0.
  ZOT_DataSource_ObjPtr d = nullptr;
  // The new base is the old base plus 50, that is 10 + 50 = 60. It does not depend on the position
  // of ds, which stands at 116 here.
  ZT_CHECK_EQ(ZOT_DataSource_Dup(ds, 50, 1, &d, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(ZOT_DataSource_GetPos(d, &pos, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(pos, 0);
  ZT_CHECK_EQ(ZOT_DataSource_GetData(d, buf, 1, nullptr, ZOT_Msec_waitForever), 1);
  ZT_CHECK_EQ(buf[0], 60);
  unsigned long off = 0;
  // With a null buffer of length 0 the call still returns the full length of the name and stores
  // the base offset, so a caller can ask for the size first.
  ZT_CHECK_EQ(ZOT_DataSource_GetName(d, nullptr, 0, &off), (long)strlen(path));
  ZT_CHECK_EQ(off, 60);
  // Closed by a reset without reread, opened again on the next read.
  ZT_CHECK_EQ(ZOT_DataSource_Reset(ds, 0, nullptr, ZOT_Msec_waitForever), 0);
  // Looks behind the object pointer at the descriptor itself, as no call used here would show that
  // the file is closed.
  ZT_CHECK_EQ(((ZOT_DataSourceImpl_ObjRep *)ds)->ids_fd, -1);
  // The reset also took the position from 116 back to 0, so the two bytes read are 10 and 11.
  ZT_CHECK_EQ(ZOT_DataSource_GetData(ds, buf, 2, nullptr, ZOT_Msec_waitForever), 2);
  ZT_CHECK_EQ(buf[1], 11);
  // The end of the file.
  ZT_CHECK_EQ(ZOT_DataSource_SetPos(d, 140, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(ZOT_DataSource_GetData(d, buf, 16, nullptr, ZOT_Msec_waitForever), 0);
  void *mp;
  ZT_CHECK_EQ(ZOT_DataSource_Map(ds, &mp, 4, nullptr, 0), -ENOSYS);
  // The source and its copy are two objects, and each needs its own free.
  ZT_CHECK_EQ(ZOT_DataSource_Free(ds, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(ZOT_DataSource_Free(d, nullptr, ZOT_Msec_waitForever), 0);
  unlink(path);
}

ZT_CASE(FileSourcesAlike) {
  char path[128];
  makeFile(path, "alike", 20);
  ZOT_DataSource_ObjPtr a = nullptr, b = nullptr, c = nullptr;
  ZOT_DataSource_FromFileName(path, 0, 0, 0, &a, nullptr, ZOT_Msec_waitForever);
  ZOT_DataSource_FromFileName(path, 0, 0, 0, &b, nullptr, ZOT_Msec_waitForever);
  ZOT_DataSource_FromFileName(path, 4, 0, 0, &c, nullptr, ZOT_Msec_waitForever);
  // Neither opened yet: alike by name and offset alone.
  ZT_CHECK_EQ(ZOT_DataSource_AlikeP(a, b, 0, nullptr, ZOT_Msec_waitForever), 1);
  // The third argument decides whether offsets count: with 0, the offsets 0 and 4 make a and c
  // differ; with 1, the same pair is alike.
  ZT_CHECK_EQ(ZOT_DataSource_AlikeP(a, c, 0, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(ZOT_DataSource_AlikeP(a, c, 1, nullptr, ZOT_Msec_waitForever), 1);
  // Once one has a status, sizes and times decide.
  ZT_CHECK_EQ(ZOT_DataSource_Reset(a, 1, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(ZOT_DataSource_AlikeP(a, b, 0, nullptr, ZOT_Msec_waitForever), 1);
  makeFile(path, "alike", 30);  // b takes a fresh status from the bigger file
  // Created after the rewrite, so its status can only come from the 30-byte file. Name and offset
  // still equal those of a, which leaves the status alone to tell them apart.
  ZOT_DataSource_ObjPtr b2 = nullptr;
  ZOT_DataSource_FromFileName(path, 0, 0, 0, &b2, nullptr, ZOT_Msec_waitForever);
  ZT_CHECK_EQ(ZOT_DataSource_AlikeP(a, b2, 0, nullptr, ZOT_Msec_waitForever), 0);
  ZOT_DataSource_ObjPtr m = nullptr;
  // Same name, and offsets are ignored in the check, yet a memory source is not alike to a file
  // source.
  ZOT_DataSource_FromMem(path, "", 0, &m);
  ZT_CHECK_EQ(ZOT_DataSource_AlikeP(a, m, 1, nullptr, ZOT_Msec_waitForever), 0);
  unlink(path);
}

ZT_CASE(FileSourceNamesAreFullPaths) {
  ZOT_DataSource_ObjPtr ds = nullptr;
  // The file need not exist: the name is completed with the current directory when the source is
  // made, and nothing is opened.
  ZT_CHECK_EQ(ZOT_DataSource_FromFileName("some/rel.o", 0, 0, 0, &ds, nullptr, ZOT_Msec_waitForever), 0);
  char *name = ZOT_DataSource_GetCopyOfName(ds);
  char *cwd = nullptr;
  ZOT_IO_GetCWD(&cwd, nullptr, ZOT_Msec_waitForever);
  char want[1024];
  ZOT_Base_sprintf(want, "%s/some/rel.o", cwd);
  ZT_CHECK_STREQ(name, want);
  // A command name is searched along PATH.
  ZOT_DataSource_ObjPtr sh = nullptr;
  ZT_CHECK_EQ(ZOT_DataSource_FromCmdName("sh", 0, 0, &sh, nullptr, ZOT_Msec_waitForever), 0);
  char *shName = sh ? ZOT_DataSource_GetCopyOfName(sh) : nullptr;
  // Only the first character and the ending are compared, because the directory in which sh is
  // found depends on PATH.
  ZT_CHECK(shName && shName[0] == '/' && strcmp(shName + strlen(shName) - 3, "/sh") == 0);
  ZOT_DataSource_ObjPtr none = nullptr;
  ZT_CHECK(ZOT_DataSource_FromCmdName("no-such-command-here", 0, 0, &none, nullptr,
                                      ZOT_Msec_waitForever) < 0);
  ZT_CHECK(none == nullptr);
}

// ---- the export of the running program and the lock between threads

long exportedFiles;
// Has to be the value the test stores in ZOT_ILRdrGlue_exportRdrID, since the exporting reader is
// picked by that id.
ZOT_ILRdr_ID exporterID(ZOT_ILRdr_TPtr) { return ZOT_ILRdrPvt_idSunE; }
long exporterFree(ZOT_ILRdr_TPtr) { return 0; }
void exporterExport(ZOT_ILRdr_TPtr self, ZOT_DataSource_ObjPtr objFile, ZOT_Bool, ZOT_Ref arg,
                    const ZOT_sigset_t *, ZOT_Msec) {
  // A file already on the list means the program was exported before, so a repeated call adds
  // nothing and the counter stays at 1.
  if (ZOT_IL_GetFirstLoadedFile()) return;
  if (ZOT_ILRdr_CreateAndLinkLoadedFile(objFile, self, arg)) exportedFiles++;
}
void exporterLoad(ZOT_ILRdr_TPtr, ZOT_DataSource_ObjPtr, ZOT_Ref, ZOT_ILSym_EntryPtr,
                  ZOT_IL_LibList, const ZOT_sigset_t *, ZOT_Msec) {
  // A load procedure returns nothing; a refusal reaches the caller only through the recorded
  // error.
  ZOT_ILRdr_SetError(ENOEXEC, 0, "not loadable here");
}
ZOT_ILRdr_TProcsRep exporterProcs = {exporterFree, exporterID, exporterLoad, exporterExport,
                                     ZOT_ILRdrCommitProc_Null, ZOT_ILRdrAbortProc_Null, nullptr};
ZOT_ILRdr_TRep exporter = {&exporterProcs};

ZT_CASE(TheExportIsTheFileActuallyRunning) {
  // A load state of its own, with only this exporter.
  ZT_CHECK_EQ(ZOT_ILPvt_CreateSymTab(), 0);
  // Empties the list of readers and clears the exported mark, so that the lock below has to run
  // the export again whatever ran earlier in this process. Both come before the registration,
  // which would otherwise be lost.
  ZOT_ILPvt_registeredReaders = nullptr;
  ZOT_ILImpl_symsExported = 0;
  ZOT_ILRdrGlue_exportRdrID = ZOT_ILRdrPvt_idSunE;
  ZT_CHECK_EQ(ZOT_ILRdr_RegisterReader(&exporter), 0);
  // Taking the lock with 1 asks for the program's symbols, and that is what calls exporterExport;
  // nothing here calls it directly.
  ZT_CHECK_EQ(ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(exportedFiles, 1);
  ZOT_IL_LoadedFile *lf = ZOT_IL_GetExportLoadedFile();
  ZT_CHECK(lf != nullptr);
  char *name = lf ? ZOT_DataSource_GetCopyOfName(lf->lf_ds) : nullptr;
  char self[1024];
  // readlink writes no terminating zero, hence the byte held back and the store below. On failure
  // n is -1 and self becomes the empty string.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  ZT_CHECK_STREQ(name, self);
  ZT_CHECK_EQ(ZOT_IL_Unlock(), 0);
}

// Filled by the forked thread and read after the join. res starts at 1, so a thread that never ran
// cannot pass for one that got the lock, which gives 0.
struct Contender {
  ZOT_ERes res = 1;
  ZOT_sigset_t maskSeen = 0;
};

void contend(ZOT_Ref data) {
  auto *c = (Contender *)data;
  // Not waiting at all: the lock is held by the initial thread.
  c->res = ZOT_IL_Lock(1, nullptr, ZOT_Msec_dontWait);
}

// Sets up no load state of its own and uses the one it finds, with exporter as the reader of the
// file it adds.
ZT_CASE(TheLockKeepsOtherThreadsOut) {
  ZT_CHECK_EQ(ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever), 0);
  Contender c;
  ZOT_Th_TPtr t = ZOT_Th_Fork(contend, &c);
  ZT_CHECK(t != nullptr);
  int code = 0;
  ZOT_Ref val = nullptr;
  // The join must come before c.res is read: the thread writes into c, which lives on this stack.
  ZT_CHECK_EQ(ZOT_Th_T_Join(t, &code, &val, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(c.res, ZOT_ERes_timeout);
  // A pending group keeps the lock.
  ZOT_DataSource_ObjPtr ds = nullptr;
  ZOT_DataSource_FromMem("x.o", "", 0, &ds);
  // A loaded file that is neither committed nor aborted makes a pending group. Unlock answers
  // -EINVAL until the abort below removes the group.
  ZT_CHECK(ZOT_ILRdr_CreateAndLinkLoadedFile(ds, &exporter, nullptr) != nullptr);
  ZT_CHECK_EQ(ZOT_IL_Unlock(), -EINVAL);
  ZT_CHECK_EQ(ZOT_IL_AbortLoads(nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(ZOT_IL_Unlock(), 0);
  Contender c2;
  t = ZOT_Th_Fork(contend, &c2);
  ZOT_Th_T_Join(t, &code, &val, nullptr, ZOT_Msec_waitForever);
  ZT_CHECK_EQ(c2.res, 0);
  // The second thread took the lock and ended without releasing it, so the release is done here,
  // by the initial thread.
  ZT_CHECK_EQ(ZOT_IL_Unlock(), 0);
}

}  // namespace
