/* The replaceable memory provider through which all runtime memory comes. */
#ifndef ZOT_MM_H
#define ZOT_MM_H

#include "zot/config.h"

/* Routes allocation, resizing, freeing and enumeration through a table of procedures, so that a
   whole provider is replaced at once. The default provider keeps its objects on linked lists,
   through a header before each one. */
ZOT_EXTERN_C_BEGIN

typedef ZOT_Ref (*ZOT_MM_AllocProc)(size_t size, ZOT_Bool ptrFree, ZOT_Bool clear);
/* The call passes neither the old size nor the ptrFree choice, so a provider must find them from
   p; the default header records both. */
typedef ZOT_Ref (*ZOT_MM_ReallocProc)(ZOT_Ref p, size_t size);
typedef void (*ZOT_MM_FreeProc)(ZOT_Ref p);
typedef ZOT_ERes (*ZOT_MM_EnumCallback)(ZOT_Ref obj, size_t size, ZOT_Ref data);
typedef ZOT_ERes (*ZOT_MM_EnumerateProc)(ZOT_Bool ptrFree, ZOT_MM_EnumCallback proc,
                                         ZOT_Ref data);
typedef void (*ZOT_MM_ShutdownProc)(void);

typedef struct ZOT_MM_ProcsRep {
  ZOT_Any mmp_magic;
  ZOT_MM_AllocProc mmp_alloc;
  ZOT_MM_ReallocProc mmp_realloc;
  ZOT_MM_FreeProc mmp_free;
  ZOT_MM_FreeProc mmp_unsafeFree;
  ZOT_MM_EnumerateProc mmp_enumerate;
  ZOT_MM_ShutdownProc mmp_shutdown;
} ZOT_MM_ProcsRep;
typedef ZOT_MM_ProcsRep *ZOT_MM_ProcsPtr;

/* Held by pointer, so a table must stay alive for as long as it is installed. */
extern ZOT_MM_ProcsPtr ZOT_MM_installedProcs;
extern ZOT_MM_ProcsRep ZOT_MMImpl_defaultProcs;
extern const ZOT_Any ZOT_MM_defaultMagic;

/* The default provider's header in front of every object. */
typedef struct ZOT_MMImpl_DefaultObjHdrRep {
  /* With 8-byte longs and pointers the four fields take 32 bytes, which keeps the object behind
     them 16-byte aligned if the block is. */
  size_t doh_size;
  long doh_ptrFree;
  struct ZOT_MMImpl_DefaultObjHdrRep *doh_next;
  struct ZOT_MMImpl_DefaultObjHdrRep *doh_prev;
} ZOT_MMImpl_DefaultObjHdrRep;

/* Pointer-free objects have a list of their own, matching the ptrFree choice made when
   enumerating. */
extern ZOT_MMImpl_DefaultObjHdrRep ZOT_MMImpl_defaultObjListHead;
extern ZOT_MMImpl_DefaultObjHdrRep ZOT_MMImpl_defaultPtrFreeObjListHead;

void ZOT_MM_Install(ZOT_MM_ProcsPtr self, ZOT_MM_ProcsPtr *prev);
ZOT_Ref ZOT_MM_Alloc(size_t size, ZOT_Bool ptrFree, ZOT_Bool clear);
ZOT_Ref ZOT_MM_New(size_t size);
ZOT_Ref ZOT_MM_Malloc(size_t size);
ZOT_Ref ZOT_MM_Realloc(ZOT_Ref p, size_t size);
void ZOT_MM_Free(ZOT_Ref p);
void ZOT_MM_UnsafeFree(ZOT_Ref p);
ZOT_ERes ZOT_MM_Enumerate(ZOT_Bool ptrFree, ZOT_MM_EnumCallback proc, ZOT_Ref data);
ZOT_ERes ZOT_MM_Setup(void);
ZOT_ERes ZOT_MM_Run(void);

ZOT_Ref ZOT_MMImpl_DefaultAllocProc(size_t size, ZOT_Bool ptrFree, ZOT_Bool clear);
ZOT_Ref ZOT_MMImpl_DefaultReallocProc(ZOT_Ref p, size_t size);
void ZOT_MMImpl_DefaultFreeProc(ZOT_Ref p);
ZOT_ERes ZOT_MMImpl_DefaultEnumerateProc(ZOT_Bool ptrFree, ZOT_MM_EnumCallback proc,
                                         ZOT_Ref data);
void ZOT_MMImpl_DefaultShutdownProc(void);

ZOT_EXTERN_C_END

#endif
