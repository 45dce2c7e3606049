// Source cache and heaviness prediction: whether a function does heavy work,
// from its source text, its name and the libraries it reaches. Each verdict
// is computed once per signature key.

#include "prelude.hpp"
#include "analysis/token_scan.hpp"
#include "analysis/verdict_cache.hpp"
#include "interception/sig_key.hpp"
#include "methods.hpp"
#include "parts.hpp"

namespace ostrel::redadara {

namespace {

// These are plain substring tests on the whole text, so a match in a string or a comment counts
// too. A "for " needs "range(" or "enumerate(" somewhere in the source, not necessarily on the
// same line: "for x in items" alone is no hit, while "while " is enough by itself.
bool loop_hit(nb::handle src) {
    return contains(src, nb::str("while ")) ||
           (contains(src, nb::str("for ")) &&
            (contains(src, nb::str("range(")) || contains(src, nb::str("enumerate("))));
}

// Source that cannot be had, as for a builtin, becomes the empty string, in which the loop test
// finds nothing. Any exception other than the three listed goes on to the caller.
nb::object safe_getsource(nb::handle module, nb::handle func) {
    try {
        nb::object getsource = nb::getattr(global(module, name<"inspect">()), "getsource");
        return support::call(getsource, func);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError) &&
            !e.matches(PyExc_IndexError))
            throw;
        return nb::object(nb::str(""));
    }
}

nb::object module_root_heavy(nb::handle module, nb::handle obj) {
    // A module counts by its own name, anything else by its defining module.
    bool is_module = truthy(nb::getattr(global(module, name<"inspect">()), "ismodule")(obj));
    nb::object label = attr_or(obj, is_module ? name<"__name__">() : name<"__module__">(),
                               nb::str(""));
    // `__module__` can be None or some other non-string on unusual objects; those and an empty
    // name count as not heavy, before `partition` is called on them.
    if (!PyUnicode_Check(label.ptr()) || !truthy(label)) return nb::object(nb::bool_(false));
    // Only the top-level package is compared: "numpy.linalg" gives "numpy", and a name without a
    // dot gives itself.
    nb::object root = nb::getattr(label, name<"partition">())(".")[0];
    return nb::object(nb::bool_(contains(global(module, name<"_HEAVY_ROOTS">()), root)));
}

// Whether `_module_root_heavy(obj)` holds; its failures only skip the object.
bool root_heavy_or_skip(nb::handle module, nb::handle obj) {
    return support::on_exception(
        [&] { return truthy(global(module, name<"_module_root_heavy">())(obj)); },
        [] { return false; });
}

// Looks in two passes at the objects the code can reach: the names in `co_names` found in the
// function's globals, then the contents of its closure cells. The first heavy one ends the search.
// A callable without `__code__` has nothing to look through and gives False.
nb::object refs_heavy_lib(nb::handle module, nb::handle func) {
    nb::object no = nb::bool_(false), yes = nb::bool_(true);
    nb::object code = attr_or(func, name<"__code__">(), Py_None);
    if (code.is_none()) return no;
    nb::object globs = attr_or(func, name<"__globals__">(), Py_None);
    if (!PyDict_Check(globs.ptr())) globs = nb::dict();
    nb::object cap = global(module, name<"_GLOBAL_SCAN_CAP">());
    // One count over both passes: exactly the first `cap` names are looked at.
    nb::object seen = nb::int_(0);
    // With a cap of 3 and two entries in `co_names`, one free variable is still looked at, and the
    // next ends the search with False. Names that are skipped below have already used up their
    // place.
    auto under_cap = [&] {
        if (seen >= cap) return false;
        seen += nb::int_(1);
        return true;
    };
    for (nb::handle global_name : nb::getattr(code, name<"co_names">())) {
        if (!under_cap()) return no;
        nb::object obj = call_method(globs, name<"get">(), global_name);
        // `co_names` also lists attribute names and builtins, which the globals usually lack; they
        // are passed over like a global bound to None.
        if (obj.is_none()) continue;
        if (root_heavy_or_skip(module, obj)) return yes;
    }
    nb::object closure = attr_or(func, name<"__closure__">(), Py_None);
    if (!truthy(closure)) closure = nb::tuple();
    nb::object pairs = nb::borrow(reinterpret_cast<PyObject*>(&PyZip_Type))(
        nb::getattr(code, name<"co_freevars">()), closure);
    for (nb::handle pair : pairs) {
        if (!under_cap()) return no;
        nb::object obj;
        // Reading a cell whose variable has no value yet raises ValueError, so that one variable
        // is skipped and the scan goes on.
        try {
            obj = nb::getattr(pair[1], name<"cell_contents">());
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;  // an empty cell
            continue;
        }
        if (root_heavy_or_skip(module, obj)) return yes;
    }
    return no;
}

