// The loader's symbol table: entries by name in hash buckets that keep
// creation order, the new-symbol list of the pending group, the binding
// rules, common symbols, and defined code and data entries by address in a
// skip list.
#include <errno.h>
#include <string.h>

#include "il/il_pvt.h"

namespace {

using PSE = ZOT_ILPvt_SymEntryRep;

// An entry made here goes into a hash ring by name and onto the new-symbol list at once; a
// definition enters the index by value later, through a separate call. Both that list and that
// index use slot 0 of pse_valNext, so an entry has to leave the first before it joins the second.
ZOT_ILPvt_SymTabRep *st() { return ZOT_ILPvt_symTab; }

unsigned long scopeOf(ZOT_ILSym_Info i) { return i & ZOT_ILSym_Info_scopeMask; }
unsigned long kindOf(ZOT_ILSym_Info i) { return i & ZOT_ILSym_Info_kindMask; }
bool isDefined(ZOT_ILSym_Info i) { return (i & ZOT_ILSym_Info_defined) != 0; }
unsigned long valueOf(const PSE *e) { return e->pse_se.se_value.sv_abs; }

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }

// Entries made by this table share one string per name, so the pointer test usually settles it;
// strcmp covers names held elsewhere.
bool sameName(const char *a, const char *b) { return a == b || strcmp(a, b) == 0; }

ZOT_ILPvt_LoadedFileRep *currentFile() { return st()->pst_plfLast; }

// The links are stored directly behind the struct, so an entry's height is fixed when it is
// allocated.
size_t entryBytes(unsigned height) { return sizeof(PSE) + height * sizeof(PSE *); }

// ---- new-symbol list: slot 0 of pse_valNext holds prev XOR next.

uintptr_t linkOf(const PSE *e) { return (uintptr_t)e->pse_valNext[0]; }
void setLink(PSE *e, uintptr_t v) { e->pse_valNext[0] = (PSE *)v; }

void newSymsAppend(PSE *e) {
  ZOT_ILPvt_SymTabRep *s = st();
  // The new tail has no successor, so its link is just the old tail. Appending C to A, B turns B's
  // link from A into A^C and sets C's to B.
  setLink(e, (uintptr_t)s->pst_newSymsTl);
  if (s->pst_newSymsTl)
    setLink(s->pst_newSymsTl, linkOf(s->pst_newSymsTl) ^ (uintptr_t)e);
  else
    s->pst_newSymsHd = e;
  s->pst_newSymsTl = e;
}

// ---- bucket rings: the bucket holds the newest, whose successor is the
// oldest.

void ringAppend(PSE **bucket, PSE *e) {
  if (!*bucket) {
    e->pse_symNext = e;
  } else {
    // The newcomer takes over the pointer to the oldest entry and then becomes the bucket's
    // newest, which keeps the ring in creation order.
    e->pse_symNext = (*bucket)->pse_symNext;
    (*bucket)->pse_symNext = e;
  }
  *bucket = e;
}

// Doubles the bucket count, which keeps it a power of two as the index mask requires. Each ring is
// emptied from oldest to newest, so creation order survives in the new rings.
void growTable() {
  ZOT_ILPvt_SymTabRep *s = st();
  unsigned long n = s->pst_numHdrs * 2;
  // Doubling wrapped round, so the table keeps its present size.
  if (n < s->pst_numHdrs) return;
  auto **hdrs = (PSE **)ZOT_MM_Alloc(n * sizeof(PSE *), 0, 1);
  if (!hdrs) return;  // lookups stay right, only longer
  for (unsigned long i = 0; i < s->pst_numHdrs; i++) {
    PSE *newest = s->pst_hdrs[i];
    if (!newest) continue;
    PSE *e = newest->pse_symNext;
    for (;;) {
      // Has to be read first, because ringAppend overwrites this link.
      PSE *next = e->pse_symNext;
      bool last = e == newest;
      // The mask is written out because ZOT_ILPvt_IndexFromHash still uses the old count. With 8
      // buckets growing to 16, hash 13 moves from bucket 5 to bucket 13.
      ringAppend(&hdrs[e->pse_hash & (n - 1)], e);
      if (last) break;
      e = next;
    }
  }
  ZOT_MM_Free(s->pst_hdrs);
  s->pst_hdrs = hdrs;
  s->pst_numHdrs = n;
}

void insertByName(PSE *e) {
  ZOT_ILPvt_SymTabRep *s = st();
  // Growing comes before the bucket is computed, since the index depends on the number of buckets.
  if (s->pst_numEntries >= s->pst_numHdrs) growTable();
  ringAppend(&s->pst_hdrs[ZOT_ILPvt_IndexFromHash(e->pse_hash)], e);
  newSymsAppend(e);
  // The new entry may be undefined, so what was known about the list no longer holds.
  s->pst_newSymsKnownDefined = 0;
  s->pst_numEntries++;
}

