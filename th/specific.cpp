// Thread-specific keys (values in property words 2 to 7 of every thread)
// and dynamic environments (a chain of frames per thread, in property
// word 0, with unwinding and rewinding between frames).
#include <errno.h>
#include <stdint.h>

#include "th/th_pvt.h"
#include "zot/thdyn.h"

using Frame = ZOT_ThDynEnv_FrameRep;
using FramePtr = ZOT_ThDynEnv_FramePtr;

extern "C" {

ZOT_ThSpecificImpl_RegistrationRep ZOT_ThSpecificImpl_registrations[ZOT_ThSpecific_maxKeys];
unsigned ZOT_ThSpecificImpl_nRegistrations;
ZOT_Th_ML ZOT_ThSpecificImpl_lock;

extern const ZOT_Ref ZOT_ThDynEnv_unwindFrameKey = (ZOT_Ref)&ZOT_ThDynEnv_unwindFrameKey;

}  // extern "C"

namespace {

// The registrations are changed and read under their lock, which is held
// with every runtime signal of the thread masked: a thread ended by a
// signal while holding it would otherwise stop every later key call.
struct KeysLocked {
  ZOT_sigset_t old;
  KeysLocked() {
    ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
    ZOT_Th_ML_Acquire(&ZOT_ThSpecificImpl_lock);
  }
  ~KeysLocked() {
    ZOT_Th_ML_Release(&ZOT_ThSpecificImpl_lock);
    ZOT_Th_SetSigMask(&old, nullptr);
  }
};

unsigned keyCount() {
  KeysLocked l;
  return ZOT_ThSpecificImpl_nRegistrations;
}

ZOT_Ref *propWords(ZOT_ThData_TRep *td) { return td->td__propData; }

}  // namespace

extern "C" {

ZOT_ERes ZOT_ThSpecific_CreateKey(ZOT_Ref id, ZOT_ThSpecific_Key *kp,
                                  void (*destructor)(ZOT_Ref value)) {
  ZOT_ERes res;
  ZOT_ThSpecific_Key k = 0;
  {
    KeysLocked l;
    unsigned n = ZOT_ThSpecificImpl_nRegistrations;
    res = 1;
    for (unsigned i = 0; i < n && res == 1; i++) {
      const ZOT_ThSpecificImpl_RegistrationRep &r = ZOT_ThSpecificImpl_registrations[i];
      if (id && r.tsr_id == id) {
        res = r.tsr_destructor == destructor ? 0 : -EINVAL;
        k = i;
      }
    }
    if (res == 1) {
      if (n >= ZOT_ThSpecific_maxKeys) {
        res = -ENOMEM;
      } else {
        ZOT_ThSpecificImpl_registrations[n] = {id, destructor};
        ZOT_ThSpecificImpl_nRegistrations = n + 1;
        k = n;
        res = 0;
      }
    }
  }
  if (res == 0 && kp) *kp = k;
  return res;
}

ZOT_ERes ZOT_ThSpecific_Set(ZOT_ThSpecific_Key k, ZOT_Ref val) {
  if (k >= keyCount()) return -EINVAL;
  propWords(ZOT_ThData_Get())[k + 2] = val;
  return 0;
}

ZOT_ERes ZOT_ThSpecific_Get(ZOT_ThSpecific_Key k, ZOT_Ref *valp) {
  if (!valp) return -EFAULT;
  if (k >= keyCount()) return -EINVAL;
  *valp = propWords(ZOT_ThData_Get())[k + 2];
  return 0;
}

void ZOT_ThSpecificImpl_PropDataDestroy(ZOT_ThData_TRep *td) {
  if (!td) td = ZOT_ThData_Get();
  // Registrations are never changed once made: the destructors run
  // without the lock.
  unsigned n = keyCount();
  ZOT_Ref *w = propWords(td);
  for (unsigned k = 0; k < n; k++) {
    void (*d)(ZOT_Ref) = ZOT_ThSpecificImpl_registrations[k].tsr_destructor;
    if (d) d(w[k + 2]);
    w[k + 2] = nullptr;
  }
}

// ---- dynamic environments ----

FramePtr ZOT_ThDynEnv_Get(void) { return (FramePtr)propWords(ZOT_ThData_Get())[0]; }

void ZOT_ThDynEnv_Set(FramePtr fp) { propWords(ZOT_ThData_Get())[0] = fp; }

void ZOT_ThDynEnvImpl_Damn(FramePtr fp) {
  ZOT_Base_Msg("\nZOT_ThDynEnv_Lookup given a bad DF:\n");
  for (FramePtr p = fp;; p = p->df_link) {
    ZOT_Base_Msg("\t0x%lx\n", (unsigned long)p);
    if (!p || ((uintptr_t)p & (sizeof(long) - 1))) break;
  }
  for (;;) ZOT_Th_Pause(&ZOT_sigset_t_readonlyFull, ZOT_Msec_waitForever);
}

FramePtr ZOT_ThDynEnv_Lookup(ZOT_Ref key, FramePtr fp) {
  for (FramePtr p = fp; p; p = p->df_link) {
    if ((uintptr_t)p & (sizeof(long) - 1)) ZOT_ThDynEnvImpl_Damn(fp);
    if (p->df_key == key) return p;
  }
  return nullptr;
}

FramePtr ZOT_ThDynEnv_FirstCommonParent(FramePtr fp1, FramePtr fp2) {
  long n1 = 0, n2 = 0;
  for (FramePtr p = fp1; p; p = p->df_link) n1++;
  for (FramePtr p = fp2; p; p = p->df_link) n2++;
  for (; n1 > n2; n1--) fp1 = fp1->df_link;
  for (; n2 > n1; n2--) fp2 = fp2->df_link;
  while (fp1 != fp2) {
    fp1 = fp1->df_link;
    fp2 = fp2->df_link;
  }
  return fp1;
}

}  // extern "C"