// A library token in the text settles the answer without touching the cache. Otherwise the slower
// scan of references runs under the signature key, and an exception in it becomes False inside the
// computation, so the cache is handed an ordinary verdict.
nb::object lib_hit(nb::handle module, nb::handle self, nb::handle func, nb::handle src) {
    if (tokens_hit<"_HEAVY_LIBS">(module, src)) return nb::object(nb::bool_(true));
    return cached_verdict(self, name<"_libref_cache">(), sig_key(module, func), [&] {
        return support::on_exception(
            [&] { return global(module, name<"_refs_heavy_lib">())(func); },
            [] { return nb::object(nb::bool_(false)); });
    });
}

// The four tests of both verdicts, run in their order.
struct Evidence {
    bool library, compute, named, loop;
};

// Source and library test go through the attributes of `self`, so an override there takes effect.
// All four tests run even when an earlier one would settle the verdict.
Evidence gather(nb::handle module, nb::handle self, nb::handle func) {
    nb::object src = call_method(self, name<"_get_src">(), func);
    Evidence found{};
    found.library = truthy(nb::getattr(self, name<"_lib_hit">())(func, src));
    found.compute = tokens_hit<"_COMPUTE_TOKENS">(module, src);
    // Lowercased before the token search, so "Train_Step" is tested as "train_step"; an object
    // without a name is tested as the empty string.
    nb::object label = call_method(attr_or(func, name<"__name__">(), nb::str("")), name<"lower">());
    found.named = tokens_hit<"_NAME_TOKENS">(module, label);
    found.loop = loop_hit(src);
    return found;
}

// The evidence is gathered only when the named cache has no entry. The two verdicts need separate
// cache names, since the same function can get different answers from them.
template <bool (*Verdict)(const Evidence&)>
nb::object verdict(nb::handle module, nb::handle self, nb::handle func, nb::handle cache_name) {
    return cached_verdict(self, cache_name, sig_key(module, func), [&] {
        return nb::object(nb::bool_(Verdict(gather(module, self, func))));
    });
}

// A library hit alone is relaxed but not strict, and so is a loop in a function with a telling
// name but no library. Whatever passes the strict rule passes the relaxed one, as both accept a
// library hit with other evidence.
bool strict(const Evidence& e) { return e.library && (e.compute || e.named || e.loop); }
bool relaxed(const Evidence& e) { return e.library || (e.loop && (e.compute || e.named)); }

}  // namespace

nb::object get_src(nb::handle module, nb::handle self, nb::handle func) {
    return cached_verdict(self, name<"_src_cache">(), sig_key(module, func), [&] {
        return global(module, name<"_safe_getsource">())(func);
    });
}

nb::object relaxed_heavy(nb::handle module, nb::handle self, nb::handle func) {
    return verdict<relaxed>(module, self, func, name<"_relaxed_cache">());
}

nb::object predict_heavy(nb::handle module, nb::handle self, nb::handle func) {
    return verdict<strict>(module, self, func, name<"_predict_cache">());
}

// The code above looks these functions up in the module by the names given here, so a rename must
// be made in both places. The null entry ends the table.
PyMethodDef analysis_functions[] = {
    OSTREL_DEF(safe_getsource, "_safe_getsource", "func"),
    OSTREL_DEF(refs_heavy_lib, "_refs_heavy_lib", "func"),
    OSTREL_DEF(module_root_heavy, "_module_root_heavy", "obj"),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef monitor_heaviness_methods[] = {
    OSTREL_SIGNED(methods::GetSrc),
    OSTREL_METHOD(lib_hit, "_RedadaraMonitor._lib_hit", "func, src"),
    OSTREL_SIGNED(methods::PredictHeavy),
    OSTREL_SIGNED(methods::RelaxedHeavy),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara
