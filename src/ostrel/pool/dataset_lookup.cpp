// fetch_dataset_entries: a team pool dataset named by identifier or name,
// read as a list of {"relpath", "sha256", "size"} entries.

#include "prelude.hpp"
#include "functions.hpp"
#include "request_frame.hpp"

namespace ostrel::pool {

namespace {

using support::raise;
using support::to_int;

// Uses the record's own `get`, so for a dict a missing key and a null value both come back as
// None.
nb::object member(nb::handle record, nb::handle key) {
    return call_method(record, name<"get">(), key);
}

// For a dict the fallback stands in only for a missing key; a key present with a null value still
// gives None.
nb::object member_or(nb::handle record, nb::handle key, nb::handle fallback) {
    return nb::getattr(record, name<"get">())(key, fallback);
}

// Takes the truth of whatever `==` returns. Unlike PyObject_RichCompareBool, it does not treat
// identical objects as equal without asking them.
bool equal(nb::handle a, nb::handle b) {
    return truthy(check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// The first dataset whose "id" equals `wanted`, or else whose lower-cased
// name does; a dataset earlier in the list wins either way.
nb::object find_dataset(nb::handle datasets, nb::handle wanted) {
    // Stays invalid until a name has to be compared, then is computed once. An identifier match on
    // the first dataset therefore never calls `lower()` on the wanted value.
    nb::object wanted_lower;
    for (nb::handle dataset : datasets) {
        // Both tests run on one dataset before the next is looked at. For "abc", a first dataset
        // named "ABC" wins over a second whose id is "abc".
        if (equal(member(dataset, name<"id">()), wanted)) return nb::borrow(dataset);
        nb::object dataset_name = member(dataset, name<"name">());
        // A null name is compared as an empty string, as None has no `lower()`.
        if (!truthy(dataset_name)) dataset_name = nb::str("");
        if (!wanted_lower.is_valid()) wanted_lower = call_method(wanted, name<"lower">());
        if (equal(call_method(dataset_name, name<"lower">()), wanted_lower))
            return nb::borrow(dataset);
    }
    return nb::none();
}

// Lists the names on offer, so that the caller can spot a misspelling. A dataset without a name
// appears as "?", and an empty listing as "(none)".
[[noreturn]] void not_found(nb::handle datasets, nb::handle wanted) {
    nb::list names;
    for (nb::handle dataset : datasets) {
        nb::object dataset_name = member(dataset, name<"name">());
        names.append(truthy(dataset_name) ? dataset_name : nb::str("?"));
    }
    // Sorted by Python's string order, in which capitals come before small letters.
    check(PyList_Sort(names.ptr()));
    nb::object available =
        names.size() ? check(PyUnicode_Join(nb::str(", ").ptr(), names.ptr())) : nb::str("(none)");
    raise(PyExc_RuntimeError, "Team pool dataset %R not found. Available: %S", wanted.ptr(),
          available.ptr());
}

// Renames `size_bytes` to `size` and fills the gaps: a missing or empty path becomes the digest,
// and a missing size becomes 0. A size given as "12" becomes the integer 12.
nb::dict entry(nb::handle blob, nb::handle sha256) {
    nb::object relpath = member(blob, name<"relpath">());
    nb::object size = member(blob, name<"size_bytes">());
    nb::dict out;
    out[name<"relpath">()] = truthy(relpath) ? relpath : nb::borrow(sha256);
    out[name<"sha256">()] = sha256;
    out[name<"size">()] = truthy(size) ? to_int(size) : nb::int_(0);
    return out;
}

// Works in two steps, since the listing serves to find the identifier and the files are read from
// the dataset itself. The digest filter runs last and decides whether anything is left to return.
nb::object fetch_dataset_entries(nb::handle module, nb::handle name_or_id, nb::handle org_id,
                                 nb::handle api_key, nb::handle api_url, nb::handle timeout) {
    // Both requests get the caller's four keyword arguments.
    nb::dict passed;
    passed[name<"org_id">()] = org_id;
    passed[name<"api_key">()] = api_key;
    passed[name<"api_url">()] = api_url;
    passed[name<"timeout">()] = timeout;

    // Looked up in the module at each call, as is get_dataset below, so a replacement assigned
    // there is used.
    nb::object list_datasets = global(module, name<"list_datasets">());
    nb::object listing =
        check(PyObject_Call(list_datasets.ptr(), nb::tuple().ptr(), passed.ptr()));
    nb::object datasets = member_or(listing, name<"datasets">(), nb::list());

    nb::object match = find_dataset(datasets, name_or_id);
    // A dataset matched by name but with a null id is also reported as not found, because the
    // second request needs an identifier.
    nb::object dataset_id = match.is_none() ? nb::none() : nb::object(match[name<"id">()]);
    if (dataset_id.is_none()) not_found(datasets, name_or_id);

    nb::object get_dataset = global(module, name<"get_dataset">());
    nb::object dataset = check(
        PyObject_Call(get_dataset.ptr(), nb::make_tuple(dataset_id).ptr(), passed.ptr()));

    nb::list entries;
    for (nb::handle blob : member_or(dataset, name<"blobs">(), nb::list())) {
        nb::object sha256 = member(blob, name<"sha256">());
        // A blob without a digest is skipped, as the digest is both a required member and the
        // fallback path.
        if (truthy(sha256)) entries.append(entry(blob, sha256));
    }
    // Tested after filtering, so a dataset whose blobs all lack a digest raises as well, and
    // callers never receive an empty list.
    if (!entries.size())
        raise(PyExc_RuntimeError,
              "Team pool dataset %R contains no files; contribute data to it first.",
              name_or_id.ptr());
    return entries;
}

}  // namespace

// The text signature here and the C++ parameter list describe the same arguments in the same
// order, so a change to one needs the same change in the other.
PyMethodDef dataset_functions[] = {
    OSTREL_DEF(fetch_dataset_entries, "fetch_dataset_entries",
                    "name_or_id, *, " OSTREL_POOL_CREDENTIALS ", timeout=30.0",
                    R"(Find a team pool dataset by identifier or name and list its files.

Calls list_datasets(), takes the first dataset whose "id" equals name_or_id
or whose name equals it ignoring letter case (nothing is trimmed), then
reads it with get_dataset(). The four keyword arguments go to both calls.

Args:
    name_or_id: the dataset's identifier or its name.
)" OSTREL_POOL_CREDENTIALS_DOC R"(
Returns:
    A non-empty list of {"relpath": ..., "sha256": ..., "size": ...} in the
    dataset's order: "relpath" falls back to the digest, "size" is an int
    (0 when the service gives none); blobs without a digest are left out.

Raises:
    RuntimeError: no dataset matches ("Team pool dataset ... not found.
        Available: <names>"), or the dataset holds no files.
)" OSTREL_POOL_REQUEST_RAISES_DOC),
    {},
};

}  // namespace ostrel::pool