// Unlinks the entry from its hash ring by walking round to its predecessor, and answers false,
// changing nothing, when it is not there. It leaves the new-symbol list and the index by value
// alone.
bool ringRemove(PSE *e) {
  ZOT_ILPvt_SymTabRep *s = st();
  PSE **bucket = &s->pst_hdrs[ZOT_ILPvt_IndexFromHash(e->pse_hash)];
  PSE *newest = *bucket;
  if (!newest) return false;
  PSE *p = newest;
  while (p->pse_symNext != e) {
    p = p->pse_symNext;
    if (p == newest) return false;
  }
  if (e->pse_symNext == e) {
    *bucket = nullptr;
  } else {
    p->pse_symNext = e->pse_symNext;
    // When the newest entry goes, its predecessor becomes the newest, so the bucket's successor is
    // still the oldest.
    if (newest == e) *bucket = p;
  }
  s->pst_numEntries--;
  return true;
}

// ---- skip list by value.

// The last node (or the head) at level 0 before the first node whose value
// is not below v.
PSE *lastBelow(unsigned long v) {
  ZOT_ILPvt_SymTabRep *s = st();
  PSE *p = s->pst_leftmost;
  // Goes from the highest level in use down to 0. With values 10, 20, 20, 30 and v = 20 it stops
  // at 10, so the next node is the first of the equal ones.
  for (unsigned k = s->pst_maxHeight; k-- > 0;) {
    while (p->pse_valNext[k] && valueOf(p->pse_valNext[k]) < v) p = p->pse_valNext[k];
  }
  return p;
}

// Takes the entry out of each level that holds it. The entry's own links are read only after it
// has been met in the list, so a defined entry that was never indexed, whose slot 0 may still be a
// new-symbol link, passes through without effect.
void skipRemove(PSE *e) {
  ZOT_ILPvt_SymTabRep *s = st();
  if (s->pst_maxHeight == 0) return;
  unsigned long v = valueOf(e);
  PSE *p = s->pst_leftmost;
  bool found = false;
  for (unsigned k = s->pst_maxHeight; k-- > 0;) {
    while (p->pse_valNext[k] && valueOf(p->pse_valNext[k]) < v) p = p->pse_valNext[k];
    // The entry is not present at this level, but the descent still has to pass through it.
    if (k >= e->pse_height) continue;
    // Several entries may have the same value, so the match is by identity. q does the searching
    // while p stays in front of the equal values as the start for the next level.
    PSE *q = p;
    while (q->pse_valNext[k] && q->pse_valNext[k] != e && valueOf(q->pse_valNext[k]) == v)
      q = q->pse_valNext[k];
    if (q->pse_valNext[k] == e) {
      q->pse_valNext[k] = e->pse_valNext[k];
      found = true;
    }
  }
  if (!found) return;
  // Levels that have become empty are dropped, but the height does not fall below 1 again.
  while (s->pst_maxHeight > 1 && !s->pst_leftmost->pse_valNext[s->pst_maxHeight - 1])
    s->pst_maxHeight--;
}

// ---- entry creation.

ZOT_ILSym_EntryPtr newEntry(ZOT_ILZone_TPtr zone, unsigned long *counter, ZOT_ILSym_Info info,
                            char *name, ZOT_ILSym_EntryPtr q, unsigned long size, ZOT_Any value,
                            ZOT_IL_LoadedSegment *src, unsigned long hash) {
  // The height follows from the running number, so no random source is needed. Definitions and
  // references have separate counters, which keeps references from disturbing the spread of
  // heights among definitions.
  unsigned h = ZOT_ILPvt_SymEntry_HeightFromNum(++*counter);
  auto *e = (PSE *)ZOT_ILZone_Alloc(zone, entryBytes(h));
  if (!e) return nullptr;
  memset(e, 0, entryBytes(h));
  e->pse_se.se_info = info;
  e->pse_se.se_name = name;
  e->pse_se.se_nameQualifier = q;
  e->pse_se.se_size = size;
  e->pse_se.se_value.sv_any = value;
  e->pse_se.se_src = src;
  e->pse_hash = hash;
  e->pse_height = h;
  insertByName(e);
  return &e->pse_se;
}

// The source for entries that lie in no real segment; null when no file is loaded or its absolute
// segment has not been made.
ZOT_IL_LoadedSegment *currentAbsSegment() {
  ZOT_ILPvt_LoadedFileRep *f = currentFile();
  return f ? f->plf_lf.lf_lsAbsolute : nullptr;
}

