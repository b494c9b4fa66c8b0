// The symbol table: buckets and patterns, the binding rules, a random model,
// growth, the by-address index and common symbols.
#include <string.h>

#include <algorithm>
#include <random>

#include "il/tests/il_test.h"

using namespace iltest;

namespace {

// Scope codes grow with visibility, and the model compares them as plain numbers, so L < S < G has
// to hold. They fill bits 4-7; the kinds below fill bits 8-15, and bit 0 marks a definition.
constexpr unsigned long L = 0x00, S = 0x10, G = 0x20;
constexpr unsigned long kNone = 0x0000, kAbs = 0x0100, kRel = 0x0200, kCom = 0x0300,
                        kFile = 0x8200, kMod = 0x8300;

// Returns 0 so that the enumeration goes on; a nonzero answer would end the walk and become its
// result. The data pointer must be a vector of entries, and is not touched when nothing is found.
long collect(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  ((std::vector<ZOT_ILSym_EntryPtr> *)data)->push_back(se);
  return 0;
}

// The vector keeps the order in which the table visits entries, which the tests compare directly.
// The enumeration's result goes out through res when given, because entries can be found even when
// that result is an error.
std::vector<ZOT_ILSym_EntryPtr> byPattern(const char *p, ZOT_Bool cs, long *res = nullptr) {
  std::vector<ZOT_ILSym_EntryPtr> v;
  long r = ZOT_ILSym_GetEntriesByPattern(p, cs, collect, &v);
  if (res) *res = r;
  return v;
}

std::vector<std::string> namesOf(const std::vector<ZOT_ILSym_EntryPtr> &v) {
  std::vector<std::string> n;
  for (auto *e : v) n.push_back(e->se_name);
  return n;
}

// Entries of one bucket, oldest first.
std::vector<ZOT_ILPvt_SymEntryRep *> bucket(unsigned long i) {
  std::vector<ZOT_ILPvt_SymEntryRep *> v;
  // The header points at the newest entry of a circular list, so its pse_symNext is the oldest.
  // Starting there and stopping after the newest gives creation order; a lone entry links to
  // itself and is taken once.
  ZOT_ILPvt_SymEntryRep *newest = ZOT_ILPvt_symTab->pst_hdrs[i];
  if (!newest) return v;
  for (ZOT_ILPvt_SymEntryRep *e = newest->pse_symNext;; e = e->pse_symNext) {
    v.push_back(e);
    if (e == newest) break;
  }
  return v;
}

// An exported program (offering "prog_sym" through its reader) and an
// object reader for the files that follow.
class SymTab : public ::testing::Test {
 protected:
  TReader exporter{true};
  TReader objects;
  void SetUp() override {
    freshState();
    exporter.id = 0x45585054;  // "EXPT"
    exporter.programSyms["prog_sym"] = 0x401000;
    objects.pull = false;
    registerReader(&exporter);
    registerReader(&objects);
    exportProgram(&exporter);
  }
  // Loads a pending file whose body runs f.
  void file(const char *name, std::function<void()> f) {
    TObj *o = new TObj{name, f, {}};
    ASSERT_EQ(load(*o), 0) << ZOT_IL_GetErrorMsg();
  }
};

TEST_F(SymTab, NamesSharingTheirFirstComponentShareABucket) {
  file("a.o", [] {
    // Creation order matters here, since the lists expected below follow it. "foobar" and "fo" are
    // near misses whose first component is not "foo".
    for (const char *n : {"foo", "Foo", "foo.bar", "FOO.x", "foo.baz", "foobar", "fo"})
      def(n, G | kRel);
  });
  // The hash covers the name up to the first '.' or '*' and ignores case, so a pattern hashes to
  // the same value as the names it is meant to find.
  unsigned long h = ZOT_ILPvt_HashFromSym("foo");
  EXPECT_EQ(ZOT_ILPvt_HashFromSym("Foo"), h);
  EXPECT_EQ(ZOT_ILPvt_HashFromSym("foo.bar"), h);
  EXPECT_EQ(ZOT_ILPvt_HashFromSym("foo*"), h);
  EXPECT_EQ(ZOT_ILPvt_HashFromSym(nullptr), 0u);
  EXPECT_NE(ZOT_ILPvt_HashFromSym("foobar"), h);
  // "foobar" would fit the text of "foo*" but is not listed: the search is confined to names whose
  // first component hashes like the pattern's.
  EXPECT_EQ(namesOf(byPattern("foo*", 0)), (std::vector<std::string>{"foo", "Foo", "foo.bar", "FOO.x", "foo.baz"}));
  EXPECT_EQ(namesOf(byPattern("foo*", 1)), (std::vector<std::string>{"foo", "foo.bar", "foo.baz"}));
  EXPECT_EQ(namesOf(byPattern("foo.b*", 1)), (std::vector<std::string>{"foo.bar", "foo.baz"}));
  EXPECT_EQ(namesOf(byPattern("FOO", 0)), (std::vector<std::string>{"foo", "Foo"}));
  EXPECT_EQ(namesOf(byPattern("foo", 1)), (std::vector<std::string>{"foo"}));
  long r = 0;
  byPattern(nullptr, 1, &r);
  EXPECT_EQ(r, -EINVAL);
  // A '*' ends the comparison: it accepts an empty rest ("a" with "a*"), and what follows it in
  // the pattern is ignored, so "*x" accepts "abc". Without a star the whole name must match.
  for (auto [s, p, cs, want] : std::vector<std::tuple<const char *, const char *, int, int>>{
           {"abc", "abc", 1, 1}, {"abc", "ab", 1, 0},  {"ab", "abc", 1, 0}, {"abc", "a*", 1, 1},
           {"ABC", "abc", 1, 0}, {"ABC", "abc", 0, 1}, {"", "*", 1, 1},     {"", "", 1, 1},
           {"abc", "*x", 1, 1},  {"a", "a*", 1, 1}})
    EXPECT_EQ(ZOT_ILSym_PatternMatches(s, p, cs), want) << s << " " << p;
}

// The binding rules: where the definition lies, its scope and kind, the
// reference's scope, kind and qualifier.
TEST(Binding, RulesTable) {
  enum Place { kSameFile, kEarlierPending, kOlderGroup, kExportFile };
  // A definition may not be wider in scope than the reference: G is refused for S even in an older
  // group. A local one binds only within its file, and a shared one only within the recent commit
  // group or from the export file, which is why kOlderGroup with S fails even for a global
  // reference.
  struct Case {
    Place place;
    unsigned long defScope, defKind, refScope, refKind;
    int qual;  // 0 none; 1 the same module; 2 another module
    bool binds;
  } cases[] = {
      {kSameFile, L, kRel, L, kNone, 0, true},
      {kSameFile, L, kRel, S, kNone, 0, true},
      {kEarlierPending, L, kRel, G, kNone, 0, false},
      {kEarlierPending, S, kRel, S, kNone, 0, true},
      {kEarlierPending, S, kRel, L, kNone, 0, false},
      {kOlderGroup, S, kRel, S, kNone, 0, false},
      {kOlderGroup, S, kRel, G, kNone, 0, false},
      {kExportFile, S, kRel, S, kNone, 0, true},
      {kOlderGroup, G, kRel, G, kNone, 0, true},
      {kOlderGroup, G, kRel, S, kNone, 0, false},
      {kExportFile, G, kAbs, G, kNone, 0, true},
      {kSameFile, G, kCom, G, kCom, 0, true},
      {kSameFile, G, kAbs, G, kCom, 0, true},
      {kSameFile, G, kMod, G, kNone, 0, false},
      {kSameFile, G, kMod, G, kMod, 0, true},
      {kSameFile, G, kRel, G, kMod, 0, false},
      {kSameFile, G, kFile, G, kFile, 0, true},
      {kSameFile, G, kRel, G, kAbs, 0, false},
      {kSameFile, G, kAbs, G, kAbs, 0, true},
      {kSameFile, G, kRel, G, kRel, 0, true},
      {kSameFile, G, kRel, G, kNone, 1, true},
      {kSameFile, G, kRel, G, kNone, 2, false},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(i++);
    // A fresh table for each case, or the "x" of an earlier case could bind the reference of this
    // one.
    freshState();
    TReader exporter, objects;
    objects.pull = false;
    registerReader(&exporter);
    registerReader(&objects);
    // Filled in by the bodies that run during the loads, so they are checked for null only after
    // both files are loaded.
    ZOT_ILSym_EntryPtr d = nullptr, r = nullptr, otherModule = nullptr;
    auto makeDef = [&] {
      // The 1 passed as qualifier is a marker, not an entry: the definition gets its own file's
      // module as qualifier. That is what lets the case with qual 1 bind and the one with qual 2
      // fail.
      d = ZOT_ILSym_SetDefined(c.defScope | c.defKind, "x", (ZOT_ILSym_EntryPtr)1, 8, 0x1000,
                               (ZOT_IL_LoadedSegment *)1);
    };
    // Has to be set before exportProgram, so that the definition is made as part of the export
    // file.
    if (c.place == kExportFile) exporter.exportBody = makeDef;
    exportProgram(&exporter);
    // Loading and committing here closes a group, so that a.o and b.o below start a new one and
    // "x" is no longer recent.
    if (c.place == kOlderGroup) {
      TObj old{"old.o", makeDef, {}};
      ASSERT_EQ(load(old), 0);
      ASSERT_EQ(commit(), 0);
    }
    // Loaded in each case, even when it does not define "x", because the module it creates serves
    // as the foreign qualifier. It stays pending together with b.o.
    TObj a{"a.o", [&] {
             if (c.place == kEarlierPending) makeDef();
             otherModule = ZOT_ILSym_SetDefined(kMod | G, "other", nullptr, 0, 0,
                                                (ZOT_IL_LoadedSegment *)1);
           }, {}};
    TObj b{"b.o", [&] {
             if (c.place == kSameFile) makeDef();
             ZOT_ILSym_EntryPtr q = nullptr;
             // While a body runs, the last loaded file is the one being loaded, so this is b.o's
             // own module.
             if (c.qual == 1) q = &((ZOT_ILPvt_LoadedFileRep *)ZOT_IL_GetLastLoadedFile())->plf_pseModule->pse_se;
             if (c.qual == 2) q = otherModule;
             r = ZOT_ILSym_SetReferenced(c.refScope | c.refKind, "x", q, 0);
           }, {}};
    ASSERT_EQ(load(a), 0);
    ASSERT_EQ(load(b), 0);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(r, nullptr);
    // An unbound reference is no error at this point: the lookup just answers null.
    EXPECT_EQ(ZOT_ILRdr_LookupDef(r), c.binds ? d : nullptr);
  }
}

TEST_F(SymTab, TheOldestAcceptableDefinitionWins) {
  ZOT_ILSym_EntryPtr d1 = nullptr, d2 = nullptr, r = nullptr, pr = nullptr;
  file("one.o", [&] { d1 = def("x", G | kRel, 0x10); });
  file("two.o", [&] {
    d2 = def("x", G | kRel, 0x20);
    r = ref("x");
    pr = ref("prog_sym");
  });
  // The reference sits in two.o beside d2, yet binds to d1: for global definitions load order
  // decides, not closeness.
  EXPECT_EQ(ZOT_ILRdr_LookupDef(r), d1);
  auto all = byPattern("x", 1);
  // Enumeration by pattern lists references along with definitions, hence three entries for two
  // definitions.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], d1);
  EXPECT_EQ(all[1], d2);
  EXPECT_EQ(all[2], r);
  // The program's symbols come from its reader, before any file's entries.
  ZOT_ILSym_EntryPtr p = ZOT_ILRdr_LookupDef(pr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->se_value.sv_any, 0x401000);
  EXPECT_EQ(p->se_src->ls_lf, ZOT_IL_GetExportLoadedFile());
}

// A reader that cannot enumerate a pattern makes the enumeration answer
// -ENOSYS, yet what the callback found stands.
TEST_F(SymTab, CannotEnumerateIsNotLost) {
  exporter.getEntriesCannot = true;
  ZOT_ILSym_EntryPtr d = nullptr, r = nullptr;
  file("a.o", [&] {
    d = def("y", G | kRel);
    r = ref("y");
  });
  long res = 0;
  auto v = byPattern("y", 1, &res);
  EXPECT_EQ(res, -ENOSYS);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(ZOT_ILRdr_LookupDef(r), d);
  ZOT_ILSym_EntryPtr first = nullptr;
  // The visibility callback stores its find through the data pointer, and the result is -ENOSYS
  // even so. A caller must therefore look at the pointer, not only at the result.
  EXPECT_EQ(ZOT_ILSym_GetEntriesByPattern("y", 1, ZOT_ILSym_GetEntriesCallbackProc_global, &first),
            -ENOSYS);
  EXPECT_EQ(first, d);
}

TEST_F(SymTab, VisibilityCallbacks) {
  ZOT_ILSym_EntryPtr oldShared = nullptr, oldGlobal = nullptr, text = nullptr;
  file("old.o", [&] {
    oldShared = def("s", S | kRel);
    oldGlobal = def("g", G | kRel);
  });
  // Puts old.o in an earlier group. Its shared "s" is then hidden from new.o while its global "g"
  // stays visible.
  ASSERT_EQ(commit(), 0);
  ZOT_ILSym_EntryPtr loc = nullptr, sh = nullptr;
  file("new.o", [&] {
    // The segment gives "t" a text source. "g" is defined without it, so the globalText callback
    // accepts the first and refuses the second.
    ZOT_IL_LoadedSegment *t = seg("text", -4, 0x15, 16);
    text = def("t", G | kRel, t->ls_addr, t);
    loc = def("l", L | kRel);
    sh = def("s", S | kRel);
  });
  // The callbacks differ in how wide they look. The local one refuses a shared entry and the
  // shared one a global entry, but the global one also takes a shared entry. Both give sh for "s",
  // passing over the older oldShared because its group is no longer recent.
  struct Case {
    ZOT_ILSym_GetEntriesCallbackProc proc;
    const char *pattern;
    ZOT_ILSym_EntryPtr want;
  } cases[] = {
      {ZOT_ILSym_GetEntriesCallbackProc_local, "l", loc},
      {ZOT_ILSym_GetEntriesCallbackProc_local, "s", nullptr},
      {ZOT_ILSym_GetEntriesCallbackProc_shared, "s", sh},
      {ZOT_ILSym_GetEntriesCallbackProc_shared, "g", nullptr},
      {ZOT_ILSym_GetEntriesCallbackProc_global, "g", oldGlobal},
      {ZOT_ILSym_GetEntriesCallbackProc_global, "s", sh},
      {ZOT_ILSym_GetEntriesCallbackProc_globalText, "t", text},
      {ZOT_ILSym_GetEntriesCallbackProc_globalText, "g", nullptr},
  };
  for (const Case &c : cases) {
    // Reset for each case, since a callback that accepts nothing leaves the pointer as it was and
    // null is then the expected answer.
    ZOT_ILSym_EntryPtr got = nullptr;
    ZOT_ILSym_GetEntriesByPattern(c.pattern, 1, c.proc, &got);
    EXPECT_EQ(got, c.want) << c.pattern;
  }
  ZOT_ILSym_EntryPtr fe = nullptr, me = nullptr, fm = nullptr;
  // A file's entry carries the full name, "new.o", while its module's entry drops the suffix and
  // is found as "new".
  ZOT_ILSym_GetEntriesByPattern("new.o", 1, ZOT_ILSym_GetEntriesCallbackProc_file, &fe);
  ZOT_ILSym_GetEntriesByPattern("new", 1, ZOT_ILSym_GetEntriesCallbackProc_module, &me);
  ZOT_ILSym_GetEntriesByPattern("new", 1, ZOT_ILSym_GetEntriesCallbackProc_fileOrModule, &fm);
  ASSERT_NE(fe, nullptr);
  // 0x8221 is kFile (0x8200), G (0x20) and the defined bit (1); the module's 0x8321 below differs
  // only in its kind.
  EXPECT_EQ(fe->se_info, 0x8221u);
  EXPECT_EQ(fe->se_value.sv_file, ZOT_IL_GetLastLoadedFile());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->se_info, 0x8321u);
  EXPECT_EQ(fm, me);
  EXPECT_TRUE(ZOT_ILSym_IsInRecentCommitGroup(sh));
  EXPECT_FALSE(ZOT_ILSym_IsInRecentCommitGroup(oldShared));
  EXPECT_TRUE(ZOT_ILSym_IsInCurrentFile(loc));
  EXPECT_FALSE(ZOT_ILSym_IsInExportFile(loc));
}

