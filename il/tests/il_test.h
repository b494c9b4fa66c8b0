// Fixtures for the loader's host-side tests: a scripted test reader whose
// "object files" are memory sources carrying a pointer to a script, a test
// library over such objects, a counting (and failing) memory provider, and
// snapshots of the load state.
#ifndef ZOT_IL_TESTS_IL_TEST_H
#define ZOT_IL_TESTS_IL_TEST_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "il/il_pvt.h"

namespace iltest {

// ---- counting provider: every live object with its size; may fail the
// Nth allocation from now on.
struct CountingProvider {
  static ZOT_MM_ProcsRep procs;
  static std::unordered_map<void *, size_t> live;
  static long allocs;
  static long failAt;  // fail the allocation with this number (0: never)
  static long failures;
  static ZOT_MM_ProcsPtr prev;
  static void install();
  static void uninstall();
  static size_t liveBytes();
};

// ---- test objects: a script run by the test reader after it made the
// loaded file.
struct TObj {
  std::string name;
  std::function<void()> body;
  ZOT_DataSource_ObjPtr source();  // a fresh memory source over the object
  char bytes[16];                  // "TOBJ" then the object's address
};

// The reader: every load makes a loaded file for the object, runs its body,
// then (unless told not to) binds the pending references and pulls the
// first unbound one from the libraries, as an object reader does.
struct TReader {
  ZOT_ILRdr_TRep rdr;
  ZOT_ILRdr_ID id = 0x54455354;  // "TEST"
  bool pull = true;
  // Run by the export after it made the program's file.
  std::function<void()> exportBody;
  // Program symbols offered by the enumeration (export reader only).
  std::map<std::string, ZOT_Any> programSyms;
  bool getEntriesCannot = false;  // enumeration answers -ENOSYS
  // Fails every load with this error (0: no), before making a file.
  long refuseErr = 0;
  bool refuseFatal = false;
  std::string refuseMsg;
  int commits = 0, aborts = 0;
  long maxLoadDepth = 0;
  TReader(bool withGetEntries = false);
  ZOT_ILRdr_TProcsRep procs;
  static TReader *of(ZOT_ILRdr_TPtr r) { return (TReader *)r; }
};

// A library over test objects by the name each defines.
struct TLib {
  ZOT_ILLib_ObjRep lib;
  std::map<std::string, TObj *> members;
  bool succeedWithoutMember = false;
  int lookups = 0;
  TLib();
};

// ---- the load state.

// A fresh load state with the given readers registered (last tried first);
// the export reader (if any) exports a program "prog" at the first lock.
void freshState();
void registerReader(TReader *r);

// Exports with a test export reader: a file "/bin/prog" with a text segment
// at a fixed address and the given program symbols.
extern TReader *gExporter;
void exportProgram(TReader *exporter, ZOT_Bool needSyms = 1);

ZOT_ERes load(TObj &o, ZOT_IL_LibList libs = nullptr);
ZOT_ERes commit();
ZOT_ERes abortLoads();

// Script helpers (inside a body): definitions and references of the current
// file; the segment helper makes a cleared segment of some bytes.
ZOT_ILSym_EntryPtr def(const std::string &name, unsigned long info, ZOT_Any value = 0,
                       ZOT_IL_LoadedSegment *src = (ZOT_IL_LoadedSegment *)1);
ZOT_ILSym_EntryPtr ref(const std::string &name, unsigned long info = 0x20, unsigned long size = 0);
ZOT_IL_LoadedSegment *seg(const char *name, long id, unsigned long flags, unsigned long bytes);

// Names of the loaded files, oldest first.
std::vector<std::string> fileNames();
std::string fileName(ZOT_IL_LoadedFile *lf);

// Everything a failed load must leave as it was.
struct Snapshot {
  std::vector<unsigned long> files;  // sequence numbers, oldest first
  std::vector<long> commitPoints;
  unsigned long numEntries, cache;
  unsigned maxHeight;
  std::vector<ZOT_ILSym_EntryPtr> newSyms, byValue;
  // Per zone: small blocks (buffer, used bytes), large buffers.
  std::vector<std::vector<std::pair<void *, unsigned long>>> smalls;
  std::vector<std::vector<void *>> larges;
  unsigned long arenaBytes;
  bool operator==(const Snapshot &o) const;
};
Snapshot snapshot();
std::string describe(const Snapshot &s);

}  // namespace iltest

#endif