// ---- binding.

struct LookupData {
  ZOT_ILSym_EntryPtr ref;
  // May hold an undefined common symbol for the time being, until a real definition replaces it.
  ZOT_ILSym_EntryPtr cand;
};

// A reference without a kind, or of common kind, can bind to an absolute, relocatable or common
// symbol; any other reference needs exactly its own kind.
bool kindAccepts(unsigned long refKind, unsigned long defKind) {
  if (refKind == ZOT_ILSym_Info_kindNone || refKind == ZOT_ILSym_Info_kindCommon)
    return defKind == ZOT_ILSym_Info_kindAbs || defKind == ZOT_ILSym_Info_kindRel ||
           defKind == ZOT_ILSym_Info_kindCommon;
  return defKind == refKind;
}

// Returns 1, ending the search, at the first acceptable definition. An undefined common symbol is
// only noted, and the search goes on: if file 1 holds such a common and file 2 a definition, the
// common is stored first and then replaced.
long lookupDefCallback(ZOT_ILSym_EntryPtr e, ZOT_Ref data) {
  auto *d = (LookupData *)data;
  ZOT_ILSym_EntryPtr r = d->ref;
  bool defined = isDefined(e->se_info);
  bool undefCommon = !defined && kindOf(e->se_info) == ZOT_ILSym_Info_kindCommon;
  // Of several undefined commons only the first is kept. The reference itself can be that one when
  // it is an undefined common.
  if (!defined && !(undefCommon && !d->cand)) return 0;
  // The enumeration treats the name as a pattern, in which a star matches any ending, so the full
  // name is compared again here.
  if (!e->se_name || !sameName(e->se_name, r->se_name)) return 0;
  if (r->se_nameQualifier && e->se_nameQualifier != r->se_nameQualifier) return 0;
  unsigned long scope = scopeOf(e->se_info);
  // An entry whose scope value is above that of the reference cannot satisfy it.
  if (scope > scopeOf(r->se_info)) return 0;
  switch (scope) {
    case ZOT_ILSym_Info_scopeLocal:
      if (ZOT_ILPvt_FileOfEntry(e) != ZOT_ILPvt_FileOfEntry(r)) return 0;
      break;
    case ZOT_ILSym_Info_scopeShared:
      // A shared symbol can be bound from the pending group, or when it belongs to the first
      // loaded file.
      if (!ZOT_ILSym_IsInRecentCommitGroup(e) && !ZOT_ILSym_IsInExportFile(e)) return 0;
      break;
    case ZOT_ILSym_Info_scopeGlobal:
      break;
    default:
      ZOT_PANIC("bad scope 0x%lx of symbol %s", scope, e->se_name);
  }
  if (!kindAccepts(kindOf(r->se_info), kindOf(e->se_info))) return 0;
  d->cand = e;
  return defined ? 1 : 0;
}

// ---- visibility callbacks.

bool localOfCurrent(ZOT_ILSym_EntryPtr se) {
  return scopeOf(se->se_info) == ZOT_ILSym_Info_scopeLocal && ZOT_ILSym_IsInCurrentFile(se);
}
bool visibleShared(ZOT_ILSym_EntryPtr se) {
  return localOfCurrent(se) ||
         (scopeOf(se->se_info) == ZOT_ILSym_Info_scopeShared && ZOT_ILSym_IsInRecentCommitGroup(se));
}
bool visibleGlobal(ZOT_ILSym_EntryPtr se) {
  return visibleShared(se) || scopeOf(se->se_info) == ZOT_ILSym_Info_scopeGlobal;
}
bool isText(ZOT_ILSym_EntryPtr se) {
  return se->se_src && (se->se_src->ls_flags & ZOT_IL_SegFlags_execute);
}
// Turns a test into a callback result: 0 lets the enumeration continue, while 1 stops it with the
// entry stored, so the first match wins.
long accept(bool ok, ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  if (!ok) return 0;
  *(ZOT_ILSym_EntryPtr *)data = se;
  return 1;
}

ZOT_ILRdr_TProcsRep *procsOf(ZOT_ILPvt_LoadedFileRep *f) {
  ZOT_ILRdr_TPtr r = ZOT_ILPvt_ReaderOfFile(f);
  return r ? r->rdr_rdrp : nullptr;
}