// Random files, definitions, references, unlinks, commits and aborts, each
// step compared with a model of the table and of the binding rules.
class Model {
 public:
  struct MEntry {
    std::string name;
    // Scope and kind, with bit 0 set for definitions and clear for references.
    unsigned long info;
    int file;  // index into files
    ZOT_ILSym_EntryPtr se;
    ZOT_ILSym_EntryPtr qual;
    unsigned long value;
    // Creation number, needed only to order definitions of equal address.
    long order;
  };
  struct MFile {
    unsigned long seq;
    // True for the last file of a committed group; the files before it back to the previous commit
    // point belong to the same group.
    bool commitPoint;
    ZOT_ILSym_EntryPtr module;
  };
  std::vector<MFile> files;
  std::vector<MEntry> entries;  // creation order
  // Sequence number of the commit point before the newest group. With the program at 1 and a first
  // file at 2 it is 1, and it stays 1 after that file is committed; only the next load moves it to
  // 2.
  unsigned long cache = 0;
  long order = 0;

  // A file is pending as long as neither it nor a later file is a commit point, since a commit
  // covers the files up to the newest.
  bool pending(int f) const {
    for (size_t i = f; i < files.size(); i++)
      if (files[i].commitPoint) return false;
    return true;
  }
  // The newest group stays recent after its own commit, until a file of the next group is loaded.
  bool recent(int f) const { return files[f].seq > cache; }
  static unsigned long kind(unsigned long i) { return i & 0xff00; }
  static unsigned long scope(unsigned long i) { return i & 0xf0; }

