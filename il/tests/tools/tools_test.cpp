// The fixture tools checked against independent readers: the converted
// objects against the linker (through the oracle), the archives against nm,
// the converter's refusals, and the hand-made files against what they claim.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "il/aout_format.h"
#include "il/tests/tools/aout_image.h"

using namespace zot_aout;
using namespace zot_aout_tools;

namespace {

// Compares converted a.out objects, archive directories and hand-made files with what independent
// readers make of them. Most cases read a fixture under kFx, either with the a.out reader or by
// running a tool through Shell and checking its status and text. The oracle cases take two routes
// to the same bytes: MiniLoad relocates the converted objects in memory and dumps them, while the
// real linker places the ELF originals at the same addresses. Places and Externs feed both routes,
// so a difference can only come from the conversion or from how relocations are applied. MiniLoad
// must have its objects and placements first, then Run, then Dump.
const std::string kFx = FX_DIR;

struct RunResult {
  // The exit status, or -1 when the command could not be started or did not exit by itself, for
  // example when a signal ended it.
  int status;
  std::string out;
};

// Runs a shell command; its output is stdout and stderr unless stderr is
// redirected in the command.
RunResult Shell(const std::string &cmd) {
  RunResult r{-1, ""};
  // The redirection is added only where the command has none, so NmIndex can discard stderr while
  // the other callers see error messages in the output.
  FILE *p = popen((cmd.find("2>") == std::string::npos ? cmd + " 2>&1" : cmd).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Uses EXPECT and not ASSERT because a function that returns a value cannot leave through a fatal
// assertion. After a failure the caller still gets an image, perhaps an empty one, and goes on
// with it.
AOutImage LoadAOut(const std::string &path) {
  std::vector<uint8_t> f;
  AOutImage o;
  std::string err;
  EXPECT_TRUE(ReadWholeFile(path, &f)) << path;
  EXPECT_TRUE(AOutImage::Parse(f, &o, &err)) << path << ": " << err;
  return o;
}

// Takes the name as the object spells it, with its leading underscore, and returns the first
// match. The pointer leads into o.syms, so it lasts only as long as the image.
const Symbol *FindSym(const AOutImage &o, const std::string &name) {
  for (const Symbol &s : o.syms)
    if (s.name == name) return &s;
  return nullptr;
}

// Creates each prefix in turn, parents first: "/a/b" gives "/a" and then "/a/b". Starting at 1
// keeps a leading slash from producing an empty name. The results of mkdir are ignored because the
// directories often exist from an earlier run.
void MakeDirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); i++)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0777);
}

// ---- the converter ---------------------------------------------------------

TEST(Converter, SymbolsOfDataObject) {
  AOutImage o = LoadAOut(kFx + "/aout/fx_data.o");
  const uint32_t aText = uint32_t(o.text.size()), aData = uint32_t(o.data.size());
  struct Case {
    const char *name;
    // The whole type byte, compared exactly, so a local symbol such as _counter must come without
    // the external bit.
    uint8_t type;
    int64_t value;  // -1: any value inside the symbol's segment
  } cases[] = {
      {"_fx_buf", kNUndf | kNExt, 64},      {"_fx_flag", kNUndf | kNExt, 1},
      {"_fx_half", kNUndf | kNExt, 2},      {"_fx_three", kNUndf | kNExt, 3},
      {"_fx_dbl", kNUndf | kNExt, 8},       {"_fx_host_value", kNUndf | kNExt, 0},
      {"_fx_host_proc", kNUndf | kNExt, 0}, {"_fx_data_sum", kNText | kNExt, -1},
      {"_fx_inited", kNData | kNExt, -1},   {"_counter", kNData, -1},
      {"_fx_zeroed", kNBss | kNExt, -1},    {"_scratch", kNBss, -1},
  };
  // An undefined external with a nonzero value is a common symbol whose value is its size, hence
  // 64 for _fx_buf. A value of 0 marks a plain reference, as for _fx_host_proc.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Symbol *s = FindSym(o, c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, c.type);
    if (c.value >= 0) {
      EXPECT_EQ(s->value, uint32_t(c.value));
    } else {
      // Linear space: text at 0, data at a_text, bss at a_text + a_data.
      uint32_t lo = 0, hi = aText;
      // With 64 bytes of text, 32 of data and 16 of bss, a data symbol must lie in 64 to 95 and a
      // bss symbol in 96 to 111. An offset counted from the start of its own segment would fall
      // short of these ranges.
      if ((c.type & kNTypeMask) == kNData) lo = aText, hi = aText + aData;
      if ((c.type & kNTypeMask) == kNBss) lo = aText + aData, hi = lo + o.bss;
      EXPECT_GE(s->value, lo);
      EXPECT_LT(s->value, hi);
    }
  }
  EXPECT_EQ(FindSym(o, "_fx_data.c"), nullptr);  // file symbols are dropped
}

