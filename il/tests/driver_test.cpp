// The load driver with a test reader: the export at the first lock, the
// reader search and its summaries, commit and abort, library loading, the
// state after every failed load, failure injection, the messages, and the
// reader toolkit.
#include <string.h>

#include "il/tests/il_test.h"

using namespace iltest;

namespace {

// These are combined into the info value given to def and ref. The first three lie under the mask
// 0xf0 and kRel lies above it, so G | kRel is 0x220.
constexpr unsigned long L = 0x00, G = 0x20, S = 0x10, kRel = 0x0200;

// A copy of one error summary. The message is held as a std::string, so it stays valid after later
// loads replace the driver's own error state.
struct Detail {
  ZOT_ILRdr_ID id;
  ZOT_ERes res;
  ZOT_Bool fatal;
  std::string msg;
};

// Callback for EnumerateErrorDetails; data must point to a std::vector<Detail>. Returning 0 lets
// the enumeration go on to the next summary.
long collectDetail(ZOT_ILRdr_ID id, ZOT_ERes res, ZOT_Bool fatal, const char *msg, char **,
                   long, ZOT_Ref data) {
  ((std::vector<Detail> *)data)->push_back({id, res, fatal, msg});
  return 0;
}

std::vector<Detail> details() {
  std::vector<Detail> v;
  EXPECT_EQ(EnumerateErrorDetails(collectDetail, &v), 0);
  return v;
}

// The callback stores a match through the pointer to e, which stays null when nothing matches.
// Tests use that null to show that an entry has been taken back.
ZOT_ILSym_EntryPtr find(const char *name) {
  ZOT_ILSym_EntryPtr e = nullptr;
  ZOT_ILSym_GetEntriesByPattern(name, 1, ZOT_ILSym_GetEntriesCallbackProc_global, &e);
  return e;
}

// An exporter, registered last and so tried first, which refuses to load
// objects (as the shared-object reader refuses a.out files), and the object
// reader.
class Driver : public ::testing::Test {
 protected:
  TReader exporter{true};
  TReader objects;
  void SetUp() override {
    freshState();
    exporter.id = 0x45585054;  // "EXPT"
    exporter.programSyms["printf"] = 0x401234;
    // EINVAL lets the search go on to the object reader. ENOEXEC here would end the search at the
    // exporter, and no test object would load.
    exporter.refuseErr = EINVAL;
    exporter.refuseMsg = "Cannot load (file format error)";
    registerReader(&objects);
    registerReader(&exporter);
  }
  void exportNow() { exportProgram(&exporter); }
  // The object reader's own outcome of the last load.
  Detail objectsOutcome() {
    // After a failed search the current error can be the driver's general one, so tests that want
    // the reader's own message and result look them up by reader id.
    for (const Detail &d : details())
      if (d.id == objects.id) return d;
    return {0, 0, 0, "(not tried)"};
  }
};

TEST_F(Driver, TheFirstLockExportsTheProgram) {
  TObj prog{"/bin/prog", nullptr, {}};
  exporter.procs.rdrp_export = ZOT_ILRdrExportProc_Null;  // skipped for the export
  ZOT_ILRdrGlue_exportRdrID = exporter.id;
  ASSERT_EQ(ZOT_IL_SetExportSource(prog.source()), 0);
  EXPECT_EQ(ZOT_IL_Lock(0, nullptr, ZOT_Msec_waitForever), -EINVAL);
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "no loader succeeded for file");
  EXPECT_EQ(ZOT_IL_GetFirstLoadedFile(), nullptr);

  // Without symbols first: loads are refused until an export with symbols.
  exportProgram(&exporter, 0);
  ASSERT_NE(ZOT_IL_GetFirstLoadedFile(), nullptr);
  EXPECT_EQ(fileNames(), (std::vector<std::string>{"/bin/prog"}));
  EXPECT_TRUE(ZOT_IL_GetFirstLoadedFile()->lf_commitPoint);
  EXPECT_EQ(ZOT_IL_GetExportLoadedFile(), ZOT_IL_GetFirstLoadedFile());
  TObj a{"a.o", nullptr, {}};
  ASSERT_EQ(ZOT_IL_Lock(0, nullptr, ZOT_Msec_waitForever), 0);
  EXPECT_EQ(load(a), -EINVAL);
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "attempt to load without exported symbols");
  EXPECT_EQ(ZOT_IL_Unlock(), 0);
  // Once the program has been exported its source is settled, and a later attempt to set it is
  // refused.
  EXPECT_EQ(ZOT_IL_SetExportSource(prog.source()), -EINVAL);

  // With symbols: the export runs again, adds no file, and loads go.
  ASSERT_EQ(ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever), 0);
  EXPECT_EQ(fileNames().size(), 1u);
  EXPECT_EQ(load(a), 0);
  EXPECT_EQ(commit(), 0);
  EXPECT_EQ(fileNames(), (std::vector<std::string>{"/bin/prog", "a.o"}));
  EXPECT_EQ(ZOT_IL_Unlock(), 0);

  // The export file has its file, module and segment entries.
  ZOT_ILSym_EntryPtr fe = find("prog");
  ASSERT_NE(fe, nullptr);
  // File entries carry 0x82 in the upper byte of se_info, and their value is the loaded file
  // itself. The entry is found as "prog", the last part of "/bin/prog".
  EXPECT_EQ(fe->se_info & 0xff00, 0x8200u);
  EXPECT_EQ(fe->se_value.sv_file, ZOT_IL_GetExportLoadedFile());
}

TEST_F(Driver, ExportingRefusesLibrariesAndDemands) {
  TObj o{"x", nullptr, {}};
  TLib lib;
  ZOT_ILLib_ObjPtr libs[] = {&lib.lib, nullptr};
  EXPECT_EQ(ZOT_IL_LoadOrExport(o.source(), 1, 1, 0, nullptr, nullptr, libs, nullptr,
                                ZOT_Msec_waitForever),
            -EINVAL);
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "attempt to load without exported symbols");
  // Reader id 0 means a search through the readers, and an argument is refused with it. This test
  // has not exported the program, yet the message is about the argument, so that check comes
  // before the one for exported symbols.
  EXPECT_EQ(ZOT_IL_Load(o.source(), 0, (ZOT_Ref)1, nullptr, nullptr, nullptr, ZOT_Msec_waitForever),
            -EINVAL);
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "arg specified for generic reader");
}

