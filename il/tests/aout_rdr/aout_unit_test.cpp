// The a.out reader and the ranlib libraries on the host, through memory
// sources: names, segments, the narrow-field warnings, refused objects (each
// leaving the load state as it was), library chains, the ranlib directory,
// commons, and the export of an a.out executable.  The fixtures are the
// converted and hand-made objects of ../tools; objects made here come from
// the same image writer.
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <list>

#include "il/aout_pvt.h"
#include "il/tests/il_test.h"
#include "il/tests/tools/aout_image.h"

using namespace iltest;
using namespace zot_aout;
using namespace zot_aout_tools;

namespace {

// Scope bits as the name cases expect them in se_info: 0x20 for a global name, nothing for a local
// one.
constexpr unsigned long kG = 0x20, kL = 0x00;
constexpr ZOT_ILRdr_ID kSunA = ZOT_ILRdrPvt_idSunA;
// Instruction words for hand-made text. The displacement field of kCall is zero, so a relocated
// call must equal kCall with just the computed displacement put in.
constexpr uint32_t kNop = 0x01000000, kRetl = 0x81c3e008, kCall = 0x40000000;
// Made-up addresses that the exporter offers for the two host symbols. The tests calculate with
// them and do not read or run what they point to.
constexpr unsigned long kHostProc = 0x401000, kHostValue = 0x402000;

// ---- sources

std::list<std::vector<uint8_t>> gKeep;  // bytes that memory sources point into

// Reads a fixture once and hands out the cached copy afterwards. The returned reference stays
// valid while more fixtures are added, because a std::map does not move its elements. A file that
// cannot be opened fails the expectation, but the test goes on with empty bytes.
const std::vector<uint8_t> &fixture(const std::string &rel) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  auto it = cache.find(rel);
  if (it != cache.end()) return it->second;
  std::ifstream f(std::string(AOUT_FX_DIR) + "/" + rel, std::ios::binary);
  EXPECT_TRUE(f.good()) << rel;
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return cache[rel] = b;
}

// The source is given a pointer to the bytes, so a private copy is kept in gKeep first. gKeep has
// to be a list: a vector that grew would move its elements. Nothing is removed from it, so sources
// may outlive the test that made them.
ZOT_DataSource_ObjPtr memSource(const std::string &name, const std::vector<uint8_t> &bytes) {
  gKeep.push_back(bytes);
  ZOT_DataSource_ObjPtr ds = nullptr;
  EXPECT_EQ(ZOT_DataSource_FromMem(name.c_str(), gKeep.back().data(), gKeep.back().size(), &ds), 0);
  return ds;
}
// Names the source by the part after the last slash, since module names are made from it:
// "craft/names.o" becomes "names.o". Without a slash rfind gives npos, and npos + 1 wraps to 0,
// which keeps the whole name.
ZOT_DataSource_ObjPtr fxSource(const std::string &rel) {
  return memSource(rel.substr(rel.rfind('/') + 1), fixture(rel));
}

// Asks for no file pointer back; callers that need the new file take the last one in the loaded
// list.
ZOT_ERes loadFrom(ZOT_DataSource_ObjPtr ds, ZOT_IL_LibList libs = nullptr) {
  return ZOT_IL_Load(ds, 0, nullptr, libs, nullptr, nullptr, ZOT_Msec_waitForever);
}

// `want` is the result expected from the creation: 0 when the directory is read at once, 1 for a
// lazy library, whose source has not been looked at yet.
ZOT_ILLib_ObjPtr library(ZOT_DataSource_ObjPtr ds, ZOT_Bool lazy = 0, ZOT_ERes want = 0) {
  ZOT_ILLib_ObjPtr l = nullptr;
  EXPECT_EQ(ZOT_ILLibRanlib_Create(ds, &l, lazy, nullptr, ZOT_Msec_waitForever), want);
  return l;
}

// Lays the words out big-endian whatever the host's byte order, as the object format has them.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> b;
  for (uint32_t w : ws) {
    uint8_t x[4];
    StoreBE32(x, w);
    b.insert(b.end(), x, x + 4);
  }
  return b;
}

// The arguments are in a different order from the structure's fields. With `ext` set, `index` is a
// position in the symbol table; otherwise it is a segment type such as kNText, and the addend
// carries the address as the object was linked.
reloc_info_sparc rel(uint32_t address, uint8_t type, bool ext, uint32_t index, int32_t addend) {
  return reloc_info_sparc{address, index, uint8_t(ext ? 1 : 0), type, addend};
}

// An object whose text calls `callee` (an undefined external).
AOutImage caller(const std::string &name, const std::string &callee) {
  // Symbol 0 is the function itself and symbol 1 the callee, which the relocation names by its
  // index. Cases that edit the image rely on this order: they change syms[1] or trel[0], and a
  // symbol they append gets index 2. Both names get the underscore that the reader takes off
  // again.
  AOutImage o;
  o.text = words({kCall, kNop, kRetl, kNop});
  o.syms = {{"_" + name, kNText | kNExt, 0}, {"_" + callee, kNUndf | kNExt, 0}};
  o.trel = {rel(0, RELOC_WDISP30, true, 1, 0)};
  return o;
}

// ---- the load state

std::vector<ZOT_ILSym_EntryPtr> entriesNamed(const char *name) {
  std::vector<ZOT_ILSym_EntryPtr> v;
  ZOT_ILSym_GetEntriesByPattern(
      name, 1,
      [](ZOT_ILSym_EntryPtr se, ZOT_Ref data) -> long {
        ((std::vector<ZOT_ILSym_EntryPtr> *)data)->push_back(se);
        return 0;
      },
      &v);
  return v;
}

// The definition of `name` in file lf (of any kind but segment), or null.
ZOT_ILSym_EntryPtr defIn(ZOT_IL_LoadedFile *lf, const char *name) {
  // Bit 0 of se_info marks a definition, and bits 8 to 15 hold the kind. The bound 0x8000 also
  // leaves out module entries, whose kind is 0x8300, so a module that shares a symbol's name is
  // not returned for it. se_src is tested before it is followed.
  for (ZOT_ILSym_EntryPtr se : entriesNamed(name))
    if ((se->se_info & 1) && se->se_src && se->se_src->ls_lf == lf &&
        (se->se_info & 0xff00) < 0x8000)
      return se;
  return nullptr;
}

ZOT_IL_LoadedSegment *segment(ZOT_IL_LoadedFile *lf, long id) {
  for (ZOT_IL_LoadedSegment *ls = lf->lf_ls; ls; ls = ls->ls_next)
    if (ls->ls_id == id) return ls;
  return nullptr;
}