namespace {

// The root (null) is on every chain.
bool onChain(FramePtr target, FramePtr from) {
  if (!target) return true;
  for (FramePtr p = from; p; p = p->df_link)
    if (p == target) return true;
  return false;
}

bool matches(FramePtr f, ZOT_Ref key) { return !key || f->df_key == key; }

// Rewinds from the current frame cur forward to target (cur is on target's
// chain), outermost frame first.  At most 32 frames are collected at a
// time; when more match, the outer part is rewound first.
ZOT_ERes rewindPart(FramePtr target, FramePtr cur, ZOT_Ref key, ZOT_ThDynEnv_Unwinder rewinder,
                    ZOT_Ref data) {
  constexpr int kBatch = 32;
  FramePtr batch[kBatch];
  int n = 0;
  for (FramePtr p = target; p != cur; p = p->df_link) {
    if (!matches(p, key)) continue;
    if (n == kBatch) {
      ZOT_ERes r = rewindPart(p, cur, key, rewinder, data);
      if (r < 0) return r;
      break;
    }
    batch[n++] = p;
  }
  while (n > 0) {
    FramePtr f = batch[--n];
    ZOT_ThDynEnv_Set(f->df_link);
    if (rewinder) {
      long r = rewinder(f, data);
      if (r < 0) return r;
    }
  }
  ZOT_ThDynEnv_Set(target);
  return 0;
}

}  // namespace

extern "C" {

ZOT_ERes ZOT_ThDynEnv_Unwind(FramePtr target, ZOT_Ref key, ZOT_ThDynEnv_Unwinder unwinder,
                             ZOT_Ref data) {
  FramePtr cur = ZOT_ThDynEnv_Get();
  if (!onChain(target, cur)) return -EINVAL;
  for (FramePtr p = cur; p != target; p = p->df_link) {
    if (!matches(p, key)) continue;
    ZOT_ThDynEnv_Set(p->df_link);
    if (unwinder) {
      long r = unwinder(p, data);
      if (r < 0) return r;
    }
  }
  ZOT_ThDynEnv_Set(target);
  return 0;
}

ZOT_ERes ZOT_ThDynEnv_Rewind(FramePtr target, ZOT_Ref key, ZOT_ThDynEnv_Unwinder rewinder,
                             ZOT_Ref data) {
  FramePtr cur = ZOT_ThDynEnv_Get();
  if (!onChain(cur, target)) return -EINVAL;
  return rewindPart(target, cur, key, rewinder, data);
}

long ZOT_ThDynEnvImpl_UnwinderTo(FramePtr frame, ZOT_Ref) {
  auto *uf = (ZOT_ThDynEnv_UnwindFrameRep *)frame;
  if (uf->uf_unwinder) uf->uf_unwinder(uf->uf_unwinderData);
  return 0;
}

long ZOT_ThDynEnvImpl_RewinderTo(FramePtr frame, ZOT_Ref) {
  auto *uf = (ZOT_ThDynEnv_UnwindFrameRep *)frame;
  if (uf->uf_rewinder) uf->uf_rewinder(uf->uf_rewinderData);
  return 0;
}

ZOT_ERes ZOT_ThDynEnv_UnwindTo(FramePtr target) {
  return ZOT_ThDynEnv_Unwind(target, ZOT_ThDynEnv_unwindFrameKey, ZOT_ThDynEnvImpl_UnwinderTo,
                             nullptr);
}

ZOT_ERes ZOT_ThDynEnv_RewindTo(FramePtr target) {
  return ZOT_ThDynEnv_Rewind(target, ZOT_ThDynEnv_unwindFrameKey, ZOT_ThDynEnvImpl_RewinderTo,
                             nullptr);
}

}  // extern "C"
