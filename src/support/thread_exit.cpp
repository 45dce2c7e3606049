// The personality filter that parks threads the exiting interpreter ends;
// see thread_exit.hpp. Linked into every module once.
//
// Every frame of this module that has something to run while unwinding
// names `__gxx_personality_v0` as its personality routine. The definition
// below is hidden, so the static linker binds all of them to it, whatever
// the process loads; it forwards to the C++ runtime's routine of that name.

#include <Python.h>
#include <dlfcn.h>
#include <unwind.h>

#include "support/thread_exit.hpp"

namespace {

using Personality = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class,
                                            _Unwind_Exception*, _Unwind_Context*);

// Resolved when the module is loaded, before any exception can pass.
const Personality cxx_personality =
    reinterpret_cast<Personality>(dlsym(RTLD_NEXT, "__gxx_personality_v0"));

// A forced unwind of a thread without a thread state during finalization:
// CPython's take_gil ending a thread that wanted the GIL back. Each test
// reads a thread-local or a process-wide flag and needs no GIL.
bool ended_by_exiting_interpreter(_Unwind_Action actions) {
    return (actions & _UA_FORCE_UNWIND) && !PyThreadState_GetUnchecked() &&
           (Py_IsFinalizing() || !Py_IsInitialized());
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code __gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
    _Unwind_Exception* exception, _Unwind_Context* context) {
    if (ended_by_exiting_interpreter(actions)) ostrel::support::park_exiting_thread();
    return cxx_personality(version, actions, exception_class, exception, context);
}

bool ostrel::support::exit_unwinding_ready() noexcept { return cxx_personality != nullptr; }
