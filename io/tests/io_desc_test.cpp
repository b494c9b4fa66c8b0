// The descriptor model: numbering, local slots, references across threads,
// duplication, fcntl, and close while another thread waits.
#include "io/tests/io_test.h"

using namespace iot;

namespace {

int openNull() { return (int)ZOT_IO_Open("/dev/null", O_RDWR, 0, nullptr, kForever); }

}  // namespace

ZT_CASE(standard_entries_are_globals_16_17_18) {
  ZT_CHECK_EQ(ZOT_IO_gfdStd[0], 16);
  ZT_CHECK_EQ(ZOT_IO_gfdStd[1], 17);
  ZT_CHECK_EQ(ZOT_IO_gfdStd[2], 18);
  auto *ld = (ZOT_IOLcl_DataRep *)ZOT_ThData_Get()->td__ioData;
  for (int i = 0; i < 3; i++) {
    ZT_CHECK_EQ(ld->ld_lde[i].lde_gfd, 16 + i);
    ZT_CHECK_EQ(hostFD(i), i);
    ZT_CHECK_EQ(hostFD(16 + i), i);
  }
  ZT_CHECK_EQ(ld->ld_nOpen, 3);
}

ZT_CASE(open_close_open_reuses_local_3_with_a_later_global_number) {
  int a = openNull();
  ZT_CHECK_EQ(a, 3);
  int ga = ZOT_IOImpl_GDEPtrFromFD(a)->gde_gfd;
  ZT_CHECK_EQ(ZOT_IO_Close(a, nullptr, kForever), 0);
  int b = openNull();
  ZT_CHECK_EQ(b, 3);
  int gb = ZOT_IOImpl_GDEPtrFromFD(b)->gde_gfd;
  ZT_CHECK(gb > ga);
  ZT_CHECK_EQ(ZOT_IO_Close(b, nullptr, kForever), 0);
  ZT_CHECK_EQ(ZOT_IO_Close(b, nullptr, kForever), -EBADF);
}

ZT_CASE(every_layer_descriptor_is_close_on_exec) {
  int fds[2];
  ZT_CHECK_EQ(ZOT_IO_Pipe(fds, nullptr, kForever), 0);
  int f = openNull();
  int hds[3] = {hostFD(fds[0]), hostFD(fds[1]), hostFD(f)};
  for (int hd : hds) {
    ZOT_ThCrSec_EnterSys();
    int fdflags = fcntl(hd, F_GETFD);
    ZOT_ThCrSec_ExitSys();
    ZT_CHECK(fdflags & FD_CLOEXEC);
  }
  // The layer's own flag is what F_GETFD answers.
  int ans = -1;
  ZT_CHECK_EQ(ZOT_IO_FCntl(f, F_GETFD, nullptr, &ans, nullptr, kForever), 0);
  ZT_CHECK_EQ(ans, 0);
  ZOT_IO_Close(fds[0], nullptr, kForever);
  ZOT_IO_Close(fds[1], nullptr, kForever);
  ZOT_IO_Close(f, nullptr, kForever);
}

ZT_CASE(sixteen_locals_then_open_emfile_and_dup_enfile) {
  int fds[16];
  int n = 0;
  for (int i = 3; i < 16; i++) fds[n++] = openNull();
  for (int i = 0; i < n; i++) ZT_CHECK_EQ(fds[i], i + 3);
  ZT_CHECK_EQ(ZOT_IO_Open("/dev/null", O_RDONLY, 0, nullptr, kForever), -EMFILE);
  ZT_CHECK_EQ(ZOT_IO_Dup(0, nullptr, kForever), -ENFILE);
  int p[2];
  ZT_CHECK_EQ(ZOT_IO_Pipe(p, nullptr, kForever), -ENFILE);
  ZOT_IO_Close(15, nullptr, kForever);
  // One slot is not enough for a pipe.
  ZT_CHECK_EQ(ZOT_IO_Pipe(p, nullptr, kForever), -ENFILE);
  for (int i = 3; i < 15; i++) ZT_CHECK_EQ(ZOT_IO_Close(i, nullptr, kForever), 0);
  ZT_CHECK_EQ(((ZOT_IOLcl_DataRep *)ZOT_ThData_Get()->td__ioData)->ld_nOpen, 3);
}

