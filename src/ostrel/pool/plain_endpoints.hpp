// Endpoint functions of the common shape: GET or DELETE of a fixed path,
// or of a path ending in the caller's value as one segment, with the
// organisation parameter, no body and 30 seconds by default.
#pragma once

#include "request_frame.hpp"
#include "support/functions.hpp"
#include "support/names.hpp"
#include "support/signature.hpp"

namespace ostrel::pool {

template <support::Literal Method, support::Literal Path>
nb::object collection_request(nb::handle module, nb::handle org_id, nb::handle api_key,
                              nb::handle api_url, nb::handle timeout) {
    return plain_request(module, support::name<Method>(), Path.text, nullptr, nullptr, org_id,
                         api_key, api_url, timeout);
}

template <support::Literal Method, support::Literal Path, support::Literal Param>
nb::object item_request(nb::handle module, nb::handle value, nb::handle org_id,
                        nb::handle api_key, nb::handle api_url, nb::handle timeout) {
    return plain_request(module, support::name<Method>(), Path.text, value.ptr(), Param.text,
                         org_id, api_key, api_url, timeout);
}

// `name(*, org_id=None, api_key=None, api_url=None, timeout=30.0)`: `Method`
// of the fixed `Path`.
template <support::Literal Name, support::Literal Method, support::Literal Path,
          support::Literal Doc>
using CollectionEndpoint =
    support::Signed<Name, "*, " OSTREL_POOL_CREDENTIALS ", timeout=30.0",
                    collection_request<Method, Path>, Doc>;

// `name(<Param>, *, org_id=None, api_key=None, api_url=None, timeout=30.0)`:
// `Method` of `Path` followed by the caller's value as one segment.
template <support::Literal Name, support::Literal Method, support::Literal Path,
          support::Literal Param, support::Literal Doc>
using ItemEndpoint =
    support::Signed<Name, support::concat<Param, ", *, " OSTREL_POOL_CREDENTIALS ", timeout=30.0">,
                    item_request<Method, Path, Param>, Doc>;

}  // namespace ostrel::pool