// Calls through the reader's vector without checking it, so the file must have a reader that
// supplies rdrp_getEntries.
long readerEnum(ZOT_ILPvt_LoadedFileRep *f, const char *pattern, ZOT_Bool cs,
                ZOT_ILSym_GetEntriesCallbackProc proc, ZOT_Ref data) {
  ZOT_ILRdr_TPtr r = ZOT_ILPvt_ReaderOfFile(f);
  return r->rdr_rdrp->rdrp_getEntries(r, &f->plf_lf, pattern, cs, proc, data);
}

}  // namespace

extern "C" {

// Folds ASCII case and stops at the first star or dot, so a name, its dotted forms and its star
// pattern land in one bucket. For "ab" it gives 97 * 5 + 98 = 583, and so it does for "AB.x" and
// "ab*". Searches without regard to case depend on this folding.
unsigned long ZOT_ILPvt_HashFromSym(const char *name) {
  uint32_t h = 0;
  if (!name) return 0;
  for (const unsigned char *p = (const unsigned char *)name; *p && *p != '*' && *p != '.'; p++)
    h = h * 5 + lower(*p);
  return h;
}

// The mask works as a remainder only because the number of buckets is a power of two.
unsigned long ZOT_ILPvt_IndexFromHash(unsigned long hash) {
  return hash & (st()->pst_numHdrs - 1);
}

// Adds one level for each time 4 divides the number: 1 gives height 1, 4 gives 2, 16 gives 3 and
// 20 gives 2. About one entry in four thus reaches the next level, up to the fixed maximum; 0
// gives 1.
unsigned ZOT_ILPvt_SymEntry_HeightFromNum(unsigned long n) {
  unsigned h = 1;
  while (n && (n & 3) == 0 && h < ZOT_ILPvt_maxHeight) {
    n >>= 2;
    h++;
  }
  return h;
}

// The link alone does not tell the direction, so a walk must carry the entry it came from: null at
// the head when going forward, null at the tail when going back.
ZOT_ILPvt_SymEntryRep *ZOT_ILPvt_NewSymsNext(ZOT_ILPvt_SymEntryRep *prev,
                                             ZOT_ILPvt_SymEntryRep *cur) {
  return (PSE *)(linkOf(cur) ^ (uintptr_t)prev);
}

ZOT_ILPvt_SymEntryRep *ZOT_ILPvt_NewSymsPopHead(void) {
  ZOT_ILPvt_SymTabRep *s = st();
  PSE *e = s->pst_newSymsHd;
  if (!e) return nullptr;
  // The head has no predecessor, so its link is the plain address of the next entry.
  PSE *next = (PSE *)linkOf(e);
  if (next)
    setLink(next, linkOf(next) ^ (uintptr_t)e);
  else
    s->pst_newSymsTl = nullptr;
  s->pst_newSymsHd = next;
  // Slot 0 is now free to serve as the lowest link of the index by value.
  setLink(e, 0);
  return e;
}

// The mirror image of ZOT_ILPvt_NewSymsPopHead: the tail's link is the plain address of its
// predecessor.
ZOT_ILPvt_SymEntryRep *ZOT_ILPvt_NewSymsPopTail(void) {
  ZOT_ILPvt_SymTabRep *s = st();
  PSE *e = s->pst_newSymsTl;
  if (!e) return nullptr;
  PSE *prev = (PSE *)linkOf(e);
  if (prev)
    setLink(prev, linkOf(prev) ^ (uintptr_t)e);
  else
    s->pst_newSymsHd = nullptr;
  s->pst_newSymsTl = prev;
  setLink(e, 0);
  return e;
}

// Does not touch the new-symbol list, so the entry must have been popped from it beforehand. The
// memory stays with its zone.
void ZOT_ILPvt_DeleteSymEntry(ZOT_ILPvt_SymEntryRep *pse) {
  ringRemove(pse);
  if (isDefined(pse->pse_se.se_info)) skipRemove(pse);
}

// Drops the entries whose file has a sequence number above the committed one. Each ring is rebuilt
// from the entries that stay, oldest first, so their order is unchanged.
void ZOT_ILPvt_DeletePendingEntries(void) {
  ZOT_ILPvt_SymTabRep *s = st();
  unsigned long cache = s->pst_committedSeqNumCache;
  for (unsigned long i = 0; i < s->pst_numHdrs; i++) {
    PSE *newest = s->pst_hdrs[i];
    if (!newest) continue;
    PSE *kept = nullptr;
    PSE *e = newest->pse_symNext;
    for (;;) {
      // Read before ringAppend can redirect the link of an entry that is kept.
      PSE *next = e->pse_symNext;
      bool last = e == newest;
      if (ZOT_ILPvt_SeqOfEntry(&e->pse_se) > cache) {
        if (isDefined(e->pse_se.se_info)) skipRemove(e);
        s->pst_numEntries--;
      } else {
        ringAppend(&kept, e);
      }
      if (last) break;
      e = next;
    }
    s->pst_hdrs[i] = kept;
  }
  // The list is dropped as a whole rather than unlinked entry by entry.
  s->pst_newSymsHd = s->pst_newSymsTl = nullptr;
}

// Adds a defined relocatable or common entry to the index by value and panics on anything else.
// The entry must be off the new-symbol list, because its slot 0 is overwritten.
void ZOT_ILSymImpl_InsertSymEntryByValue(ZOT_ILPvt_SymEntryRep *pse) {
  ZOT_ILPvt_SymTabRep *s = st();
  unsigned long kind = kindOf(pse->pse_se.se_info);
  if (!isDefined(pse->pse_se.se_info) ||
      (kind != ZOT_ILSym_Info_kindRel && kind != ZOT_ILSym_Info_kindCommon))
    ZOT_PANIC("entry %s (info 0x%lx) cannot be indexed by value", pse->pse_se.se_name,
              pse->pse_se.se_info);
  unsigned long v = valueOf(pse);
  // The entry may be taller than the list so far; the extra levels then start at the head and hold
  // this entry alone.
  unsigned top = s->pst_maxHeight > pse->pse_height ? s->pst_maxHeight : pse->pse_height;
  PSE *p = s->pst_leftmost;
  for (unsigned k = top; k-- > 0;) {
    while (p->pse_valNext[k] && valueOf(p->pse_valNext[k]) < v) p = p->pse_valNext[k];
    if (k < pse->pse_height) {
      // The walk stops before equal values, so a new entry precedes older ones at the same
      // address.
      pse->pse_valNext[k] = p->pse_valNext[k];
      p->pse_valNext[k] = pse;
    }
  }
  s->pst_maxHeight = top;
}

// An immutable string is used in place; any other is copied, so the caller may reuse its buffer.
// Null means that memory ran out.
char *ZOT_ILSymImpl_AllocSharedName(const char *name) {
  if (ZOT_IsImmutable((ZOT_Ref)name)) return (char *)name;
  size_t len = strlen(name);
  char *p = (char *)ZOT_ILZone_Alloc(st()->pst_zonePtrFree, len + 1);
  if (p) memcpy(p, name, len + 1);
  return p;
}

// Keeps the larger size and the larger alignment field, each on its own: 8 bytes merged with 16
// become 16 even if the first alignment stays. Entries of another kind are left as they are.
void ZOT_ILSymImpl_MergeCommonParams(ZOT_ILSym_EntryPtr se, ZOT_ILSym_Info info,
                                     unsigned long size) {
  if (kindOf(se->se_info) != ZOT_ILSym_Info_kindCommon) return;
  if (size > se->se_size) se->se_size = size;
  if ((info & ZOT_ILSym_Info_alignMask) > (se->se_info & ZOT_ILSym_Info_alignMask))
    se->se_info = (se->se_info & ~ZOT_ILSym_Info_alignMask) | (info & ZOT_ILSym_Info_alignMask);
}

// Creates a second, defined entry and leaves the reference itself undefined. Its value starts as 0
// and its source is the absolute segment.
ZOT_ILSym_EntryPtr ZOT_ILSymImpl_DefineCommon(ZOT_ILSym_EntryPtr ref) {
  return ZOT_ILSym_SetDefined(ref->se_info | ZOT_ILSym_Info_defined, ref->se_name,
                              ref->se_nameQualifier ? ref->se_nameQualifier
                                                    : (ZOT_ILSym_EntryPtr)1,
                              ref->se_size, 0, (ZOT_IL_LoadedSegment *)1);
}

// Returns the current file's existing entry when name, qualifier and the compared info bits agree,
// so repeated references in a file share one entry. Each way out has to restore the signal mask.
ZOT_ILSym_EntryPtr ZOT_ILSym_SetReferenced(ZOT_ILSym_Info info, const char *name,
                                           ZOT_ILSym_EntryPtr nameQualifier,
                                           unsigned long size) {
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  ZOT_ILSym_EntryPtr res = nullptr;
  if (!name) name = "";
  if (info & ZOT_ILSym_Info_defined) {
    ZOT_ILRdr_SetError(EINVAL, 0, "SetSymReferenced for defined symbol %s", name);
    ZOT_ILPvt_RestoreMask(&old);
    return nullptr;
  }
  // For a reference, qualifier 1 simply means none; ZOT_ILSym_SetDefined turns it into the current
  // module instead.
  if (nameQualifier == (ZOT_ILSym_EntryPtr)1) nameQualifier = nullptr;
  ZOT_ILPvt_SymTabRep *s = st();
  unsigned long hash = ZOT_ILPvt_HashFromSym(name);
  char *shared = nullptr;
  ZOT_ILPvt_LoadedFileRep *cur = currentFile();
  PSE *newest = s->pst_hdrs[ZOT_ILPvt_IndexFromHash(hash)];
  if (newest) {
    PSE *e = newest->pse_symNext;
    for (;;) {
      ZOT_ILSym_EntryPtr se = &e->pse_se;
      if (e->pse_hash == hash &&
          (shared ? se->se_name == shared : strcmp(se->se_name, name) == 0)) {
        // From here on comparing pointers is enough, as all entries of this name share the string.
        shared = se->se_name;
        if (ZOT_ILPvt_FileOfEntry(se) == cur && se->se_nameQualifier == nameQualifier &&
            !isDefined(se->se_info) && ((se->se_info ^ info) & 0x00fffff0ul) == 0) {
          if (kindOf(info) == ZOT_ILSym_Info_kindCommon)
            ZOT_ILSymImpl_MergeCommonParams(se, info, size);
          ZOT_ILPvt_RestoreMask(&old);
          return se;
        }
      }
      if (e == newest) break;
      e = e->pse_symNext;
    }
  }
  if (!shared) shared = ZOT_ILSymImpl_AllocSharedName(name);
  // References come from the per-commit zone, whereas definitions are allocated in the same zone
  // as the names.
  if (shared)
    res = newEntry(s->pst_zonePerCommit, &s->pst_refsCreated, info, shared, nameQualifier,
                   size, 0, currentAbsSegment(), hash);
  if (!res) ZOT_ILRdr_SetNoMemError();
  ZOT_ILPvt_RestoreMask(&old);
  return res;
}

// Makes a new entry on each call, even if the name is already defined, and forces the defined bit
// on. The search only serves to share the name string. The caller still has to enter the symbol
// into the index by value.
ZOT_ILSym_EntryPtr ZOT_ILSym_SetDefined(ZOT_ILSym_Info info, const char *name,
                                        ZOT_ILSym_EntryPtr nameQualifier, unsigned long size,
                                        ZOT_Any value, ZOT_IL_LoadedSegment *src) {
  ZOT_sigset_t old;
  ZOT_ILPvt_MaskAll(&old);
  if (!name) name = "";
  ZOT_ILPvt_SymTabRep *s = st();
  unsigned long hash = ZOT_ILPvt_HashFromSym(name);
  char *shared = nullptr;
  PSE *newest = s->pst_hdrs[ZOT_ILPvt_IndexFromHash(hash)];
  if (newest) {
    PSE *e = newest->pse_symNext;
    for (;;) {
      if (e->pse_hash == hash && strcmp(e->pse_se.se_name, name) == 0) {
        shared = e->pse_se.se_name;
        break;
      }
      if (e == newest) break;
      e = e->pse_symNext;
    }
  }
  if (src == (ZOT_IL_LoadedSegment *)1) src = currentAbsSegment();
  if (nameQualifier == (ZOT_ILSym_EntryPtr)1) {
    unsigned long kind = kindOf(info);
    ZOT_ILPvt_LoadedFileRep *cur = currentFile();
    // File and module entries are not qualified by the module, nor is anything defined while no
    // file is loaded.
    if (kind == ZOT_ILSym_Info_kindFile || kind == ZOT_ILSym_Info_kindModule || !cur)
      nameQualifier = nullptr;
    else
      nameQualifier = cur->plf_pseModule ? &cur->plf_pseModule->pse_se : nullptr;
  }
  ZOT_ILSym_EntryPtr res = nullptr;
  if (!shared) shared = ZOT_ILSymImpl_AllocSharedName(name);
  if (shared)
    res = newEntry(s->pst_zonePtrFree, &s->pst_defsCreated, info | ZOT_ILSym_Info_defined,
                   shared, nameQualifier, size, value, src, hash);
  if (!res) ZOT_ILRdr_SetNoMemError();
  ZOT_ILPvt_RestoreMask(&old);
  return res;
}

// Finds the definition for a reference by exact case, or failing that the first undefined common
// that fits. Null means neither was found.
ZOT_ILSym_EntryPtr ZOT_ILRdr_LookupDef(ZOT_ILSym_EntryPtr ref) {
  if (!ref || !ref->se_name) return nullptr;
  LookupData d = {ref, nullptr};
  // The result may be -89 although an entry was found: the candidate counts.
  (void)ZOT_ILSym_GetEntriesByPattern(ref->se_name, 1, lookupDefCallback, &d);
  return d.cand;
}

ZOT_Bool ZOT_ILSym_PatternMatches(const char *str, const char *pat, ZOT_Bool caseSensitive) {
  const unsigned char *s = (const unsigned char *)str, *p = (const unsigned char *)pat;
  for (;; s++, p++) {
    // Tested before the end of the string, so "ab*" also matches "ab". Whatever follows the star
    // is ignored.
    if (*p == '*') return 1;
    if (!*s || !*p) return *s == *p;
    unsigned char a = *s, b = *p;
    if (!caseSensitive) {
      a = lower(a);
      b = lower(b);
    }
    if (a != b) return 0;
  }
}

// Offers matching entries to the callback until it returns something other than 0, which becomes
// the result. The pattern "*" goes file by file; other patterns need only one hash ring, merged
// with the readers that list their own symbols.
long ZOT_ILSym_GetEntriesByPattern(const char *pattern, ZOT_Bool caseSensitive,
                                   ZOT_ILSym_GetEntriesCallbackProc proc, ZOT_Ref data) {
  if (!pattern) return -EINVAL;
  ZOT_ILPvt_SymTabRep *s = st();
  bool cannot = false;
  long res = 0;
  if (strcmp(pattern, "*") == 0) {
    for (ZOT_ILPvt_LoadedFileRep *f = s->pst_plfFirst; f && !res;
         f = (ZOT_ILPvt_LoadedFileRep *)f->plf_lf.lf_next) {
      ZOT_ILRdr_TProcsRep *pp = procsOf(f);
      if (pp && pp->rdrp_getEntries) {
        long r = readerEnum(f, pattern, caseSensitive, proc, data);
        // A reader that cannot enumerate does not end the search; it only turns the final result
        // into -ENOSYS, even if the callback stopped with a value.
        if (r == -ENOSYS)
          cannot = true;
        else
          res = r;
        continue;
      }
      unsigned long seq = f->plf_lf.lf_seqNum;
      for (unsigned long i = 0; i < s->pst_numHdrs && !res; i++) {
        PSE *newest = s->pst_hdrs[i];
        if (!newest) continue;
        PSE *e = newest->pse_symNext;
        for (;;) {
          unsigned long eseq = ZOT_ILPvt_SeqOfEntry(&e->pse_se);
          // Rings are in creation order, so the rest of this one belongs to later files.
          if (eseq > seq) break;
          if (ZOT_ILPvt_FileOfEntry(&e->pse_se) == f) {
            res = proc(&e->pse_se, data);
            if (res) break;
          }
          if (e == newest) break;
          e = e->pse_symNext;
        }
      }
    }
    return cannot ? -ENOSYS : res;
  }

  unsigned long hash = ZOT_ILPvt_HashFromSym(pattern);
  PSE *newest = s->pst_hdrs[ZOT_ILPvt_IndexFromHash(hash)];
  PSE *e = newest ? newest->pse_symNext : nullptr;
  ZOT_ILPvt_LoadedFileRep *f = s->pst_plfFirstWithGetEntries;
  while (!res && (e || f)) {
    // Merges both sources by file number: with entries of files 2 and 5 and a reader for file 3,
    // the order is 2, 3, 5. On equal numbers the table's entry goes first.
    if (f && (!e || f->plf_lf.lf_seqNum < ZOT_ILPvt_SeqOfEntry(&e->pse_se))) {
      long r = readerEnum(f, pattern, caseSensitive, proc, data);
      if (r == -ENOSYS)
        cannot = true;
      else
        res = r;
      f = f->plf_nextWithGetEntries;
      continue;
    }
    // The hash must agree too, so "ab*" finds "ab" and "ab.x" but not "abc", whose hash differs.
    if (e->pse_hash == hash && ZOT_ILSym_PatternMatches(e->pse_se.se_name, pattern, caseSensitive))
      res = proc(&e->pse_se, data);
    e = e == newest ? nullptr : e->pse_symNext;
  }
  return cannot ? -ENOSYS : res;
}

// Starts at the first entry whose value is not below symVal and goes upwards to the end of the
// index, so the callback has to return nonzero to limit the range.
long ZOT_ILSym_GetEntriesByValue(ZOT_Any symVal, ZOT_ILSym_GetEntriesCallbackProc proc,
                                 ZOT_Ref data) {
  ZOT_ILPvt_SymTabRep *s = st();
  if (s->pst_maxHeight == 0) return 0;
  for (PSE *e = lastBelow((unsigned long)symVal)->pse_valNext[0]; e; e = e->pse_valNext[0]) {
    long r = proc(&e->pse_se, data);
    if (r) return r;
  }
  return 0;
}

// Starts strictly below symVal and goes down: with values 10, 20, 20, 30, a symVal of 25 offers
// both 20s and then 10, while 20 offers only 10.
long ZOT_ILSym_GetEntriesByValueReversed(ZOT_Any symVal,
                                         ZOT_ILSym_GetEntriesCallbackProc proc,
                                         ZOT_Ref data) {
  ZOT_ILPvt_SymTabRep *s = st();
  if (s->pst_maxHeight == 0) return 0;
  // Step back one node at a time: each predecessor is found from the head
  // by value, then among equal values by identity.
  PSE *e = lastBelow((unsigned long)symVal);
  while (e != s->pst_leftmost) {
    long r = proc(&e->pse_se, data);
    if (r) return r;
    // lastBelow skips entries that share e's value, so the loop after it steps through them to the
    // one directly before e.
    PSE *p = lastBelow(valueOf(e));
    while (p->pse_valNext[0] != e) p = p->pse_valNext[0];
    e = p;
  }
  return 0;
}

// True for entries of files numbered above the last committed one, that is, the group still being
// loaded.
ZOT_Bool ZOT_ILSym_IsInRecentCommitGroup(ZOT_ILSym_EntryPtr se) {
  return st()->pst_committedSeqNumCache < ZOT_ILPvt_SeqOfEntry(se);
}

ZOT_Bool ZOT_ILSym_IsInCurrentFile(ZOT_ILSym_EntryPtr se) {
  ZOT_ILPvt_LoadedFileRep *f = ZOT_ILPvt_FileOfEntry(se);
  return f && f == st()->pst_plfLast;
}

// The export file is the first one in the table's list of loaded files.
ZOT_Bool ZOT_ILSym_IsInExportFile(ZOT_ILSym_EntryPtr se) {
  ZOT_ILPvt_LoadedFileRep *f = ZOT_ILPvt_FileOfEntry(se);
  return f && f == st()->pst_plfFirst;
}

long ZOT_ILSym_GetEntriesCallbackProc_local(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  return accept(localOfCurrent(se), se, data);
}
long ZOT_ILSym_GetEntriesCallbackProc_shared(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  return accept(visibleShared(se), se, data);
}
long ZOT_ILSym_GetEntriesCallbackProc_global(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  return accept(visibleGlobal(se), se, data);
}
long ZOT_ILSym_GetEntriesCallbackProc_localText(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  return accept(localOfCurrent(se) && isText(se), se, data);
}
long ZOT_ILSym_GetEntriesCallbackProc_sharedText(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  return accept(visibleShared(se) && isText(se), se, data);
}
long ZOT_ILSym_GetEntriesCallbackProc_globalText(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  return accept(visibleGlobal(se) && isText(se), se, data);
}
long ZOT_ILSym_GetEntriesCallbackProc_file(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  return accept(visibleGlobal(se) && kindOf(se->se_info) == ZOT_ILSym_Info_kindFile, se, data);
}
long ZOT_ILSym_GetEntriesCallbackProc_module(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  return accept(visibleGlobal(se) && kindOf(se->se_info) == ZOT_ILSym_Info_kindModule, se,
                data);
}
long ZOT_ILSym_GetEntriesCallbackProc_fileOrModule(ZOT_ILSym_EntryPtr se, ZOT_Ref data) {
  unsigned long k = kindOf(se->se_info);
  return accept(visibleGlobal(se) &&
                    (k == ZOT_ILSym_Info_kindFile || k == ZOT_ILSym_Info_kindModule),
                se, data);
}

// Copies into buf when the name and its null fit, and onto the heap otherwise. A null bufLenP
// means buf is taken to be large enough.
static char *copyOfName(const char *name, char *buf, long *bufLenP) {
  size_t len = strlen(name);
  if (buf && (!bufLenP || (long)len < *bufLenP)) {
    memcpy(buf, name, len + 1);
    return buf;
  }
  char *p = (char *)ZOT_MM_Alloc(len + 1, 1, 0);
  // This text must not be freed. *bufLenP is left unchanged here, which lets callers tell it from
  // a heap copy.
  if (!p) return (char *)"-- OUT OF MEMORY --";
  memcpy(p, name, len + 1);
  // Tells the caller the size of the heap copy, which is now the caller's to free.
  if (bufLenP) *bufLenP = (long)(len + 1);
  return p;
}

char *ZOT_ILSym_NameFromCName(const char *cName, char *buf, long *bufLenP) {
  return copyOfName(cName, buf, bufLenP);
}

char *ZOT_ILSym_CNameFromName(const char *ilName, char *buf, long *bufLenP) {
  return copyOfName(ilName, buf, bufLenP);
}

}  // extern "C"