// Readers are tried newest first; each failure that lets the search go on
// leaves a summary; an ENOEXEC result ends the search.
TEST_F(Driver, ReaderSearchAndItsSummaries) {
  exportNow();
  Snapshot before = snapshot();
  ZOT_DataSource_ObjPtr text = nullptr;
  ASSERT_EQ(ZOT_DataSource_FromMem("text.txt", "hello, this is not an object file", 33, &text), 0);
  EXPECT_EQ(ZOT_IL_Load(text, 0, nullptr, nullptr, nullptr, nullptr, ZOT_Msec_waitForever), -ENOEXEC);
  auto d = details();
  ASSERT_EQ(d.size(), 2u);
  // Summaries come latest first: the object reader, whose ENOEXEC ended the search, stands before
  // the exporter that was tried ahead of it.
  EXPECT_EQ(d[0].id, objects.id);
  EXPECT_EQ(d[0].res, -ENOEXEC);
  EXPECT_EQ(d[0].msg, "not a test object");
  EXPECT_EQ(d[1].id, exporter.id);
  EXPECT_EQ(d[1].res, -EINVAL);
  EXPECT_EQ(d[1].msg, "Cannot load (file format error)");
  EXPECT_TRUE(snapshot() == before) << describe(snapshot());

  // Both refuse without ending the search: no reader is left.
  objects.refuseErr = EIO;
  objects.refuseMsg = "I/O error";
  TObj o{"o.o", nullptr, {}};
  EXPECT_EQ(load(o), -EINVAL);
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "no loader succeeded for file");
  EXPECT_FALSE(ZOT_IL_GetFatal());
  d = details();
  // When the readers run out, the driver's own error is added in front with id 0, giving three
  // entries: the driver, the object reader, the exporter.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].id, 0u);
  EXPECT_EQ(d[1].msg, "I/O error");
  EXPECT_EQ(d[1].res, -EIO);
  EXPECT_EQ(d[2].id, exporter.id);
  EXPECT_TRUE(snapshot() == before) << describe(snapshot());

  // A named reader is the only one tried.
  objects.refuseErr = 0;
  EXPECT_EQ(ZOT_IL_Load(o.source(), objects.id, nullptr, nullptr, nullptr, nullptr,
                        ZOT_Msec_waitForever),
            0);
  // The successful load by a named reader leaves one entry, so the exporter was not asked,
  // although it is the newest reader.
  EXPECT_EQ(details().size(), 1u);
  ZOT_IL_LoadedFile *lf = nullptr;
  ZOT_DataSource_ObjPtr ds = o.source();
  EXPECT_EQ(ZOT_IL_Load(ds, 0, nullptr, nullptr, &lf, nullptr, ZOT_Msec_waitForever), 0);
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(lf->lf_ds, ds);
  EXPECT_EQ(lf, ZOT_IL_GetLastLoadedFile());
  EXPECT_EQ(lf->lf_rdrID, objects.id);
  EXPECT_EQ(EnumerateErrorDetails(nullptr, nullptr), -EINVAL);
}

TEST_F(Driver, AnUnboundReferenceKeepsTheGroupPending) {
  exportNow();
  ASSERT_EQ(ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever), 0);
  // With pull off, the test reader leaves an unbound reference in place and the load succeeds.
  // With it on, the load itself would fail with -ESRCH, and the commit would not be reached.
  objects.pull = false;
  TObj a{"a.o", [] { ref("x"); }, {}};
  ASSERT_EQ(load(a), 0);
  EXPECT_EQ(commit(), -EINVAL);
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "1 undefined symbols at commit");
  EXPECT_FALSE(ZOT_IL_GetFatal());
  char *names[4] = {};
  EXPECT_EQ(ZOT_IL_GetUndefinedNames(names, 4), 1);
  EXPECT_STREQ(names[0], "x");
  // Unlock reports -EINVAL while a group is pending, but discards nothing: the program and a.o are
  // both still listed, and b.o can then complete the group.
  EXPECT_EQ(ZOT_IL_Unlock(), -EINVAL);
  EXPECT_EQ(fileNames().size(), 2u);
  // A definition loaded later lets the same group commit.
  TObj b{"b.o", [] { def("x", G | kRel, 0x1000); }, {}};
  ASSERT_EQ(load(b), 0);
  EXPECT_EQ(commit(), 0);
  EXPECT_EQ(ZOT_IL_Unlock(), 0);

  ASSERT_EQ(ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever), 0);
  TObj c{"c.o", [] { ref("y"); }, {}};
  ASSERT_EQ(load(c), 0);
  EXPECT_EQ(commit(), -EINVAL);
  EXPECT_EQ(abortLoads(), 0);
  // The abort goes back to the last commit point. That removes c.o but keeps a.o and b.o, which
  // were committed together earlier.
  EXPECT_EQ(fileNames(), (std::vector<std::string>{"/bin/prog", "a.o", "b.o"}));
  EXPECT_EQ(ZOT_IL_Unlock(), 0);
}

TEST_F(Driver, TwelveUndefinedKeepTenNames) {
  exportNow();
  objects.pull = false;
  TObj a{"a.o", [] {
           for (int i = 0; i < 12; i++) iltest::ref("u" + std::to_string(i));
         }, {}};
  ASSERT_EQ(load(a), 0);
  EXPECT_EQ(commit(), -EINVAL);
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "12 undefined symbols at commit");
  char *names[12] = {};
  // The message counts all twelve undefined symbols, while ten names are kept. Slots of the array
  // beyond those ten are left alone, so names[10] is still null.
  EXPECT_EQ(ZOT_IL_GetUndefinedNames(names, 12), 10);
  for (int i = 0; i < 10; i++) EXPECT_EQ(std::string(names[i]), "u" + std::to_string(i));
  EXPECT_EQ(names[10], nullptr);
  // The result is the number of names kept, not the number stored. With room for three it is still
  // 10, so a caller must bound its loop by its own array size.
  EXPECT_EQ(ZOT_IL_GetUndefinedNames(names, 3), 10);
  EXPECT_EQ(ZOT_IL_GetUndefinedNames(nullptr, 0), 10);
  abortLoads();
  EXPECT_EQ(ZOT_IL_GetUndefinedNames(nullptr, 0), 0);
}

