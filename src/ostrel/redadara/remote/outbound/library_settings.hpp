// The settings of the libraries programs change most, as an offloaded call
// carries them: every pandas option, matplotlib's rcParams, scikit-learn's
// config of the calling thread, torch's threads, default dtype, grad mode
// and deterministic flag, and scipy.special's error state. Only what the
// program has set otherwise than the library's own defaults travels (but
// torch's threads and scipy.special's state, which have no defaults known
// here), each library only while it is loaded here.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// {library: {setting: value}} of the loaded libraries whose settings differ
// from their defaults (run/carried_libraries.py applies them). A library's
// differing settings are worked out again only when its values changed
// since the last call: the same objects come back until then.
nanobind::object library_settings(nanobind::handle module);

// Whether `value` is made of plain values only (None, numbers, strings,
// bytes, and lists, tuples and dicts of them): equal such values pickle
// alike.
bool plain_value(nanobind::handle value);

}  // namespace ostrel::redadara
