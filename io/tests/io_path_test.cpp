// Working directories, path operations, read-link and directory enumeration.
#include <dirent.h>
#include <setjmp.h>
#include <sys/stat.h>

#include "io/tests/io_test.h"

using namespace iot;

namespace {

// Runs the path calls on real trees made under tempDir() and compares their results with what the
// host shows. Set-up and checks that go straight to the host run between ZOT_ThCrSec_EnterSys and
// ZOT_ThCrSec_ExitSys. The cases share state that each must put back: those that change the
// directory call backToInitial before removeTree, the umask case restores the old mask, and the
// enumeration cases need ZOT_IOImpl_enumDirCap to be 3 at the start and check that it is 3 again
// at the end.
char *cat(const char *a, const char *b) {
  char *p = (char *)ZOT_MM_Alloc(strlen(a) + strlen(b) + 1, 1, 0);
  strcpy(p, a);
  strcat(p, b);
  return p;
}

// The shell's -p creates the parents too, so "a/b/c" makes three levels. The result is dropped, so
// a failure shows up only in later checks. The whole command must fit in 600 bytes.
void mkdirs(const char *dir, const char *rel) {
  char cmd[600];
  ZOT_Base_sprintf(cmd, "mkdir -p '%s/%s'", dir, rel);
  ZOT_ThCrSec_EnterSys();
  int r = system(cmd);
  (void)r;
  ZOT_ThCrSec_ExitSys();
}

// Asks the host directly, without a switch to the thread's directory, so pass full paths. With
// lstat a dangling link counts as existing.
bool hostExists(const char *path) {
  struct stat st;
  ZOT_ThCrSec_EnterSys();
  bool ok = lstat(path, &st) == 0;
  ZOT_ThCrSec_ExitSys();
  return ok;
}

void backToInitial() { ZOT_IO_ChDir(ZOT_IOWDir_initialWD, nullptr, kForever); }

}  // namespace

// ---- two threads, two directories, one relative name ----
namespace rel {
struct Arg {
  // Null leaves the thread in the directory it inherited from the thread that forked it.
  const char *dir;
  Gate *go;
  ZOT_ERes res;
};
void creator(ZOT_Ref p) {
  auto *a = (Arg *)p;
  if (a->dir) ZOT_IO_ChDir(a->dir, nullptr, kForever);
  a->go->wait();
  // Both threads create x at the same moment: each has switched the
  // process directory to its own in between.
  for (int i = 0; i < 3; i++) ZOT_Th_T_YieldTo(nullptr);
  // O_EXCL makes the check sharp: if both threads landed in one directory, the second open would
  // fail with EEXIST.
  int fd = (int)ZOT_IO_Open("x", O_WRONLY | O_CREAT | O_EXCL, 0600, nullptr, kForever);
  a->res = fd;
  if (fd >= 0) ZOT_IO_Close(fd, nullptr, kForever);
}
}  // namespace rel

ZT_CASE(two_threads_create_the_same_relative_name_in_their_own_directories) {
  using namespace rel;
  char *root = tempDir();
  mkdirs(root, "a");
  mkdirs(root, "b");
  char *a = cat(root, "/a"), *b = cat(root, "/b");
  ZT_CHECK_EQ(ZOT_IO_ChDir(b, nullptr, kForever), 0);  // B inherits this one
  Gate go;
  Arg aa = {a, &go, 1}, bb = {nullptr, &go, 1};
  ZOT_Th_TPtr ta = fork(creator, &aa), tb = fork(creator, &bb);
  // Gives both threads time to set their directories and reach the gate.
  sleepMs(50);
  go.release();
  join(ta);
  join(tb);
  ZT_CHECK(aa.res >= 0);
  ZT_CHECK(bb.res >= 0);
  ZT_CHECK(hostExists(cat(a, "/x")));
  ZT_CHECK(hostExists(cat(b, "/x")));
  // Relative names of this thread still mean its own directory.
  ZT_CHECK_EQ(ZOT_IO_Access("x", F_OK, nullptr, kForever), 0);
  ZT_CHECK_EQ(ZOT_IO_Unlink("x", nullptr, kForever), 0);
  // Only the x in b may be gone; the one in a shows that the unlink did not use the other thread's
  // directory.
  ZT_CHECK(!hostExists(cat(b, "/x")));
  ZT_CHECK(hostExists(cat(a, "/x")));
  backToInitial();
  removeTree(root);
}

// ---- ChDir ----
struct ChDirCase {
  const char *start;  // relative to the test directory, or "/" for the root
  const char *path;
  ZOT_ERes res;
  const char *wd;     // expected directory, "=" for the test directory prefix
};