TEST_F(Driver, GroupsAndTheMostRecentCommitGroup) {
  exporter.exportBody = [] { def("pshared", S | kRel, 0x400100); };
  exportNow();
  ZOT_ILSym_EntryPtr s1 = nullptr, s2 = nullptr;
  TObj a{"a.o", [&] { s1 = def("sa", S | kRel); }, {}};
  TObj b{"b.o", [&] { s2 = def("sb", S | kRel); }, {}};
  ASSERT_EQ(load(a), 0);
  ASSERT_EQ(load(b), 0);
  ASSERT_EQ(commit(), 0);
  // The last file of a group carries the commit mark, so a.o, reached through lf_prev, is without
  // it although it was committed in the same step.
  ZOT_IL_LoadedFile *fa = ZOT_IL_GetLastLoadedFile()->lf_prev, *fb = ZOT_IL_GetLastLoadedFile();
  EXPECT_FALSE(fa->lf_commitPoint);
  EXPECT_TRUE(fb->lf_commitPoint);
  EXPECT_TRUE(ZOT_ILSym_IsInRecentCommitGroup(s1));
  EXPECT_TRUE(ZOT_ILSym_IsInRecentCommitGroup(s2));
  // A later group sees its own shared definitions and the program's only.
  ZOT_ILSym_EntryPtr ra = nullptr, rp = nullptr, rc = nullptr, sc = nullptr;
  // The reference to "sa" cannot be bound from this group, and with pulling on it would make the
  // load of c.o fail before the lookups could be checked.
  objects.pull = false;
  TObj c{"c.o", [&] {
           sc = def("sc", S | kRel);
           ra = ref("sa", S);
           rp = ref("pshared", S);
           rc = ref("sc", S);
         }, {}};
  ASSERT_EQ(load(c), 0);
  // Loading c.o is enough to begin a new group. From here until the abort, a.o and b.o no longer
  // count as the recent group, although c.o is not committed.
  EXPECT_FALSE(ZOT_ILSym_IsInRecentCommitGroup(s1));
  // "sa" is defined with S in an earlier group, so this group cannot see it. "pshared" is defined
  // the same way but by the program, and is found.
  EXPECT_EQ(ZOT_ILRdr_LookupDef(ra), nullptr);
  ASSERT_NE(ZOT_ILRdr_LookupDef(rp), nullptr);
  EXPECT_EQ(ZOT_ILRdr_LookupDef(rp)->se_value.sv_any, 0x400100);
  EXPECT_EQ(ZOT_ILRdr_LookupDef(rc), sc);
  EXPECT_EQ(abortLoads(), 0);
  // After the abort the group of a.o and b.o is the most recent again.
  EXPECT_TRUE(ZOT_ILSym_IsInRecentCommitGroup(s1));
}

TEST_F(Driver, SegmentsByAddress) {
  exportNow();
  ZOT_IL_LoadedSegment *t = nullptr, *d = nullptr;
  TObj a{"a.o", [&] {
           t = seg("text", -4, 0x15, 100);
           d = seg("data", -6, 0x1f, 50);
         }, {}};
  ASSERT_EQ(load(a), 0);
  ASSERT_EQ(commit(), 0);
  uintptr_t ta = (uintptr_t)t->ls_addr;
  EXPECT_EQ(ZOT_IL_GetLoadedSegmentFromAddress(ta), t);
  // The text segment has 100 bytes, so offset 99 is its last one. Offset 100, checked next, still
  // answers with this segment.
  EXPECT_EQ(ZOT_IL_GetLoadedSegmentFromAddress(ta + 99), t);
  // One past the end: that segment, unless another begins there.
  EXPECT_EQ(ZOT_IL_GetLoadedSegmentFromAddress(ta + 100), t);
  EXPECT_EQ(ZOT_IL_GetLoadedSegmentFromAddress((uintptr_t)d->ls_addr + 50), d);
  EXPECT_EQ(ZOT_IL_GetLoadedSegmentFromAddress(0x400000)->ls_lf, ZOT_IL_GetExportLoadedFile());
  // No loaded segment covers this address, nor address 0 below; the lookup answers null instead of
  // the nearest segment.
  EXPECT_EQ(ZOT_IL_GetLoadedSegmentFromAddress(0x300000), nullptr);
  EXPECT_EQ(ZOT_IL_GetLoadedSegmentFromAddress(0), nullptr);
}

// Relocations run at commit against the definition each reference is bound
// to, the items of one entry newest first.
std::vector<std::pair<long, ZOT_ILSym_EntryPtr>> gApplied;
// Notes which entry the commit passed in, then stores value plus addend plus how, so that one word
// proves all three arrived. For a value of 0x2000, addend 10 and how 1 the word is 0x200b. It
// writes a whole unsigned long, so targets must be that far apart.
void recordReloc(ZOT_Any addr, unsigned long how, long addend, ZOT_ILSym_EntryPtr se) {
  gApplied.push_back({addend, se});
  *(unsigned long *)addr = se->se_value.sv_abs + addend + how;
}
// Relocation procedures return nothing; a failure reaches the commit through the error state that
// SetError leaves behind.
void failingReloc(ZOT_Any, unsigned long, long, ZOT_ILSym_EntryPtr) {
  ZOT_ILRdr_SetError(ENOEXEC, 0, "Unknown reloc type");
}

