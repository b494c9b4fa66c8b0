// The byte formats the a.out reader and the ranlib library read: the SPARC
// a.out object header, symbols and relocation records, the archive header and
// the ranlib directory, and the SPARC relocation field arithmetic.
//
// Every number in these formats is big-endian and is decoded byte by byte:
// no structure is ever laid over file bytes.  All procedures here are pure
// (no memory, no host calls), so they serve the runtime reader and the host
// fixture tools alike.
#ifndef ZOT_IL_AOUT_FORMAT_H
#define ZOT_IL_AOUT_FORMAT_H

#include <stddef.h>
#include <stdint.h>

namespace zot_aout {

// ---- big-endian loads and stores -------------------------------------------

inline uint32_t LoadBE32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint16_t LoadBE16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
inline void StoreBE32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void StoreBE16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// ---- the object header -------------------------------------------------------

constexpr size_t kExecBytes = 32;

constexpr uint16_t kMagicImpure = 0407;
constexpr uint16_t kMagicPure = 0410;
constexpr uint16_t kMagicDemandPaged = 0413;

// The machine type SPARC objects carry; 0 is the old type with small pages.
constexpr uint8_t kMachTypeSparc = 3;

struct exec {
  uint8_t a_dynamic;      // bit 7 of byte 0
  uint8_t a_toolversion;  // bits 6-0 of byte 0
  uint8_t a_machtype;
  uint16_t a_magic;
  uint32_t a_text;
  uint32_t a_data;
  uint32_t a_bss;
  uint32_t a_syms;
  uint32_t a_entry;
  uint32_t a_trsize;
  uint32_t a_drsize;
};

// Decodes the 32-byte header; false when fewer than 32 bytes are given.
bool DecodeExec(const uint8_t *bytes, size_t n, exec *out);
// Encodes the header into 32 bytes (for tools that write objects).
void EncodeExec(const exec &h, uint8_t out[kExecBytes]);

bool IsKnownMagic(uint16_t magic);

// Where the parts of an object lie in its file.  The offsets are 64-bit, so
// that sums of 32-bit sizes cannot wrap.
struct Layout {
  uint64_t textOff;
  uint64_t dataOff;
  uint64_t trelOff;
  uint64_t drelOff;
  uint64_t symOff;
  uint64_t strOff;
};

// 0 for 0413 of a nonzero machine type, 2048 for 0413 of machine type 0,
// 32 otherwise.
uint64_t TextOffset(const exec &h);
Layout LayoutOf(const exec &h);

// ---- symbols ---------------------------------------------------------------

constexpr size_t kNListBytes = 12;

constexpr uint8_t kNExt = 0x01;        // external
constexpr uint8_t kNTypeMask = 0x1e;   // bits 1-4: the type
constexpr uint8_t kNStabMask = 0xe0;   // any of bits 5-7: a debugger entry
constexpr uint8_t kNUndf = 0;
constexpr uint8_t kNAbs = 2;
constexpr uint8_t kNText = 4;
constexpr uint8_t kNData = 6;
constexpr uint8_t kNBss = 8;

struct nlist {
  uint32_t n_strx;
  uint8_t n_type;
  uint8_t n_other;
  uint16_t n_desc;
  uint32_t n_value;
};

// Decodes the 12 bytes at p.
void DecodeNList(const uint8_t *p, nlist *out);
void EncodeNList(const nlist &s, uint8_t out[kNListBytes]);

// The string table, length word included, as read from the file.
//   tableBad  : the length is below 4, or the last string has no NUL
enum class StrCheck { ok, tableBad };
StrCheck CheckStringTable(const uint8_t *table, uint32_t length);

// The name at n_strx in a checked table: "" for 0, null when n_strx points
// into the length word or past the table.
const char *NameAt(const uint8_t *table, uint32_t length, uint32_t strx);

// ---- relocation records ----------------------------------------------------

constexpr size_t kRelocBytes = 12;

enum reloc_type : uint8_t {
  RELOC_8,
  RELOC_16,
  RELOC_32,
  RELOC_DISP8,
  RELOC_DISP16,
  RELOC_DISP32,
  RELOC_WDISP30,
  RELOC_WDISP22,
  RELOC_HI22,
  RELOC_22,
  RELOC_13,
  RELOC_LO10,
  RELOC_SFA_BASE,
  RELOC_SFA_OFF13,
  RELOC_BASE10,
  RELOC_BASE13,
  RELOC_BASE22,
  RELOC_PC10,
  RELOC_PC22,
  RELOC_JMP_TBL,
  RELOC_SEGOFF16,
  RELOC_GLOB_DAT,
  RELOC_JMP_SLOT,
  RELOC_RELATIVE,
};

struct reloc_info_sparc {
  uint32_t r_address;  // offset of the field within its segment
  uint32_t r_index;    // 24 bits: symbol index, or segment type 2/4/6/8
  uint8_t r_extern;    // 1 when r_index names a symbol
  uint8_t r_type;      // 5 bits, a reloc_type
  int32_t r_addend;
};

void DecodeReloc(const uint8_t *p, reloc_info_sparc *out);
void EncodeReloc(const reloc_info_sparc &r, uint8_t out[kRelocBytes]);

// RELOC_8 to RELOC_LO10: the types this system applies.
bool RelocTypeSupported(unsigned type);
// RELOC_DISP8 to RELOC_WDISP22: the value is taken from the field's own place.
bool RelocIsPCRelative(unsigned type);
// Bytes the field occupies (1, 2 or 4); 0 for a type not supported.
unsigned RelocFieldBytes(unsigned type);
// Bits of the field that receive the value (8, 16, 32, 30, 22, 13 or 10);
// 0 for a type not supported.
unsigned RelocFieldBits(unsigned type);

//   badType          : not RELOC_8 .. RELOC_LO10
//   addressPastSeg   : the field does not lie wholly inside its segment
//   indexPastSymbols : r_extern with r_index not below the symbol count
// A segment index of a local relocation is not checked here.
enum class RelocCheck { ok, badType, addressPastSeg, indexPastSymbols };
RelocCheck CheckReloc(const reloc_info_sparc &r, uint64_t segBytes, uint64_t nSyms);

// Whether value V fits the field of the type:
//   8-bit types: a signed byte; 16-bit types: a signed 16-bit value;
//   RELOC_32, RELOC_HI22, RELOC_LO10: 32 bits, signed or not (a HI22/LO10
//     pair builds a 32-bit register value, so both halves are checked);
//   RELOC_DISP32, RELOC_WDISP30: a signed 32-bit byte displacement;
//   RELOC_WDISP22: a signed 24-bit byte displacement;
//   RELOC_22: 22 bits, signed or not; RELOC_13: a signed 13-bit value.
bool RelocValueFits(unsigned type, int64_t value);

//   overflow : the value was stored, cut to the field, but does not fit it
//   badType  : nothing was stored
enum class RelocApply { ok, overflow, badType };

// Stores V into the field at `field` (RelocFieldBytes(type) bytes, any
// alignment) as a big-endian read-modify-write that keeps the bits outside
// the field.  Displacements and HI22 take V shifted right arithmetically.
RelocApply ApplyReloc(uint8_t *field, unsigned type, int64_t value);

// ---- archives and the ranlib directory -------------------------------------

constexpr size_t kArMagicBytes = 8;
constexpr size_t kArHdrBytes = 60;
constexpr size_t kRanlibBytes = 8;
extern const char kArMagic[];      // "!<arch>\n"
extern const char kArFmag[];       // "`\n"
extern const char kSymdefName[];   // "__.SYMDEF"

// Byte offsets and sizes of the ar_hdr fields the directory's reader looks
// at (ar_date, ar_uid, ar_gid, ar_mode and ar_size lie between them).
struct ArField {
  unsigned off, len;
};
constexpr ArField kArName{0, 16}, kArFmagField{58, 2};

// The 8 bytes at the start of an archive, under the padded comparison.
bool IsArMagic(const uint8_t *p8);
// A 60-byte member header whose ar_fmag is "`\n" and ar_name "__.SYMDEF".
bool IsSymdefHeader(const uint8_t *hdr60);

// A directory record.  The name is kept beside the offset: after the record
// is read it points into the directory's string table.
struct ranlib {
  uint32_t ran_strx;
  uint32_t ran_off;  // offset in the archive of the member's header
  const char *ran_name;
};

void DecodeRanlib(const uint8_t *p, ranlib *out);  // ran_name becomes null
void EncodeRanlib(const ranlib &r, uint8_t out[kRanlibBytes]);

// The directory's string table must end in a NUL.
bool RanlibStringsValid(const uint8_t *strings, uint32_t size);
// Points r->ran_name at its name; false when ran_strx lies past the table.
// Every name of a table that passed RanlibStringsValid ends inside it.
bool ResolveRanlibName(ranlib *r, const uint8_t *strings, uint32_t size);

// The archive's padded comparison over at most len positions: equal
// characters advance both strings; once one string has ended, blanks of the
// other are passed over and its end makes the two equal.  0 when equal,
// negative when s is smaller, positive when s is greater.
int PaddedStrCmp(const char *s, const char *t, size_t len);

}  // namespace zot_aout

#endif
