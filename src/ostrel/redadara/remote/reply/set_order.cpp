// A set built to iterate in a given order. A set iterates its table slot
// by slot, so the order is the members' slots: each member is put where the
// worker's order needs it by the interpreter's own insertion, with
// stand-ins (integers whose hash is the slot they are to take) filling the
// slots its probe would stop at first, and the stand-ins removed once every
// member is placed. This follows CPython 3.13's probing (Objects/setobject.c:
// LINEAR_PROBES slots in a row, then a jump perturbed by the hash), which is
// the interpreter this module is built for.
//
// Where the worker sent each member's slot, its table is built again as it
// was: a stand-in on every slot that a member's probe passes on the way to
// its own and that no member holds (the worker had a removed member there),
// and each member inserted after the members whose slots its probe passes.
// Otherwise (no slots, or slots the members' hashes here do not reach, as
// strings hashed with another seed) each member takes the first slot past
// the one before it that its probe reaches; that can overfill a table, and
// a table that cannot be reached within its fill limit falls back to a
// plain set.

#include "remote/reply/set_order.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "prelude.hpp"

namespace ostrel::redadara {

namespace {

constexpr std::size_t kLinearProbes = 9;
constexpr unsigned kPerturbShift = 5;
constexpr std::size_t kSmallTable = 8;  // PySet_MINSIZE
// Tables up to this size (or sixteen slots a member) are built as large as
// the worker's; a few members left in a vast table take a smaller one.
constexpr std::size_t kLargestRebuilt = 1 << 16;
// Reaching a table takes a dict of a quarter of its slots for a moment: a
// set of more members than fit one of this size is built plainly.
constexpr std::size_t kLargestTable = 1 << 22;

// One insertion of the plan: a member (its index in the order) or a
// stand-in for a slot.
struct Step {
    bool stand_in;
    std::size_t value;  // the member's index, or the slot
};

// Whether a table of `size` slots takes `fill` entries without growing: an
// insertion that leaves fill * 5 >= mask * 3 grows it.
constexpr bool fits(std::size_t size, std::size_t fill) { return fill * 5 < (size - 1) * 3; }

// The table size CPython gives a set made from a dict of `keys` keys: it is
// sized once, before any key goes in, when the keys would not fit the
// smallest table, to the smallest power of two above twice their number.
constexpr std::size_t table_for_dict_of(std::size_t keys) {
    if (fits(kSmallTable, keys)) return kSmallTable;
    std::size_t size = kSmallTable;
    while (size <= 2 * keys) size *= 2;
    return size;
}

// The fewest keys a set made from a dict does not take into the smallest
// table (5).
constexpr std::size_t kFewestResized = [] {
    std::size_t keys = 0;
    while (fits(kSmallTable, keys)) ++keys;
    return keys;
}();

// The numbers of keys of a dict that a set made from it takes into a table
// of `size` slots, larger than the smallest: the smallest power of two
// above 2n is `size` from n = size / 4 to size / 2 - 1, and n must be too
// many for the smallest table.
constexpr std::size_t fewest_keys_for(std::size_t size) {
    return std::max(size / 4, kFewestResized);
}
constexpr std::size_t most_keys_for(std::size_t size) { return size / 2 - 1; }

static_assert([] {
    for (std::size_t size = 2 * kSmallTable; size <= kLargestTable; size *= 2) {
        std::size_t fewest = fewest_keys_for(size), most = most_keys_for(size);
        if (table_for_dict_of(fewest) != size || table_for_dict_of(fewest - 1) == size ||
            table_for_dict_of(most) != size || table_for_dict_of(most + 1) == size)
            return false;
    }
    return true;
}());

// Calls `visit(slot)` for each slot of the probe sequence of `hash` in a
// table of `size` slots until it returns true; false when the sequence has
// gone round the table a few times (it visits every slot within a few
// rounds) without that.
template <class Visit>
bool probe(Py_hash_t hash_value, std::size_t size, Visit visit) {
    const std::size_t mask = size - 1;
    auto hash = static_cast<std::size_t>(hash_value);
    std::size_t perturb = hash, i = hash & mask, looked = 0;
    while (true) {
        std::size_t probes = i + kLinearProbes <= mask ? kLinearProbes : 0;
        for (std::size_t j = 0; j <= probes; ++j) {
            if (++looked > 16 * size + 256) return false;
            if (visit(i + j)) return true;
        }
        perturb >>= kPerturbShift;
        i = (i * 5 + 1 + perturb) & mask;
    }
}

// The insertions that leave every member at a slot after the one before it
// in a table of `size` slots, or nothing when they would overfill it.
std::optional<std::vector<Step>> plan_for(const std::vector<Py_hash_t>& hashes, std::size_t size) {
    std::vector<std::uint8_t> taken(size, 0);
    std::vector<Step> steps;
    std::size_t after = 0;  // the slots from here on are free to take
    for (std::size_t m = 0; m < hashes.size(); ++m) {
        std::size_t slot = 0;
        bool found = probe(hashes[m], size, [&](std::size_t at) {
            if (taken[at]) return false;
            if (at >= after) return slot = at, true;
            taken[at] = 1;
            steps.push_back({true, at});
            return false;
        });
        if (!found) return std::nullopt;
        taken[slot] = 1;
        after = slot + 1;
        steps.push_back({false, m});
        if (!fits(size, steps.size())) return std::nullopt;
    }
    return steps;
}

// The insertions that put each member on its slot of the worker's table
// of `size` slots (`slots`, rising in the members' order), or nothing when
// a member's probe here does not reach its slot, the members' probes pass
// each other's slots both ways, or the stand-ins would overfill the table.
std::optional<std::vector<Step>> exact_plan(const std::vector<Py_hash_t>& hashes,
                                            const std::vector<std::size_t>& slots,
                                            std::size_t size) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> holder(size, kNone);
    for (std::size_t m = 0; m < slots.size(); ++m) holder[slots[m]] = m;
    std::vector<std::uint8_t> stand_in(size, 0);
    std::vector<std::vector<std::size_t>> before(hashes.size());  // members to insert first
    std::size_t stand_ins = 0;
    for (std::size_t m = 0; m < hashes.size(); ++m) {
        bool reached = probe(hashes[m], size, [&](std::size_t at) {
            if (at == slots[m]) return true;
            if (holder[at] != kNone) {
                before[m].push_back(holder[at]);
            } else if (!stand_in[at]) {
                stand_in[at] = 1;
                ++stand_ins;
            }
            return false;
        });
        if (!reached || !fits(size, stand_ins + hashes.size())) return std::nullopt;
    }
    std::vector<Step> steps;
    steps.reserve(stand_ins + hashes.size());
    for (std::size_t at = 0; at < size; ++at)
        if (stand_in[at]) steps.push_back({true, at});
    // Members after those they wait for, depth first without recursion: 0
    // not met, 1 on the path, 2 placed.
    std::vector<std::uint8_t> state(hashes.size(), 0);
    std::vector<std::pair<std::size_t, std::size_t>> path;  // member, next to look at
    for (std::size_t root = 0; root < hashes.size(); ++root) {
        if (state[root]) continue;
        state[root] = 1;
        path.push_back({root, 0});
        while (!path.empty()) {
            auto& [m, next] = path.back();
            if (next < before[m].size()) {
                std::size_t first = before[m][next++];
                if (state[first] == 1) return std::nullopt;  // each waits for the other
                if (state[first] == 0) {
                    state[first] = 1;
                    path.push_back({first, 0});
                }
                continue;
            }
            state[m] = 2;
            steps.push_back({false, m});
            path.pop_back();
        }
    }
    return steps;
}

// Integers that no member's hash equals (so no member is ever compared with
// one), each new, whose hash, the integer itself, lands on a chosen slot.
class StandIns {
public:
    StandIns(const std::vector<Py_hash_t>& hashes, std::size_t size)
        : members_(hashes.begin(), hashes.end()), size_(size) {}