  // The first acceptable definition in load order; the program's own
  // symbol counts as a global relocatable definition of the export file.
  const MEntry *bind(const MEntry &r, bool *program) const {
    *program = false;
    // The export file comes first in load order, so its symbol wins over any entry of the same
    // name. The answer is null with *program set, so callers must test the flag before they take
    // null as unbound.
    if (r.name == "prog_sym" && !r.qual && scope(r.info) == G &&
        (kind(r.info) == kNone || kind(r.info) == kRel)) {
      *program = true;
      return nullptr;
    }
    for (const MEntry &e : entries) {
      // Names are compared with case: "x" and "X" share a bucket but do not bind to each other.
      if (!(e.info & 1) || e.name != r.name) continue;
      // An unqualified reference takes a definition with any qualifier; a qualified one needs
      // exactly the same module.
      if (r.qual && e.qual != r.qual) continue;
      if (scope(e.info) > scope(r.info)) continue;
      if (scope(e.info) == L && e.file != r.file) continue;
      // File 0 is the program, whose shared definitions stay visible however old they are.
      if (scope(e.info) == S && !recent(e.file) && e.file != 0) continue;
      unsigned long rk = kind(r.info), ek = kind(e.info);
      // A reference of no kind or of common kind takes absolute, relocatable and common
      // definitions, but not modules or files. Other kinds must match exactly, so kRel does not
      // bind a kAbs definition.
      bool ok = (rk == kNone || rk == kCom) ? (ek == kAbs || ek == kRel || ek == kCom) : ek == rk;
      if (ok) return &e;
    }
    return nullptr;
  }
};