// Counts every file in the list, the export file among them, so the load tests compare differences
// and not totals.
long countFiles() {
  long n = 0;
  for (ZOT_IL_LoadedFile *f = ZOT_IL_GetFirstLoadedFile(); f; f = f->lf_next) n++;
  return n;
}

struct Outcome {
  bool seen = false;
  ZOT_ERes res = 0;
  ZOT_Bool fatal = 0;
  std::string msg;
};

// This reader's outcome in the newest operation.
Outcome aoutOutcome() {
  Outcome o;
  // Takes the first record of this reader and passes over later ones. If the reader reported
  // nothing, `seen` stays false, which tells that apart from a result of 0.
  EnumerateErrorDetails(
      [](ZOT_ILRdr_ID id, ZOT_ERes res, ZOT_Bool fatal, const char *msg, char **, long,
         ZOT_Ref data) -> long {
        auto *o = (Outcome *)data;
        if (id != kSunA || o->seen) return 0;
        *o = {true, res, fatal, msg};
        return 0;
      },
      &o);
  return o;
}

// An exporter that offers the program's symbols and, as the shared-object
// reader does, refuses a.out files without ending the reader search.
class AOut : public ::testing::Test {
 protected:
  TReader exporter{true};
  void SetUp() override {
    // The state is emptied before anything is registered, and the exporter gets its symbols and
    // its refusal before exportProgram makes use of it.
    freshState();
    ASSERT_EQ(ZOT_ILRdr_RegisterReader(&ZOT_ILRdrADotOutImpl_rdr), 0);
    exporter.id = 0x45585054;  // "EXPT"
    exporter.programSyms["fx_host_proc"] = kHostProc;
    exporter.programSyms["fx_host_value"] = kHostValue;
    exporter.refuseErr = EINVAL;
    exporter.refuseMsg = "Cannot load (file format error)";
    registerReader(&exporter);
    exportProgram(&exporter);
  }
};

// ---- names and segments

TEST_F(AOut, NamesAsTheLoaderSpellsThem) {
  // The file's name matters here as well as its contents: "names.o" gives the module "names" that
  // each entry must be qualified by.
  ASSERT_EQ(loadFrom(fxSource("craft/names.o")), 0);
  ZOT_IL_LoadedFile *lf = ZOT_IL_GetLastLoadedFile();
  unsigned long text = (unsigned long)segment(lf, ZOT_IL_SegID_text)->ls_addr;
  struct {
    const char *name;
    unsigned long off, scope;
  } cases[] = {{"foo", 0, kG}, {".L1", 4, kL}, {"__ftou", 8, kG}, {".x", 12, kG}, {"", 16, kG}};
  for (auto &c : cases) {
    ZOT_ILSym_EntryPtr se = defIn(lf, c.name);
    ASSERT_NE(se, nullptr) << c.name;
    // The mask takes the kind and the scope together and leaves out the low four bits. A global
    // text symbol must give 0x0220 and the local .L1 0x0200.
    EXPECT_EQ(se->se_info & 0xfff0, 0x0200 | c.scope) << c.name;
    EXPECT_EQ(se->se_value.sv_abs, text + c.off) << c.name;
    // Qualified by the file's module.
    ASSERT_NE(se->se_nameQualifier, nullptr);
    EXPECT_STREQ(se->se_nameQualifier->se_name, "names");
  }
  // The spellings in the object must be gone, not kept beside the loader's. A look-up by the raw
  // name "_foo" finds nothing once it has been entered as "foo".
  for (const char *spelled : {"_foo", "L1", "_ftou", "x"}) EXPECT_EQ(defIn(lf, spelled), nullptr);
  EXPECT_EQ(commit(), 0);
}

TEST_F(AOut, NameRulesAndModuleNames) {
  // One leading underscore goes, so "__x" becomes "_x" and "_" becomes empty, but "__ftou" is an
  // exception and stays whole. A name that starts with L gains a dot, while one that already has
  // its dot is left alone.
  struct {
    const char *in, *out;
  } names[] = {{"_foo", "foo"}, {"L1", ".L1"}, {"__ftou", "__ftou"}, {"__x", "_x"},
               {".x", ".x"},    {"", ""},       {"_", ""}};
  // Scratch memory needs a reader attempt in progress: any file will do.
  ASSERT_EQ(loadFrom(fxSource("craft/text100.o")), 0);
  for (auto &n : names) EXPECT_STREQ(ZOT_ILRdrADotOutImpl__FixSym(n.in), n.out) << n.in;
  // A module name comes from a ".o" at the very end or from a "FILE-" prefix, and a number after
  // the prefix is dropped too: "FILE-12-x.o" gives "x". "x.o.c" fails because its ".o" is not
  // last, and "FILE" because the dash is missing. An empty module name, from ".o", is a valid
  // answer and differs from null.
  struct {
    const char *in, *module;
  } modules[] = {{"x.o", "x"},       {"FILE-12-x", "x"}, {"FILE-12-x.o", "x"}, {"FILE-x", "x"},
                 {".o", ""},         {"x.c", nullptr},   {"o", nullptr},       {"FILE", nullptr},
                 {"x.o.c", nullptr}};
  for (auto &m : modules) {
    // Null is the answer for a name that is no module name, so running out of memory has to be
    // told through this flag.
    ZOT_Bool noMem = 0;
    char *got = ZOT_ILRdrADotOutImpl_NameAsModuleName(m.in, &noMem);
    EXPECT_FALSE(noMem);
    if (m.module)
      EXPECT_STREQ(got, m.module) << m.in;
    else
      EXPECT_EQ(got, nullptr) << m.in;
  }
  // Drops the object that was loaded just to have a reader attempt in progress.
  EXPECT_EQ(abortLoads(), 0);
}

TEST_F(AOut, ALocalFileSymbolStartsAModule) {
  // The order of the symbol table decides the module. "part.o" has no kNExt and stands between the
  // two functions, so `before` stays in the module named after the file and `after` falls under
  // "part".
  AOutImage o;
  o.text = words({kNop, kNop, kRetl, kNop});
  o.syms = {{"_before", kNText | kNExt, 0}, {"part.o", kNText, 4}, {"_after", kNText | kNExt, 8}};
  ASSERT_EQ(loadFrom(memSource("whole.o", o.Serialize())), 0);
  ZOT_IL_LoadedFile *lf = ZOT_IL_GetLastLoadedFile();
  EXPECT_STREQ(defIn(lf, "before")->se_nameQualifier->se_name, "whole");
  EXPECT_STREQ(defIn(lf, "after")->se_nameQualifier->se_name, "part");
  EXPECT_EQ(defIn(lf, "after")->se_nameQualifier->se_info & 0xff00, 0x8300u);
  EXPECT_EQ(commit(), 0);
}