// Each row goes to start, then to path, and compares the exact text of the resulting directory. So
// "/a/" then "c" must not double the slash, ".." stays in the text, and the two failing rows must
// leave the directory as it was.
ZT_CASE(chdir_table) {
  char *root = tempDir();
  mkdirs(root, "a/b/c");
  mkdirs(root, "a/c");
  ZOT_ThCrSec_EnterSys();
  int f = creat(cat(root, "/a/file"), 0600);
  close(f);
  ZOT_ThCrSec_ExitSys();
  const ChDirCase cases[] = {
      {"/a/b", "c", 0, "=/a/b/c"},
      {"/a/", "c", 0, "=/a/c"},
      {"/a/b", "..", 0, "=/a/b/.."},
      {"/a/b", "", 0, "=/a/b"},
      {"/a", "file", -ENOTDIR, "=/a"},
      {"/a", "nothing", -ENOENT, "=/a"},
      {"/a", "/", 0, "/"},
      {"", "/tmp", 0, "/tmp"},
  };
  for (const ChDirCase &c : cases) {
    // An empty start stands for the host's root; other values are appended to the test directory.
    const char *start = c.start[0] ? cat(root, c.start) : "/";
    ZT_CHECK_EQ(ZOT_IO_ChDir(start, nullptr, kForever), 0);
    ZOT_ERes r = ZOT_IO_ChDir(c.path, nullptr, kForever);
    const char *want = c.wd[0] == '=' ? cat(root, c.wd + 1) : c.wd;
    char *got = nullptr;
    ZOT_IO_GetCWD(&got, nullptr, kForever);
    if (r != c.res || !got || strcmp(got, want) != 0)
      ZT_FAIL_AT("chdir %s then %s: %ld \"%s\", expected %ld \"%s\"", start, c.path, r, got,
                 c.res, want);
  }
  // In the root: a thread's relative "c" is /c, and the full path name of x
  // gets two slashes.
  ZOT_IO_ChDir("/", nullptr, kForever);
  char *full = nullptr;
  ZT_CHECK_EQ(ZOT_IO_MakeFullPathName("x", &full, nullptr, kForever), 0);
  ZT_CHECK_STREQ(full, "//x");
  ZT_CHECK_STREQ(ZOT_IOWDir_FullPathFromPath("c"), "/c");
  // full still holds "//x" from the earlier call, so the null check after this shows that the
  // output is cleared even when the path is refused.
  ZT_CHECK_EQ(ZOT_IO_MakeFullPathName(nullptr, &full, nullptr, kForever), -EFAULT);
  ZT_CHECK(full == nullptr);
  ZT_CHECK_EQ(ZOT_IO_MakeFullPathName("/abs", &full, nullptr, kForever), 0);
  ZT_CHECK_STREQ(full, "/abs");
  ZT_CHECK_EQ(ZOT_IO_GetCWD(nullptr, nullptr, kForever), -EFAULT);
  backToInitial();
  removeTree(root);
}

ZT_CASE(a_removed_working_directory_fails_relative_paths_only) {
  char *root = tempDir();
  mkdirs(root, "gone");
  char *gone = cat(root, "/gone");
  ZT_CHECK_EQ(ZOT_IO_ChDir(gone, nullptr, kForever), 0);
  ZOT_ThCrSec_EnterSys();
  rmdir(gone);
  ZOT_ThCrSec_ExitSys();
  // Another thread moves the process elsewhere first.
  struct O {
    // Without this move the recorded process directory would still be the removed one, and the
    // equal text would make the layer skip the chdir that is meant to fail.
    static void body(ZOT_Ref) { ZOT_IO_ChDir("/", nullptr, kForever); ZOT_IO_Access("tmp", F_OK, nullptr, kForever); }
  };
  join(fork(O::body));
  // The error comes from switching to the removed directory. The absolute path below needs no
  // switch and so still works.
  ZT_CHECK_EQ(ZOT_IO_Access("x", F_OK, nullptr, kForever), -ENOENT);
  ZT_CHECK_EQ(ZOT_IO_Access("/tmp", F_OK, nullptr, kForever), 0);
  backToInitial();
  removeTree(root);
}

