// `Action`, `Reason` and `Decision`, the other module-level objects every
// part shares, the torch and numpy probes, and the fast path's reads of them.

#include <span>
#include <utility>

#include "prelude.hpp"
#include "core/records.hpp"

#include "support/classes.hpp"
#include "support/module_attr.hpp"

namespace ostrel::redadara {

namespace {

// enum.Enum(name, [(member, member.lower()), ...]) of this module, with its
// docstring (the functional form takes none).
nb::object make_enum(nb::handle module, const char* enum_name,
                     std::span<const char* const> member_names, const char* doc) {
    nb::list members;
    for (const char* member : member_names) {
        nb::str label(member);
        members.append(nb::make_tuple(label, support::call_method(label, name<"lower">())));
    }
    nb::object enum_class = nb::getattr(global(module, name<"enum">()), "Enum");
    nb::dict kwargs;
    kwargs["module"] = nb::getattr(module, name<"__name__">());
    kwargs["qualname"] = nb::str(enum_name);
    nb::object made = check(
        PyObject_Call(enum_class.ptr(), nb::make_tuple(enum_name, members).ptr(), kwargs.ptr()));
    nb::setattr(made, name<"__doc__">(), nb::str(doc));
    return made;
}

nb::object decision_init(nb::handle, nb::handle self, nb::handle action, nb::handle why) {
    nb::setattr(self, name<"action">(), action);
    nb::setattr(self, name<"reason">(), why);
    return nb::none();
}

PyMethodDef decision_init_def =
    OSTREL_DEF(decision_init, "Decision.__init__", "self, action, reason");

// Decision(Action.LOCAL, reason). While the module binds the class it made,
// unchanged, the object is made directly, as its constructor would make it.
nb::object make_local(nb::handle module, nb::handle why) {
    nb::object action = enum_member<"Action", "LOCAL">(module);
    nb::object cls = global(module, name<"Decision">());
    if (!module_state.decision_class.is_unchanged(cls.ptr())) return cls(action, why);
    nb::object decision = check(PyType_GenericAlloc(module_state.decision_class.type, 0));
    check(PyObject_GenericSetAttr(decision.ptr(), name<"action">().ptr(), action.ptr()));
    check(PyObject_GenericSetAttr(decision.ptr(), name<"reason">().ptr(), why.ptr()));
    return decision;
}

using Local = support::Signed<"_local", "reason", make_local>;

nb::object loaded_torch(nb::handle module) { return loaded_module(module, name<"torch">()); }
nb::object loaded_numpy(nb::handle module) { return loaded_module(module, name<"numpy">()); }

using TorchProbe = support::Signed<"_torch", "", loaded_torch>;
using NumpyProbe = support::Signed<"_numpy", "", loaded_numpy>;

PyMethodDef local_def[] = {
    OSTREL_SIGNED(Local),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef probes[] = {
    OSTREL_SIGNED(TorchProbe),
    OSTREL_SIGNED(NumpyProbe),
    {nullptr, nullptr, 0, nullptr},
};

nb::object exception_class(const char* qualified_name) {
    return check(PyErr_NewException(qualified_name, PyExc_Exception, nullptr));
}

}  // namespace

nb::object loaded_module(nb::handle module, nb::handle key) {
    return support::get_or_none(support::attr(global(module, name<"sys">()), name<"modules">()), key);
}

void add_basics(nb::handle module) {
    // A reserved name that never resolves: no key leaves the machine by default.
    nb::setattr(module, name<"_DEFAULT_API_URL">(), nb::str("https://api.ostrel.example"));
    nb::setattr(module, name<"_UNSET">(), check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
}

void add_records(nb::handle module) {
    nb::setattr(module, name<"Action">(), make_enum(module, "Action", kActions,
                                                   R"(What a decision does with a call: OFFLOAD ("offload") sends it to the
service, LOCAL ("local") runs it in this process.)"));

    nb::setattr(module, name<"Reason">(), make_enum(module, "Reason", kReasons,
                                                   R"(Why a call was decided as it was, each member valued with its lower-case
name.

OFFLOAD_OK goes with every offload decision. A local decision names the
first step that refused the call: POLICY_OFF, NOT_HEAVY, DEMOTED,
NOT_OVERLOADED, UNPROVEN (a relaxed-heavy call whose local run has not yet
taken the minimum time), INCOMPATIBLE (three failed remote runs in a row or
a serialisation error), COOLDOWN (no service client for now), LOOP_HOT
(called too often in a short window), and from the safety chain GENERATOR,
LOCAL_IO, SIDE_EFFECT, SELF_MUTATION, LIVE_CUDA, UNSYNCABLE_MUTATION,
TOO_LARGE and UNPICKLABLE.)"));
    module_state.made_action = global(module, name<"Action">()).release().ptr();
    module_state.made_reason = global(module, name<"Reason">()).release().ptr();

    nb::dict body;
    body["__slots__"] = nb::make_tuple("action", "reason");
    body["__doc__"] = nb::str(R"(The decision on one call: its action (an Action) and its reason (a
Reason).

Decision(action, reason) stores the two without checking them. A decision
has no other attributes, compares equal only to itself and is never changed
after it is made; every offload decision of the process is one shared
object, Decision(Action.OFFLOAD, Reason.OFFLOAD_OK).)");
    nb::object decision = support::make_class(module, "Decision", nb::make_tuple(), body);
    support::add_init(module, decision, &decision_init_def);
    module_state.decision_class.capture(decision, module);
    nb::setattr(module, name<"Decision">(), decision);
    support::add_functions(module, local_def);

    nb::object offload = nb::getattr(global(module, name<"Action">()), "OFFLOAD");
    nb::object ok = nb::getattr(global(module, name<"Reason">()), "OFFLOAD_OK");
    nb::setattr(module, name<"_OFFLOAD">(), global(module, name<"Decision">())(offload, ok));
    nb::setattr(module, name<"_StateSyncError">(), exception_class("ostrel.redadara._StateSyncError"));
    nb::setattr(module, name<"_SubmitError">(), exception_class("ostrel.redadara._SubmitError"));
    // A remote run that changed what the caller cannot get back:
    // _EffectsError(reason, what changed). The call runs locally, and the
    // function stays local with that reason.
    nb::setattr(module, name<"_EffectsError">(), exception_class("ostrel.redadara._EffectsError"));
    // _ChangedMeanwhileError(what changed): another thread changed an
    // argument while the call was away, so its reply is not written. The
    // call runs locally, on the arguments as they now are; the function is
    // not to blame.
    nb::setattr(module, name<"_ChangedMeanwhileError">(),
                exception_class("ostrel.redadara._ChangedMeanwhileError"));
}

void add_probes(nb::handle module) { support::add_functions(module, probes); }

void raise_effects(nb::handle module, nb::handle why, nb::handle what) {
    support::raise_instance(global(module, name<"_EffectsError">())(why, what));
}

nb::object torch_module(nb::handle module) { return support::call_global<TorchProbe>(module); }

nb::object numpy_module(nb::handle module) { return support::call_global<NumpyProbe>(module); }

bool is_own_local(nb::handle fn) { return support::is_own<Local>(fn); }

bool own_records(nb::handle module) {
    return global(module, name<"Action">()).ptr() == module_state.made_action &&
           global(module, name<"Reason">()).ptr() == module_state.made_reason &&
           global(module, name<"Decision">()).ptr() ==
               reinterpret_cast<PyObject*>(module_state.decision_class.type);
}

nb::object read_enum_member(nb::handle module, SeenMember& seen, nb::handle enum_name,
                            nb::handle member) {
    read_kept(seen.kept, [&] {
        nb::object cls = global(module, enum_name);
        if (cls.ptr() != seen.enum_class) {
            nb::object value = nb::getattr(cls, member);
            nb::object old_enum = nb::steal(std::exchange(seen.enum_class, cls.release().ptr()));
            nb::object old_member = nb::steal(std::exchange(seen.member, value.release().ptr()));
        }
        // Kept without a lookup only when the module itself binds the name.
        int own = PyDict_Contains(PyModule_GetDict(module.ptr()), enum_name.ptr());
        check(own);
        return own != 0;
    });
    return nb::borrow(seen.member);
}

nb::object local_decision(nb::handle module, nb::handle why) {
    return support::call_global<Local>(module, why);
}

}  // namespace ostrel::redadara
