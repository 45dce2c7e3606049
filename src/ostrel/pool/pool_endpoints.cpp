// The team data pool: share, list_items, remove, list_datasets, get_dataset.

#include "prelude.hpp"
#include "functions.hpp"
#include "plain_endpoints.hpp"
#include "request_frame.hpp"

namespace ostrel::pool {

namespace {

using support::raise;

// Builds the JSON body one field at a time and posts it through a single Frame. A field whose
// argument is None or empty is left out rather than sent as null: job_id="j1" with dataset="d1"
// gives {"job_id": "j1", "dataset": "d1"}.
nb::object share(nb::handle module, nb::handle shas, nb::handle job_id, nb::handle relpaths,
                 nb::handle stowage, nb::handle dataset, nb::handle org_id, nb::handle api_key,
                 nb::handle api_url, nb::handle timeout) {
    // Comes before the arguments are looked at, so a failed httpx import or a missing key is
    // raised ahead of the ValueError below. Moving it down would change which error a caller sees.
    Frame frame(module, api_key, api_url);

    nb::dict body;
    // The truth test runs on the caller's object, before it is listed. A generator is true even
    // when it yields nothing, so it counts as given and goes out as an empty list.
    bool has_shas = truthy(shas);
    // A set or a generator cannot be encoded as JSON, so any iterable is copied into a new list
    // first. A single str is an iterable too: "ab" becomes ["a", "b"].
    if (has_shas) body[name<"shas">()] = check(PySequence_List(shas.ptr()));
    bool has_job = truthy(job_id);
    if (has_job) body[name<"job_id">()] = job_id;
    if (truthy(relpaths)) body[name<"relpaths">()] = check(PySequence_List(relpaths.ptr()));
    bool has_key = truthy(stowage);
    if (has_key) body[name<"data_key">()] = stowage;
    if (truthy(dataset)) body[name<"dataset">()] = dataset;
    // Tests the flags, not the body, because relpaths or dataset may have filled it. With shas=[]
    // and dataset="d1" the body has one field, yet all three flags are false and this raises.
    if (!has_shas && !has_job && !has_key)
        raise(PyExc_ValueError, "share() needs at least one of: shas, job_id, stowage");

    nb::object url = frame.url("/v1/corporate/data-pool/contribute");
    nb::object headers = frame.headers();
    nb::object query = frame.params(org_id);
    // The body is passed as a borrowed pointer, which holds because the dict lives until the call
    // returns. A non-null pointer is what makes send() add the json option.
    return frame.send(name<"post">(), url, headers, query, timeout, body.ptr());
}

// Makes its request through Frame directly because plain_request() sends no query parameters
// besides the organisation's.
nb::object list_items(nb::handle module, nb::handle limit, nb::handle offset, nb::handle sort,
                      nb::handle kind, nb::handle org_id, nb::handle api_key, nb::handle api_url,
                      nb::handle timeout) {
    Frame frame(module, api_key, api_url);
    nb::object url = frame.url("/v1/corporate/data-pool");
    nb::object headers = frame.headers();
    nb::dict query;
    // Copies the organisation parameter into a dict of our own, so the additions below never
    // change the object that params() returned. Being set later, they also win over an entry of
    // the same name.
    check(PyDict_Update(query.ptr(), frame.params(org_id).ptr()));
    // These three are set without a truth test, so offset=0 is still sent as 0. Nothing here
    // checks their range or type.
    query[name<"limit">()] = limit;
    query[name<"offset">()] = offset;
    query[name<"sort">()] = sort;
    if (truthy(kind)) query[name<"kind">()] = kind;
    return frame.send(name<"get">(), url, headers, query, timeout);
}

}  // namespace

// The empty entry at the end is the terminator CPython looks for when it reads a method table, so
// new entries go above it. The path strings that end in "/" are those followed by the caller's
// value.
PyMethodDef pool_functions[] = {
    OSTREL_DEF(share, "share",
                    "*, shas=None, job_id=None, relpaths=None, stowage=None, dataset=None, "
                    OSTREL_POOL_CREDENTIALS ", timeout=120.0",
                    R"(Contribute blob digests, a job identifier or a data key to the team data pool.

POST /v1/corporate/data-pool/contribute with a JSON body that holds one
field for each of the five arguments that is given and not empty.

Args:
    shas: digests (sha256, hex) of blobs the service holds; any iterable,
        sent as a list.
    job_id: a job identifier.
    relpaths: the relative paths of the contributed files; any iterable,
        sent as a list.
    stowage: a data key, as an upload to the service's data store returns
        it; sent as the field "data_key".
    dataset: the dataset that receives the contribution.
)" OSTREL_POOL_CREDENTIALS_DOC R"(
Returns:
    The service's reply, decoded from JSON.

Raises:
    ValueError: none of shas, job_id and stowage is given (relpaths and
        dataset alone are not a contribution); nothing is sent. A missing
        API key is reported first.
)" OSTREL_POOL_REQUEST_RAISES_DOC),
    OSTREL_DEF(list_items, "list_items",
                    "*, limit=200, offset=0, sort='newest', kind=None, "
                    OSTREL_POOL_CREDENTIALS ", timeout=30.0",
                    R"(List the team data pool's items, one page at a time.

GET /v1/corporate/data-pool with the query parameters limit, offset, sort
and, when given, kind.

Args:
    limit: the most items to return.
    offset: how many items to skip, for the next page.
    sort: the order; the service defines the values besides "newest".
    kind: only items of this kind; None or "" lists every kind.
)" OSTREL_POOL_CREDENTIALS_DOC R"(
Returns:
    The service's reply, decoded from JSON.

Raises:
)" OSTREL_POOL_REQUEST_RAISES_DOC),
    OSTREL_SIGNED(ItemEndpoint<"remove", "delete", "/v1/corporate/data-pool/blobs/", "sha256",
                               R"(Remove one blob from the team data pool.

DELETE /v1/corporate/data-pool/blobs/<sha256>.

Args:
    sha256: the blob's digest.
)" OSTREL_POOL_CREDENTIALS_DOC R"(
Returns:
    The service's reply, decoded from JSON.

Raises:
)" OSTREL_POOL_SEGMENT_RAISES_DOC OSTREL_POOL_REQUEST_RAISES_DOC>),
    OSTREL_SIGNED(CollectionEndpoint<"list_datasets", "get", "/v1/corporate/data-pool/datasets",
                                     R"(List the team data pool's datasets.

GET /v1/corporate/data-pool/datasets.

Args:
)" OSTREL_POOL_CREDENTIALS_DOC R"(
Returns:
    The service's reply, decoded from JSON: its "datasets" member lists
    records with at least "id" and "name".

Raises:
)" OSTREL_POOL_REQUEST_RAISES_DOC>),
    OSTREL_SIGNED(ItemEndpoint<"get_dataset", "get", "/v1/corporate/data-pool/datasets/",
                               "dataset_id", R"(Read one dataset of the team data pool.

GET /v1/corporate/data-pool/datasets/<dataset_id>. To name a dataset by
its name instead, use fetch_dataset_entries().

Args:
    dataset_id: the dataset's identifier.
)" OSTREL_POOL_CREDENTIALS_DOC R"(
Returns:
    The service's reply, decoded from JSON: its "blobs" member lists
    records with at least "sha256", "relpath" and "size_bytes".

Raises:
)" OSTREL_POOL_SEGMENT_RAISES_DOC OSTREL_POOL_REQUEST_RAISES_DOC>),
    {},
};

}  // namespace ostrel::pool