ZT_CASE(dup_and_dup2) {
  int f = openNull();
  ZT_CHECK_EQ(ZOT_IO_FCntl(f, F_SETFD, (ZOT_Ref)1, nullptr, nullptr, kForever), 0);
  int d = (int)ZOT_IO_Dup(f, nullptr, kForever);
  ZT_CHECK_EQ(d, f + 1);
  ZT_CHECK_EQ(ZOT_IOImpl_GDEPtrFromFD(d), ZOT_IOImpl_GDEPtrFromFD(f));
  int ans = -1;
  ZOT_IO_FCntl(d, F_GETFD, nullptr, &ans, nullptr, kForever);
  ZT_CHECK_EQ(ans, 1);  // copied from the source slot
  ZT_CHECK_EQ(ZOT_IOImpl_GDEPtrFromFD(f)->gde_refCnt, 2u);

  ZT_CHECK_EQ(ZOT_IO_Dup2(f, f, nullptr, kForever), f);
  ZT_CHECK_EQ(ZOT_IO_Dup2(f, 16, nullptr, kForever), -EBADF);
  ZT_CHECK_EQ(ZOT_IO_Dup2(14, 9, nullptr, kForever), -EBADF);
  // Dup2 onto an occupied slot closes what was there.
  int g = openNull();
  int hg = hostFD(g);
  ZT_CHECK_EQ(ZOT_IO_Dup2(f, g, nullptr, kForever), g);
  ZT_CHECK(!hostFDOpen(hg));
  ZT_CHECK_EQ(ZOT_IOImpl_GDEPtrFromFD(g), ZOT_IOImpl_GDEPtrFromFD(f));
  int hf = hostFD(f);
  ZOT_IO_Close(f, nullptr, kForever);
  ZOT_IO_Close(d, nullptr, kForever);
  ZT_CHECK(hostFDOpen(hf));
  ZOT_IO_Close(g, nullptr, kForever);
  ZT_CHECK(!hostFDOpen(hf));
}

ZT_CASE(global_numbers_hold_their_own_reference) {
  int f = openNull();
  int hd = hostFD(f);
  int gfd = ZOT_IOImpl_GDEPtrFromFD(f)->gde_gfd;
  // A global number that only a local slot refers to cannot be closed.
  ZT_CHECK_EQ(ZOT_IO_Close(gfd, nullptr, kForever), -EBADF);
  ZT_CHECK(hostFDOpen(hd));
  int g = (int)ZOT_IO_GlobalFDFromFD(f);
  ZT_CHECK_EQ(g, gfd);
  ZT_CHECK_EQ(ZOT_IO_Close(f, nullptr, kForever), 0);
  ZT_CHECK(hostFDOpen(hd));
  ZOT_stat st;
  ZT_CHECK_EQ(ZOT_IO_FStat(g, &st, nullptr, kForever), 0);
  ZT_CHECK_EQ(ZOT_IO_Close(g, nullptr, kForever), 0);
  ZT_CHECK(!hostFDOpen(hd));
  ZT_CHECK_EQ(ZOT_IO_FStat(g, &st, nullptr, kForever), -EBADF);
  ZT_CHECK_EQ(ZOT_IO_FStat(-1, &st, nullptr, kForever), -EBADF);
  ZT_CHECK_EQ(ZOT_IO_FStat(ZOT_IO_gfdLim, &st, nullptr, kForever), -EBADF);
}

// ---- fcntl ----
struct FCntlCase {
  int cmd;
  long arg;
  ZOT_ERes res;
  int answer;  // checked when res is 0 and answer is not -1
};

