// elf2aout IN.o OUT.o
//
// Turns an ELF32 big-endian SPARC relocatable object into an impure (0407)
// SPARC a.out relocatable object for the a.out reader's tests.
//
//   text = .text and .text.* sections, then .rodata and .rodata.*, in file
//          order, each at its own alignment (at most 16: the loader aligns
//          segments to 16 bytes);
//   data = .data and .data.*;  bss = .bss and .bss.*.
//   The object's linear space holds text at 0, data at a_text, bss at
//   a_text + a_data.
//   Symbols keep their file order; section and file symbols are dropped.
//   A name gets a leading '_' unless it begins with '.'.  A common symbol
//   becomes an undefined external whose value is its size.
//   Relocation types R_SPARC_8 .. R_SPARC_LO10 become RELOC_8 .. RELOC_LO10
//   (ELF type - 1); every other type is refused.  A relocation against an
//   external, undefined or common symbol names the symbol (r_extern); one
//   against a local symbol or a section names its segment, and its addend
//   holds the target's linear address.  A PC-relative addend also has the
//   field's own linear address taken off, so that the reader, which adds the
//   field's new address back, ends with target - field.
//
// The same placement is what the linker oracle (aout_oracle.py) asks of the
// linker, so that linked sections and loaded segments can be compared.
#include <elf.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "il/aout_format.h"
#include "il/tests/tools/aout_image.h"

using namespace zot_aout;
using zot_aout_tools::AOutImage;
using zot_aout_tools::Symbol;

namespace {

const char *gIn = "";

[[noreturn]] void Die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "elf2aout: %s: ", gIn);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(1);
}

struct Elf {
  const std::vector<uint8_t> &b;
  explicit Elf(const std::vector<uint8_t> &bytes) : b(bytes) {}
  void Need(uint64_t off, uint64_t n) const {
    if (off + n > b.size()) Die("truncated ELF file");
  }
  uint32_t U32(uint64_t off) const {
    Need(off, 4);
    return LoadBE32(&b[off]);
  }
  uint16_t U16(uint64_t off) const {
    Need(off, 2);
    return LoadBE16(&b[off]);
  }
  uint8_t U8(uint64_t off) const {
    Need(off, 1);
    return b[off];
  }
  std::string Str(uint64_t tabOff, uint64_t tabSize, uint32_t idx) const {
    if (idx >= tabSize) Die("string index past its table");
    std::string s;
    for (uint64_t i = tabOff + idx; U8(i) != 0; i++) {
      if (i >= tabOff + tabSize) Die("unterminated string");
      s += char(b[i]);
    }
    return s;
  }
};

struct Section {
  std::string name;
  uint32_t type, flags, offset, size, link, info, align, entsize;
  // Placement: 0 none, else kNText / kNData / kNBss.
  uint8_t seg = 0;
  uint32_t segOff = 0;  // offset within its segment
};

struct Sym {
  std::string name;
  uint32_t value, size;
  uint8_t bind, type;
  uint16_t shndx;
  long aoutIndex = -1;  // index in the a.out symbol table, -1 when dropped
};

bool HasPrefix(const std::string &s, const char *p) {
  size_t n = strlen(p);
  return s.compare(0, n, p) == 0 && (s.size() == n || s[n] == '.');
}