TEST(Converter, RelocationTypesCovered) {
  // The fixtures loaded together use every type the reader applies.
  std::set<unsigned> seen;
  for (const char *n : {"fx_calls", "fx_data", "fx_relkinds", "fx_abs"}) {
    AOutImage o = LoadAOut(kFx + "/aout/" + n + ".o");
    // Text and data relocations are pooled, since some types may occur in only one of the two
    // lists.
    for (const auto *list : {&o.trel, &o.drel})
      for (const reloc_info_sparc &r : *list) seen.insert(r.r_type);
  }
  for (unsigned t = RELOC_8; t <= RELOC_LO10; t++) EXPECT_TRUE(seen.count(t)) << "type " << t;
  // The loop shows that each type of the range occurs; the count adds that no type outside it
  // does.
  EXPECT_EQ(seen.size(), 12u);
}

TEST(Converter, Refusals) {
  struct Case {
    const char *elf;
    const char *message;
  } cases[] = {
      {"refuse/pic.o", "R_SPARC_GOT13"},
      {"refuse/pic.o", "R_SPARC_WPLT30"},
      {"refuse/pic.o", "R_SPARC_PC22"},
      {"refuse/tls.o", "thread-local"},
      {"refuse/unaligned.o", "R_SPARC_UA32"},
  };
  std::string out = std::string(FX_SCRATCH) + "/refused.o";
  // Without the directory the converter could not write its output anyway, and the check that no
  // file exists would prove nothing.
  MakeDirs(FX_SCRATCH);
  // The three pic.o cases run the same command and look for different messages, so one run has to
  // report all of its unsupported relocations and not stop at the first.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.elf);
    // A file left by an earlier run would make the stat below succeed.
    remove(out.c_str());
    RunResult r = Shell(std::string(FX_ELF2AOUT) + " " + kFx + "/elf/" + c.elf + " " + out);
    // Exactly 1 tells a refusal from a crash, which Shell reports as -1, and from a command the
    // shell cannot find, which gives 127.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    struct stat st;
    EXPECT_NE(stat(out.c_str(), &st), 0) << "a refused object is not written";
  }
}

// ---- archives --------------------------------------------------------------

