/*
 * Turns AOutImage objects into a.out bytes and back, and wraps such objects in ranlib archives.
 * Serialize and Parse share one file order, in which the header gives sizes and each part's offset
 * follows from those before it, so a change to one must be matched in the other. For an archive,
 * DefinedExternals picks a member's names, spelled through LoaderName unless raw, and
 * BuildRanlibArchive ties them to member header offsets; RanlibDirLayout finds the directory again
 * from its size words. No state is kept between calls.
 */
#include "il/tests/tools/aout_image.h"

#include <stdio.h>

using namespace zot_aout;

namespace zot_aout_tools {

namespace {

void Append(std::vector<uint8_t> &v, const uint8_t *p, size_t n) { v.insert(v.end(), p, p + n); }

}  // namespace

std::vector<uint8_t> AOutImage::Serialize() const {
  // The table opens with its own size word, filled in after the loop, so n_strx 0 is free to mean
  // no name. Names "_a" and "_bc" get offsets 4 and 7, and the stored size is 11, the word itself
  // included.
  std::vector<uint8_t> strings{0, 0, 0, 0};
  std::vector<uint8_t> symBytes;
  for (const Symbol &s : syms) {
    nlist n{};
    if (!s.name.empty()) {
      n.n_strx = uint32_t(strings.size());
      strings.insert(strings.end(), s.name.begin(), s.name.end());
      strings.push_back(0);
    }
    n.n_type = s.type;
    n.n_other = s.other;
    n.n_desc = s.desc;
    n.n_value = s.value;
    uint8_t b[kNListBytes];
    EncodeNList(n, b);
    Append(symBytes, b, sizeof b);
  }
  StoreBE32(strings.data(), uint32_t(strings.size()));

  exec h{};
  h.a_machtype = machtype;
  h.a_magic = magic;
  h.a_text = uint32_t(text.size());
  h.a_data = uint32_t(data.size());
  h.a_bss = bss;
  h.a_syms = uint32_t(symBytes.size());
  h.a_trsize = uint32_t(trel.size() * kRelocBytes);
  h.a_drsize = uint32_t(drel.size() * kRelocBytes);

  std::vector<uint8_t> file(kExecBytes);
  EncodeExec(h, file.data());
  file.resize(TextOffset(h), 0);
  Append(file, text.data(), text.size());
  Append(file, data.data(), data.size());
  // Text relocations must come before data relocations: Parse tells them apart by offset alone.
  for (const auto *list : {&trel, &drel})
    for (const reloc_info_sparc &r : *list) {
      uint8_t b[kRelocBytes];
      EncodeReloc(r, b);
      Append(file, b, sizeof b);
    }
  Append(file, symBytes.data(), symBytes.size());
  Append(file, strings.data(), strings.size());
  return file;
}

// Header fields and segments are stored before symbols and relocations are checked, so after a
// false return *out may be partly filled and must not be used.
bool AOutImage::Parse(const std::vector<uint8_t> &f, AOutImage *out, std::string *err,
                      bool anyMagic) {
  exec h;
  if (!DecodeExec(f.data(), f.size(), &h)) return *err = "header cut short", false;
  if (!IsKnownMagic(h.a_magic) || (!anyMagic && h.a_magic != kMagicImpure))
    return *err = "not an 0407 object", false;
  Layout l = LayoutOf(h);
  // The string table is the last part, so a file that reaches its size word also holds all the
  // parts before it.
  if (l.strOff + 4 > f.size()) return *err = "file cut short", false;
  uint32_t strLen = LoadBE32(&f[l.strOff]);
  if (l.strOff + strLen > f.size()) return *err = "string table cut short", false;
  const uint8_t *strings = &f[l.strOff];
  if (CheckStringTable(strings, strLen) != StrCheck::ok) return *err = "bad string table", false;

  out->magic = h.a_magic;
  out->machtype = h.a_machtype;
  out->text.assign(f.begin() + l.textOff, f.begin() + l.dataOff);
  out->data.assign(f.begin() + l.dataOff, f.begin() + l.trelOff);
  out->bss = h.a_bss;
  out->syms.clear();
  uint64_t nSyms = h.a_syms / kNListBytes;
  for (uint64_t i = 0; i < nSyms; i++) {
    nlist n;
    DecodeNList(&f[l.symOff + i * kNListBytes], &n);
    const char *name = NameAt(strings, strLen, n.n_strx);
    if (!name) return *err = "symbol " + std::to_string(i) + ": n_strx past the string table", false;
    out->syms.push_back(Symbol{name, n.n_type, n.n_value, n.n_other, n.n_desc});
  }
  out->trel.clear();
  out->drel.clear();
  // The two relocation tables are adjacent, so one loop reads both. Each address is checked
  // against the size of its own segment, and the first bad entry ends the parse.
  for (uint64_t off = l.trelOff; off + kRelocBytes <= l.symOff; off += kRelocBytes) {
    reloc_info_sparc r;
    DecodeReloc(&f[off], &r);
    bool isText = off < l.drelOff;
    RelocCheck c = CheckReloc(r, isText ? h.a_text : h.a_data, nSyms);
    if (c != RelocCheck::ok) {
      char buf[128];
      snprintf(buf, sizeof buf, "%s relocation at %#x: %s", isText ? "text" : "data", r.r_address,
               c == RelocCheck::badType          ? "type not supported"
               : c == RelocCheck::addressPastSeg ? "address past its segment"
                                                 : "index past the symbols");
      return *err = buf, false;
    }
    (isText ? out->trel : out->drel).push_back(r);
  }
  return true;
}

namespace {

// The fields take 16 + 12 + 6 + 6 + 8 + 10 characters and kArFmag ends the header. The extra byte
// in h is for snprintf's NUL, which is not copied. size is the length before padding.
void ArHeader(std::vector<uint8_t> &v, const std::string &name, size_t size) {
  char h[kArHdrBytes + 1];
  snprintf(h, sizeof h, "%-16.16s%-12s%-6s%-6s%-8s%-10zu%s", name.c_str(), "0", "0", "0", "100644",
           size, kArFmag);
  Append(v, (const uint8_t *)h, kArHdrBytes);
}

}  // namespace

std::vector<uint8_t> BuildRanlibArchive(const std::vector<ArMember> &members,
                                        const std::vector<DirEntry> &dir) {
  // Unlike the a.out string table, this one has no size word inside it, so the first name has
  // index 0.
  std::vector<uint8_t> strings;
  std::vector<uint32_t> strx;
  for (const DirEntry &d : dir) {
    strx.push_back(uint32_t(strings.size()));
    strings.insert(strings.end(), d.name.begin(), d.name.end());
    strings.push_back(0);
  }
  size_t dirSize = 4 + dir.size() * kRanlibBytes + 4 + strings.size();
  auto padded = [](size_t n) { return n + (n & 1); };
  // The directory precedes the members, so their header offsets are worked out before anything is
  // written. The sums must match the writes below: after a 5-byte member the next header lies one
  // header plus 6 bytes further on.
  std::vector<size_t> hdrOff;
  size_t at = kArMagicBytes + kArHdrBytes + padded(dirSize);
  for (const ArMember &m : members) {
    hdrOff.push_back(at);
    at += kArHdrBytes + padded(m.bytes.size());
  }

  std::vector<uint8_t> a((const uint8_t *)kArMagic, (const uint8_t *)kArMagic + kArMagicBytes);
  ArHeader(a, kSymdefName, dirSize);
  uint8_t w[4];
  StoreBE32(w, uint32_t(dir.size() * kRanlibBytes));
  Append(a, w, 4);
  for (size_t i = 0; i < dir.size(); i++) {
    // at() throws if an entry names a member that does not exist.
    ranlib r{strx[i], uint32_t(hdrOff.at(dir[i].member)), nullptr};
    uint8_t b[kRanlibBytes];
    EncodeRanlib(r, b);
    Append(a, b, sizeof b);
  }
  StoreBE32(w, uint32_t(strings.size()));
  Append(a, w, 4);
  Append(a, strings.data(), strings.size());
  if (dirSize & 1) a.push_back('\n');
  for (const ArMember &m : members) {
    ArHeader(a, m.name, m.bytes.size());
    Append(a, m.bytes.data(), m.bytes.size());
    if (m.bytes.size() & 1) a.push_back('\n');
  }
  return a;
}

DirLayout RanlibDirLayout(const std::vector<uint8_t> &a) {
  DirLayout l;
  l.countOff = kArMagicBytes + kArHdrBytes;
  l.recordsOff = l.countOff + 4;
  // The second size word sits after the records, so the first has to be read to find it.
  l.stringsSizeOff = l.recordsOff + LoadBE32(&a[l.countOff]);
  l.stringsOff = l.stringsSizeOff + 4;
  l.stringsSize = LoadBE32(&a[l.stringsSizeOff]);
  return l;
}

std::vector<std::string> DefinedExternals(const AOutImage &obj, bool raw) {
  std::vector<std::string> names;
  for (const Symbol &s : obj.syms) {
    if (!(s.type & kNExt) || (s.type & kNStabMask) || s.name.empty()) continue;
    // Undefined externals match none of these types, so a name the object merely refers to is not
    // listed, nor is a common symbol.
    uint8_t t = s.type & kNTypeMask;
    if (t == kNAbs || t == kNText || t == kNData || t == kNBss)
      names.push_back(raw ? s.name : LoaderName(s.name));
  }
  return names;
}

// "_foo" becomes "foo" and "foo" becomes ".foo", which keeps the two apart. "__ftou" must be
// tested before the underscore rule, which would make it "_ftou".
std::string LoaderName(const std::string &n) {
  if (n.empty() || n == "__ftou") return n;
  if (!n.empty() && n[0] == '_') return n.substr(1);
  if (!n.empty() && n[0] == '.') return n;
  return "." + n;
}

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells which.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool WriteWholeFile(const std::string &path, const std::vector<uint8_t> &b) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  // fclose comes first in the test so that it runs even after a short write, and its result counts
  // because buffered bytes may reach the file only then.
  return fclose(f) == 0 && ok;
}

}  // namespace zot_aout_tools