const char *RelocTypeName(unsigned t) {
  static const std::map<unsigned, const char *> names = {
      {R_SPARC_NONE, "R_SPARC_NONE"},         {R_SPARC_GOT10, "R_SPARC_GOT10"},
      {R_SPARC_GOT13, "R_SPARC_GOT13"},       {R_SPARC_GOT22, "R_SPARC_GOT22"},
      {R_SPARC_PC10, "R_SPARC_PC10"},         {R_SPARC_PC22, "R_SPARC_PC22"},
      {R_SPARC_WPLT30, "R_SPARC_WPLT30"},     {R_SPARC_COPY, "R_SPARC_COPY"},
      {R_SPARC_GLOB_DAT, "R_SPARC_GLOB_DAT"}, {R_SPARC_JMP_SLOT, "R_SPARC_JMP_SLOT"},
      {R_SPARC_RELATIVE, "R_SPARC_RELATIVE"}, {R_SPARC_UA32, "R_SPARC_UA32"},
      {R_SPARC_PLT32, "R_SPARC_PLT32"},       {R_SPARC_HIPLT22, "R_SPARC_HIPLT22"},
      {R_SPARC_LOPLT10, "R_SPARC_LOPLT10"},   {R_SPARC_PCPLT32, "R_SPARC_PCPLT32"},
      {R_SPARC_PCPLT22, "R_SPARC_PCPLT22"},   {R_SPARC_PCPLT10, "R_SPARC_PCPLT10"},
      {R_SPARC_UA64, "R_SPARC_UA64"},         {R_SPARC_UA16, "R_SPARC_UA16"},
  };
  auto it = names.find(t);
  if (it != names.end()) return it->second;
  if (t >= R_SPARC_TLS_GD_HI22 && t <= R_SPARC_TLS_TPOFF64) return "a TLS type";
  if (t >= R_SPARC_GOTDATA_HIX22 && t <= R_SPARC_GOTDATA_OP) return "a GOT type";
  return "an unknown type";
}