TEST_F(AOut, SegmentsAreReadFromTheirOffsets) {
  ASSERT_EQ(loadFrom(fxSource("craft/text100.o")), 0);
  ZOT_IL_LoadedFile *lf = ZOT_IL_GetLastLoadedFile();
  ZOT_IL_LoadedSegment *t = segment(lf, ZOT_IL_SegID_text), *d = segment(lf, ZOT_IL_SegID_data),
                       *b = segment(lf, ZOT_IL_SegID_bss);
  ASSERT_TRUE(t && d && b);
  // The text follows the 32-byte header, and the data follows the 100 bytes of text: 32 + 100 =
  // 132.
  EXPECT_EQ(t->ls_fileOffset, 32u);
  EXPECT_EQ(d->ls_fileOffset, 132u);
  EXPECT_EQ(t->ls_flags, 0x25u);
  EXPECT_EQ(d->ls_flags, 0x2fu);
  EXPECT_EQ(b->ls_flags, 0x1fu);
  EXPECT_EQ(t->ls_bytes, 100u);
  EXPECT_EQ(d->ls_bytes, 8u);
  // Each segment is aligned on its own. The data cannot simply sit 100 bytes after the text in
  // memory as it does in the file, because 100 is not a multiple of 16.
  EXPECT_EQ((uintptr_t)t->ls_addr % 16, 0u);
  EXPECT_EQ((uintptr_t)d->ls_addr % 16, 0u);
  for (int i = 0; i < 100; i++) ASSERT_EQ(((uint8_t *)t->ls_addr)[i], i);
  for (int i = 0; i < 8; i++) ASSERT_EQ(((uint8_t *)d->ls_addr)[i], 0xd0 + i);
  // No bss: no memory, and still its segment entry.
  EXPECT_EQ(b->ls_bytes, 0u);
  EXPECT_EQ(b->ls_addr, 0);
  ASSERT_NE(ZOT_ILRdr_GetSegmentEntry(b), nullptr);
  EXPECT_STREQ(ZOT_ILRdr_GetSegmentEntry(b)->se_name, "bss");
  // Symbol values move with their segments.
  EXPECT_EQ(defIn(lf, "text100")->se_value.sv_any, t->ls_addr);
  EXPECT_EQ(defIn(lf, "data8")->se_value.sv_any, d->ls_addr);
  EXPECT_EQ(commit(), 0);
}

// ---- relocation values

// Fields that cannot hold their value keep its low bits and print a
// warning naming the symbol; the commit succeeds.
TEST_F(AOut, NarrowFieldOverflowWarnings) {
  // The limits are those of signed fields: 128 and 200 would fit an unsigned byte and still warn,
  // while -32768 is the lowest value that 16 bits take without a warning.
  ASSERT_EQ(loadFrom(fxSource("craft/narrow-values.o")), 0);
  ZOT_IL_LoadedFile *lf = ZOT_IL_GetLastLoadedFile();
  auto *data = (uint8_t *)segment(lf, ZOT_IL_SegID_data)->ls_addr;
  testing::internal::CaptureStdout();
  // The result is checked after the capture has ended, because a failing ASSERT returns from the
  // test and would leave stdout captured.
  ZOT_ERes r = commit();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r, 0) << ZOT_IL_GetErrorMsg();
  struct {
    const char *sym;
    unsigned at, bytes;
    int value;
    bool warns;
  } cases[] = {{"n8_127", 0, 1, 127, false},          {"n8_128", 1, 1, 128, true},
               {"n8_m129", 2, 1, -129, true},         {"n8_200", 3, 1, 200, true},
               {"n16_30000", 4, 2, 30000, false},     {"n16_40000", 6, 2, 40000, true},
               {"n16_m32768", 8, 2, -32768, false}};
  for (auto &c : cases) {
    unsigned stored = c.bytes == 1 ? data[c.at] : LoadBE16(data + c.at);
    // The low bits alone do not show an overflow: -129 & 0xff is 0x7f, the same byte that 127
    // stores. The search for the warning below is what separates n8_m129 from n8_127.
    EXPECT_EQ(stored, (unsigned)c.value & (c.bytes == 1 ? 0xffu : 0xffffu)) << c.sym;
    // For n8_128 this is " of n8_128 does not fit its 8-bit field". The leading " of " and the
    // words after the name keep one symbol's warning from matching another's.
    std::string tag = std::string(" of ") + c.sym + " does not fit its " +
                      std::to_string(c.bytes * 8) + "-bit field";
    EXPECT_EQ(out.find(tag) != std::string::npos, c.warns) << c.sym << "\n" << out;
  }
}