ZT_CASE(fcntl_table) {
  int fds[2];
  ZT_CHECK_EQ(ZOT_IO_Pipe(fds, nullptr, kForever), 0);
  int fd = fds[0];
  ZOT_ThCrSec_EnterSys();
  int pid = getpid();
  ZOT_ThCrSec_ExitSys();
  const FCntlCase cases[] = {
      {F_GETFD, 0, 0, 0},
      {F_SETFD, 1, 0, -1},
      {F_GETFD, 0, 0, 1},
      {F_SETFD, 2, -EINVAL, -1},
      {F_SETFD, 0, 0, -1},
      {F_GETFL, 0, 0, 0},
      {F_SETFL, O_APPEND, 0, -1},
      {F_GETFL, 0, 0, O_APPEND},
      {F_SETFL, O_APPEND | O_NONBLOCK, 0, -1},
      {F_GETFL, 0, 0, O_APPEND | O_NONBLOCK},
      {F_SETFL, O_ASYNC, -EINVAL, -1},
      {F_SETFL, O_RDWR, -EINVAL, -1},
      {F_GETFL, 0, 0, O_APPEND | O_NONBLOCK},
      {F_SETFL, 0, 0, -1},
      {F_GETFL, 0, 0, 0},
      {F_DUPFD, 0, -ENOSYS, -1},
      {F_DUPFD_CLOEXEC, 0, -ENOSYS, -1},
      {F_GETLK, 0, -ENOSYS, -1},
      {F_SETLK, 0, -ENOSYS, -1},
      {F_SETLKW, 0, -ENOSYS, -1},
      {F_GETOWN, 0, 0, pid},  // passed to the host: the layer's signal owner
  };
  for (const FCntlCase &c : cases) {
    int ans = -1;
    ZOT_ERes r = ZOT_IO_FCntl(fd, c.cmd, (ZOT_Ref)c.arg, &ans, nullptr, kForever);
    if (r != c.res || (r == 0 && c.answer != -1 && ans != c.answer))
      ZT_FAIL_AT("fcntl cmd %d arg 0x%lx: %ld answer %d, expected %ld answer %d", c.cmd, c.arg,
                 r, ans, c.res, c.answer);
  }
  ZT_CHECK_EQ(ZOT_IO_FCntl(-1, F_GETFD, nullptr, nullptr, nullptr, kForever), -EBADF);
  ZT_CHECK_EQ(ZOT_IO_FCntl(14, F_GETFD, nullptr, nullptr, nullptr, kForever), -EBADF);

  // A first wait asks for readiness signals (it ends at once: the deadline
  // has passed).
  char c;
  ZT_CHECK_EQ(ZOT_IO_Read(fd, &c, 1, nullptr, 0), ZOT_ERes_timeout);
  ZT_CHECK(hostFdinfoFlags(hostFD(fd)) & O_ASYNC);
  // The caller's O_APPEND reaches the host without clearing the layer's
  // own O_NONBLOCK and O_ASYNC.
  ZT_CHECK_EQ(ZOT_IO_FCntl(fd, F_SETFL, (ZOT_Ref)O_APPEND, nullptr, nullptr, kForever), 0);
  long fl = hostFdinfoFlags(hostFD(fd));
  ZT_CHECK(fl >= 0);
  ZT_CHECK(fl & O_NONBLOCK);
  ZT_CHECK(fl & O_ASYNC);
  ZT_CHECK(fl & O_APPEND);
  // So a read of the empty pipe still waits instead of blocking the
  // process: it gives the deadline's answer.
  ZT_CHECK_EQ(ZOT_IO_Read(fd, &c, 1, nullptr, 0), ZOT_ERes_timeout);
  ZT_CHECK_EQ(ZOT_IO_FCntl(fd, F_SETFL, (ZOT_Ref)0, nullptr, nullptr, kForever), 0);
  fl = hostFdinfoFlags(hostFD(fd));
  ZT_CHECK(fl & O_NONBLOCK);
  ZT_CHECK(!(fl & O_APPEND));
  ZOT_IO_Close(fds[0], nullptr, kForever);
  ZOT_IO_Close(fds[1], nullptr, kForever);
}