TEST_F(Driver, RelocationsAtCommit) {
  exportNow();
  // The record is global and recordReloc is used by other tests too, so leftovers must go before
  // the count of three is checked.
  gApplied.clear();
  ZOT_ILSym_EntryPtr d = nullptr, p = nullptr;
  ZOT_IL_LoadedSegment *data = nullptr;
  TObj lib{"lib.o", [&] { d = def("target", G | kRel, 0x2000); }, {}};
  TObj a{"a.o", [&] {
           data = seg("data", -6, 0x1f, 32);
           ZOT_ILSym_EntryPtr r = ref("target");
           ZOT_ILSym_EntryPtr pr = ref("printf");
           ZOT_ILRdr_Relocate(r, recordReloc, data->ls_addr, 1, 10);
           ZOT_ILRdr_Relocate(r, recordReloc, data->ls_addr + 8, 2, 20);
           ZOT_ILRdr_Relocate(pr, recordReloc, data->ls_addr + 16, 0, 0);
           p = pr;
         }, {}};
  ASSERT_EQ(load(lib), 0);
  ASSERT_EQ(load(a), 0);
  ASSERT_EQ(commit(), 0) << ZOT_IL_GetErrorMsg();
  ASSERT_EQ(gApplied.size(), 3u);
  // The two items on "target" were added with addends 10 and 20 and run in the opposite order. The
  // entry passed is the definition from lib.o, not the reference that a.o created.
  EXPECT_EQ(gApplied[0].first, 20);
  EXPECT_EQ(gApplied[0].second, d);
  EXPECT_EQ(gApplied[1].first, 10);
  EXPECT_EQ(gApplied[2].second->se_value.sv_any, 0x401234);  // the program's printf
  unsigned long *w = (unsigned long *)data->ls_addr;
  EXPECT_EQ(w[0], 0x2000u + 10 + 1);
  EXPECT_EQ(w[1], 0x2000u + 20 + 2);
  EXPECT_EQ(w[2], 0x401234u);
  (void)p;
}

TEST_F(Driver, AFailingRelocationAbortsTheGroup) {
  exportNow();
  TObj good{"good.o", [] { def("g", G | kRel); }, {}};
  ASSERT_EQ(load(good), 0);
  ASSERT_EQ(commit(), 0);
  // Taken after good.o is committed, so the comparison below demands both that a.o and b.o vanish
  // and that good.o stays.
  Snapshot before = snapshot();
  TObj a{"a.o", [] { def("t", G | kRel); }, {}};
  TObj b{"b.o", [] {
           ZOT_IL_LoadedSegment *s = seg("data", -6, 0x1f, 8);
           ZOT_ILRdr_Relocate(ref("t"), failingReloc, s->ls_addr, 99, 0);
         }, {}};
  ASSERT_EQ(load(a), 0);
  ASSERT_EQ(load(b), 0);
  EXPECT_EQ(commit(), -ENOEXEC);
  EXPECT_TRUE(ZOT_IL_GetFatal());
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "Unknown reloc type");
  // One abort for each file of the failed group, a.o and b.o; the committed good.o gets none. The
  // failing relocation belongs to b.o, but a.o goes with it.
  EXPECT_EQ(objects.aborts, 2);
  EXPECT_TRUE(snapshot() == before) << describe(snapshot()) << "\n" << describe(before);
  EXPECT_NE(find("g"), nullptr);
}

// Readers' commit procedures that fail come after the entries have left the
// new-symbol list: the abort still takes every entry of the group back.
TEST_F(Driver, AFailingReaderCommitAbortsTheGroup) {
  exportNow();
  Snapshot before = snapshot();
  TReader failing;
  failing.id = 0x46414c4c;
  failing.procs.rdrp_commit = [](ZOT_ILRdr_TPtr, ZOT_IL_LoadedFile *, const ZOT_sigset_t *,
                                 ZOT_Msec) { ZOT_ILRdr_SetError(EIO, 0, "commit failed"); };
  // Registered last, this reader is tried first and so loads a.o itself, which is what makes its
  // failing commit procedure run.
  registerReader(&failing);
  TObj a{"a.o", [] {
           // The segment, definition and relocation give the abort one of each to take back after
           // the commit has begun.
           ZOT_IL_LoadedSegment *s = seg("text", -4, 0x15, 64);
           def("f", G | kRel, s->ls_addr, s);
           ZOT_ILRdr_Relocate(ref("printf"), recordReloc, s->ls_addr, 0, 0);
         }, {}};
  ASSERT_EQ(load(a), 0);
  EXPECT_EQ(commit(), -EIO);
  EXPECT_TRUE(ZOT_IL_GetFatal());
  EXPECT_TRUE(snapshot() == before) << describe(snapshot()) << "\n" << describe(before);
  EXPECT_EQ(find("f"), nullptr);
}

TEST_F(Driver, ADefinitionWithoutKindFailsTheCommit) {
  exportNow();
  Snapshot before = snapshot();
  // Nothing is set above the low byte of the info value, so the entry has no kind. The load
  // accepts it; the commit finds it, and the failure is fatal.
  TObj a{"a.o", [] { def("nokind", G); }, {}};
  ASSERT_EQ(load(a), 0);
  EXPECT_EQ(commit(), -EINVAL);
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "Internal err: def sym nokind type none");
  EXPECT_TRUE(ZOT_IL_GetFatal());
  EXPECT_TRUE(snapshot() == before) << describe(snapshot());
}

// ---- libraries

TEST_F(Driver, LibraryMembersArePulledInOneAfterTheOther) {
  exportNow();
  TObj m2{"m2.o", [] { def("two", G | kRel, 0x22); }, {}};
  TObj m1{"m1.o", [] {
            def("one", G | kRel, 0x11);
            ref("two");
          }, {}};
  TObj a{"a.o", [] { ref("one"); }, {}};
  TLib empty, lib;
  lib.members = {{"one", &m1}, {"two", &m2}};
  ZOT_ILLib_ObjPtr libs[] = {&empty.lib, &lib.lib, nullptr};
  ASSERT_EQ(load(a, libs), 0) << ZOT_IL_GetErrorMsg();
  EXPECT_EQ(fileNames(), (std::vector<std::string>{"/bin/prog", "a.o", "m1.o", "m2.o"}));
  // The empty library stands first in the list, so it is asked once for "one" and once for "two"
  // before the second library answers.
  EXPECT_EQ(empty.lookups, 2);
  ASSERT_EQ(commit(), 0);
  EXPECT_LE(objects.maxLoadDepth, 2);
}