ZT_CASE(umask_mkdir_and_pathconf) {
  char *root = tempDir();
  // The extra bit 01000 must be dropped, so the next call gets back 0777. The first mask is kept
  // for restoring at the end.
  unsigned long old = ZOT_IO_UMask(0777 | 01000);
  ZT_CHECK_EQ(ZOT_IO_UMask(022), 0777u);
  char *d = cat(root, "/d");
  ZT_CHECK_EQ(ZOT_IO_MkDir(d, 0777, nullptr, kForever), 0);
  ZOT_stat st;
  ZT_CHECK_EQ(ZOT_IO_Stat(d, &st, nullptr, kForever), 0);
  // 0777 without the bits of 022 is 0755; comparing under 07777 also shows that no special bits
  // were set.
  ZT_CHECK_EQ(st.st_mode & 07777, 0755u);
  ZT_CHECK(S_ISDIR(st.st_mode));
  ZT_CHECK_EQ(ZOT_IO_MkDir(d, 0777, nullptr, kForever), -EEXIST);
  // The umask applies to files that Open creates too, not to ChMod.
  char *f = cat(root, "/f");
  int fd = (int)ZOT_IO_Open(f, O_WRONLY | O_CREAT, 0666, nullptr, kForever);
  ZOT_IO_Close(fd, nullptr, kForever);
  ZOT_IO_Stat(f, &st, nullptr, kForever);
  ZT_CHECK_EQ(st.st_mode & 0777, 0644u);
  ZT_CHECK_EQ(ZOT_IO_ChMod(f, 0666, nullptr, kForever), 0);
  ZOT_IO_Stat(f, &st, nullptr, kForever);
  ZT_CHECK_EQ(st.st_mode & 0777, 0666u);
  ZOT_IO_UMask(old);
  // The host reports no limit here, which the layer turns into -ERANGE; a missing file gives its
  // own error below.
  ZT_CHECK_EQ(ZOT_IO_PathConf(root, _PC_SYMLINK_MAX, nullptr, kForever), -ERANGE);
  ZT_CHECK_EQ(ZOT_IO_PathConf(root, _PC_NAME_MAX, nullptr, kForever), 255);
  ZT_CHECK_EQ(ZOT_IO_PathConf(cat(root, "/none"), _PC_NAME_MAX, nullptr, kForever), -ENOENT);
  // Two-path operations and their errors.
  char *g = cat(root, "/g");
  ZT_CHECK_EQ(ZOT_IO_Link(f, g, nullptr, kForever), 0);
  ZT_CHECK_EQ(ZOT_IO_Stat(g, &st, nullptr, kForever), 0);
  ZT_CHECK_EQ(st.st_nlink, 2u);
  ZT_CHECK_EQ(ZOT_IO_Rename(g, cat(root, "/h"), nullptr, kForever), 0);
  // The rename took the name g away, so there is nothing left to unlink.
  ZT_CHECK_EQ(ZOT_IO_Unlink(g, nullptr, kForever), -ENOENT);
  ZT_CHECK_EQ(ZOT_IO_RmDir(d, nullptr, kForever), 0);
  ZT_CHECK_EQ(ZOT_IO_Truncate(f, 1000, nullptr, kForever), 0);
  ZOT_IO_Stat(f, &st, nullptr, kForever);
  ZT_CHECK_EQ(st.st_size, 1000);
  removeTree(root);
}

// ---- read-link ----
ZT_CASE(readlink_lengths_around_the_scratch_and_the_buffer) {
  char *root = tempDir();
  // The lengths sit on both sides of 128, the size of the scratch buffer, and of 256, its first
  // doubling. Measuring 1000 takes buffers of 128, 256, 512 and 1024.
  const size_t lengths[] = {1, 100, 127, 128, 129, 255, 256, 300, 1000};
  static char target[1100], buf[1100];
  for (size_t len : lengths) {
    // Neighbouring characters differ by 7 letters, so a copy shifted by one place does not match.
    for (size_t i = 0; i < len; i++) target[i] = (char)('a' + (i * 7 + len) % 26);
    target[len] = 0;
    char name[300];
    ZOT_Base_sprintf(name, "%s/l%d", root, (int)len);
    ZT_CHECK_EQ(ZOT_IO_SymLink(target, name, nullptr, kForever), 0);
    // Measuring: no buffer, or a size of 0.
    ZT_CHECK_EQ(ZOT_IO_ReadLink(name, nullptr, 50, nullptr, kForever), (long)len);
    ZT_CHECK_EQ(ZOT_IO_ReadLink(name, buf, 0, nullptr, kForever), (long)len);
    const size_t sizes[] = {1, 100, len - 1, len, len + 1, 1024};
    for (size_t size : sizes) {
      // For a length of 1, len - 1 is 0, which would measure instead of read.
      if (size < 1 || size > sizeof buf) continue;
      memset(buf, '#', sizeof buf);
      ZOT_ERes r = ZOT_IO_ReadLink(name, buf, size, nullptr, kForever);
      // With length 300 and size 100 the call returns 300, stores 100 bytes and must leave
      // buf[100] as '#'.
      size_t stored = len < size ? len : size;
      if (r != (ZOT_ERes)len || memcmp(buf, target, stored) != 0 || buf[stored] != '#')
        ZT_FAIL_AT("readlink of %d bytes into %d: %ld", (int)len, (int)size, r);
    }
  }
  ZT_CHECK_EQ(ZOT_IO_ReadLink(cat(root, "/none"), buf, 10, nullptr, kForever), -ENOENT);
  ZT_CHECK_EQ(ZOT_IO_ReadLink(root, buf, 10, nullptr, kForever), -EINVAL);
  removeTree(root);
}