// Every field type, applied against a definition of this object and the
// program's: the keep masks, the shifts and the displacement from the
// field's own new place.
TEST_F(AOut, FieldsOfEveryType) {
  AOutImage o;
  // Text: call, branch, sethi, or, sethi (22), or (13), add (lo10); data:
  // 32, disp32, 16, disp16, 8, disp8.
  o.text = words({kCall, 0x10800000, 0x11000000, 0x90122000, 0x13000000, 0x94102000,
                  0x9402a000, kRetl, kNop});
  // A filler that differs from the expected results, so that a field left alone shows, and so do
  // bytes 14 and 15 if a neighbouring field is written too wide.
  o.data.assign(16, 0xee);
  // Values are in the object's own linear addresses, where the nine words of text take 0 to 35 and
  // the data starts at 36. A symbol at data offset 12 therefore has the value 48.
  o.syms = {{"_fx_host_proc", kNUndf | kNExt, 0},  // 0
            {"_here", kNText | kNExt, 28},         // 1: the retl
            {"_abs", kNAbs | kNExt, 0x2abcde},     // 2
            {"_word", kNData | kNExt, 36 + 12}};   // 3: data offset 12
  // The addend of a displacement contains minus the field's own linear address. The call is at 0
  // and needs none. The branch at 4 has -4, so 28 - 4 = 24 bytes, or 6 words, go into its field.
  o.trel = {rel(0, RELOC_WDISP30, true, 0, 0),
            rel(4, RELOC_WDISP22, true, 1, -4),  // target - field's own place
            rel(8, RELOC_HI22, true, 0, 0x10),
            rel(12, RELOC_LO10, true, 0, 0x10),
            rel(16, RELOC_22, true, 2, 0),
            rel(20, RELOC_13, false, kNAbs, 0xfff),
            rel(24, RELOC_LO10, false, kNData, 36 + 8)};
  // Here the field's linear address is 36 plus its offset. The 32-bit displacement gives 48 - 40 =
  // 8, and the 16-bit one already holds 48 - 46 = 2 in its addend. Both keep these values after
  // loading, since field and target move together.
  o.drel = {rel(0, RELOC_32, true, 3, 0),
            rel(4, RELOC_DISP32, true, 3, -40),  // field at linear 36 + 4
            rel(8, RELOC_16, false, kNAbs, 0x1234),
            rel(10, RELOC_DISP16, false, kNData, 36 + 12 - (36 + 10)),
            rel(12, RELOC_8, false, kNAbs, 0x5a),
            rel(13, RELOC_DISP8, false, kNText, 28 - (36 + 13))};
  ASSERT_EQ(loadFrom(memSource("fields.o", o.Serialize())), 0);
  ZOT_IL_LoadedFile *lf = ZOT_IL_GetLastLoadedFile();
  testing::internal::CaptureStdout();
  ASSERT_EQ(commit(), 0) << ZOT_IL_GetErrorMsg();
  std::string out = testing::internal::GetCapturedStdout();
  auto *t = (uint8_t *)segment(lf, ZOT_IL_SegID_text)->ls_addr;
  auto *d = (uint8_t *)segment(lf, ZOT_IL_SegID_data)->ls_addr;
  // Cut to 32 bits because the object's words hold no more; the expected differences are then
  // taken with the same wrap-around as the fields.
  uint32_t ta = (uint32_t)(uintptr_t)t, da = (uint32_t)(uintptr_t)d;
  uint32_t host = kHostProc + 0x10;
  // The program's symbol may lie below the text, and then the unsigned difference wraps. After the
  // shift by 2 the mask cuts it to the 30 bits of the call's field.
  EXPECT_EQ(LoadBE32(t + 0), kCall | (((uint32_t)kHostProc - ta) >> 2 & 0x3fffffff));
  EXPECT_EQ(LoadBE32(t + 4), 0x10800000u | ((28 - 4) >> 2));
  // host is 0x401010, so the upper part is 0x401010 >> 10 = 0x1004 and the lower ten bits are
  // 0x10. The two instructions together make the whole address again.
  EXPECT_EQ(LoadBE32(t + 8), 0x11000000u | (host >> 10));
  EXPECT_EQ(LoadBE32(t + 12), 0x90122000u | (host & 0x3ff));
  // This type stores the value unshifted, unlike the HI22 field above. 0x2abcde fits the 22 bits
  // as it is, and an absolute symbol does not move with the segments.
  EXPECT_EQ(LoadBE32(t + 16), 0x13000000u | 0x2abcde);
  // 0xfff is the largest positive value of a signed 13-bit field, so it is stored without a
  // warning. The bit 0x2000 just above the field belongs to the instruction and must survive.
  EXPECT_EQ(LoadBE32(t + 20), 0x94102000u | 0xfff);
  EXPECT_EQ(LoadBE32(t + 24), 0x9402a000u | ((da + 8) & 0x3ff));
  EXPECT_EQ(LoadBE32(d + 0), da + 12);
  EXPECT_EQ(LoadBE32(d + 4), 12u - 4u);
  EXPECT_EQ(LoadBE16(d + 8), 0x1234u);
  EXPECT_EQ(LoadBE16(d + 10), 2u);
  EXPECT_EQ(d[12], 0x5au);
  // Field and target are in different segments, so the distance depends on where both were put. It
  // is -21 in the object. If the data starts at the next multiple of 16 after the 36 bytes of
  // text, 48 above its start, it becomes 28 - 61 = -33.
  EXPECT_EQ(d[13], uint8_t(ta + 28 - (da + 13)));
  EXPECT_EQ(d[14], 0xeeu);  // untouched
  EXPECT_EQ(d[15], 0xeeu);
  // The text lies right below its data: every value fits.
  EXPECT_EQ(out, "");
}

// ---- refused objects

struct Refusal {
  // `bytes` is a function so that an object is built when its case runs. The reader's result and
  // the load's are kept apart because they differ when the search goes on to another reader: -EIO
  // here can end as -EINVAL there. `msg` is the beginning of the message, not all of it.
  const char *what;
  std::function<std::vector<uint8_t>()> bytes;
  ZOT_ERes aoutRes;  // this reader's outcome
  const char *msg;
  ZOT_ERes loadRes;  // the load's
};

// The closure keeps the pointer and not the text, so the path has to outlive it; the callers pass
// literals.
std::function<std::vector<uint8_t>()> fx(const char *rel) {
  return [rel] { return fixture(rel); };
}
// Starts from an object that would load, since its callee is one of the exporter's symbols. The
// edit is then the one reason for the refusal.
std::function<std::vector<uint8_t>()> image(std::function<void(AOutImage &)> edit) {
  return [edit] {
    AOutImage o = caller("me", "fx_host_proc");
    edit(o);
    return o.Serialize();
  };
}