void checkModel(const Model &m, const std::vector<std::string> &pool) {
  ZOT_ILPvt_SymTabRep *s = ZOT_ILPvt_symTab;
  // Each file has its file, module and segment entries besides these (the
  // program one more for its text).
  ASSERT_EQ(s->pst_numEntries, m.entries.size() + 3 * m.files.size() + 1);
  ASSERT_EQ(s->pst_committedSeqNumCache, m.cache);
  for (const std::string &name : pool) {
    std::vector<ZOT_ILSym_EntryPtr> want;
    for (const auto &e : m.entries)
      if (e.name == name) want.push_back(e.se);
    auto got = byPattern(name.c_str(), 1);
    // The program's symbol is not in the model's entries, so it is checked by value and removed
    // before the lists are compared.
    if (name == "prog_sym") {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0]->se_value.sv_any, 0x401000);  // the program's, first
      got.erase(got.begin());
    }
    ASSERT_EQ(got, want) << name;
    // The bucket keeps creation order.
    auto b = bucket(ZOT_ILPvt_IndexFromHash(ZOT_ILPvt_HashFromSym(name.c_str())));
    // Entries of one file share its sequence number, so neighbours may be equal but must not go
    // down. Starting at 1 covers empty and one-entry buckets.
    for (size_t i = 1; i < b.size(); i++)
      ASSERT_LE(ZOT_ILPvt_SeqOfEntry(&b[i - 1]->pse_se), ZOT_ILPvt_SeqOfEntry(&b[i]->pse_se));
  }
  for (const auto &r : m.entries) {
    if (r.info & 1) continue;
    bool program;
    const Model::MEntry *d = m.bind(r, &program);
    ZOT_ILSym_EntryPtr got = ZOT_ILRdr_LookupDef(r.se);
    if (program) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->se_value.sv_any, 0x401000);
    } else {
      ASSERT_EQ(got, d ? d->se : nullptr) << r.name << " info " << std::hex << r.info;
    }
  }
  // Committed relocatable definitions by address: ascending, equal values
  // newest first.
  std::vector<const Model::MEntry *> rel;
  // Definitions of pending files are left out, as the by-address index takes them only at commit;
  // absolute and module entries are not in it at all.
  for (const auto &e : m.entries)
    if ((e.info & 1) && Model::kind(e.info) == kRel && !m.pending(e.file)) rel.push_back(&e);
  std::stable_sort(rel.begin(), rel.end(), [](auto *a, auto *b) {
    return a->value != b->value ? a->value < b->value : a->order > b->order;
  });
  std::vector<ZOT_ILSym_EntryPtr> want, got;
  for (auto *e : rel) want.push_back(e->se);
  ZOT_ILSym_GetEntriesByValue(0, collect, &got);
  ASSERT_EQ(got, want);
  got.clear();
  // The upper limit is exclusive, and ~0 lies above the values used. The reversed walk must be the
  // exact mirror, so equal addresses come oldest first here.
  ZOT_ILSym_GetEntriesByValueReversed(~0ul, collect, &got);
  std::reverse(want.begin(), want.end());
  ASSERT_EQ(got, want);
}