    nb::object at(std::size_t slot) {
        std::size_t value;
        do value = slot + size_ * ++round_;
        while (members_.count(static_cast<Py_hash_t>(value)));
        return check(PyLong_FromSize_t(value));
    }

private:
    std::unordered_set<Py_hash_t> members_;
    std::size_t size_, round_ = 0;
};

// The set the plan builds in a table of `size` slots. A table larger than
// the smallest is reached in one step: the set is made from a dict of the
// plan's first entries, as many as a table of `size` takes at most, with
// stand-ins after them where the plan is shorter than the fewest it takes.
nb::object build(nb::handle members, const std::vector<Py_hash_t>& hashes,
                 const std::vector<Step>& plan, std::size_t size) {
    StandIns stand_ins(hashes, size);
    std::vector<nb::object> placed;  // the stand-ins, removed at the end
    auto entry = [&](const Step& step) {
        if (!step.stand_in) return nb::borrow(PyTuple_GET_ITEM(members.ptr(), step.value));
        placed.push_back(stand_ins.at(step.value));
        return placed.back();
    };
    std::size_t first = 0;
    nb::object made;
    if (size == kSmallTable) {
        made = check(PySet_New(nullptr));
    } else {
        nb::dict sized;
        for (; first < plan.size() && first < most_keys_for(size); ++first)
            check(PyDict_SetItem(sized.ptr(), entry(plan[first]).ptr(), Py_None));
        for (std::size_t n = first; n < fewest_keys_for(size); ++n) {
            placed.push_back(stand_ins.at(n & (size - 1)));
            check(PyDict_SetItem(sized.ptr(), placed.back().ptr(), Py_None));
        }
        made = check(PySet_New(sized.ptr()));
    }
    for (std::size_t n = first; n < plan.size(); ++n) check(PySet_Add(made.ptr(), entry(plan[n]).ptr()));
    for (const nb::object& stand_in : placed) check(PySet_Discard(made.ptr(), stand_in.ptr()));
    return made;
}

// The worker's slots of the members, when they are what a table of `size`
// slots can hold in the members' order: rising, one a member.
std::optional<std::vector<std::size_t>> sent_slots(nb::handle slots, std::size_t count, std::size_t size) {
    if (!PyTuple_Check(slots.ptr()) || static_cast<std::size_t>(PyTuple_GET_SIZE(slots.ptr())) != count)
        return std::nullopt;
    std::vector<std::size_t> out;
    out.reserve(count);
    for (std::size_t m = 0; m < count; ++m) {
        PyObject* item = PyTuple_GET_ITEM(slots.ptr(), m);
        std::size_t slot = PyLong_Check(item) ? PyLong_AsSize_t(item) : size;
        if (PyErr_Occurred()) PyErr_Clear();
        if (slot >= size || (!out.empty() && slot <= out.back())) return std::nullopt;
        out.push_back(slot);
    }
    return out;
}

}  // namespace