// ---- enumeration ----
namespace en {
struct Holder {
  const char *dir;
  Gate *entered;
  Gate *leave;
  int how;  // 0 return 1, 1 exit the thread
  // Keeps 99 if the callback ends the thread, as the assignment in enumerate is then never
  // reached.
  ZOT_ERes res = 99;
};
// Blocks inside the callback, so the enumeration keeps its place until the test releases the leave
// gate.
ZOT_ERes hold(const char *name, ZOT_Ref p) {
  auto *h = (Holder *)p;
  h->entered->release();
  h->leave->wait();
  if (h->how == 1) ZOT_Th_Exit(3, nullptr);
  return 1;
}
void enumerate(ZOT_Ref p) {
  auto *h = (Holder *)p;
  h->res = ZOT_IO_EnumDir(h->dir, hold, h, nullptr, kForever);
}
// The nonzero result stops at the first entry, so the counter grows by one per enumeration.
ZOT_ERes countUpTo5(const char *name, ZOT_Ref p) {
  (*(int *)p)++;
  return 5;
}
}  // namespace en

ZT_CASE(a_fourth_enumeration_waits_for_a_place) {
  using namespace en;
  char *root = tempDir();
  Gate entered[3], leave[3];
  Holder h[3];
  ZOT_Th_TPtr t[3];
  for (int i = 0; i < 3; i++) {
    h[i].dir = root;
    h[i].entered = &entered[i];
    h[i].leave = &leave[i];
    h[i].how = i == 2 ? 1 : 0;
    t[i] = fork(enumerate, &h[i]);
    // Waiting here ensures that this thread holds its place before the next one starts.
    entered[i].wait();
  }
  ZT_CHECK_EQ(ZOT_IOImpl_enumDirCap, 0);
  int n = 0;
  ZT_CHECK_EQ(ZOT_IO_EnumDir(root, countUpTo5, &n, nullptr, ZOT_Th_WakeMsec(150)),
              ZOT_ERes_timeout);
  // A count of 0 shows that the call timed out before it reached any entry.
  ZT_CHECK_EQ(n, 0);
  // A callback that leaves by ending its thread gives its place back.
  leave[2].release();
  ZT_CHECK_EQ(join(t[2]), 3);
  ZT_CHECK_EQ(ZOT_IOImpl_enumDirCap, 1);
  // The directory has no files, but "." and ".." are passed to the callback too, so it runs once
  // and its 5 comes back.
  ZT_CHECK_EQ(ZOT_IO_EnumDir(root, countUpTo5, &n, nullptr, kForever), 5);
  ZT_CHECK_EQ(n, 1);
  ZT_CHECK_EQ(ZOT_IOImpl_enumDirCap, 1);
  leave[0].release();
  leave[1].release();
  join(t[0]);
  join(t[1]);
  ZT_CHECK_EQ(h[0].res, 1);
  ZT_CHECK_EQ(ZOT_IOImpl_enumDirCap, 3);
  // A failed opendir has already taken a place; the check after this shows that it was returned.
  ZT_CHECK_EQ(ZOT_IO_EnumDir(cat(root, "/none"), countUpTo5, &n, nullptr, kForever), -ENOENT);
  ZT_CHECK_EQ(ZOT_IOImpl_enumDirCap, 3);
  removeTree(root);
}

// ---- an enumeration left by a non-local jump ----
namespace jump {
jmp_buf env;
ZOT_ERes jumpOut(const char *, ZOT_Ref) { longjmp(env, 7); }

// The count includes this function's own stream and the two dot entries, so only a comparison of
// two calls means anything.
int hostFDCount() {
  ZOT_ThCrSec_EnterSys();
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  ZOT_ThCrSec_ExitSys();
  return n;
}
}  // namespace jump

ZT_CASE(an_enumeration_left_by_a_jump_gives_its_place_and_stream_back) {
  char *root = tempDir();
  int before = jump::hostFDCount();
  // root and before are set ahead of setjmp and not changed later, so their values still hold
  // after the jump.
  volatile int v = setjmp(jump::env);
  if (v == 0) {
    ZOT_IO_EnumDir(root, jump::jumpOut, nullptr, nullptr, kForever);
    ZT_FAIL_AT("the enumeration returned");
  }
  ZT_CHECK_EQ(v, 7);
  ZT_CHECK_EQ(ZOT_IOImpl_enumDirCap, 3);
  // An equal count shows that the jump ran the unwind handler and closed the directory stream.
  ZT_CHECK_EQ(jump::hostFDCount(), before);
  removeTree(root);
}
