// Without the clock there are no ticks and no deadlines: a process whose
// threads all wait sleeps in ppoll on the waited-for descriptors, so that
// readiness wakes it even for a descriptor that raises no signal.
#include <sys/timerfd.h>

#include "io/tests/io_test.h"

using namespace iot;

ZT_CASE(every_thread_waits_and_a_silent_descriptor_still_wakes_the_process) {
  ZOT_ThCrSec_EnterSys();
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  struct itimerspec its = {{0, 0}, {0, 200 * 1000 * 1000}};
  timerfd_settime(tfd, 0, &its, nullptr);
  ZOT_ThCrSec_ExitSys();
  int g = bindHost(tfd);
  ZT_CHECK(g >= 16);
  ZT_CHECK_EQ(ZOT_Th_MsecSinceBoot(), 0u);
  uint64_t expirations = 0;
  ZT_CHECK_EQ(ZOT_IO_Read(g, &expirations, sizeof expirations, nullptr, kForever), 8);
  ZT_CHECK_EQ(expirations, 1u);
  ZOT_IO_Close(g, nullptr, kForever);
}

namespace {
struct Reader {
  int fd;
  ZOT_ERes res = 1;
  static void body(ZOT_Ref p) {
    auto *r = (Reader *)p;
    char buf[4];
    r->res = ZOT_IO_Read(r->fd, buf, 4, nullptr, kForever);
  }
};
}  // namespace

// A pipe written by another process: the readiness signal, or the ppoll,
// ends the sleep.
ZT_CASE(a_pipe_written_by_another_process_wakes_its_reader) {
  int fds[2];
  ZT_CHECK_EQ(ZOT_IO_Pipe(fds, nullptr, kForever), 0);
  char cmd[128];
  ZOT_Base_sprintf(cmd, "(sleep 0.2; printf abcd) >/proc/%d/fd/%d &", (int)getpid(),
                   hostFD(fds[1]));
  ZOT_ThCrSec_EnterSys();
  int rc = system(cmd);
  ZOT_ThCrSec_ExitSys();
  ZT_CHECK_EQ(rc, 0);
  Reader r;
  r.fd = fds[0];
  join(fork(Reader::body, &r));
  ZT_CHECK_EQ(r.res, 4);
  ZOT_IO_Close(fds[0], nullptr, kForever);
  ZOT_IO_Close(fds[1], nullptr, kForever);
}
