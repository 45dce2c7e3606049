// The hot-loop guard: each function's call times in `_recent_calls`, pruned
// from the front once older than the window, and counted against the limit.
//
// A tight loop makes hundreds of thousands of calls a second, and a list of
// every call time of the window grows by as many, with each expired time
// removed from its front. The list is therefore kept short: once it holds
// more than twice the times the count needs, its older part is replaced by
// the largest time in it (the latest, unless the clock went back; a NaN,
// never pruned, when there is one). That time leaves the front exactly when
// every time it stands for would have left it, and until then the count
// still exceeds the limit the list was cut for. The list's last entries are
// the function's latest call times, as ever. Only a limit raised above the
// one of the last cut, while a replaced time is within the window, counts
// the replaced times as one.
//
// The sequence runs without calling into Python for plain float and int
// times and settings, so concurrent calls of one function never interleave.

#include <cmath>

#include "prelude.hpp"
#include "decision/hot_loop.hpp"
#include "support/numbers.hpp"

namespace ostrel::redadara {

namespace {

// recents = table.setdefault(sig, []), the list made only when absent.
nb::object recent_times(nb::handle table, nb::handle sig) {
    if (!PyDict_CheckExact(table.ptr()))
        return call_method(table, name<"setdefault">(), sig, nb::list());
    PyObject* found = nullptr;
    check(PyDict_GetItemRef(table.ptr(), sig.ptr(), &found));
    if (!found) check(PyDict_SetDefaultRef(table.ptr(), sig.ptr(), nb::list().ptr(), &found));
    return nb::steal(found);
}

nb::object difference(nb::handle a, nb::handle b) {
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
        return check(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a.ptr()) - PyFloat_AS_DOUBLE(b.ptr())));
    return check(PyNumber_Subtract(a.ptr(), b.ptr()));
}

// while recents and recents[0] < cutoff: del recents[0]
// A run of plain floats before the cutoff goes in one deletion; any other
// comparison may run code, and sees the list as the loop would leave it.
void prune_front(nb::handle recents, nb::handle cutoff) {
    PyObject* list = recents.ptr();
    auto drop = [&](Py_ssize_t count) {
        if (count) check(PyList_SetSlice(list, 0, count, nullptr));
    };
    bool native = PyFloat_CheckExact(cutoff.ptr());
    double limit = native ? PyFloat_AS_DOUBLE(cutoff.ptr()) : 0.0;
    Py_ssize_t expired = 0;
    while (expired < PyList_GET_SIZE(list)) {
        PyObject* first = PyList_GET_ITEM(list, expired);
        if (native && PyFloat_CheckExact(first)) {
            if (!(PyFloat_AS_DOUBLE(first) < limit)) break;
            ++expired;
            continue;
        }
        drop(expired);
        expired = 0;
        nb::object front = nb::borrow(first);  // held while the comparison runs
        if (!support::less(front, cutoff)) return;
        check(PySequence_DelItem(list, 0));  // an IndexError when the comparison emptied it
    }
    drop(expired);
}

// How many latest times keep the count above `limit`; 0 when that is not
// known for sure (a limit other than a plain int or float, NaN, or too
// large to matter), and the list is then never cut.
Py_ssize_t times_needed(nb::handle limit) {
    constexpr long long too_large = PY_SSIZE_T_MAX / 4;
    if (PyLong_CheckExact(limit.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (overflow > 0 || n >= too_large) return 0;
        return overflow < 0 || n < 0 ? 1 : static_cast<Py_ssize_t>(n) + 1;
    }
    if (PyFloat_CheckExact(limit.ptr())) {
        double n = PyFloat_AS_DOUBLE(limit.ptr());
        if (std::isnan(n) || n >= static_cast<double>(too_large)) return 0;
        return n < 0 ? 1 : static_cast<Py_ssize_t>(std::floor(n)) + 1;
    }
    return 0;
}

// Replaces all but the latest `kept` times by the largest of them, once
// the list holds more than twice as many; only plain floats and ints,
// whose comparisons run no code.
void cut_older_times(nb::handle recents, Py_ssize_t kept) {
    PyObject* list = recents.ptr();
    Py_ssize_t older = PyList_GET_SIZE(list) - kept;
    if (kept == 0 || older <= kept + 1) return;
    PyObject* latest = nullptr;
    bool never_pruned = false;
    for (Py_ssize_t i = 0; i < older; ++i) {
        PyObject* time = PyList_GET_ITEM(list, i);
        bool is_float = PyFloat_CheckExact(time);
        if (!is_float && !PyLong_CheckExact(time)) return;
        if (never_pruned) continue;
        if (is_float && std::isnan(PyFloat_AS_DOUBLE(time))) {
            latest = time;
            never_pruned = true;
        } else if (!latest || support::greater(time, latest)) {
            latest = time;
        }
    }
    nb::object stand_in = nb::borrow(latest);
    check(PyList_SetSlice(list, 1, older, nullptr));
    check(PyList_SetItem(list, 0, stand_in.release().ptr()));
}

}  // namespace

bool loop_hot(nb::handle module, const support::SelfView& self, nb::handle sig) {
    nb::object now = self.get(name<"_clock">())();
    nb::object recents = recent_times(self.get(name<"_recent_calls">()), sig);
    if (!PyList_CheckExact(recents.ptr())) {
        // Another sequence put there by a program: the steps as written.
        call_method(recents, name<"append">(), now);
        nb::object cutoff = now - global(module, name<"_LOOP_HOT_WINDOW">());
        while (truthy(recents) && recents[0] < cutoff) nb::del(recents[0]);
        return nb::int_(support::length(recents)) > global(module, name<"_LOOP_HOT_MAX">());
    }
    check(PyList_Append(recents.ptr(), now.ptr()));
    prune_front(recents, difference(now, global(module, name<"_LOOP_HOT_WINDOW">())));
    nb::object limit = global(module, name<"_LOOP_HOT_MAX">());
    bool hot = support::greater(nb::int_(PyList_GET_SIZE(recents.ptr())), limit);
    cut_older_times(recents, times_needed(limit));
    return hot;
}

}  // namespace ostrel::redadara