TEST(SymTabModel, RandomOperations) {
  // "x", "x.a" and "X" share a bucket, which tests exact matching among neighbours; "prog_sym"
  // competes with the program's own symbol.
  const std::vector<std::string> pool = {"x", "y", "x.a", "X", "prog_sym"};
  const unsigned long scopes[] = {L, S, G}, defKinds[] = {kAbs, kRel, kMod},
                      refKinds[] = {kNone, kAbs, kRel, kMod};
  // Fixed seeds make a failing run repeatable; the trace names the seed and the final check names
  // the step.
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    freshState();
    TReader exporter{true}, objects;
    exporter.programSyms["prog_sym"] = 0x401000;
    registerReader(&exporter);
    registerReader(&objects);
    exportProgram(&exporter);
    Model m;
    // File 0 stands for the program: sequence number 1, already committed, and no module needed,
    // since the steps add no entries to it.
    m.files.push_back({1, true, nullptr});
    std::mt19937 rng(seed);
    auto current = [&]() -> ZOT_ILPvt_LoadedFileRep * {
      return (ZOT_ILPvt_LoadedFileRep *)ZOT_IL_GetLastLoadedFile();
    };
    int nFiles = 0;
    for (int step = 0; step < 300; step++) {
      // Out of 20: 0-2 load a file, 3-8 define, 9-14 refer, 15-16 unlink, 17-18 commit and 19
      // aborts. With nothing pending a file is loaded whatever the number, because the other steps
      // need a pending file.
      int op = rng() % 20;
      bool havePending = !m.files.back().commitPoint;
      if (op < 3 || !havePending) {
        std::string n = "f" + std::to_string(nFiles++) + ".o";
        ZOT_DataSource_ObjPtr ds = nullptr;
        ASSERT_EQ(ZOT_DataSource_FromMem(n.c_str(), "", 0, &ds), 0);
        ASSERT_NE(ZOT_ILRdr_CreateAndLinkLoadedFile(ds, &objects.rdr, nullptr), nullptr);
        // Only the first file of a group moves the cache, and this has to be read before the push
        // below makes another file the last one.
        if (m.files.back().commitPoint) m.cache = m.files.back().seq;
        m.files.push_back({current()->plf_lf.lf_seqNum, false, &current()->plf_pseModule->pse_se});
      } else if (op < 9) {
        std::string name = pool[rng() % pool.size()];
        unsigned long info = scopes[rng() % 3] | defKinds[rng() % 3];
        bool q = rng() % 3 == 0;
        // Just three addresses, 0x1000 to 0x3000, so that ties in the by-address index are
        // frequent.
        unsigned long v = 0x1000 * (1 + rng() % 3);
        ZOT_ILSym_EntryPtr se = ZOT_ILSym_SetDefined(info, name.c_str(), q ? (ZOT_ILSym_EntryPtr)1 : nullptr,
                                                     0, (ZOT_Any)v, (ZOT_IL_LoadedSegment *)1);
        ASSERT_NE(se, nullptr);
        // SetDefined adds the defined bit itself, so the model adds it too. A module definition
        // gets no qualifier even when the marker is passed.
        m.entries.push_back({name, info | 1, (int)m.files.size() - 1, se,
                             q && Model::kind(info) != kMod ? m.files.back().module : nullptr, v,
                             m.order++});
        ASSERT_EQ(se->se_nameQualifier, m.entries.back().qual);
      } else if (op < 15) {
        std::string name = pool[rng() % pool.size()];
        unsigned long info = scopes[rng() % 3] | refKinds[rng() % 4];
        ZOT_ILSym_EntryPtr q = rng() % 4 == 0 ? m.files.back().module : nullptr;
        ZOT_ILSym_EntryPtr se = ZOT_ILSym_SetReferenced(info, name.c_str(), q, 0);
        ASSERT_NE(se, nullptr);
        // A reference of the current file with the same name, qualifier,
        // scope and kind is shared.
        const Model::MEntry *same = nullptr;
        for (const auto &e : m.entries)
          if (!(e.info & 1) && e.name == name && e.file == (int)m.files.size() - 1 &&
              e.qual == q && e.info == info)
            same = &e;
        // A shared reference adds no entry to the model; adding one would break the count checked
        // after each step.
        if (same) {
          ASSERT_EQ(se, same->se);
        } else {
          m.entries.push_back({name, info, (int)m.files.size() - 1, se, q, 0, m.order++});
        }
      } else if (op < 17) {
        ZOT_ILPvt_UnlinkNewestFile();
        int f = (int)m.files.size() - 1;
        m.entries.erase(std::remove_if(m.entries.begin(), m.entries.end(),
                                       [&](auto &e) { return e.file == f; }),
                        m.entries.end());
        m.files.pop_back();
        // When the unlinked file was alone in its group, the previous group is the newest again
        // and the cache steps back. With sequence numbers 1 and 2 committed and 3 unlinked, it
        // goes from 2 to 1, or to 0 if only the program is left.
        if (m.files.back().commitPoint) {
          m.cache = 0;
          for (int i = (int)m.files.size() - 2; i >= 0; i--)
            if (m.files[i].commitPoint) {
              m.cache = m.files[i].seq;
              break;
            }
        }
      } else if (op < 19) {
        // Counted before the commit, since a successful one drops the references. Only references
        // of pending files count, and one bound to the program's symbol is not undefined.
        long unbound = 0;
        for (const auto &r : m.entries) {
          bool program;
          if (!(r.info & 1) && m.pending(r.file) && !m.bind(r, &program) && !program) unbound++;
        }
        ZOT_ERes res = commit();
        // A refused commit changes nothing: files and references stay pending, so the model is
        // left as it is.
        if (unbound) {
          ASSERT_EQ(res, -EINVAL);
          EXPECT_EQ(std::string(ZOT_IL_GetErrorMsg()),
                    std::to_string(unbound) + " undefined symbols at commit");
        } else {
          ASSERT_EQ(res, 0) << ZOT_IL_GetErrorMsg();
          // Must come before the commit point is set: afterwards pending() would answer false for
          // these files and their references would stay in the model.
          m.entries.erase(std::remove_if(m.entries.begin(), m.entries.end(),
                                         [&](auto &e) { return !(e.info & 1) && m.pending(e.file); }),
                          m.entries.end());
          m.files.back().commitPoint = true;
        }
      } else {
        ASSERT_EQ(abortLoads(), 0);
        // Drops files back to the last commit point; the program is one, so the loop ends there at
        // the latest.
        while (!m.files.back().commitPoint) {
          int f = (int)m.files.size() - 1;
          m.entries.erase(std::remove_if(m.entries.begin(), m.entries.end(),
                                         [&](auto &e) { return e.file == f; }),
                          m.entries.end());
          m.files.pop_back();
        }
        m.cache = 0;
        for (int i = (int)m.files.size() - 2; i >= 0; i--)
          if (m.files[i].commitPoint) {
            m.cache = m.files[i].seq;
            break;
          }
      }
      // A failed ASSERT leaves only the function it is in, so this macro is needed to stop the
      // test when checkModel fails.
      ASSERT_NO_FATAL_FAILURE(checkModel(m, pool)) << "step " << step << " op " << op;
    }
  }
}

