// Readiness waits: a thread that waits for a descriptor blocks only itself
// and wakes promptly when the descriptor becomes ready, for every kind of
// descriptor; transfers that meet a deadline keep what they moved.
//
// Promptness is measured on the runtime clock, which advances by one tick
// per 50 ms tick handled, so a loaded machine slows both sides alike.
#include <sys/eventfd.h>

#include "io/tests/io_test.h"

using namespace iot;

namespace {

// A thread that keeps running while others wait.
struct Spinner {
  volatile bool stop = false;
  volatile unsigned long count = 0;
  static void body(ZOT_Ref p) {
    auto *s = (Spinner *)p;
    while (!s->stop) {
      s->count = s->count + 1;
      ZOT_Th_T_YieldTo(nullptr);
    }
  }
};

// What the waiting thread saw.
struct Wait {
  int fd;
  size_t n;
  char *buf;
  ZOT_ERes res = 1;
  ZOT_Msec doneAt = 0;
  bool read = true;
  Gate started;
  static void body(ZOT_Ref p) {
    auto *w = (Wait *)p;
    w->started.release();
    if (w->read) {
      w->res = ZOT_IO_Read(w->fd, w->buf, w->n, nullptr, kForever);
    } else {
      // A terminal takes a write in parts: go on as a caller would.
      size_t total = 0;
      ZOT_ERes r = 0;
      while (total < w->n &&
             (r = ZOT_IO_Write(w->fd, w->buf + total, w->n - total, nullptr, kForever)) > 0)
        total += (size_t)r;
      w->res = total == w->n ? (ZOT_ERes)total : r;
    }
    w->doneAt = now();
  }
};

enum What { kInput, kOutputSpace, kEndOfFile };
const char *const kWhatNames[] = {"input", "output space", "end of file"};

// Starts the waiter, lets it wait for a while, makes the event happen and
// checks that the waiter woke promptly and that the spinner ran meanwhile.
void runCase(Kind k, What what, const char *dir) {
  Pair p = makePair(k, dir);
  if (p.rd < 0 || p.wr < 0) {
    ZT_FAIL_AT("%s: no pair", kKindNames[k]);
    return;
  }
  Spinner spin;
  ZOT_Th_TPtr st = fork(Spinner::body, &spin);
  static char big[1 << 20];
  char small[16];
  Wait w;
  if (what == kOutputSpace) {
    // More than any of these kinds buffers: the writer must wait for room.
    memset(big, 'x', sizeof big);
    w.fd = p.wr;
    w.buf = big;
    w.n = sizeof big;
    w.read = false;
  } else {
    w.fd = p.rd;
    w.buf = small;
    w.n = 5;
  }
  ZOT_Th_TPtr wt = fork(Wait::body, &w);
  w.started.wait();
  sleepMs(200);
  unsigned long spunBefore = spin.count;
  sleepMs(200);
  bool waited = w.res == 1;
  bool spun = spin.count > spunBefore;
  ZOT_Msec eventAt = now();
  size_t drained = 0;
  if (what == kInput) {
    ZOT_IO_Write(p.wr, "hello", 5, nullptr, kForever);
  } else if (what == kEndOfFile) {
    ZOT_IO_Close(p.wr, nullptr, kForever);
    p.wr = -1;
  } else {
    // Drain everything the writer sends.
    static char sink[65536];
    while (drained < sizeof big) {
      ZOT_ERes r = ZOT_IO_Read(p.rd, sink, sizeof sink, nullptr, ZOT_Th_WakeMsec(5000));
      if (r <= 0) break;
      drained += (size_t)r;
    }
  }
  join(wt);
  spin.stop = true;
  join(st);
  const char *kn = kKindNames[k], *wn = kWhatNames[what];
  if (!waited) ZT_FAIL_AT("%s %s: did not wait (res %ld)", kn, wn, w.res);
  if (!spun) ZT_FAIL_AT("%s %s: no other thread ran during the wait", kn, wn);
  if ((int32_t)(w.doneAt - eventAt) > 100)
    ZT_FAIL_AT("%s %s: woke %d ms after the event", kn, wn, (int)(w.doneAt - eventAt));
  if (what == kInput && (w.res != 5 || memcmp(small, "hello", 5) != 0))
    ZT_FAIL_AT("%s input: read %ld", kn, w.res);
  if (what == kOutputSpace && (w.res != (ZOT_ERes)sizeof big || drained != sizeof big))
    ZT_FAIL_AT("%s output: wrote %ld, drained %ld", kn, w.res, (long)drained);
  // A pty's master sees the slave's close as an error; the others as 0.
  if (what == kEndOfFile && !(w.res == 0 || (k == kPty && w.res == -EIO)))
    ZT_FAIL_AT("%s end of file: read %ld", kn, w.res);
  ZOT_IO_Close(p.rd, nullptr, kForever);
  if (p.wr >= 0) ZOT_IO_Close(p.wr, nullptr, kForever);
}

}  // namespace