// A chain of members that each need the next is loaded by a loop: the load
// driver never runs more than one member load inside another load.
TEST_F(Driver, ALongChainOfMembersDoesNotNest) {
  exportNow();
  const int n = 400;
  // Sized once and not grown afterwards, because the library keeps pointers to the elements and a
  // reallocation would leave them dangling.
  std::vector<TObj> members(n);
  TLib lib;
  for (int i = 0; i < n; i++) {
    std::string me = "s" + std::to_string(i), next = "s" + std::to_string(i + 1);
    members[i].name = "m" + std::to_string(i) + ".o";
    // The strings and numbers are captured by value, since the body runs during the load, after
    // this loop has ended. The last member refers to nothing, which ends the chain.
    members[i].body = [me, next, i, n] {
      def(me, G | kRel, 0x1000 + i);
      if (i + 1 < n) ref(next);
    };
    lib.members[me] = &members[i];
  }
  ZOT_ILLib_ObjPtr libs[] = {&lib.lib, nullptr};
  TObj a{"a.o", [] { ref("s0"); }, {}};
  ASSERT_EQ(load(a, libs), 0) << ZOT_IL_GetErrorMsg();
  // The program, a.o and the 400 members make 402 files.
  EXPECT_EQ(fileNames().size(), (size_t)n + 2);
  // Depth 2 is the load of a.o with a single member load inside it. Were each member loaded from
  // within the one that needs it, the depth would grow with the length of the chain.
  EXPECT_EQ(objects.maxLoadDepth, 2);
  ASSERT_EQ(commit(), 0);
  EXPECT_EQ(find("s399")->se_value.sv_any, 0x1000 + 399);
}

TEST_F(Driver, UndefinedInEveryLibraryFailsTheWholeLoad) {
  exportNow();
  TObj m1{"m1.o", [] {
            def("one", G | kRel);
            ref("nowhere");
          }, {}};
  TLib lib;
  lib.members = {{"one", &m1}};
  ZOT_ILLib_ObjPtr libs[] = {&lib.lib, nullptr};
  Snapshot before = snapshot();
  TObj a{"a.o", [] { ref("one"); }, {}};
  // m1.o has already been loaded when "nowhere" turns out to be missing, so the failure has to
  // undo the member as well as a.o.
  EXPECT_EQ(load(a, libs), -ESRCH);
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "Undefined: nowhere");
  EXPECT_TRUE(snapshot() == before) << describe(snapshot());
  // Without any library.
  TObj b{"b.o", [] { ref("alone"); }, {}};
  EXPECT_EQ(load(b), -ESRCH);
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "Undefined: alone");
  EXPECT_TRUE(snapshot() == before) << describe(snapshot());
  // The library now reports success without handing over a member. The driver must treat that as
  // an error and not use the absent member; the text is found in the object reader's own summary.
  lib.succeedWithoutMember = true;
  EXPECT_EQ(load(a, libs), -EINVAL);
  EXPECT_EQ(objectsOutcome().msg, "Internal error: lib lookup succeeded w/o finding sym one");
  EXPECT_TRUE(snapshot() == before) << describe(snapshot());
}

// A fatal failure deep inside library loading takes back the pending group
// once: what was committed before stays whole.
TEST_F(Driver, AFatalFailureInAMemberKeepsWhatWasCommitted) {
  exportNow();
  ZOT_ILSym_EntryPtr kept = nullptr;
  TObj c{"committed.o", [&] { kept = def("kept", G | kRel, 0x77); }, {}};
  ASSERT_EQ(load(c), 0);
  ASSERT_EQ(commit(), 0);
  TObj pending{"pending.o", [] { def("p", G | kRel); }, {}};
  ASSERT_EQ(load(pending), 0);
  Snapshot atCommit;
  {
    // The state the failure must return to: the last commit point.
    ASSERT_EQ(abortLoads(), 0);
    atCommit = snapshot();
    ASSERT_EQ(load(pending), 0);
  }
  TObj m2{"m2.o", [] {
            def("two", G | kRel);
            // The second argument marks the error as fatal, so the failure takes pending.o with it
            // and not just a.o and its members.
            ZOT_ILRdr_SetError(ESRCH, 1, "Sym %s in library directory but undefined", "two");
          }, {}};
  TObj m1{"m1.o", [] {
            def("one", G | kRel);
            ref("two");
          }, {}};
  TLib lib;
  lib.members = {{"one", &m1}, {"two", &m2}};
  ZOT_ILLib_ObjPtr libs[] = {&lib.lib, nullptr};
  TObj a{"a.o", [] { ref("one"); }, {}};
  EXPECT_EQ(load(a, libs), -ESRCH);
  EXPECT_TRUE(ZOT_IL_GetFatal());
  EXPECT_EQ(fileNames(), (std::vector<std::string>{"/bin/prog", "committed.o"}));
  EXPECT_TRUE(snapshot() == atCommit) << describe(snapshot()) << "\n" << describe(atCommit);
  // Compares the pointer as well as the name: the committed entry must be the same object, not one
  // created anew after the rollback.
  EXPECT_EQ(find("kept"), kept);
  EXPECT_EQ(kept->se_value.sv_any, 0x77);
  EXPECT_EQ(find("p"), nullptr);
  // Unlocking succeeds because the fatal failure left no pending group; after an ordinary commit
  // failure it would give -EINVAL.
  EXPECT_EQ(ZOT_IL_Unlock(), 0);
}

// ---- the state after failed loads

