// Per-function verdict caches: plain dicts on the monitor, where None means
// "not computed yet". A verdict whose computation raises is not stored.
#pragma once

#include "prelude.hpp"

namespace ostrel::redadara {

// The verdict cached under `sig` in `_predict_cache` (strict) or
// `_relaxed_cache`, or an invalid object when none is.
inline nb::object known_verdict(const support::SelfView& self, nb::handle sig, bool strict) {
    nb::object cache = self.get(strict ? name<"_predict_cache">() : name<"_relaxed_cache">());
    nb::object known = support::get_or_none(cache, sig);
    return known.is_none() ? nb::object() : known;
}

// self.<cache>.get(key)
inline nb::object cached(nb::handle self, nb::handle cache_name, nb::handle key) {
    return support::get_or_none(nb::getattr(self, cache_name), key);
}

// self.<cache>[key] = value
inline void store(nb::handle self, nb::handle cache_name, nb::handle key, nb::handle value) {
    check(PyObject_SetItem(nb::getattr(self, cache_name).ptr(), key.ptr(), value.ptr()));
}

// The verdict under `key` in `cache` (read once by the caller), else
// `compute()` stored and returned.
template <class Compute>
nb::object cached_in(nb::handle cache, nb::handle key, Compute&& compute) {
    nb::object known = support::get_or_none(cache, key);
    if (!known.is_none()) return known;
    nb::object verdict = compute();
    check(PyObject_SetItem(cache.ptr(), key.ptr(), verdict.ptr()));
    return verdict;
}

// The cached verdict under `key`, else `compute()` stored and returned.
template <class Compute>
nb::object cached_verdict(nb::handle self, nb::handle cache_name, nb::handle key,
                          Compute&& compute) {
    nb::object known = cached(self, cache_name, key);
    if (!known.is_none()) return known;
    nb::object verdict = compute();
    store(self, cache_name, key, verdict);
    return verdict;
}

}  // namespace ostrel::redadara