TEST_F(AOut, RefusedObjectsLeaveNothingBehind) {
  Refusal cases[] = {
      {"name offset past the table", fx("craft/bad/strx-past-table.o"), -ENOEXEC,
       "Symbol 3: name offset 0x", -ENOEXEC},
      {"last string without NUL", fx("craft/bad/last-string-no-nul.o"), -ENOEXEC,
       "String table format error", -ENOEXEC},
      {"string table of 2 bytes", fx("craft/bad/strtab-short.o"), -ENOEXEC,
       "String table format error", -ENOEXEC},
      {"symbol index past the table", fx("craft/bad/rindex-past-symbols.o"), -ENOEXEC,
       "Reloc: symbol index 2 past the symbol table", -ENOEXEC},
      {"field past the text", fx("craft/bad/raddress-past-text.o"), -ENOEXEC,
       "Reloc: address 0x6 past its text segment", -ENOEXEC},
      {"field past the data", fx("craft/bad/raddress-past-data.o"), -ENOEXEC,
       "Reloc: address 0x7 past its data segment", -ENOEXEC},
      {"bad magic", fx("craft/bad/bad-magic.o"), -ENOEXEC, "file not a.out 1", -ENOEXEC},
      {"stripped", fx("craft/bad/stripped.o"), -ENOEXEC, "file appears stripped", -ENOEXEC},
      {"reloc type 12", image([](AOutImage &o) { o.trel[0].r_type = RELOC_SFA_BASE; }), -ENOEXEC,
       "Unknown reloc type", -ENOEXEC},
      {"reloc type 31", image([](AOutImage &o) { o.trel[0].r_type = 31; }), -ENOEXEC,
       "Unknown reloc type", -ENOEXEC},
      {"segment index 5", image([](AOutImage &o) { o.trel[0] = rel(0, RELOC_32, false, 5, 0); }),
       -ENOEXEC, "Reloc: internal bad seg index 5", -ENOEXEC},
      {"reloc against a skipped symbol",
       image([](AOutImage &o) {
         // Index 2 is within the table and the value 16 is the first byte after the 16 bytes of
         // text, so neither check refuses it. The symbol is local and has no entry, and that is
         // what the relocation fails on.
         o.data.assign(4, 0);
         o.syms.push_back({"_local", kNData, 16});
         o.drel = {rel(0, RELOC_32, true, 2, 0)};
       }),
       -ENOEXEC, "Reloc: cannot find sym entry", -ENOEXEC},
      {"undefined without a library", image([](AOutImage &o) { o.syms[1].name = "_nowhere"; }),
       -ESRCH, "Undefined: nowhere", -ESRCH},
      // Not ENOEXEC: the search goes on and no reader is left.
      {"20 bytes", [] { return std::vector<uint8_t>(20, 7); }, -EIO, "I/O error", -EINVAL},
      {"cut before its strings",
       [] {
         // The header still promises the full length, so the read of the string table comes up
         // short. That is an I/O error and not a format error, which is why the load's result
         // differs from the reader's.
         std::vector<uint8_t> f = fixture("craft/names.o");
         f.resize(f.size() - 8);
         return f;
       },
       -EIO, "I/O error", -EINVAL},
  };
  for (Refusal &c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so that whatever one refusal left behind is charged to that case
    // and not to those after it.
    Snapshot before = snapshot();
    EXPECT_EQ(loadFrom(memSource("bad.o", c.bytes())), c.loadRes);
    Outcome o = aoutOutcome();
    EXPECT_TRUE(o.seen);
    EXPECT_EQ(o.res, c.aoutRes);
    // rfind from position 0 can match just at the start, which makes this a test for a prefix.
    // Messages that go on with a number or an address can be compared this way.
    EXPECT_EQ(o.msg.rfind(c.msg, 0), 0u) << o.msg;
    EXPECT_FALSE(o.fatal);
    EXPECT_TRUE(snapshot() == before) << describe(snapshot());
  }
  // A header that claims far more text than the file holds is refused
  // before any segment memory is taken.
  std::vector<uint8_t> f = fixture("craft/names.o");
  // Byte 4 of the header is the size of the text, which now claims about 256 MB.
  StoreBE32(&f[4], 0x0fff0000);
  ZOT_ILArenaPvt_StatsRep st0, st1;
  ZOT_ILArenaPvt_GetStats(&st0);
  EXPECT_EQ(loadFrom(memSource("huge.o", f)), -EINVAL);
  EXPECT_EQ(aoutOutcome().msg, "I/O error");
  ZOT_ILArenaPvt_GetStats(&st1);
  // The arena's top has not moved, so the size was checked against the file before memory was
  // asked for. A reader that allocated first and gave the memory back could still have raised it.
  EXPECT_EQ(st1.as_top, st0.as_top);
}

// ---- libraries

TEST_F(AOut, ALibraryChainOfThreePendingFiles) {
  ZOT_ILLib_ObjPtr lib = library(fxSource("libchain.a"));
  // The list of libraries has no count; it ends at the null.
  ZOT_ILLib_ObjPtr libs[] = {lib, nullptr};
  long before = countFiles();
  ASSERT_EQ(loadFrom(fxSource("aout/chain1.o"), libs), 0) << ZOT_IL_GetErrorMsg();
  EXPECT_EQ(countFiles() - before, 3);
  ZOT_IL_LoadedFile *last = ZOT_IL_GetLastLoadedFile();
  // Files join the list in the order in which they are needed: chain1, then chain2 for its
  // reference, then chain3 for that of chain2. The last file therefore defines chain_three and the
  // one before it chain_two.
  EXPECT_NE(defIn(last, "chain_three"), nullptr);
  EXPECT_NE(defIn(last, "chain_table"), nullptr);
  EXPECT_NE(defIn(last->lf_prev, "chain_two"), nullptr);
  // All three files are pending until the commit, which then marks the newest of them as its
  // commit point.
  EXPECT_FALSE(last->lf_commitPoint);
  ASSERT_EQ(commit(), 0) << ZOT_IL_GetErrorMsg();
  EXPECT_TRUE(last->lf_commitPoint);

  // A caller of the chain's head brings in all three members.
  before = countFiles();
  ASSERT_EQ(loadFrom(memSource("user.o", caller("user", "chain_one").Serialize()), libs), 0);
  EXPECT_EQ(countFiles() - before, 1);  // the chain is committed already
  // The abort takes back user.o alone. The count returns to its value from before that load, so
  // the committed chain is still there.
  EXPECT_EQ(abortLoads(), 0);
  EXPECT_EQ(countFiles(), before);
}

TEST_F(AOut, AnObjectThatPullsThreeMembers) {
  ZOT_ILLib_ObjPtr libs[] = {library(fxSource("libchain.a")), nullptr};
  long before = countFiles();
  ASSERT_EQ(loadFrom(memSource("user.o", caller("user", "chain_one").Serialize()), libs), 0)
      << ZOT_IL_GetErrorMsg();
  // user.o and the three members. The object itself names just chain_one; the other two members
  // come in through the references of the members before them.
  EXPECT_EQ(countFiles() - before, 4);
  ASSERT_EQ(commit(), 0) << ZOT_IL_GetErrorMsg();
  // lib_other was not needed.
  for (ZOT_IL_LoadedFile *f = ZOT_IL_GetFirstLoadedFile(); f; f = f->lf_next)
    EXPECT_EQ(defIn(f, "lib_other"), nullptr);
}

TEST_F(AOut, AnArchiveOf300ChainedMembers) {
  ZOT_ILLib_ObjPtr libs[] = {library(fxSource("libpull.a")), nullptr};
  long before = countFiles();
  ASSERT_EQ(loadFrom(fxSource("craft/pull/start.o"), libs), 0) << ZOT_IL_GetErrorMsg();
  // start.o and 300 members, all brought in by a single load that has to follow one reference
  // after another.
  EXPECT_EQ(countFiles() - before, 301);
  ASSERT_EQ(commit(), 0) << ZOT_IL_GetErrorMsg();
  // The last member's name has a single entry, so the reference that pulled the member in did not
  // leave a second one beside the definition.
  EXPECT_EQ(entriesNamed("pull_299").size(), 1u);
}