nb::object ordered_set(nb::handle members, nb::handle table_size, nb::handle slots) {
    if (!PyTuple_Check(members.ptr())) support::raise(PyExc_TypeError, "a set's members come as a tuple");
    std::size_t count = static_cast<std::size_t>(PyTuple_GET_SIZE(members.ptr()));
    std::size_t size = PyLong_Check(table_size.ptr()) ? PyLong_AsSize_t(table_size.ptr()) : 0;
    if (PyErr_Occurred()) PyErr_Clear();
    bool sane = size >= kSmallTable && (size & (size - 1)) == 0 && fits(size, count) &&
                fits(kLargestTable, count);
    std::vector<Py_hash_t> hashes;
    hashes.reserve(count);
    for (std::size_t m = 0; sane && m < count; ++m) {
        Py_hash_t hash = PyObject_Hash(PyTuple_GET_ITEM(members.ptr(), m));
        if (hash == -1) throw nb::python_error();
        hashes.push_back(hash);
    }
    if (sane) {
        std::size_t limit = std::min(std::max(kLargestRebuilt, 16 * count), kLargestTable);
        if (size <= limit)
            if (auto sent = sent_slots(slots, count, size))
                if (auto plan = exact_plan(hashes, *sent, size))
                    return build(members, hashes, *plan, size);
        // The worker's size first, else the smallest that holds them, each
        // size then doubled while no plan fits.
        std::size_t start = size;
        if (start > limit)
            for (start = kSmallTable; !fits(start, count); start *= 2) {
            }
        for (std::size_t tried = start; tried <= limit && tried <= 4 * start; tried *= 2)
            if (auto plan = plan_for(hashes, tried)) return build(members, hashes, *plan, tried);
    }
    return check(PySet_New(members.ptr()));
}

}  // namespace ostrel::redadara