TEST_F(Driver, EveryFailedLoadLeavesTheStateAsItWas) {
  exportNow();
  TObj c{"c.o", [] {
           seg("data", -6, 0x1f, 5000);
           def("c", G | kRel);
         }, {}};
  ASSERT_EQ(load(c), 0);
  ASSERT_EQ(commit(), 0);
  TObj ok{"ok.o", [] { def("ok", G | kRel); }, {}};
  ASSERT_EQ(load(ok), 0);  // a pending file before each failing one
  TLib lib;
  // Fails after it has added a segment of its own. Its ENOEXEC becomes the result of the outer
  // load, whose file is undone too.
  TObj badMember{"bad.o", [] {
                   seg("text", -4, 0x15, 3000);
                   ZOT_ILRdr_SetError(ENOEXEC, 0, "file not a.out 1");
                 }, {}};
  lib.members = {{"needed", &badMember}};
  ZOT_ILLib_ObjPtr libs[] = {&lib.lib, nullptr};
  struct Case {
    const char *what;
    std::function<void()> body;
    ZOT_ERes res;
  } cases[] = {
      {"enoexec after segments and entries", [] {
         // Two segments, fifty definitions and a reference exist before the error is set, so the
         // rollback has to remove many things and not just the newest.
         seg("text", -4, 0x15, 100);
         seg("data", -6, 0x1f, 9000);
         for (int i = 0; i < 50; i++) def("d" + std::to_string(i), G | kRel);
         ref("printf");
         ZOT_ILRdr_Malloc(20000);
         ZOT_ILRdr_SetError(ENOEXEC, 0, "Reloc: cannot find sym entry");
       }, -ENOEXEC},
      {"undefined", [] { ref("missing"); }, -ESRCH},
      {"a member that fails", [] { ref("needed"); }, -ENOEXEC},
      {"fatal", [] {
         def("f", G | kRel);
         ZOT_ILRdr_SetError(EINVAL, 1, "Internal err: bad segFlags 0x%x", 0x41);
       }, -EINVAL},
      {"bad segment flags", [] { seg("text", -4, 0x45, 10); }, -EINVAL},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Taken anew for each case, because a fatal case drops ok.o and loads it again. After a
    // failure that is not fatal, ok.o must still be pending.
    Snapshot before = snapshot();
    TObj o{"o.o", k.body, {}};
    EXPECT_EQ(load(o, libs), k.res) << ZOT_IL_GetErrorMsg();
    if (ZOT_IL_GetFatal()) {
      // A fatal failure takes back the pending group as well.
      ASSERT_EQ(fileNames(), (std::vector<std::string>{"/bin/prog", "c.o"}));
      // Puts the pending file back, so the next case again starts with one committed file and one
      // pending.
      ASSERT_EQ(load(ok), 0);
    } else {
      EXPECT_TRUE(snapshot() == before) << describe(snapshot()) << "\n" << describe(before);
    }
  }
}

// An allocation that fails anywhere in a load, a library pull or the commit
// fails that step and leaves the state of the last commit point.
long gInjectionRounds;
// Round n lets the nth allocation after the setup fail, then checks that the state went back. The
// rounds go on until one finishes without a failure, which means n has passed the last allocation
// of the scenario. The limit of 2000 keeps a scenario that does not finish from running on.
TEST(DriverInjection, FailingTheNthAllocation) {
  // Small zone blocks, so that zone allocations reach the provider often.
  unsigned long savedBlock = ZOT_ILZonePvt_smallBlockSize,
                savedMax = ZOT_ILZonePvt_maxSmallObjSize;
  ZOT_ILZonePvt_smallBlockSize = 512;
  ZOT_ILZonePvt_maxSmallObjSize = 200;
  bool completed = false;
  for (long n = 1; !completed && n < 2000; n++) {
    gInjectionRounds = n;
    SCOPED_TRACE(n);
    // Each round starts from nothing: provider, driver state and readers are set up again, so a
    // failure in one round cannot shift the allocation count of the next.
    CountingProvider::install();
    freshState();
    TReader exporter{true}, objects;
    exporter.programSyms["printf"] = 0x401234;
    exporter.refuseErr = EINVAL;
    registerReader(&objects);
    registerReader(&exporter);
    exportProgram(&exporter);
    TObj m1{"m1.o", [] {
              ZOT_IL_LoadedSegment *s = seg("text", -4, 0x15, 40);
              // seg gives null when its allocation fails. Going on would read ls_addr through a
              // null pointer; the early return leaves the error for the driver to handle.
              if (!s) return;  // the reader stops at its first failure
              def("one", G | kRel, s->ls_addr, s);
              ZOT_ILSym_EntryPtr r = ref("printf");
              if (!r) return;
              ZOT_ILRdr_Relocate(r, recordReloc, s->ls_addr, 0, 0);
              // Both m1.o and a.o refer to "buf", with 32 and 64, and no object here defines it.
              // The complete round still commits, so a reference of this kind needs no definition.
              ref("buf", G | 0x0300, 32);
            }, {}};
    TLib lib;
    lib.members = {{"one", &m1}};
    ZOT_ILLib_ObjPtr libs[] = {&lib.lib, nullptr};
    TObj a{"a.o", [] {
             ZOT_IL_LoadedSegment *s = seg("data", -6, 0x1f, 3000);
             if (!s) return;
             for (int i = 0; i < 30; i++)
               if (!def("a" + std::to_string(i), G | kRel, s->ls_addr + i, s)) return;
             ZOT_ILSym_EntryPtr r = ref("one");
             if (!r) return;
             ZOT_ILRdr_Relocate(r, recordReloc, s->ls_addr, 0, 0);
             ref("buf", G | 0x0300, 64);
           }, {}};
    TObj b{"b.o", [] { def("b", S | kRel); }, {}};
    // Both sources are made before the failure is armed, so their allocations are not among those
    // that can fail.
    ZOT_DataSource_ObjPtr da = a.source(), db = b.source();
    Snapshot before = snapshot();
    // Counted from the allocations made so far: with 120 done and n at 3, number 123 fails. The
    // export and the setup are thus left out.
    CountingProvider::failAt = CountingProvider::allocs + n;
    ZOT_ERes r = ZOT_IL_Load(da, 0, nullptr, libs, nullptr, nullptr, ZOT_Msec_waitForever);
    if (r >= 0) r = ZOT_IL_Load(db, 0, nullptr, nullptr, nullptr, nullptr, ZOT_Msec_waitForever);
    if (r >= 0) r = commit();
    bool injected = CountingProvider::failures > 0;
    // Switched off before the checks, since the abort, the snapshots and the unlock must be able
    // to allocate.
    CountingProvider::failAt = 0;
    if (r < 0) {
      EXPECT_TRUE(injected) << ZOT_IL_GetErrorMsg();
      // A fatal failure has already taken the group back, and then the last file is a commit
      // point. Otherwise files such as a.o may still be pending and need the abort.
      if (ZOT_IL_GetLastLoadedFile() && !ZOT_IL_GetLastLoadedFile()->lf_commitPoint)
        EXPECT_EQ(abortLoads(), 0);
      EXPECT_TRUE(snapshot() == before) << describe(snapshot()) << "\n" << describe(before);
      EXPECT_EQ(ZOT_IL_Unlock(), 0);
    } else {
      EXPECT_EQ(fileNames(), (std::vector<std::string>{"/bin/prog", "a.o", "m1.o", "b.o"}));
      // A load can succeed although an allocation failed on the way. Such a round does not end the
      // loop; one with no failure does.
      completed = !injected;
    }
    CountingProvider::uninstall();
  }
  // The zone sizes are global and later tests depend on them. The loop uses EXPECT checks and no
  // ASSERT, so a mismatch there does not skip this.
  ZOT_ILZonePvt_smallBlockSize = savedBlock;
  ZOT_ILZonePvt_maxSmallObjSize = savedMax;
  EXPECT_TRUE(completed);
  EXPECT_GT(gInjectionRounds, 20);  // injection did reach the scenario
}

