/* A thread's dynamic context: thread-specific keys, dynamic-environment
 * frames, unwind-protect records, and the non-local jumps that run the
 * unwind-protect handlers on their way.
 *
 * The jumps are exported under the standard names (setjmp, _setjmp,
 * sigsetjmp, __sigsetjmp, longjmp, _longjmp, siglongjmp, __longjmp_chk) and
 * as KW_setjmp, so that code compiled against the host's <setjmp.h> always
 * pairs the runtime's save with the runtime's jump.  A buffer holds, in
 * words: [0] the stack pointer of the caller of setjmp, [1] its resumption
 * address, [2] nonzero when the runtime signal mask was saved, [3] that
 * mask, [4..9] rbx, rbp, r12, r13, r14, r15, [10] the x87 control word and
 * MXCSR.  It fits in the host's jmp_buf and sigjmp_buf. */
#ifndef ZOT_THDYN_H
#define ZOT_THDYN_H

#include "zot/th.h"

ZOT_EXTERN_C_BEGIN

/* ---- thread-specific keys ---- */
typedef unsigned int ZOT_ThSpecific_Key;
enum { ZOT_ThSpecific_maxKeys = 6 }; /* property words 2 to 7 */

typedef struct ZOT_ThSpecificImpl_RegistrationRep {
  ZOT_Ref tsr_id;
  void (*tsr_destructor)(ZOT_Ref value);
} ZOT_ThSpecificImpl_RegistrationRep;

extern ZOT_ThSpecificImpl_RegistrationRep ZOT_ThSpecificImpl_registrations[];
extern unsigned ZOT_ThSpecificImpl_nRegistrations;
extern ZOT_Th_ML ZOT_ThSpecificImpl_lock;

ZOT_ERes ZOT_ThSpecific_CreateKey(ZOT_Ref id, ZOT_ThSpecific_Key *kp,
                                  void (*destructor)(ZOT_Ref value));
ZOT_ERes ZOT_ThSpecific_Set(ZOT_ThSpecific_Key k, ZOT_Ref val);
ZOT_ERes ZOT_ThSpecific_Get(ZOT_ThSpecific_Key k, ZOT_Ref *valp);
void ZOT_ThSpecificImpl_PropDataDestroy(ZOT_ThData_TRep *td);

/* ---- dynamic environments ---- */
typedef struct ZOT_ThDynEnv_FrameRep *ZOT_ThDynEnv_FramePtr;
typedef struct ZOT_ThDynEnv_FrameRep {
  ZOT_ThDynEnv_FramePtr df_link; /* the parent frame, null at the root */
  ZOT_Ref df_key;                /* what kind of frame this is */
  /* the frame's data follows, of a length its owner decides */
} ZOT_ThDynEnv_FrameRep;

typedef struct ZOT_ThDynEnv_UnwindFrameRep {
  ZOT_ThDynEnv_FramePtr uf_link;
  ZOT_Ref uf_key; /* ZOT_ThDynEnv_unwindFrameKey */
  void (*uf_unwinder)(ZOT_Ref data);
  ZOT_Ref uf_unwinderData;
  void (*uf_rewinder)(ZOT_Ref data);
  ZOT_Ref uf_rewinderData;
} ZOT_ThDynEnv_UnwindFrameRep;

/* A token: its value is its own address. */
extern const ZOT_Ref ZOT_ThDynEnv_unwindFrameKey;

/* Negative stops an unwind or rewind. */
typedef long (*ZOT_ThDynEnv_Unwinder)(ZOT_ThDynEnv_FramePtr frame, ZOT_Ref data);

ZOT_ThDynEnv_FramePtr ZOT_ThDynEnv_Get(void);
void ZOT_ThDynEnv_Set(ZOT_ThDynEnv_FramePtr fp);
ZOT_ThDynEnv_FramePtr ZOT_ThDynEnv_Lookup(ZOT_Ref key, ZOT_ThDynEnv_FramePtr fp);
ZOT_ThDynEnv_FramePtr ZOT_ThDynEnv_FirstCommonParent(ZOT_ThDynEnv_FramePtr fp1,
                                                     ZOT_ThDynEnv_FramePtr fp2);
ZOT_ERes ZOT_ThDynEnv_Unwind(ZOT_ThDynEnv_FramePtr target, ZOT_Ref key,
                             ZOT_ThDynEnv_Unwinder unwinder, ZOT_Ref unwinderData);
ZOT_ERes ZOT_ThDynEnv_Rewind(ZOT_ThDynEnv_FramePtr target, ZOT_Ref key,
                             ZOT_ThDynEnv_Unwinder rewinder, ZOT_Ref rewinderData);
ZOT_ERes ZOT_ThDynEnv_UnwindTo(ZOT_ThDynEnv_FramePtr target);
ZOT_ERes ZOT_ThDynEnv_RewindTo(ZOT_ThDynEnv_FramePtr target);
long ZOT_ThDynEnvImpl_UnwinderTo(ZOT_ThDynEnv_FramePtr frame, ZOT_Ref data);
long ZOT_ThDynEnvImpl_RewinderTo(ZOT_ThDynEnv_FramePtr frame, ZOT_Ref data);
ZOT_NORETURN void ZOT_ThDynEnvImpl_Damn(ZOT_ThDynEnv_FramePtr fp);

/* ---- unwind protection ---- */
typedef void (*ZOT_ThUWProt_Handler)(ZOT_Ref id, ZOT_Ref arg, ZOT_Ref data);
typedef struct ZOT_ThUWProt_HandlerRecordRep *ZOT_ThUWProt_HandlerRecordPtr;
typedef struct ZOT_ThUWProt_HandlerRecordRep {
  ZOT_ThUWProt_HandlerRecordPtr uwphr__next; /* the next older record */
  ZOT_ThUWProt_Handler uwphr_proc;
  ZOT_Ref uwphr_data;
} ZOT_ThUWProt_HandlerRecordRep;

/* Identifiers passed to handlers: tokens whose value is their address. */
extern const ZOT_Ref ZOT_ThUWProt_id_LONGJMP;
extern const ZOT_Ref ZOT_ThUWProt_id_EXIT;
extern const ZOT_Ref ZOT_ThUWProt_id_LEAVE;

void ZOT_ThUWProt__Enter(ZOT_ThUWProt_HandlerRecordPtr uwphr);
void ZOT_ThUWProt_Leave(void);
void ZOT_ThUWProt_Cancel(void);
void ZOT_ThUWProt_UnwindTo(ZOT_Ref id, ZOT_Ref arg, void *newSP);
ZOT_NORETURN void ZOT_ThUWProt_Unwind(ZOT_Ref id, ZOT_Ref arg);

/* ---- non-local jumps ---- */
typedef long ZOT_JmpBuf[11];
int KW_setjmp(long *env) __attribute__((returns_twice));
/* Stores savemask in word 2 and, when it is nonzero, the calling thread's
 * runtime signal mask in word 3.  sigsetjmp does this itself. */
int ZOT__sigsetjmpInit(long *env, int savemask);

ZOT_EXTERN_C_END

#endif