// ---- references across threads ----
namespace life {
Gate started, mayExit;
int seenFD;
char seen[4];
ZOT_ERes readRes;
void child(ZOT_Ref) {
  started.release();
  mayExit.wait();
  // The inherited local number still leads to the file.
  readRes = ZOT_IO_Read(seenFD, seen, 3, nullptr, kForever);
}
}  // namespace life

ZT_CASE(an_inherited_local_keeps_the_host_descriptor_until_the_thread_exits) {
  using namespace life;
  char *dir = tempDir();
  char path[300];
  ZOT_Base_sprintf(path, "%s/f", dir);
  int w = (int)ZOT_IO_Open(path, O_WRONLY | O_CREAT, 0600, nullptr, kForever);
  ZT_CHECK_EQ(ZOT_IO_Write(w, "abc", 3, nullptr, kForever), 3);
  ZOT_IO_Close(w, nullptr, kForever);
  int fd = (int)ZOT_IO_Open(path, O_RDONLY, 0, nullptr, kForever);
  ZT_CHECK_EQ(fd, 3);
  seenFD = fd;
  int hd = hostFD(fd);
  ZOT_Th_TPtr b = fork(child);
  started.wait();
  ZT_CHECK_EQ(ZOT_IOImpl_GDEPtrFromFD(fd)->gde_refCnt, 2u);
  ZT_CHECK_EQ(ZOT_IO_Close(fd, nullptr, kForever), 0);
  ZT_CHECK(hostFDOpen(hd));
  mayExit.release();
  join(b);
  ZT_CHECK_EQ(readRes, 3);
  ZT_CHECK(!memcmp(seen, "abc", 3));
  ZT_CHECK(!hostFDOpen(hd));
  removeTree(dir);
}

// ---- close while another thread waits ----
namespace closing {
int gfd;
ZOT_ERes res;
Gate reading;
void reader(ZOT_Ref) {
  char buf[8];
  reading.release();
  res = ZOT_IO_Read(gfd, buf, sizeof buf, nullptr, kForever);
}
}  // namespace closing

ZT_CASE(closing_the_last_reference_wakes_a_waiter_with_ebadf) {
  using namespace closing;
  int fds[2];
  ZT_CHECK_EQ(ZOT_IO_Pipe(fds, nullptr, kForever), 0);
  gfd = (int)ZOT_IO_GlobalFDFromFD(fds[0]);
  ZOT_IO_Close(fds[0], nullptr, kForever);
  res = 1;
  ZOT_Th_TPtr t = fork(reader);
  reading.wait();
  sleepMs(100);  // the reader is waiting by now
  ZT_CHECK_EQ(res, 1);
  ZT_CHECK_EQ(ZOT_IO_Close(gfd, nullptr, kForever), 0);
  join(t);
  ZT_CHECK_EQ(res, -EBADF);
  ZT_CHECK_EQ(ZOT_IOGblUFS_pollfdCnt, 0);
  ZOT_IO_Close(fds[1], nullptr, kForever);
}

ZT_CASE(a_new_thread_refers_to_the_standard_entries) {
  struct R {
    static void body(ZOT_Ref p) {
      auto *ld = (ZOT_IOLcl_DataRep *)ZOT_ThData_Get()->td__ioData;
      int *out = (int *)p;
      for (int i = 0; i < 3; i++) out[i] = ld->ld_lde[i].lde_gfd;
      out[3] = ld->ld_nOpen;
    }
  };
  int out[4] = {0, 0, 0, 0};
  join(fork(R::body, out));
  ZT_CHECK_EQ(out[0], 16);
  ZT_CHECK_EQ(out[1], 17);
  ZT_CHECK_EQ(out[2], 18);
  ZT_CHECK_EQ(out[3], 3);
  // Its exit dropped its references: the standard entries hold the
  // global one and the first threads' local ones.
  ZT_CHECK(ZOT_IOGbl_gde[16]->gde_gRefCnt == 1);
}