TEST_F(AOut, AMissingMemberFailsTheWholeLoad) {
  // The chain without its end: chain2 needs chain_three, which no member
  // defines.
  std::vector<uint8_t> c1 = fixture("aout/chain1.o"), c2 = fixture("aout/chain2.o");
  // The number beside each name is the position of its member in the list. Leaving chain_three out
  // of both lists makes the last reference fail after user.o and two members are already pending.
  std::vector<uint8_t> a = BuildRanlibArchive(
      {{"chain1.o", c1}, {"chain2.o", c2}}, {{"chain_one", 0}, {"chain_two", 1}});
  ZOT_ILLib_ObjPtr libs[] = {library(memSource("libcut.a", a)), nullptr};
  Snapshot before = snapshot();
  EXPECT_EQ(loadFrom(memSource("user.o", caller("user", "chain_one").Serialize()), libs), -ESRCH);
  // The message names the symbol that is really missing, two members down, and not the chain_one
  // that user.o asked for. All the pending files must go with it.
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "Undefined: chain_three");
  EXPECT_TRUE(snapshot() == before) << describe(snapshot());
}

TEST_F(AOut, AMemberThatDoesNotDefineWhatTheDirectorySays) {
  std::vector<uint8_t> a =
      BuildRanlibArchive({{"text100.o", fixture("craft/text100.o")}}, {{"ghost", 0}});
  ZOT_ILLib_ObjPtr libs[] = {library(memSource("libghost.a", a)), nullptr};
  Snapshot before = snapshot();
  EXPECT_EQ(loadFrom(memSource("user.o", caller("user", "ghost").Serialize()), libs), -ESRCH);
  EXPECT_STREQ(ZOT_IL_GetErrorMsg(), "Sym ghost in library directory but undefined");
  // An undefined symbol that no library lists is not fatal, but a directory that contradicts its
  // own member is.
  EXPECT_TRUE(ZOT_IL_GetFatal());
  EXPECT_TRUE(snapshot() == before) << describe(snapshot());
}

// A reference structure for directory look-ups.
ZOT_ERes lookup(ZOT_ILLib_ObjPtr lib, const char *name, ZOT_DataSource_ObjPtr *member = nullptr) {
  ZOT_ILSym_EntryRep ref = {};
  ref.se_name = (char *)name;
  // Both start with values that a look-up does not give, so the checks below show that a hit
  // writes them: 0 for the reader and null for its argument.
  ZOT_ILRdr_ID id = 99;
  ZOT_Ref arg = (ZOT_Ref)1;
  ZOT_ERes r = lib->ill_procs->illp_lookup(lib, &ref, member, &id, &arg, nullptr,
                                           ZOT_Msec_waitForever);
  if (r == 0 && member) {
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(arg, nullptr);
  }
  return r;
}

TEST_F(AOut, TheDirectoryHoldsLoaderNames) {
  std::vector<uint8_t> m = fixture("craft/text100.o");
  ZOT_ILLib_ObjPtr plain = library(memSource("a.a", BuildRanlibArchive({{"m.o", m}}, {{"foo", 0}})));
  ZOT_ILLib_ObjPtr under =
      library(memSource("b.a", BuildRanlibArchive({{"m.o", m}}, {{"_foo", 0}})));
  // The directory is searched with the name exactly as it stands. "_foo" in it does not answer for
  // "foo", although the same spelling in an object's symbol table would be changed.
  EXPECT_EQ(lookup(plain, "foo"), 0);
  EXPECT_EQ(lookup(under, "foo"), -ESRCH);
  EXPECT_EQ(lookup(under, "_foo"), 0);
  // Starts as a non-null pointer, so that the null afterwards shows that a miss clears it.
  ZOT_DataSource_ObjPtr member = (ZOT_DataSource_ObjPtr)1;
  EXPECT_EQ(lookup(plain, "bar", &member), -ESRCH);
  EXPECT_EQ(member, nullptr);
}

TEST_F(AOut, TheLaterOfTwoRecordsAnswers) {
  ZOT_ILLib_ObjPtr lib = library(fxSource("libdup.a"));
  auto *d = (ZOT_ILLibRanlib_DataRep *)lib->ill_data;
  unsigned long later = 0;
  // There is no break: the loop runs on so that `later` ends as the offset of the last record with
  // this name.
  for (unsigned long i = 0; i < d->illrl_nSymEntries; i++)
    if (strcmp(d->illrl_allSymEntries[i].rlse_ran.ran_name, "dup_pick") == 0)
      later = d->illrl_allSymEntries[i].rlse_ran.ran_off;
  ZOT_DataSource_ObjPtr member = nullptr;
  ASSERT_EQ(lookup(lib, "dup_pick", &member), 0);
  // The member's source begins 60 bytes after its header: dup2's bytes.
  const std::vector<uint8_t> &a = fixture("libdup.a"), &dup2 = fixture("aout/dup2.o");
  // If both members had the same bytes, the comparison below would pass whichever of them the
  // look-up chose.
  ASSERT_NE(dup2, fixture("aout/dup1.o"));
  std::vector<uint8_t> got(dup2.size());
  ASSERT_EQ(ZOT_DataSource_GetData(member, got.data(), got.size(), nullptr, ZOT_Msec_waitForever),
            (ZOT_ERes)got.size());
  EXPECT_EQ(got, dup2);
  EXPECT_EQ(memcmp(got.data(), &a[later + 60], got.size()), 0);
}

TEST_F(AOut, BucketCounts) {
  std::vector<uint8_t> m = fixture("craft/text100.o");
  // The count of buckets is the smallest power of two that is not below the number of records, and
  // at least 64: 64 records still fit 64 buckets, 65 need 128, and 300 need 512. An empty
  // directory is accepted and gets the minimum.
  struct {
    size_t records;
    unsigned buckets;
  } cases[] = {{0, 64}, {10, 64}, {64, 64}, {65, 128}, {100, 128}, {300, 512}};
  for (auto &c : cases) {
    std::vector<DirEntry> dir;
    for (size_t i = 0; i < c.records; i++) dir.push_back({"s" + std::to_string(i), 0});
    ZOT_ILLib_ObjPtr lib = library(memSource("n.a", BuildRanlibArchive({{"m.o", m}}, dir)));
    auto *d = (ZOT_ILLibRanlib_DataRep *)lib->ill_data;
    EXPECT_EQ(d->illrl_nSymHdrs, c.buckets) << c.records;
    EXPECT_EQ(d->illrl_nSymEntries, c.records);
    if (c.records) EXPECT_EQ(lookup(lib, ("s" + std::to_string(c.records - 1)).c_str()), 0);
  }
}