TEST_F(SymTab, GrowingPastTheBucketsKeepsCreationOrder) {
  unsigned long before = ZOT_ILPvt_symTab->pst_numEntries;
  std::vector<ZOT_ILSym_EntryPtr> made;
  file("many.o", [&] {
    // The loop watches the table's own count, because file, module and segment entries take places
    // too. The names repeat 1500 first components: "n0.v0" and "n0.v1500" share a hash and so must
    // keep their order.
    for (unsigned long i = 0; ZOT_ILPvt_symTab->pst_numEntries < 4096; i++)
      made.push_back(def("n" + std::to_string(i % 1500) + ".v" + std::to_string(i), G | kRel));
    // 4096 entries in 4096 buckets is still within the limit; the table doubles only when an entry
    // more is added.
    EXPECT_EQ(ZOT_ILPvt_symTab->pst_numHdrs, 4096u);
    made.push_back(def("n0.last", G | kRel));  // the 4097th entry
  });
  EXPECT_GT(ZOT_ILPvt_symTab->pst_numEntries, before);
  EXPECT_EQ(ZOT_ILPvt_symTab->pst_numHdrs, 8192u);
  std::map<ZOT_ILSym_EntryPtr, size_t> order;
  for (size_t i = 0; i < made.size(); i++) order[made[i]] = i;
  unsigned long total = 0;
  for (unsigned long i = 0; i < 8192; i++) {
    auto b = bucket(i);
    total += b.size();
    for (size_t k = 1; k < b.size(); k++) {
      auto a = order.find(&b[k - 1]->pse_se), c = order.find(&b[k]->pse_se);
      // The table also holds entries this test did not make; they are not in the map and their
      // order is not checked here.
      if (a != order.end() && c != order.end()) ASSERT_LT(a->second, c->second) << i;
      ASSERT_EQ(b[k]->pse_hash & 8191, i);
    }
  }
  // Together the buckets hold as many entries as the table counts, so regrouping neither lost one
  // nor linked one twice.
  EXPECT_EQ(total, ZOT_ILPvt_symTab->pst_numEntries);
  auto v = byPattern("n0.*", 1);
  ASSERT_GE(v.size(), 2u);
  EXPECT_EQ(std::string(v.back()->se_name), "n0.last");
}

