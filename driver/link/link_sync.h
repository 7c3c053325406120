// Flag accesses shared between a command thread and the standing read's
// completion. The link flags are single bytes written without a lock; these
// helpers make each access one indivisible, ordered step, so that a flag set by
// the listener is seen together with the StatusBuffer contents written before it.
#pragma once

#include "driver/platform/nt_types.h"

inline BOOLEAN LinkReadFlag(const volatile BOOLEAN* Flag) { return __atomic_load_n(Flag, __ATOMIC_SEQ_CST); }

inline void LinkWriteFlag(volatile BOOLEAN* Flag, BOOLEAN Value) { __atomic_store_n(Flag, Value, __ATOMIC_SEQ_CST); }

// Sets the flag and returns its previous value, in one step.
inline BOOLEAN LinkTestAndSetFlag(volatile BOOLEAN* Flag) {
    return __atomic_exchange_n(Flag, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST);
}

// Card state written by the listener at raised IRQL and read by command threads.
inline void LinkWriteState(volatile ULONG* State, ULONG Value) { __atomic_store_n(State, Value, __ATOMIC_SEQ_CST); }
inline ULONG LinkReadState(const volatile ULONG* State) { return __atomic_load_n(State, __ATOMIC_SEQ_CST); }

// The waiting command's event: changed under LinkLock, but read by tests and
// diagnostics without it, so every access is one indivisible step as well.
inline PKEVENT LinkExchangeEvent(PKEVENT volatile* Slot, PKEVENT Value) {
    return __atomic_exchange_n(Slot, Value, __ATOMIC_SEQ_CST);
}
inline PKEVENT LinkReadEvent(PKEVENT const volatile* Slot) { return __atomic_load_n(Slot, __ATOMIC_SEQ_CST); }