TEST_F(AOut, RefusedArchives) {
  std::vector<uint8_t> good = fixture("libchain.a");
  // The magic takes 8 bytes and the first member's header 60, so 80 bytes end 12 bytes into the
  // directory's contents.
  std::vector<uint8_t> cut(good.begin(), good.begin() + 80);
  struct {
    const char *what;
    std::vector<uint8_t> bytes;
    ZOT_ERes res;
  } cases[] = {
      {"an object", fixture("craft/names.o"), -ENOEXEC},
      {"no __.SYMDEF first", fixture("craft/bad/ar-no-symdef.a"), -ENOEXEC},
      {"ran_strx past the strings", fixture("craft/bad/ranstrx-past-table.a"), -ENOEXEC},
      {"strings without a final NUL", fixture("craft/bad/ranlib-no-final-nul.a"), -ENOEXEC},
      {"cut inside the directory", cut, -EIO},
      {"shorter than the magic", std::vector<uint8_t>(good.begin(), good.begin() + 5), -EIO},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A pointer that creation would not return, to show that a failure leaves the caller's
    // variable alone.
    ZOT_ILLib_ObjPtr l = (ZOT_ILLib_ObjPtr)1;
    EXPECT_EQ(ZOT_ILLibRanlib_Create(memSource("x.a", c.bytes), &l, 0, nullptr,
                                     ZOT_Msec_waitForever),
              c.res);
    EXPECT_EQ(l, (ZOT_ILLib_ObjPtr)1);  // not stored
    // Lazy: created at once; the first look-up reads, and the error stays.
    ZOT_ILLib_ObjPtr lazy = library(memSource("x.a", c.bytes), 1, 1);
    EXPECT_EQ(lookup(lazy, "chain_one"), c.res);
    EXPECT_EQ(lookup(lazy, "chain_one"), c.res);
    // Freeing reports the stored error as well, where a library without one answers 0.
    EXPECT_EQ(lazy->ill_procs->illp_free(lazy, nullptr, ZOT_Msec_waitForever), c.res);
  }
}

TEST_F(AOut, AFreedLibraryAnswersEINVAL) {
  ZOT_ILLib_ObjPtr lib = library(fxSource("libchain.a"), 1, 1);
  EXPECT_EQ(lib->ill_procs->illp_free(lib, nullptr, ZOT_Msec_waitForever), 0);
  // The calls still go through lib->ill_procs, so a freed library has to keep its structure and a
  // procedure vector that can answer. A second free is refused like the look-up and the reset.
  EXPECT_EQ(lookup(lib, "chain_one"), -EINVAL);
  EXPECT_EQ(lib->ill_procs->illp_reset(lib, 1, nullptr, ZOT_Msec_waitForever), -EINVAL);
  EXPECT_EQ(lib->ill_procs->illp_free(lib, nullptr, ZOT_Msec_waitForever), -EINVAL);
  // The name comes from the default vector: the archive source is gone.
  char buf[16];
  EXPECT_EQ(lib->ill_procs->illp_getName, ZOT_ILLib_defaultProcs.illp_getName);
  ZOT_ILLib_ObjPtr other = library(fxSource("libchain.a"));
  // 10 is the length of "libchain.a".
  EXPECT_EQ(other->ill_procs->illp_getName(other, buf, sizeof buf, nullptr), 10);
  EXPECT_EQ(ZOT_ILLibRanlib_PaddedStrCmp("__.SYMDEF", "__.SYMDEF       ", 16), 0);
  // Blanks after the name count as padding up to the width of 16, but the X is a real tenth
  // character. A comparison of the first nine alone would take it for the directory.
  EXPECT_NE(ZOT_ILLibRanlib_PaddedStrCmp("__.SYMDEF", "__.SYMDEFX      ", 16), 0);
}

// ---- commons

TEST_F(AOut, CommonsAreAlignedToTheirSize) {
  ASSERT_EQ(loadFrom(fxSource("aout/fx_data.o")), 0) << ZOT_IL_GetErrorMsg();
  ASSERT_EQ(commit(), 0) << ZOT_IL_GetErrorMsg();
  // The alignment is the largest power of two that is not above the size, and at most 8: 3 bytes
  // align to 2, and 64 bytes to 8.
  struct {
    const char *name;
    unsigned long size, align;
  } commons[] = {{"fx_buf", 64, 8}, {"fx_flag", 1, 1}, {"fx_half", 2, 2}, {"fx_three", 3, 2},
                 {"fx_dbl", 8, 8}};
  std::vector<std::pair<unsigned long, unsigned long>> spans;
  ZOT_IL_LoadedSegment *com = nullptr;
  for (auto &c : commons) {
    std::vector<ZOT_ILSym_EntryPtr> es = entriesNamed(c.name);
    ASSERT_EQ(es.size(), 1u) << c.name;
    ZOT_ILSym_EntryPtr se = es[0];
    EXPECT_EQ(se->se_info & 0xff01, 0x0301u) << c.name;
    EXPECT_EQ(se->se_size, c.size);
    // Four bits of se_info hold the alignment less one, so 8 is stored as 7 and 1 as 0.
    EXPECT_EQ((se->se_info >> 24) & 0xf, c.align - 1) << c.name;
    EXPECT_EQ(se->se_value.sv_abs % c.align, 0u) << c.name;
    com = se->se_src;
    ASSERT_EQ(com->ls_id, ZOT_IL_SegID_com);
    EXPECT_GE(se->se_value.sv_abs, (unsigned long)com->ls_addr);
    EXPECT_LE(se->se_value.sv_abs + c.size, (unsigned long)com->ls_addr + com->ls_bytes);
    spans.push_back({se->se_value.sv_abs, se->se_value.sv_abs + c.size});
  }
  // Once the spans are sorted by their start, comparing neighbours is enough to show that no two
  // overlap. The ends are exclusive, so commons may touch.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); i++) EXPECT_LE(spans[i - 1].second, spans[i].first);
}

// ---- the export of an a.out executable

class AOutExport : public ::testing::Test {
 protected:
  void SetUp() override {
    freshState();
    ASSERT_EQ(ZOT_ILRdr_RegisterReader(&ZOT_ILRdrADotOutImpl_rdr), 0);
    // The a.out reader itself makes the export here; no exporter stands in for the program as in
    // the other fixture.
    ZOT_ILRdrGlue_exportRdrID = kSunA;
  }
  static AOutImage program(uint16_t magic, uint8_t machtype) {
    AOutImage o;
    o.magic = magic;
    o.machtype = machtype;
    o.text.assign(0x3000, 0);
    o.data.assign(0x100, 0);
    o.bss = 0x40;
    // These values do not change with the header, though the segments' addresses do. The cases can
    // thus show that an executable's symbols keep their values wherever its text is said to start.
    o.syms = {{"_main", kNText | kNExt, 0x2040}, {"_count", kNBss | kNExt, 0x6100}};
    return o;
  }
  // The file, its header written again at its start: in an 0413 file of a
  // SPARC machine type the header is the start of the text.
  static std::vector<uint8_t> bytes(const AOutImage &o, uint32_t entry) {
    std::vector<uint8_t> f = o.Serialize();
    exec h{};
    h.a_machtype = o.machtype;
    h.a_magic = o.magic;
    // The sizes are those of the image that was just written. They have to agree with it, because
    // the reader finds each later part of the file by adding them up.
    h.a_text = uint32_t(o.text.size());
    h.a_data = uint32_t(o.data.size());
    h.a_bss = o.bss;
    h.a_syms = uint32_t(o.syms.size() * kNListBytes);
    h.a_entry = entry;
    h.a_trsize = uint32_t(o.trel.size() * kRelocBytes);
    h.a_drsize = uint32_t(o.drel.size() * kRelocBytes);
    EncodeExec(h, f.data());
    return f;
  }
};