TEST_F(SymTab, ByValueOrderAndTies) {
  // A null data pointer is fine here only because collect is not called.
  EXPECT_EQ(ZOT_ILSym_GetEntriesByValue(0, collect, nullptr), 0);  // empty: no call
  std::vector<ZOT_ILSym_EntryPtr> d;
  file("v.o", [&] {
    for (unsigned long v : {0x3000ul, 0x1000ul, 0x2000ul, 0x2000ul, 0x5000ul, 0x2000ul})
      d.push_back(def("v", G | kRel, (ZOT_Any)v));
    def("abs", G | kAbs, 0x2000);  // not indexed by address
  });
  // Needed before the walks below, as pending definitions are not yet in the by-address index.
  ASSERT_EQ(commit(), 0);
  std::vector<ZOT_ILSym_EntryPtr> got;
  ZOT_ILSym_GetEntriesByValue(0x2000, collect, &got);
  // The start address is included. The three at 0x2000 come newest first (d[5], d[3], d[2]), then
  // 0x3000 and 0x5000.
  EXPECT_EQ(got, (std::vector<ZOT_ILSym_EntryPtr>{d[5], d[3], d[2], d[0], d[4]}));
  got.clear();
  ZOT_ILSym_GetEntriesByValueReversed(0x3000, collect, &got);
  // The start address is excluded, so d[0] at 0x3000 is missing, and the ties at 0x2000 come
  // oldest first.
  EXPECT_EQ(got, (std::vector<ZOT_ILSym_EntryPtr>{d[2], d[3], d[5], d[1]}));
  got.clear();
  ZOT_ILSym_GetEntriesByValueReversed(0x1000, collect, &got);
  EXPECT_TRUE(got.empty());
  // A callback's nonzero answer ends the walk and is its result.
  EXPECT_EQ(ZOT_ILSym_GetEntriesByValue(
                0, [](ZOT_ILSym_EntryPtr, ZOT_Ref) -> long { return 7; }, nullptr),
            7);
}

TEST(SymTabHeights, OneLevelInFourGoesUp) {
  struct Case {
    unsigned long n;
    unsigned h;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 2}, {16, 3}, {64, 4}, {48, 3}, {1ul << 40, 16}};
  // The height is one plus the whole part of the base-4 logarithm, at most 16: 48 lies between 16
  // and 64 and gives 3, while 2^40 would give 21 and is cut to 16.
  for (const Case &c : cases) EXPECT_EQ(ZOT_ILPvt_SymEntry_HeightFromNum(c.n), c.h) << c.n;
}