// ---- messages and the toolkit

TEST_F(Driver, MessagesOfTheDriverAndTheToolkit) {
  exportNow();
  // Not passed to registerReader, so creating a loaded file in its name must be refused as a bad
  // reader id.
  TReader unregistered;
  struct Case {
    const char *msg;
    std::function<void()> body;
    ZOT_ERes res;
    ZOT_Bool fatal;
  } cases[] = {
      {"Out of memory", [] { ZOT_ILRdr_SetNoMemError(); }, -ENOMEM, 0},
      {"I/O error", [] { ZOT_ILRdr_SetIOError(); }, -EIO, 0},
      {"Internal err: bad segFlags 0x45", [] { seg("text", -4, 0x45, 10); }, -EINVAL, 1},
      {"Reader cannot export", [] {
         ZOT_ILRdrExportProc_Null(nullptr, nullptr, 1, nullptr, nullptr, 0);
       }, -ENOSYS, 0},
      {"internal error -- bad reader id for CreateAndLinkLoadedFile", [&] {
         ZOT_ILRdr_CreateAndLinkLoadedFile(nullptr, &unregistered.rdr, nullptr);
       }, -EINVAL, 0},
      {"SetSymReferenced for defined symbol q", [] { ref("q", G | 1); }, -EINVAL, 0},
  };
  for (const Case &c : cases) {
    TObj o{"o.o", c.body, {}};
    // Only a fatal failure ends the search; otherwise no reader is left.
    EXPECT_EQ(load(o), c.fatal ? c.res : -EINVAL) << c.msg;
    // For errors that are not fatal the driver ends with its own -EINVAL, so the expected text,
    // result and fatal mark are compared with the object reader's summary.
    Detail d = objectsOutcome();
    EXPECT_EQ(d.msg, c.msg);
    EXPECT_EQ(d.res, c.res) << c.msg;
    EXPECT_EQ(d.fatal, c.fatal) << c.msg;
    EXPECT_TRUE(ZOT_IL_IsError());
  }
  // A message is cut to 511 characters.
  std::string longName(600, 'n');
  ZOT_ILRdr_SetError(ESRCH, 0, "Undefined: %s", longName.c_str());
  EXPECT_EQ(strlen(ZOT_IL_GetErrorMsg()), 511u);
  // "Undefined: " takes 11 characters, which leaves room for 500 of the 600 letters.
  EXPECT_EQ(std::string(ZOT_IL_GetErrorMsg()), ("Undefined: " + longName).substr(0, 511));
  ZOT_ILRdr_ClearError();
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "");
  EXPECT_FALSE(ZOT_IL_IsError());
  // The null commit procedure does nothing and leaves no error, unlike the null export procedure
  // in the table above, which reports -ENOSYS.
  ZOT_ILRdrCommitProc_Null(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(ZOT_IL_GetERes(), 0);
}

// A source whose reads fail, for the segment read error.
ZOT_ERes failRead(ZOT_DataSource_ObjPtr, void *, unsigned long, const ZOT_sigset_t *, ZOT_Msec) {
  return -EIO;
}