// The "Archive index:" lines of nm -s: "name in member".
std::vector<std::string> NmIndex(const std::string &lib) {
  // The members are not ELF files: nm's complaints about them go.
  RunResult r = Shell(std::string(FX_NM) + " -s --target=elf32-sparc " + lib + " 2>/dev/null");
  std::vector<std::string> lines;
  size_t at = r.out.find("Archive index:\n");
  // An archive without a directory gives an empty list, which then fails the comparison in the
  // test.
  if (at == std::string::npos) return lines;
  // The length of the heading with its newline: 14 characters and 1.
  at += 15;
  // nm ends the index with an empty line, so a newline at the start of a line stops the loop.
  while (at < r.out.size() && r.out[at] != '\n') {
    size_t end = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST(Ranlib, NmReadsTheDirectory) {
  std::vector<std::string> chain = NmIndex(kFx + "/libchain.a");
  // For this library only the set of entries matters, so it is sorted. The two libraries below are
  // compared in the order nm prints them, because there the order is what is tested.
  std::sort(chain.begin(), chain.end());
  EXPECT_EQ(chain, (std::vector<std::string>{"chain_one in chain1.o", "chain_table in chain3.o",
                                             "chain_three in chain3.o", "chain_two in chain2.o",
                                             "lib_other in other.o"}));
  // Records keep member order: the later of two equal names stands last.
  EXPECT_EQ(NmIndex(kFx + "/libdup.a"),
            (std::vector<std::string>{"dup_pick in dup1.o", "dup_pick in dup2.o"}));
  std::vector<std::string> pull = NmIndex(kFx + "/libpull.a");
  // Fatal, because front and back below need a list that is not empty.
  ASSERT_EQ(pull.size(), 300u);
  EXPECT_EQ(pull.front(), "pull_0 in m000.o");
  EXPECT_EQ(pull.back(), "pull_299 in m299.o");
}

// ---- hand-made files -------------------------------------------------------

TEST(Crafted, ObjectsAreBadOnlyWhereTheySay) {
  struct Case {
    const char *file;
    const char *parseError;  // null: parses
  } cases[] = {
      {"names.o", nullptr},
      {"text100.o", nullptr},
      {"narrow-values.o", nullptr},
      {"bad/stripped.o", nullptr},
      {"bad/strx-past-table.o", "symbol 3: n_strx past the string table"},
      {"bad/last-string-no-nul.o", "bad string table"},
      {"bad/strtab-short.o", "bad string table"},
      {"bad/rindex-past-symbols.o", "text relocation at 0: index past the symbols"},
      {"bad/raddress-past-text.o", "text relocation at 0x6: address past its segment"},
      {"bad/raddress-past-data.o", "data relocation at 0x7: address past its segment"},
      {"bad/bad-magic.o", "not an 0407 object"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> f;
    ASSERT_TRUE(ReadWholeFile(kFx + "/craft/" + c.file, &f));
    AOutImage o;
    std::string err;
    bool ok = AOutImage::Parse(f, &o, &err);
    // The full message is compared, with its symbol number or address, so a file that is damaged
    // in some other place than it claims fails as well.
    if (c.parseError)
      EXPECT_EQ(err, c.parseError);
    else
      EXPECT_TRUE(ok) << err;
  }
  AOutImage names = LoadAOut(kFx + "/craft/names.o");
  std::vector<std::string> loaderNames;
  for (const Symbol &s : names.syms) loaderNames.push_back(LoaderName(s.name));
  // The list is compared whole and in symbol order, so an extra, missing or moved symbol shows
  // too. The last symbol has an empty loader name.
  EXPECT_EQ(loaderNames, (std::vector<std::string>{"foo", ".L1", "__ftou", ".x", ""}));
  exec h;
  std::vector<uint8_t> f;
  ASSERT_TRUE(ReadWholeFile(kFx + "/craft/text100.o", &f));
  ASSERT_TRUE(DecodeExec(f.data(), f.size(), &h));
  EXPECT_EQ(h.a_text, 100u);
  // The text begins after the 32-byte header, and its last byte, at offset 99, holds 99. The next
  // byte, at 32 + 100, already belongs to the data, so nothing pads the odd text size.
  EXPECT_EQ(f[32 + 99], 99);
  EXPECT_EQ(f[132], 0xd0);
  ASSERT_TRUE(ReadWholeFile(kFx + "/craft/bad/stripped.o", &f));
  ASSERT_TRUE(DecodeExec(f.data(), f.size(), &h));
  // A stripped object has neither symbols nor relocations; it still parses, as the table above
  // expects.
  EXPECT_EQ(h.a_syms + h.a_trsize + h.a_drsize, 0u);
}

TEST(Crafted, ArchivesAreBadOnlyWhereTheySay) {
  struct Case {
    const char *file;
    // The last two are independent of each other: a string table without its final NUL is invalid
    // although the names in it resolve. Without a directory neither is looked at.
    bool symdef, stringsValid, namesResolve;
  } cases[] = {
      {"libchain.a", true, true, true},
      {"craft/bad/ranstrx-past-table.a", true, true, false},
      {"craft/bad/ranlib-no-final-nul.a", true, false, true},
      {"craft/bad/ar-no-symdef.a", false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> a;
    ASSERT_TRUE(ReadWholeFile(kFx + "/" + c.file, &a));
    ASSERT_TRUE(IsArMagic(a.data()));
    // The directory, if there is one, must be the first member, so its header follows the archive
    // magic at once.
    EXPECT_EQ(IsSymdefHeader(&a[kArMagicBytes]), c.symdef);
    if (!c.symdef) continue;
    DirLayout l = RanlibDirLayout(a);
    EXPECT_EQ(RanlibStringsValid(&a[l.stringsOff], uint32_t(l.stringsSize)), c.stringsValid);
    bool all = true;
    // The records fill the space from recordsOff up to the word that holds the size of the string
    // table.
    for (size_t off = l.recordsOff; off < l.stringsSizeOff; off += kRanlibBytes) {
      ranlib r;
      DecodeRanlib(&a[off], &r);
      // One name that does not resolve makes the result false for good; the loop still visits the
      // remaining records.
      all &= ResolveRanlibName(&r, &a[l.stringsOff], uint32_t(l.stringsSize));
    }
    EXPECT_EQ(all, c.namesResolve);
  }
}

// ---- the linker oracle -----------------------------------------------------

struct Placement {
  // Load addresses of one object's three segments, which need not be adjacent or in this order.
  uint32_t text, data, bss;
};

// Places converted objects at the given addresses and applies their
// relocations as the a.out reader does: a symbol's value is its segment's
// address plus its offset in the segment; a displacement's addend (the
// target less the field's linear address) has the field segment's shift
// added and its address taken off; a local relocation's
// addend has its target segment's shift taken off.  Externals that no object
// defines come from `externs` (loader names).
struct MiniLoad {
  std::vector<AOutImage> objs;
  // Parallel to objs: at[i] places objs[i], so it needs at least as many entries.
  std::vector<Placement> at;
  // Relocated copies that Run fills; objs keeps the bytes as converted, so that tests can still
  // consult the originals.
  std::vector<std::vector<uint8_t>> text, data;
  std::string error;

  // Works in two passes. The first collects the external definitions of all objects, so that a
  // reference may point to a later object; the second copies each segment and patches the copy. On
  // false, error says why and the copies may be incomplete.
  bool Run(const std::map<std::string, uint64_t> &externs) {
    std::map<std::string, uint64_t> defs = externs;
    // Gives the segment's address and its start in the object's linear space. With 0x40 bytes of
    // text and data placed at 0x200000, a data symbol of value 0x50 lands at 0x200000 + 0x50 -
    // 0x40 = 0x200010. For undefined and absolute types it returns false and leaves both outputs
    // unset.
    auto segOf = [&](size_t i, uint8_t type, uint64_t *addr, uint64_t *shift) {
      const AOutImage &o = objs[i];
      uint64_t aText = o.text.size(), aData = o.data.size();
      switch (type & kNTypeMask) {
        case kNText: *addr = at[i].text, *shift = 0; return true;
        case kNData: *addr = at[i].data, *shift = aText; return true;
        case kNBss: *addr = at[i].bss, *shift = aText + aData; return true;
        default: return false;
      }
    };
    for (size_t i = 0; i < objs.size(); i++)
      for (const Symbol &s : objs[i].syms) {
        uint64_t a, sh;
        // Local symbols stay out of the shared table, where equal names from two objects would
        // collide.
        if (!(s.type & kNExt)) continue;
        // An absolute value belongs to no segment and is taken unshifted.
        if ((s.type & kNTypeMask) == kNAbs) defs[LoaderName(s.name)] = s.value;
        if (segOf(i, s.type, &a, &sh)) defs[LoaderName(s.name)] = a + s.value - sh;
      }
    // Clearing first lets Run be repeated on the same objects.
    text.clear();
    data.clear();
    for (size_t i = 0; i < objs.size(); i++) {
      const AOutImage &o = objs[i];
      text.push_back(o.text);
      data.push_back(o.data);
      for (int seg = 0; seg < 2; seg++) {
        std::vector<uint8_t> &bytes = seg == 0 ? text.back() : data.back();
        uint64_t segAddr, segShift;
        segOf(i, seg == 0 ? kNText : kNData, &segAddr, &segShift);
        for (const reloc_info_sparc &r : seg == 0 ? o.trel : o.drel) {
          int64_t addend = r.r_addend, value;
          // For a call inside the text from linear 0x10 to 0x30 the addend is 0x20. With text at
          // 0x100000 it loses that address here and regains it from the value below, so the
          // displacement stays 0x20.
          if (RelocIsPCRelative(r.r_type)) addend += int64_t(segShift) - int64_t(segAddr);
          if (r.r_extern) {
            // For an external relocation r_index numbers a symbol; otherwise it holds a segment
            // type. A symbol that this object defines is resolved from its own segment first, and
            // the shared table serves only the undefined ones.
            const Symbol &s = o.syms[r.r_index];
            uint64_t a, sh;
            if (segOf(i, s.type, &a, &sh))
              value = int64_t(a + s.value - sh);
            else if ((s.type & kNTypeMask) == kNAbs)
              value = s.value;
            else if (defs.count(LoaderName(s.name)))
              value = int64_t(defs[LoaderName(s.name)]);
            else
              return error = "undefined " + s.name, false;
          } else {
            uint64_t a, sh;
            // An absolute target has no segment to move with, so the addend alone is the result.
            if (r.r_index == kNAbs)
              a = sh = 0;
            else if (!segOf(i, uint8_t(r.r_index), &a, &sh))
              return error = "bad segment index", false;
            value = int64_t(a);
            addend -= int64_t(sh);
          }
          // The field is patched in place in the copy. A value that does not fit its field ends
          // the run, since a truncated one would only surface later as a byte difference.
          RelocApply res = ApplyReloc(&bytes[r.r_address], r.r_type, addend + value);
          if (res != RelocApply::ok) {
            char buf[96];
            snprintf(buf, sizeof buf, "object %zu: relocation at %#x does not fit", i, r.r_address);
            return error = buf, false;
          }
        }
      }
    }
    return true;
  }

  // Needs a successful Run, which fills text and data. Objects are numbered by position, so
  // objs[1] becomes o1.text and o1.data.
  bool Dump(const std::string &dir) const {
    MakeDirs(dir);
    for (size_t i = 0; i < objs.size(); i++)
      if (!WriteWholeFile(dir + "/o" + std::to_string(i) + ".text", text[i]) ||
          !WriteWholeFile(dir + "/o" + std::to_string(i) + ".data", data[i]))
        return false;
    return true;
  }
};

struct Scenario {
  const char *name;
  // Base names, found both under aout and under elf. The position in the list is the object's
  // number in placements and dump files.
  std::vector<std::string> objects;
};

// The later tests rely on this order: they use the first scenario and take fx_data to be its
// object 1.
const Scenario kScenarios[] = {
    {"program", {"fx_calls", "fx_data", "fx_relkinds", "fx_abs"}},
    {"chain", {"chain1", "chain2", "chain3"}},
};

// Where a scenario's objects and externals lie: two placements that differ in
// the bits of both halves of a sethi/or pair.
std::vector<Placement> Places(int variant, size_t n) {
  std::vector<Placement> p;
  for (size_t i = 0; i < n; i++) {
    // Objects lie 64 KiB apart within each kind of segment, so in variant 0 the text of object 1
    // is at 0x110000. A segment larger than that would run into the next one.
    uint32_t k = uint32_t(i) * 0x10000;
    // The first variant has zeros in the low 10 bits of each address. The second does not:
    // 0x0abc0a30 has 0x230 there, so the low half of an address is exercised as well.
    if (variant == 0)
      p.push_back({0x100000 + k, 0x200000 + k, 0x300000 + k});
    else
      p.push_back({0x12345670 + k, 0x0abc0a30 + k, 0x0bcd0b40 + k});
  }
  return p;
}

// Keyed by loader names, without the underscore. The addresses suit the objects behind them: the
// 64 bytes of fx_buf end before fx_flag, the two-byte fx_half is even and fx_dbl is a multiple of
// 8. One table serves both scenarios.
std::map<std::string, uint64_t> Externs(int variant) {
  uint64_t base = variant == 0 ? 0x8000 : 0x07654320;
  return {{"fx_host_proc", base + 0x100},  {"fx_host_value", base + 0x2004},
          {"fx_buf", base + 0x3000},       {"fx_flag", base + 0x3041},
          {"fx_half", base + 0x3042},      {"fx_three", base + 0x3044},
          {"fx_dbl", base + 0x3048},       {"chain_calls", base + 0x3050}};
}

std::string OracleCommand(const Scenario &sc, const std::vector<Placement> &p, int variant,
                          const std::string &outDir, const std::string &compareDir) {
  std::string cmd = std::string(FX_PYTHON) + " " + FX_ORACLE + " --ld " + FX_LD + " --out " + outDir;
  // Without a directory to compare with, the oracle only links and leaves its output in outDir.
  if (!compareDir.empty()) cmd += " --compare " + compareDir;
  // Only names that the scenario's objects leave undefined are passed on, commons included. Being
  // a set, it yields one --sym even if several objects refer to a name.
  std::set<std::string> wanted;
  for (const std::string &o : sc.objects) {
    AOutImage img = LoadAOut(kFx + "/aout/" + o + ".o");
    for (const Symbol &s : img.syms)
      if (s.type == (kNUndf | kNExt)) wanted.insert(LoaderName(s.name));
  }
  for (const auto &[name, addr] : Externs(variant))
    if (wanted.count(name)) cmd += " --sym " + name + "=" + std::to_string(addr);
  for (size_t i = 0; i < sc.objects.size(); i++) {
    char a[64];
    // Object 0 of variant 0 gets "=0x100000,0x200000,0x300000" after its path: text, data, bss.
    snprintf(a, sizeof a, "=%#x,%#x,%#x", p[i].text, p[i].data, p[i].bss);
    cmd += " " + kFx + "/elf/" + sc.objects[i] + ".o" + a;
  }
  return cmd;
}

// Only loads and places; the caller still has to call Run.
MiniLoad Loaded(const Scenario &sc, const std::vector<Placement> &p) {
  MiniLoad m;
  for (const std::string &o : sc.objects) m.objs.push_back(LoadAOut(kFx + "/aout/" + o + ".o"));
  m.at = p;
  return m;
}

TEST(Oracle, LinkedBytesEqualLoadedBytes) {
  for (const Scenario &sc : kScenarios)
    for (int variant = 0; variant < 2; variant++) {
      SCOPED_TRACE(std::string(sc.name) + " variant " + std::to_string(variant));
      std::vector<Placement> p = Places(variant, sc.objects.size());
      MiniLoad m = Loaded(sc, p);
      std::map<std::string, uint64_t> ext = Externs(variant);
      ASSERT_TRUE(m.Run(ext)) << m.error;
      // A directory for each scenario and variant, such as program0, keeps the runs from reading
      // each other's files.
      std::string dir = std::string(FX_SCRATCH) + "/" + sc.name + std::to_string(variant);
      ASSERT_TRUE(m.Dump(dir + "/loaded"));
      RunResult r = Shell(OracleCommand(sc, p, variant, dir + "/linked", dir + "/loaded"));
      EXPECT_EQ(r.status, 0) << r.out;
    }
}

// Shows that the comparison can fail: one bit is changed after relocation, and the oracle must
// name the object, the segment and the relocation there.
TEST(Oracle, ReportsADifference) {
  const Scenario &sc = kScenarios[0];
  std::vector<Placement> p = Places(0, sc.objects.size());
  MiniLoad m = Loaded(sc, p);
  ASSERT_TRUE(m.Run(Externs(0))) << m.error;
  // Spoil the low 10 bits of the or that completes the first sethi/or pair.
  const reloc_info_sparc *lo = nullptr;
  for (const reloc_info_sparc &r : m.objs[1].trel)
    if (r.r_type == RELOC_LO10 && !lo) lo = &r;
  ASSERT_NE(lo, nullptr);
  // Instructions are big-endian, so byte 3 holds the lowest bits, and 0x04 lies within the 10 that
  // the relocation fills. The change must come after Run, which makes fresh copies.
  m.text[1][lo->r_address + 3] ^= 0x04;
  std::string dir = std::string(FX_SCRATCH) + "/spoiled";
  ASSERT_TRUE(m.Dump(dir + "/loaded"));
  RunResult r = Shell(OracleCommand(sc, p, 0, dir + "/linked", dir + "/loaded"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("o1 text differs"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("R_SPARC_LO10"), std::string::npos) << r.out;
}

TEST(Oracle, SethiOrPairFollowsTheData) {
  // fx_data's first local sethi/or pair reaches into its own data segment;
  // linked at two data addresses, the pair holds the halves of each address.
  const Scenario &sc = kScenarios[0];
  AOutImage o = LoadAOut(kFx + "/aout/fx_data.o");
  const reloc_info_sparc *hi = nullptr, *lo = nullptr;
  for (const reloc_info_sparc &r : o.trel) {
    if (!r.r_extern && r.r_index == kNData && r.r_type == RELOC_HI22 && !hi) hi = &r;
    // The partner must come after the sethi and have the same addend, since both halves are built
    // from one address.
    if (hi && !lo && !r.r_extern && r.r_type == RELOC_LO10 && r.r_addend == hi->r_addend) lo = &r;
  }
  ASSERT_TRUE(hi && lo);
  // Indexed by variant, then 0 for the sethi and 1 for the or.
  uint32_t seen[2][2];
  for (int variant = 0; variant < 2; variant++) {
    std::vector<Placement> p = Places(variant, sc.objects.size());
    std::string dir = std::string(FX_SCRATCH) + "/pair" + std::to_string(variant);
    RunResult r = Shell(OracleCommand(sc, p, variant, dir, ""));
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> t;
    ASSERT_TRUE(ReadWholeFile(dir + "/o1.text", &t));
    // The addend counts from the start of the text, so the text size comes off first. With 0x80
    // bytes of text, an addend of 0x90 and data at 0x210000 the target is 0x210010; the sethi then
    // holds 0x840 and the or 0x10.
    uint32_t target = p[1].data + (uint32_t(hi->r_addend) - uint32_t(o.text.size()));
    uint32_t sethi = LoadBE32(&t[hi->r_address]), orr = LoadBE32(&t[lo->r_address]);
    EXPECT_EQ(sethi & 0x3fffff, target >> 10);
    EXPECT_EQ(orr & 0x3ff, target & 0x3ff);
    // The upper 10 bits, opcode and destination register, must come through the link unchanged.
    EXPECT_EQ(sethi & 0xffc00000, LoadBE32(&o.text[hi->r_address]) & 0xffc00000);
    seen[variant][0] = sethi;
    seen[variant][1] = orr;
  }
  // Both halves have to change with the placement; a half that was never relocated would be the
  // same in both links.
  EXPECT_NE(seen[0][0], seen[1][0]);
  EXPECT_NE(seen[0][1], seen[1][1]);
}

}  // namespace
