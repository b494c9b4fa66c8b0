// Decoding of the object and archive formats, and the SPARC field arithmetic.
#include "il/aout_format.h"

namespace zot_aout {

// Converts object and archive records between raw bytes and structs, one field at a time, and
// patches relocated fields in place. The decoded header gives LayoutOf the file offsets at which
// the symbol, relocation and string parts are found. Apart from DecodeExec, the decoders take no
// length, so the caller must supply a whole record. ApplyReloc knows nothing of the segment's size
// either; CheckReloc is the step that tests the field against it. The code keeps no state, and
// decoded names point into the caller's tables.
const char kArMagic[] = "!<arch>\n";
const char kArFmag[] = "`\n";
const char kSymdefName[] = "__.SYMDEF";

// ---- header ----------------------------------------------------------------

bool DecodeExec(const uint8_t *b, size_t n, exec *out) {
  // A short header leaves *out untouched.
  if (n < kExecBytes) return false;
  out->a_dynamic = b[0] >> 7;
  out->a_toolversion = b[0] & 0x7f;
  out->a_machtype = b[1];
  out->a_magic = LoadBE16(b + 2);
  out->a_text = LoadBE32(b + 4);
  out->a_data = LoadBE32(b + 8);
  out->a_bss = LoadBE32(b + 12);
  out->a_syms = LoadBE32(b + 16);
  out->a_entry = LoadBE32(b + 20);
  out->a_trsize = LoadBE32(b + 24);
  out->a_drsize = LoadBE32(b + 28);
  return true;
}

void EncodeExec(const exec &h, uint8_t *b) {
  // The masks keep the two fields apart in the shared byte: dynamic 1 with tool version 1 gives
  // 0x81.
  b[0] = uint8_t(((h.a_dynamic & 1) << 7) | (h.a_toolversion & 0x7f));
  b[1] = h.a_machtype;
  StoreBE16(b + 2, h.a_magic);
  StoreBE32(b + 4, h.a_text);
  StoreBE32(b + 8, h.a_data);
  StoreBE32(b + 12, h.a_bss);
  StoreBE32(b + 16, h.a_syms);
  StoreBE32(b + 20, h.a_entry);
  StoreBE32(b + 24, h.a_trsize);
  StoreBE32(b + 28, h.a_drsize);
}

// DecodeExec accepts any magic, and TextOffset treats an unknown one like 0407, so this test has
// to be made separately.
bool IsKnownMagic(uint16_t m) {
  return m == kMagicImpure || m == kMagicPure || m == kMagicDemandPaged;
}

uint64_t TextOffset(const exec &h) {
  if (h.a_magic == kMagicDemandPaged) return h.a_machtype != 0 ? 0 : 2048;
  return kExecBytes;
}

// Each part starts where the one before it ends, so the order of the sums is the file order. With
// magic 0407, a_text 64, a_data 16, a_trsize 12, a_drsize 0 and a_syms 24, the offsets are 32, 96,
// 112, 124, 124 and 148. a_bss has no share, as it takes no file bytes.
Layout LayoutOf(const exec &h) {
  Layout l;
  l.textOff = TextOffset(h);
  l.dataOff = l.textOff + h.a_text;
  l.trelOff = l.dataOff + h.a_data;
  l.drelOff = l.trelOff + h.a_trsize;
  l.symOff = l.drelOff + h.a_drsize;
  l.strOff = l.symOff + h.a_syms;
  return l;
}

// ---- symbols ---------------------------------------------------------------

void DecodeNList(const uint8_t *p, nlist *out) {
  out->n_strx = LoadBE32(p);
  out->n_type = p[4];
  out->n_other = p[5];
  out->n_desc = LoadBE16(p + 6);
  out->n_value = LoadBE32(p + 8);
}

void EncodeNList(const nlist &s, uint8_t *p) {
  StoreBE32(p, s.n_strx);
  p[4] = s.n_type;
  p[5] = s.n_other;
  StoreBE16(p + 6, s.n_desc);
  StoreBE32(p + 8, s.n_value);
}

StrCheck CheckStringTable(const uint8_t *table, uint32_t length) {
  if (length < 4) return StrCheck::tableBad;
  // The final NUL bounds every name that starts inside the table. At length 4 there are no names,
  // and the last byte belongs to the length word, so it is not tested.
  if (length > 4 && table[length - 1] != 0) return StrCheck::tableBad;
  return StrCheck::ok;
}

const char *NameAt(const uint8_t *table, uint32_t length, uint32_t strx) {
  if (strx == 0) return "";
  if (strx < 4 || strx >= length) return nullptr;
  return (const char *)table + strx;
}

// ---- relocations -----------------------------------------------------------

void DecodeReloc(const uint8_t *p, reloc_info_sparc *out) {
  out->r_address = LoadBE32(p);
  out->r_index = (uint32_t(p[4]) << 16) | (uint32_t(p[5]) << 8) | p[6];
  out->r_extern = p[7] >> 7;
  // Bits 5 and 6 of this byte are dropped, and EncodeReloc writes them as zero.
  out->r_type = p[7] & 0x1f;
  out->r_addend = int32_t(LoadBE32(p + 8));
}

void EncodeReloc(const reloc_info_sparc &r, uint8_t *p) {
  StoreBE32(p, r.r_address);
  p[4] = uint8_t(r.r_index >> 16);
  p[5] = uint8_t(r.r_index >> 8);
  p[6] = uint8_t(r.r_index);
  p[7] = uint8_t(((r.r_extern & 1) << 7) | (r.r_type & 0x1f));
  StoreBE32(p + 8, uint32_t(r.r_addend));
}

bool RelocTypeSupported(unsigned t) { return t <= RELOC_LO10; }

// Both range tests rely on the order of the reloc_type enumerators.
bool RelocIsPCRelative(unsigned t) { return t >= RELOC_DISP8 && t <= RELOC_WDISP22; }

unsigned RelocFieldBytes(unsigned t) {
  switch (t) {
    case RELOC_8:
    case RELOC_DISP8:
      return 1;
    case RELOC_16:
    case RELOC_DISP16:
      return 2;
    default:
      return RelocTypeSupported(t) ? 4 : 0;
  }
}

unsigned RelocFieldBits(unsigned t) {
  switch (t) {
    case RELOC_8:
    case RELOC_DISP8:
      return 8;
    case RELOC_16:
    case RELOC_DISP16:
      return 16;
    case RELOC_32:
    case RELOC_DISP32:
      return 32;
    case RELOC_WDISP30:
      return 30;
    case RELOC_WDISP22:
    case RELOC_HI22:
    case RELOC_22:
      return 22;
    case RELOC_13:
      return 13;
    case RELOC_LO10:
      return 10;
    default:
      return 0;
  }
}

RelocCheck CheckReloc(const reloc_info_sparc &r, uint64_t segBytes, uint64_t nSyms) {
  unsigned bytes = RelocFieldBytes(r.r_type);
  if (bytes == 0) return RelocCheck::badType;
  // The sum is made in 64 bits: address 0xfffffffe plus 4 must not wrap to 2 and pass.
  if (uint64_t(r.r_address) + bytes > segBytes) return RelocCheck::addressPastSeg;
  if (r.r_extern && r.r_index >= nSyms) return RelocCheck::indexPastSymbols;
  return RelocCheck::ok;
}

namespace {

constexpr bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// n bits, read as signed or as unsigned.
constexpr bool FitsBits(int64_t v, unsigned n) {
  // For n = 8 this accepts -128 to 255. The 64-bit shift keeps n = 32 valid.
  return InRange(v, -(int64_t(1) << (n - 1)), (int64_t(1) << n) - 1);
}
constexpr bool FitsSigned(int64_t v, unsigned n) {
  return InRange(v, -(int64_t(1) << (n - 1)), (int64_t(1) << (n - 1)) - 1);
}

uint32_t LoadField(const uint8_t *p, unsigned bytes) {
  if (bytes == 1) return p[0];
  if (bytes == 2) return LoadBE16(p);
  return LoadBE32(p);
}

void StoreField(uint8_t *p, unsigned bytes, uint32_t v) {
  if (bytes == 1)
    p[0] = uint8_t(v);
  else if (bytes == 2)
    StoreBE16(p, uint16_t(v));
  else
    StoreBE32(p, v);
}

}  // namespace

bool RelocValueFits(unsigned t, int64_t v) {
  switch (t) {
    case RELOC_8:
    case RELOC_DISP8:
      return FitsSigned(v, 8);
    case RELOC_16:
    case RELOC_DISP16:
      return FitsSigned(v, 16);
    case RELOC_32:
    case RELOC_HI22:
    case RELOC_LO10:
      return FitsBits(v, 32);
    case RELOC_DISP32:
    case RELOC_WDISP30:
      return FitsSigned(v, 32);
    case RELOC_WDISP22:
      // The field holds 22 bits of a displacement shifted right by two, hence 24 bits here.
      return FitsSigned(v, 24);
    case RELOC_22:
      return FitsBits(v, 22);
    case RELOC_13:
      return FitsSigned(v, 13);
    default:
      return false;
  }
}

// For value 0x12345678, RELOC_HI22 over 0x03000000 stores 0x03048d15, and RELOC_LO10 puts 0x278 in
// its low ten bits; the two halves rebuild the value.
RelocApply ApplyReloc(uint8_t *field, unsigned t, int64_t v) {
  unsigned bytes = RelocFieldBytes(t);
  if (bytes == 0) return RelocApply::badType;
  // keep: the bits of the old contents that stay; bits: the new low bits.
  uint32_t keep, bits;
  switch (t) {
    case RELOC_8:
    case RELOC_DISP8:
    case RELOC_16:
    case RELOC_DISP16:
    case RELOC_32:
    case RELOC_DISP32:
      keep = 0;
      bits = uint32_t(v);
      break;
    case RELOC_WDISP30:
      keep = 0xc0000000u;
      bits = uint32_t(v >> 2);
      break;
    case RELOC_WDISP22:
      keep = 0xffc00000u;
      bits = uint32_t(v >> 2);
      break;
    case RELOC_HI22:
      keep = 0xffc00000u;
      bits = uint32_t(v >> 10);
      break;
    case RELOC_22:
      keep = 0xffc00000u;
      bits = uint32_t(v);
      break;
    case RELOC_13:
      keep = 0xffffe000u;
      bits = uint32_t(v);
      break;
    default:  // RELOC_LO10
      keep = 0xfffffc00u;
      bits = uint32_t(v);
      break;
  }
  // Types that replace the whole field have keep 0, so their old contents are not read.
  uint32_t old = keep ? LoadField(field, bytes) : 0;
  StoreField(field, bytes, (old & keep) | (bits & ~keep));
  // The range is tested after the store, so on overflow the field has already changed.
  return RelocValueFits(t, v) ? RelocApply::ok : RelocApply::overflow;
}

// ---- archives --------------------------------------------------------------

int PaddedStrCmp(const char *s, const char *t, size_t len) {
  // len limits the rounds, and a round may advance only one string. "__.SYMDEF" against the same
  // name blank-padded to 16 takes 9 equal rounds and 7 over blanks, then counts as equal.
  for (size_t n = 0; n < len; n++) {
    char a = *s, b = *t;
    if (a == '\0') {
      if (b == '\0') return 0;
      if (b != ' ') return -1;
      t++;
    } else if (b == '\0') {
      if (a != ' ') return 1;
      s++;
    } else if (a != b) {
      // Compared unsigned, so bytes from 0x80 up sort after ASCII whether or not char is signed.
      return (unsigned char)a < (unsigned char)b ? -1 : 1;
    } else {
      s++;
      t++;
    }
  }
  return 0;
}

bool IsArMagic(const uint8_t *p8) {
  // The bytes read are not a C string: compare over a NUL-ended copy.
  char buf[kArMagicBytes + 1];
  for (size_t i = 0; i < kArMagicBytes; i++) buf[i] = char(p8[i]);
  buf[kArMagicBytes] = 0;
  return PaddedStrCmp(kArMagic, buf, kArMagicBytes) == 0;
}

bool IsSymdefHeader(const uint8_t *h) {
  if (h[kArFmagField.off] != uint8_t(kArFmag[0]) || h[kArFmagField.off + 1] != uint8_t(kArFmag[1]))
    return false;
  // The 16-byte name field need not hold a NUL, so the copy has room for one.
  char name[17];
  for (unsigned i = 0; i < kArName.len; i++) name[i] = char(h[kArName.off + i]);
  name[16] = 0;
  return PaddedStrCmp(kSymdefName, name, kArName.len) == 0;
}

void DecodeRanlib(const uint8_t *p, ranlib *out) {
  out->ran_strx = LoadBE32(p);
  out->ran_off = LoadBE32(p + 4);
  out->ran_name = nullptr;
}

void EncodeRanlib(const ranlib &r, uint8_t *p) {
  StoreBE32(p, r.ran_strx);
  StoreBE32(p + 4, r.ran_off);
}

bool RanlibStringsValid(const uint8_t *strings, uint32_t size) {
  // An empty table passes because it has no last byte to test; ResolveRanlibName then refuses
  // every offset.
  return size == 0 || strings[size - 1] == 0;
}

bool ResolveRanlibName(ranlib *r, const uint8_t *strings, uint32_t size) {
  // On failure ran_name keeps its earlier value. On success it points into strings, which must
  // outlive the record's use.
  if (r->ran_strx >= size) return false;
  r->ran_name = (const char *)strings + r->ran_strx;
  return true;
}

}  // namespace zot_aout