TEST_F(AOutExport, SegmentsAtTheExecutablesAddresses) {
  // The entry fixes the start of the text: 0x2020 gives 0x2000. For machine type 3 the data of
  // 0413 and 0410 files starts at the next multiple of 0x2000 after the text, so 0x5000 becomes
  // 0x6000, while an 0407 file has it right behind, at 0x5000. Machine type 0 rounds further, from
  // 0xb000 to 0x10000. The bss follows 0x100 bytes after the start of the data.
  struct {
    uint16_t magic;
    uint8_t machtype;
    uint32_t entry;
    unsigned long text, data, bss;
  } cases[] = {{0413, 3, 0x20, 0, 0x4000, 0x4100},
               {0413, 3, 0x2020, 0x2000, 0x6000, 0x6100},
               {0407, 3, 0x2020, 0x2000, 0x5000, 0x5100},
               {0410, 3, 0x2020, 0x2000, 0x6000, 0x6100},
               {0410, 0, 0x8020, 0x8000, 0x10000, 0x10100}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.magic * 1000 + c.machtype);
    // Each case needs an empty state, or the export file of the one before would still be there.
    SetUp();
    ASSERT_EQ(ZOT_IL_SetExportSource(memSource("prog", bytes(program(c.magic, c.machtype),
                                                             c.entry))),
              0);
    ASSERT_EQ(ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever), 0) << ZOT_IL_GetErrorMsg();
    ZOT_IL_LoadedFile *lf = ZOT_IL_GetExportLoadedFile();
    EXPECT_EQ(lf->lf_rdrID, kSunA);
    EXPECT_EQ((unsigned long)segment(lf, ZOT_IL_SegID_text)->ls_addr, c.text);
    EXPECT_EQ((unsigned long)segment(lf, ZOT_IL_SegID_data)->ls_addr, c.data);
    EXPECT_EQ((unsigned long)segment(lf, ZOT_IL_SegID_bss)->ls_addr, c.bss);
    EXPECT_EQ(segment(lf, ZOT_IL_SegID_text)->ls_bytes, 0x3000u);
    // Values as linked.
    EXPECT_EQ(defIn(lf, "main")->se_value.sv_abs, 0x2040u);
    EXPECT_EQ(defIn(lf, "count")->se_value.sv_abs, 0x6100u);
    EXPECT_EQ(ZOT_IL_Unlock(), 0);
  }
}

TEST_F(AOutExport, WithoutSymbolsFirstThenWithThem) {
  ASSERT_EQ(ZOT_IL_SetExportSource(memSource("prog", bytes(program(0413, 3), 0x2020))), 0);
  // Locking without symbols makes the export file and its segments but enters no names.
  ASSERT_EQ(ZOT_IL_Lock(0, nullptr, ZOT_Msec_waitForever), 0);
  ZOT_IL_LoadedFile *lf = ZOT_IL_GetExportLoadedFile();
  EXPECT_EQ(defIn(lf, "main"), nullptr);
  EXPECT_EQ(ZOT_IL_Unlock(), 0);
  ASSERT_EQ(ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever), 0) << ZOT_IL_GetErrorMsg();
  EXPECT_EQ(countFiles(), 1);
  // The second lock adds the names to the same file. Pointers to it that were taken under the
  // first lock stay good.
  EXPECT_EQ(ZOT_IL_GetExportLoadedFile(), lf);
  ASSERT_NE(defIn(lf, "main"), nullptr);
  EXPECT_EQ(defIn(lf, "main")->se_value.sv_abs, 0x2040u);
  long n = 0;
  for (ZOT_IL_LoadedSegment *ls = lf->lf_ls; ls; ls = ls->ls_next) n++;
  EXPECT_EQ(n, 3);  // taken over, not made again
  EXPECT_EQ(ZOT_IL_Unlock(), 0);
}

TEST_F(AOutExport, RefusedExecutables) {
  AOutImage undef = program(0413, 3);
  undef.syms.push_back({"_printf", kNUndf | kNExt, 0});
  AOutImage relocs = program(0413, 3);
  relocs.trel = {rel(0, RELOC_32, false, kNText, 0)};
  struct {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *msg;
    bool fatal;
  } cases[] = {{"undefined", bytes(undef, 0), "Undefined symbol encountered while exporting", false},
               {"relocations", bytes(relocs, 0), "Error -- reloc info encountered during export",
                true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Setting the source succeeds even for these files; they are read, and refused, when the lock
    // asks for the export.
    ASSERT_EQ(ZOT_IL_SetExportSource(memSource("prog", c.bytes)), 0);
    EXPECT_EQ(ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever), -ENOEXEC);
    EXPECT_STREQ(ZOT_IL_GetErrorMsg(), c.msg);
    EXPECT_EQ(ZOT_IL_GetFatal(), c.fatal);
    // The failed export was the first, so no file may remain. No unlock follows, as the lock was
    // not obtained.
    EXPECT_EQ(ZOT_IL_GetFirstLoadedFile(), nullptr);
  }
  // A failed export with symbols after one without leaves the export file
  // as it was.
  SetUp();
  ASSERT_EQ(ZOT_IL_SetExportSource(memSource("prog", bytes(undef, 0))), 0);
  // The same executable is accepted while its symbols are not asked for, which gives the second
  // lock an export file to spoil.
  ASSERT_EQ(ZOT_IL_Lock(0, nullptr, ZOT_Msec_waitForever), 0);
  EXPECT_EQ(ZOT_IL_Unlock(), 0);
  Snapshot before = snapshot();
  EXPECT_EQ(ZOT_IL_Lock(1, nullptr, ZOT_Msec_waitForever), -ENOEXEC);
  EXPECT_TRUE(snapshot() == before) << describe(snapshot());
  // _main stands before _printf in the symbol table, so its name must not be left behind when the
  // later symbol is refused.
  EXPECT_EQ(defIn(ZOT_IL_GetExportLoadedFile(), "main"), nullptr);
}

}  // namespace
