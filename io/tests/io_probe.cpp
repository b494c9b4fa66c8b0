// A client main program that reports what the I/O layer sees, for the
// process-level tests (io_cli_table.py):
//   stat PATH...   ZOT_stat of each path: mode(hex) ino dev nlink uid gid size atime mtime ctime
//   fstat PATH     the same through an open descriptor
//   enum DIR       every name ZOT_IO_EnumDir gives, one per line
//   limits         the limits, then opens until the provider refuses
//   std            the standard descriptors, then standard input copied to output
//   cwd            the initial working directory
//   deepcwd        makes a directory path of more than 300 bytes, enters it and
//                  runs "cwd" there
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/io_pvt.h"

namespace {

const ZOT_Msec kForever = 0xffffffffu;

void printStat(const ZOT_stat &s) {
  ZOT_Base_Msg("%lx %ld %ld %ld %ld %ld %ld %ld %ld %ld\n", (unsigned long)s.st_mode,
               (long)s.st_ino, (long)s.st_dev, (long)s.st_nlink, (long)s.st_uid, (long)s.st_gid,
               (long)s.st_size, (long)s.st_atimeSec, (long)s.st_mtimeSec, (long)s.st_ctimeSec);
}

ZOT_ERes printName(const char *name, ZOT_Ref) {
  ZOT_Base_Msg("%s\n", name);
  return 0;
}

int limits() {
  ZOT_Base_Msg("gfdLim %d openFileMax %d hdLim %d\n", ZOT_IO_gfdLim, ZOT_IOGblUFSImpl_openFileMax,
               ZOT_IOGblUFSImpl_hdLim);
  // Other modules may hold descriptors of their own by now.
  ZOT_Base_Msg("held %d\n", ZOT_IOGblUFSImpl_openFileCnt);
  // Keep each descriptor through a global number, so that the sixteen
  // local slots are no bound.
  int n = 0;
  ZOT_ERes last = 0;
  int firstG = -1, lastG = -1;
  for (;;) {
    ZOT_ERes fd = ZOT_IO_Open("/dev/null", O_RDONLY, 0, nullptr, kForever);
    if (fd < 0) {
      last = fd;
      break;
    }
    int g = (int)ZOT_IO_GlobalFDFromFD((int)fd);
    if (firstG < 0) firstG = g;
    lastG = g;
    ZOT_IO_Close((int)fd, nullptr, kForever);
    n++;
  }
  ZOT_Base_Msg("opened %d then %d\n", n, (int)last);
  // Numbers go round: after the highest one the search wraps to the lowest
  // free number.
  ZOT_IO_Close(firstG, nullptr, kForever);
  ZOT_IO_Close(firstG + 1, nullptr, kForever);
  ZOT_ERes fd = ZOT_IO_Open("/dev/null", O_RDONLY, 0, nullptr, kForever);
  int g = fd >= 0 ? ZOT_IOImpl_GDEPtrFromFD((int)fd)->gde_gfd : -1;
  ZOT_Base_Msg("numbers %d..%d, after wrapping %d\n", firstG, lastG, g);
  return 0;
}

int stdReport() {
  for (int i = 0; i < 3; i++) {
    ZOT_stat st;
    ZOT_ERes r = ZOT_IO_FStat(i, &st, nullptr, kForever);
    const char *kind = r < 0              ? "none"
                       : S_ISCHR(st.st_mode)  ? "chr"
                       : S_ISFIFO(st.st_mode) ? "fifo"
                       : S_ISREG(st.st_mode)  ? "reg"
                                              : "other";
    ZOT_Base_Msg("std %d %s\n", i, kind);
  }
  for (int hd = 0; hd < 3; hd++) {
    char path[32], target[256];
    ZOT_Base_sprintf(path, "/proc/self/fd/%d", hd);
    ZOT_ThCrSec_EnterSys();
    ssize_t n = readlink(path, target, sizeof target - 1);
    ZOT_ThCrSec_ExitSys();
    target[n > 0 ? n : 0] = 0;
    ZOT_Base_Msg("host %d %s\n", hd, target);
  }
  static char buf[65536];
  long total = 0;
  for (;;) {
    ZOT_ERes n = ZOT_IO_Read(0, buf, sizeof buf, nullptr, kForever);
    if (n <= 0) {
      ZOT_Base_Msg("stdin %ld bytes, then %ld\n", total, (long)n);
      break;
    }
    total += n;
  }
  return 0;
}

int deepCwd(char *self) {
  static char path[1024];
  ZOT_ThCrSec_EnterSys();
  for (int i = 0; i < 12; i++) {
    if (mkdir("a_directory_name_of_thirty_two_b", 0700) < 0 && errno != EEXIST) break;
    if (chdir("a_directory_name_of_thirty_two_b") < 0) break;
  }
  char *argv[] = {self, (char *)"cwd", nullptr};
  execv(self, argv);
  ZOT_ThCrSec_ExitSys();
  (void)path;
  return 1;
}

int probe(int nArgs, char **args) {
  if (nArgs < 1) return 2;
  const char *mode = args[0];
  if (!strcmp(mode, "stat")) {
    for (int i = 1; i < nArgs; i++) {
      ZOT_stat st;
      ZOT_ERes r = ZOT_IO_Stat(args[i], &st, nullptr, kForever);
      if (r < 0)
        ZOT_Base_Msg("error %d\n", (int)r);
      else
        printStat(st);
    }
    return 0;
  }
  if (!strcmp(mode, "fstat") && nArgs > 1) {
    ZOT_ERes fd = ZOT_IO_Open(args[1], O_RDONLY, 0, nullptr, kForever);
    ZOT_stat st;
    if (fd < 0 || ZOT_IO_FStat((int)fd, &st, nullptr, kForever) < 0) return 1;
    printStat(st);
    return 0;
  }
  if (!strcmp(mode, "enum") && nArgs > 1) {
    ZOT_ERes r = ZOT_IO_EnumDir(args[1], printName, nullptr, nullptr, kForever);
    return r == 0 ? 0 : 1;
  }
  if (!strcmp(mode, "limits")) return limits();
  if (!strcmp(mode, "std")) return stdReport();
  if (!strcmp(mode, "cwd")) {
    ZOT_Base_Msg("%s\n", ZOT_IOWDir_initialWD);
    return 0;
  }
  if (!strcmp(mode, "deepcwd")) return deepCwd(ZOT_Base_cmdName);
  return 2;
}

}  // namespace

extern "C" {
ZOT_Base_MainProc ZOT_main = probe;
}
