// An instance's attributes as its class holds them: in its instance
// dictionary, or in the slots its classes declare. Reading them runs none of
// the program's code (a slot is read through its member descriptor).
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// The attribute `attribute` of `obj`: its instance dictionary's entry, else
// the value of a slot of that name that one of its classes declares; null
// where neither holds one (a slot left unset among them).
nanobind::object instance_attribute(nanobind::handle obj, nanobind::handle attribute);

// The values of the attributes of `obj`, an instance written back attribute
// by attribute: its instance dictionary's, then those of the slots its
// classes declare that are set; none when it has no instance dictionary.
nanobind::list instance_values(nanobind::handle obj);

}  // namespace ostrel::redadara