void Append(std::vector<uint8_t> &v, const uint8_t *p, size_t n) { v.insert(v.end(), p, p + n); }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: elf2aout IN.o OUT.o\n");
    return 2;
  }
  gIn = argv[1];
  std::vector<uint8_t> bytes;
  if (!zot_aout_tools::ReadWholeFile(argv[1], &bytes)) Die("cannot read: %s", strerror(errno));
  Elf e(bytes);

  // ---- header
  e.Need(0, 52);
  if (memcmp(&bytes[0], ELFMAG, SELFMAG) != 0) Die("not an ELF file");
  if (bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2MSB)
    Die("not a 32-bit big-endian ELF file");
  if (e.U16(16) != ET_REL) Die("not a relocatable object");
  uint16_t machine = e.U16(18);
  if (machine != EM_SPARC && machine != EM_SPARC32PLUS) Die("not a SPARC object");
  uint32_t shoff = e.U32(32);
  uint16_t shentsize = e.U16(46), shnum = e.U16(48), shstrndx = e.U16(50);
  if (shentsize != 40 || shnum == 0 || shstrndx >= shnum) Die("bad section header table");

  // ---- sections
  std::vector<Section> secs(shnum);
  for (unsigned i = 0; i < shnum; i++) {
    uint64_t h = uint64_t(shoff) + uint64_t(i) * 40;
    Section &s = secs[i];
    s.type = e.U32(h + 4);
    s.flags = e.U32(h + 8);
    s.offset = e.U32(h + 16);
    s.size = e.U32(h + 20);
    s.link = e.U32(h + 24);
    s.info = e.U32(h + 28);
    s.align = e.U32(h + 32);
    s.entsize = e.U32(h + 36);
    s.name = std::to_string(e.U32(h));  // replaced below
  }
  {
    const Section &ss = secs[shstrndx];
    for (unsigned i = 0; i < shnum; i++) {
      uint64_t h = uint64_t(shoff) + uint64_t(i) * 40;
      secs[i].name = e.Str(ss.offset, ss.size, e.U32(h));
    }
  }

  // ---- placement
  AOutImage out;
  uint32_t segSize[3] = {0, 0, 0};  // text, data, bss
  auto place = [&](Section &s, uint8_t seg, int k) {
    uint32_t a = s.align ? s.align : 1;
    if (a > 16) Die("section %s wants %u-byte alignment; at most 16 is kept", s.name.c_str(), a);
    if (a & (a - 1)) Die("section %s has alignment %u", s.name.c_str(), a);
    uint32_t off = (segSize[k] + a - 1) & ~(a - 1);
    s.seg = seg;
    s.segOff = off;
    segSize[k] = off + s.size;
    if (seg != kNBss) {
      std::vector<uint8_t> &v = seg == kNText ? out.text : out.data;
      v.resize(off, 0);
      if (s.type != SHT_NOBITS) {
        e.Need(s.offset, s.size);
        Append(v, &bytes[s.offset], s.size);
      } else {
        v.resize(off + s.size, 0);
      }
    }
  };
  for (const Section &s : secs) {
    if (s.flags & SHF_TLS) Die("section %s holds thread-local (TLS) data", s.name.c_str());
    if (s.type == SHT_GROUP) Die("section groups are not kept");
    if (s.type == SHT_REL) Die("REL relocations (%s) are not expected", s.name.c_str());
  }
  for (const char *prefix : {".text", ".rodata", ".data", ".bss"}) {
    for (Section &s : secs) {
      if (!(s.flags & SHF_ALLOC) || !HasPrefix(s.name, prefix)) continue;
      bool bss = prefix[1] == 'b';
      if (bss != (s.type == SHT_NOBITS)) Die("section %s has an unexpected type", s.name.c_str());
      if (prefix[1] == 't' || prefix[1] == 'r')
        place(s, kNText, 0);
      else if (prefix[1] == 'd')
        place(s, kNData, 1);
      else
        place(s, kNBss, 2);
    }
  }
  for (const Section &s : secs) {
    if ((s.flags & SHF_ALLOC) && s.seg == 0 && s.size != 0)
      Die("section %s has no place in an a.out object", s.name.c_str());
  }
  out.bss = segSize[2];
  const uint32_t aText = segSize[0], aData = segSize[1];
  auto shift = [&](uint8_t seg) -> uint32_t {
    return seg == kNText ? 0 : seg == kNData ? aText : aText + aData;
  };

  // ---- symbols
  int symtab = -1;
  for (unsigned i = 0; i < shnum; i++)
    if (secs[i].type == SHT_SYMTAB) {
      if (symtab >= 0) Die("more than one symbol table");
      symtab = int(i);
    }
  std::vector<Sym> syms;
  if (symtab >= 0) {
    const Section &st = secs[symtab];
    if (st.link >= shnum) Die("bad symbol string table");
    const Section &str = secs[st.link];
    for (uint32_t off = 0; off + 16 <= st.size; off += 16) {
      uint64_t p = uint64_t(st.offset) + off;
      Sym s;
      s.name = e.Str(str.offset, str.size, e.U32(p));
      s.value = e.U32(p + 4);
      s.size = e.U32(p + 8);
      s.bind = e.U8(p + 12) >> 4;
      s.type = e.U8(p + 12) & 0xf;
      s.shndx = e.U16(p + 14);
      syms.push_back(s);
    }
  }
  for (size_t i = 1; i < syms.size(); i++) {
    Sym &s = syms[i];
    if (s.type == STT_SECTION || s.type == STT_FILE) continue;
    if (s.type == STT_TLS) Die("thread-local symbol %s", s.name.c_str());
    if (s.type == STT_GNU_IFUNC) Die("indirect function %s", s.name.c_str());
    bool global = s.bind == STB_GLOBAL || s.bind == STB_WEAK;
    Symbol n;
    n.name = s.name.empty() || s.name[0] == '.' ? s.name : "_" + s.name;
    if (s.shndx == SHN_UNDEF) {
      if (!global) Die("local undefined symbol %s", s.name.c_str());
      n.type = kNUndf | kNExt;
    } else if (s.shndx == SHN_COMMON) {
      if (s.size == 0) Die("common symbol %s has size 0", s.name.c_str());
      n.type = kNUndf | kNExt;
      n.value = s.size;
    } else if (s.shndx == SHN_ABS) {
      n.type = kNAbs | (global ? kNExt : 0);
      n.value = s.value;
    } else {
      if (s.shndx >= shnum) Die("symbol %s in reserved section %#x", s.name.c_str(), s.shndx);
      const Section &sec = secs[s.shndx];
      if (sec.seg == 0) {
        if (global) Die("symbol %s lies in unplaced section %s", s.name.c_str(), sec.name.c_str());
        continue;  // a local of a section that is not loaded
      }
      n.type = sec.seg | (global ? kNExt : 0);
      n.value = shift(sec.seg) + sec.segOff + s.value;
    }
    s.aoutIndex = long(out.syms.size());
    out.syms.push_back(n);
  }

  // ---- relocations
  int refused = 0;
  for (const Section &rs : secs) {
    if (rs.type != SHT_RELA) continue;
    if (rs.info >= shnum) Die("relocation section %s has a bad target", rs.name.c_str());
    const Section &target = secs[rs.info];
    if (!(target.flags & SHF_ALLOC)) continue;  // debugging information
    if (target.seg == 0) Die("relocations for unplaced section %s", target.name.c_str());
    if (int(rs.link) != symtab) Die("relocation section %s uses another symbol table", rs.name.c_str());
    if (target.seg == kNBss) Die("relocations for bss section %s", target.name.c_str());
    std::vector<reloc_info_sparc> &list = target.seg == kNText ? out.trel : out.drel;
    uint32_t segBytes = target.seg == kNText ? aText : aData;
    for (uint32_t off = 0; off + 12 <= rs.size; off += 12) {
      uint64_t p = uint64_t(rs.offset) + off;
      uint32_t roff = e.U32(p), info = e.U32(p + 4);
      int32_t addend = int32_t(e.U32(p + 8));
      unsigned etype = ELF32_R_TYPE(info), esym = ELF32_R_SYM(info);
      if (etype < R_SPARC_8 || etype > R_SPARC_LO10) {
        fprintf(stderr, "elf2aout: %s: relocation type %u (%s) at %s+%#x is not supported\n", gIn,
                etype, RelocTypeName(etype), target.name.c_str(), roff);
        refused++;
        continue;
      }
      reloc_info_sparc r{};
      r.r_type = uint8_t(etype - 1);
      r.r_address = target.segOff + roff;
      if (uint64_t(r.r_address) + RelocFieldBytes(r.r_type) > segBytes)
        Die("relocation at %s+%#x lies past its section", target.name.c_str(), roff);
      if (esym == 0 || esym >= syms.size())
        Die("relocation at %s+%#x has symbol index %u", target.name.c_str(), roff, esym);
      const Sym &s = syms[esym];
      int64_t base;  // the target's linear address (0 for a named symbol)
      bool global = s.bind == STB_GLOBAL || s.bind == STB_WEAK;
      if (s.aoutIndex >= 0 && (global || s.shndx == SHN_UNDEF)) {
        r.r_extern = 1;
        r.r_index = uint32_t(s.aoutIndex);
        base = 0;
      } else if (s.shndx == SHN_ABS) {
        r.r_index = kNAbs;
        base = s.value;
      } else if (s.shndx < shnum && secs[s.shndx].seg != 0) {
        const Section &ts = secs[s.shndx];
        r.r_index = ts.seg;
        base = int64_t(shift(ts.seg)) + ts.segOff + (s.type == STT_SECTION ? 0 : s.value);
      } else {
        Die("relocation at %s+%#x against symbol %s that is not loaded", target.name.c_str(), roff,
            s.name.c_str());
      }
      int64_t a = base + addend;
      if (RelocIsPCRelative(r.r_type)) a -= int64_t(shift(target.seg)) + r.r_address;
      if (a < INT32_MIN || a > INT32_MAX) Die("addend out of range at %s+%#x", target.name.c_str(), roff);
      r.r_addend = int32_t(a);
      list.push_back(r);
    }
  }
  if (refused) Die("%d relocation(s) refused", refused);

  // ---- write
  if (!zot_aout_tools::WriteWholeFile(argv[2], out.Serialize())) {
    fprintf(stderr, "elf2aout: %s: cannot write: %s\n", argv[2], strerror(errno));
    return 1;
  }
  return 0;
}