TEST_F(SymTab, CommonsMergeIntoOneDefinition) {
  ZOT_ILSym_EntryPtr r1 = nullptr, r2 = nullptr, other = nullptr;
  file("c1.o", [&] { r1 = ref("buf", G | kCom | 0x03000000, 8); });
  file("c2.o", [&] {
    r2 = ref("buf", G | kCom | 0x07000000, 64);
    other = ref("one", G | kCom, 1);
  });
  ASSERT_EQ(commit(), 0) << ZOT_IL_GetErrorMsg();
  // Only after the commit is there a definition to find: the two references to "buf" have been
  // replaced by one common entry.
  auto defs = byPattern("buf", 1);
  ASSERT_EQ(defs.size(), 1u);  // the references are gone at commit
  ZOT_ILSym_EntryPtr d = defs[0];
  EXPECT_EQ(d->se_info & 0xff01, kCom | 1);
  // The larger of the sizes 8 and 64 is kept, and likewise the larger of the two values in bits
  // 24-27.
  EXPECT_EQ(d->se_size, 64u);
  EXPECT_EQ(d->se_info & 0x0f000000, 0x07000000u);
  ASSERT_NE(d->se_src, nullptr);
  EXPECT_EQ(d->se_src->ls_id, -2);
  EXPECT_STREQ(d->se_src->ls_name, "common");
  EXPECT_EQ(d->se_src->ls_flags, 0x1fu);
  EXPECT_EQ(d->se_value.sv_any % 8, 0);
  ZOT_ILSym_EntryPtr one = byPattern("one", 1).at(0);
  EXPECT_EQ(one->se_src, d->se_src);
  // Laid out in order: buf at 0 (64 bytes), one right after.
  EXPECT_EQ(d->se_value.sv_any, d->se_src->ls_addr);
  EXPECT_EQ(one->se_value.sv_any, d->se_src->ls_addr + 64);
  // 64 bytes for "buf" and 1 for "one", with no padding between or after them.
  EXPECT_EQ(d->se_src->ls_bytes, 65u);
  for (int i = 0; i < 65; i++) EXPECT_EQ(((char *)d->se_src->ls_addr)[i], 0);
  std::vector<ZOT_ILSym_EntryPtr> got;
  ZOT_ILSym_GetEntriesByValue(d->se_src->ls_addr, collect, &got);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], d);
  (void)r1;
  (void)r2;
  (void)other;
}

TEST_F(SymTab, ReferencesAreSharedWithinAFileOnly) {
  ZOT_ILSym_EntryPtr a1 = nullptr, a2 = nullptr, a3 = nullptr, b1 = nullptr, c1 = nullptr,
                     c2 = nullptr;
  file("a.o", [&] {
    a1 = ref("z", G);
    a2 = ref("z", G);
    a3 = ref("z", S);
    c1 = ref("cc", G | kCom, 4);
    c2 = ref("cc", G | kCom | 0x03000000, 16);
    // A reference with the defined bit is refused.
    EXPECT_EQ(ZOT_ILSym_SetReferenced(G | 1, "bad", nullptr, 0), nullptr);
    // The refusal answers null and leaves an error behind, which is cleared below so that it does
    // not outlast this check inside the load.
    EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "SetSymReferenced for defined symbol bad");
    EXPECT_EQ(ZOT_IL_GetERes(), -EINVAL);
    ZOT_ILRdr_ClearError();
  });
  file("b.o", [&] { b1 = ref("z", G); });
  // Within a file the name, scope and kind must agree for sharing: a3 differs in scope and b1 lies
  // in another file, so both are entries of their own.
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, a3);
  EXPECT_NE(a1, b1);
  EXPECT_EQ(a1->se_name, b1->se_name);  // one shared name string
  // Commons are shared even when size and bits 24-27 differ; the one entry is raised to the larger
  // values, here from 4 to 16 bytes.
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(c1->se_size, 16u);
  EXPECT_EQ(c1->se_info & 0x0f000000, 0x03000000u);
}

TEST(SymNames, CopiesIntoTheBufferOrANewBlock) {
  char buf[8];
  long len = sizeof buf;
  EXPECT_EQ(ZOT_ILSym_CNameFromName("short", buf, &len), buf);
  EXPECT_STREQ(buf, "short");
  // Seven letters and the NUL fill the eight bytes exactly, so the buffer is still used.
  EXPECT_EQ(ZOT_ILSym_CNameFromName("abcdefg", buf, nullptr), buf);
  // Eight letters need nine bytes with the NUL, more than buf holds, so a new block is returned
  // and len reports 9. The caller owns that block and must free it with ZOT_MM_Free; comparing the
  // result with buf tells the two cases apart.
  char *p = ZOT_ILSym_NameFromCName("abcdefgh", buf, &len);
  EXPECT_NE(p, buf);
  EXPECT_STREQ(p, "abcdefgh");
  EXPECT_EQ(len, 9);
  ZOT_MM_Free(p);
  // Without a buffer even a short name gets a new block, which again has to be freed.
  p = ZOT_ILSym_NameFromCName("x", nullptr, nullptr);
  EXPECT_STREQ(p, "x");
  ZOT_MM_Free(p);
}

}  // namespace