ZT_CASE(readiness_matrix) {
  char *dir = tempDir();
  for (int k = 0; k < kKinds; k++)
    for (int what = kInput; what <= kEndOfFile; what++) runCase((Kind)k, (What)what, dir);
  ZT_CHECK_EQ(ZOT_IOGblUFS_pollfdCnt, 0);
  removeTree(dir);
}

// An eventfd raises no readiness signal: while a thread waits on one the
// set is polled at every switch, so the waiter wakes within a tick.
ZT_CASE(a_silent_descriptor_wakes_within_a_tick) {
  ZOT_ThCrSec_EnterSys();
  int efd = eventfd(0, EFD_CLOEXEC);
  ZOT_ThCrSec_ExitSys();
  int g = bindHost(efd);
  ZT_CHECK(g >= 16);
  Spinner spin;
  ZOT_Th_TPtr st = fork(Spinner::body, &spin);
  uint64_t v = 0;
  Wait w;
  w.fd = g;
  w.buf = (char *)&v;
  w.n = sizeof v;
  ZOT_Th_TPtr wt = fork(Wait::body, &w);
  w.started.wait();
  sleepMs(300);
  ZT_CHECK_EQ(w.res, 1);
  // Its first wait asked for readiness signals, and the host refused.
  ZT_CHECK(ZOT_IOGblUFS_waitReadyInfo[efd].ufswri_armed);
  ZT_CHECK(ZOT_IOGblUFS_waitReadyInfo[efd].ufswri_silent);
  ZT_CHECK_EQ(ZOT_IOGblUFSImpl_silentCnt, 1);
  ZOT_Msec eventAt = now();
  uint64_t one = 7;
  ZOT_ThCrSec_EnterSys();
  ssize_t n = write(efd, &one, sizeof one);
  ZOT_ThCrSec_ExitSys();
  ZT_CHECK_EQ(n, 8);
  join(wt);
  spin.stop = true;
  join(st);
  ZT_CHECK_EQ(w.res, 8);
  ZT_CHECK_EQ(v, 7u);
  ZT_CHECK((int32_t)(w.doneAt - eventAt) <= 50);
  ZT_CHECK_EQ(ZOT_IOGblUFSImpl_silentCnt, 0);
  ZOT_IO_Close(g, nullptr, kForever);
}

ZT_CASE(the_answer_of_wait_ready) {
  int fds[2];
  ZT_CHECK_EQ(ZOT_IO_Pipe(fds, nullptr, kForever), 0);
  // Output space at once; no input before the deadline.
  ZT_CHECK_EQ(ZOT_IO_WaitReady(fds[1], 4, nullptr, kForever), 4);
  ZT_CHECK_EQ(ZOT_IO_WaitReady(fds[0], 1, nullptr, ZOT_Th_WakeMsec(100)), ZOT_ERes_timeout);
  ZT_CHECK_EQ(ZOT_IO_WaitReady(fds[0], 1, nullptr, 0), ZOT_ERes_timeout);
  // Nothing waitable asked: what there is, without waiting.
  ZT_CHECK_EQ(ZOT_IO_WaitReady(fds[0], 16 | 32, nullptr, kForever), 0);
  ZOT_IO_Write(fds[1], "x", 1, nullptr, kForever);
  ZT_CHECK_EQ(ZOT_IO_WaitReady(fds[0], 1 | 4, nullptr, kForever), 1);
  // A closed writer: hang-up, whatever was asked.
  ZOT_IO_Close(fds[1], nullptr, kForever);
  ZT_CHECK_EQ(ZOT_IO_WaitReady(fds[0], 2, nullptr, kForever), 32);
  ZOT_IO_Close(fds[0], nullptr, kForever);
}