TEST_F(Driver, SegmentsOfTheCurrentFile) {
  exportNow();
  unsigned char bytes[300];
  // Values repeat after 256, but the ranges read below, 132 to 231 and 4 to 11, each hold distinct
  // bytes, so a wrong file offset would show in the comparison.
  for (int i = 0; i < 300; i++) bytes[i] = (unsigned char)i;
  ZOT_DataSource_ObjPtr src = nullptr;
  ASSERT_EQ(ZOT_DataSource_FromMem("bytes", bytes, sizeof bytes, &src), 0);
  ZOT_IL_LoadedSegment *data = nullptr, *bss = nullptr, *mapped = nullptr, *bad = nullptr;
  TObj a{"dir/a.o", [&] {
           // While a body runs, the file being loaded is already linked in as the last one.
           ZOT_IL_LoadedFile *lf = ZOT_IL_GetLastLoadedFile();
           ZOT_DataSource_ObjPtr own = lf->lf_ds;
           lf->lf_ds = src;  // segments fill from the file's source
           // An empty segment made first, whose pointer is then overwritten. It stays in the
           // file's list, which is why "data" appears twice in the names checked at the end.
           data = seg("data", -6, 0x2f, 0);
           data = ZOT_ILRdr_AllocSegment("data", -6, 0x2f, 100, 132, nullptr, ZOT_Msec_waitForever);
           mapped = ZOT_ILRdr_AllocSegment("rdata", -5, 0x34, 8, 4, nullptr, ZOT_Msec_waitForever);
           bss = seg("bss", -8, 0x1f, 0);
           // A private copy of the procedure table, with the read replaced, so that the table src
           // points to is not changed. The copy lives on the stack, so the old pointer must be
           // back in place before the body returns.
           ZOT_DataSource_ProcsRep failing = *src->ds_dsp;
           failing.dsp_getData = failRead;
           ZOT_DataSource_ProcsRep *saved = src->ds_dsp;
           src->ds_dsp = &failing;
           bad = ZOT_ILRdr_AllocSegment("text", -4, 0x25, 10, 0, nullptr, ZOT_Msec_waitForever);
           // The 5 is EIO, and 0xfffffffc is the segment id -4 printed as an unsigned 32-bit
           // number.
           EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "I/O err 5 file 2 seg 0xfffffffc");
           EXPECT_EQ(ZOT_IL_GetERes(), -EIO);
           // Without this, the error provoked on purpose would still be set when the body returns,
           // and the load of a.o would fail.
           ZOT_ILRdr_ClearError();
           src->ds_dsp = saved;
           lf->lf_ds = own;
         }, {}};
  ASSERT_EQ(load(a), 0) << ZOT_IL_GetErrorMsg();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->ls_addr % 16, 0);
  EXPECT_LT((uintptr_t)data->ls_addr, 0x80000000ul);
  EXPECT_EQ(memcmp((void *)data->ls_addr, bytes + 132, 100), 0);
  EXPECT_EQ(data->ls_fileOffset, 132u);
  // Asked for with 0x34, the segment comes back with 0x24: the bit 0x10 is dropped, and the bytes
  // are in place all the same.
  EXPECT_EQ(mapped->ls_flags, 0x24u);  // mapping is reading
  EXPECT_EQ(memcmp((void *)mapped->ls_addr, bytes + 4, 8), 0);
  EXPECT_EQ(bad, nullptr);
  // A segment of no bytes gets address 0 but still has an entry of its own, as checked further
  // down.
  EXPECT_EQ(bss->ls_addr, 0);
  EXPECT_EQ(bss->ls_bytes, 0u);
  // Each segment has its entry, qualified by the file's module.
  ZOT_ILSym_EntryPtr se = ZOT_ILRdr_GetSegmentEntry(data);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->se_info, 0x8121u);
  EXPECT_EQ(se->se_src, data);
  EXPECT_EQ(se->se_size, 100u);
  // Compares pointers: the entry shares the segment's name string and does not hold a copy.
  EXPECT_EQ(se->se_name, data->ls_name);
  ASSERT_NE(se->se_nameQualifier, nullptr);
  EXPECT_STREQ(se->se_nameQualifier->se_name, "a");
  ASSERT_NE(ZOT_ILRdr_GetSegmentEntry(bss), nullptr);
  ZOT_IL_LoadedFile *lf = ZOT_IL_GetLastLoadedFile();
  // The absolute segment, with id -1, hangs on lf_lsAbsolute and is not in the lf_ls list, so the
  // walk below does not meet it.
  ZOT_ILSym_EntryPtr abs = ZOT_ILRdr_GetSegmentEntry(lf->lf_lsAbsolute);
  ASSERT_NE(abs, nullptr);
  EXPECT_STREQ(abs->se_name, "absolute");
  EXPECT_EQ(abs->se_src, lf->lf_lsAbsolute);
  EXPECT_EQ(lf->lf_lsAbsolute->ls_id, -1);
  // Newest first, the absolute segment apart.
  std::vector<std::string> segs;
  for (ZOT_IL_LoadedSegment *s = lf->lf_ls; s; s = s->ls_next) segs.push_back(s->ls_name);
  EXPECT_EQ(segs, (std::vector<std::string>{"bss", "rdata", "data", "data"}));
  // The file entry is the name after the last '/', the module that name
  // without its extension.
  EXPECT_NE(find("a.o"), nullptr);
  EXPECT_NE(find("a"), nullptr);
}

TEST_F(Driver, LibraryLookupAsksInOrder) {
  TObj m{"m.o", nullptr, {}};
  TLib a, b;
  b.members["x"] = &m;
  ZOT_ILSym_EntryRep x = {};
  x.se_name = (char *)"x";
  ZOT_ILLib_ObjPtr libs[] = {&a.lib, &b.lib, nullptr};
  // The outputs start with values that are not null, so the checks show that the lookup wrote to
  // them. After a failure, member must have been set to null.
  ZOT_DataSource_ObjPtr member = (ZOT_DataSource_ObjPtr)1;
  ZOT_ILRdr_ID id = 7;
  ZOT_Ref arg = (ZOT_Ref)1;
  EXPECT_EQ(ZOT_ILRdr_LibLookup(libs, &x, &member, &id, &arg, nullptr, 0), 0);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(a.lookups, 1);
  char *n = ZOT_DataSource_GetCopyOfName(member);
  EXPECT_STREQ(n, "m.o");
  ZOT_MM_Free(n);
  EXPECT_EQ(ZOT_ILRdr_LibLookup(nullptr, &x, &member, &id, &arg, nullptr, 0), -ESRCH);
  EXPECT_EQ(member, nullptr);
  x.se_name = (char *)"y";
  member = (ZOT_DataSource_ObjPtr)1;
  // The places for the reader id and the argument may be null when the caller does not want them.
  EXPECT_EQ(ZOT_ILRdr_LibLookup(libs, &x, &member, nullptr, nullptr, nullptr, 0), -ESRCH);
  EXPECT_EQ(member, nullptr);
}

TEST_F(Driver, GlobalNamesWithAPrefixedTwinAreHidden) {
  exportNow();
  ZOT_ILSym_EntryPtr foo = nullptr, zfoo = nullptr, bar = nullptr, loc = nullptr;
  TObj a{"a.o", [&] {
           foo = def("foo", G | kRel);
           zfoo = def("ZOT_foo", G | kRel);
           bar = def("bar", G | kRel);
           loc = def("ZOT_bar", L | kRel);
         }, {}};
  TObj b{"b.o", nullptr, {}};
  ASSERT_EQ(load(a), 0);
  ASSERT_EQ(load(b), 0);  // a.o is no longer the current file
  ASSERT_EQ(commit(), 0);
  ZOT_ILRdr_HideZOTPrivateSymbols();
  // "foo" has the global twin "ZOT_foo", so its binding changes from G to S while the twin keeps
  // G. "ZOT_bar" is L, so it does not count as a twin and "bar" stays global.
  EXPECT_EQ(foo->se_info & 0xf0, S);
  EXPECT_EQ(zfoo->se_info & 0xf0, G);
  EXPECT_EQ(bar->se_info & 0xf0, G);  // its twin is not global
  EXPECT_EQ(loc->se_info & 0xf0, 0u);
}

}  // namespace