// ---- partial transfers and deadlines ----
ZT_CASE(a_read_that_meets_its_deadline_keeps_what_it_read) {
  int fds[2];
  ZT_CHECK_EQ(ZOT_IO_Pipe(fds, nullptr, kForever), 0);
  static char out[16384], in[40000];
  for (size_t i = 0; i < sizeof out; i++) out[i] = (char)(i * 7);
  ZT_CHECK_EQ(ZOT_IO_Write(fds[1], out, sizeof out, nullptr, kForever), 16384);
  // One full chunk, then nothing until the deadline.
  ZT_CHECK_EQ(ZOT_IO_Read(fds[0], in, sizeof in, nullptr, ZOT_Th_WakeMsec(150)), 16384);
  ZT_CHECK(!memcmp(in, out, sizeof out));
  // The deadline's answer comes with the next call.
  ZT_CHECK_EQ(ZOT_IO_Read(fds[0], in, sizeof in, nullptr, ZOT_Th_WakeMsec(100)),
              ZOT_ERes_timeout);
  ZOT_IO_Close(fds[0], nullptr, kForever);
  ZOT_IO_Close(fds[1], nullptr, kForever);
}

ZT_CASE(a_write_that_meets_its_deadline_reports_what_it_wrote) {
  int fds[2];
  ZT_CHECK_EQ(ZOT_IO_Pipe(fds, nullptr, kForever), 0);
  static char out[300000], in[300000];
  for (size_t i = 0; i < sizeof out; i++) out[i] = (char)(i * 13 + 1);
  ZOT_ERes w = ZOT_IO_Write(fds[1], out, sizeof out, nullptr, ZOT_Th_WakeMsec(150));
  ZT_CHECK(w > 0 && w < (ZOT_ERes)sizeof out);
  // Every byte reported is in the pipe, and none besides.
  size_t got = 0;
  for (;;) {
    ZOT_ERes r = ZOT_IO_Read(fds[0], in + got, sizeof in - got, nullptr, 0);
    if (r <= 0) break;
    got += (size_t)r;
  }
  ZT_CHECK_EQ((long)got, w);
  ZT_CHECK(!memcmp(in, out, got));
  ZOT_IO_Close(fds[0], nullptr, kForever);
  ZOT_IO_Close(fds[1], nullptr, kForever);
}

ZT_CASE(a_40000_byte_read_gets_a_full_chunk_and_what_follows) {
  int fds[2];
  ZT_CHECK_EQ(ZOT_IO_Pipe(fds, nullptr, kForever), 0);
  static char chunk[16384], in[40000];
  memset(chunk, 'a', sizeof chunk);
  ZOT_IO_Write(fds[1], chunk, sizeof chunk, nullptr, kForever);
  struct W {
    static void body(ZOT_Ref p) {
      int wfd = (int)(intptr_t)p;
      sleepMs(150);
      ZOT_IO_Write(wfd, "tail", 4, nullptr, kForever);
    }
  };
  ZOT_Th_TPtr t = fork(W::body, (ZOT_Ref)(intptr_t)fds[1]);
  ZT_CHECK_EQ(ZOT_IO_Read(fds[0], in, sizeof in, nullptr, kForever), 16384 + 4);
  ZT_CHECK(!memcmp(in + 16384, "tail", 4));
  join(t);
  ZOT_IO_Close(fds[0], nullptr, kForever);
  ZOT_IO_Close(fds[1], nullptr, kForever);
}
