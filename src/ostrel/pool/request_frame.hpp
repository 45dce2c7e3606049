// The frame every endpoint function makes its one request in: httpx loaded
// at the call, credentials resolved, URL, bearer header, organisation
// parameter, one request, status check.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::pool {

namespace nb = nanobind;

// The keyword-only parameters that end every endpoint's parameter list.
#define OSTREL_POOL_CREDENTIALS "org_id=None, api_key=None, api_url=None"

// Their lines in the docstrings' "Args:" section.
#define OSTREL_POOL_CREDENTIALS_DOC                                                 \
    "    org_id: the organisation to act for, sent as the query parameter\n"        \
    "        \"org_id\"; None or \"\": none is sent, enough for a key of one\n"     \
    "        organisation.\n"                                                       \
    "    api_key: the API key; None or \"\": $OSTREL_API_KEY, else\n"               \
    "        $LUMBRA_API_KEY. It is sent only as the bearer Authorization\n"        \
    "        header and is never logged or shown in an error.\n"                    \
    "    api_url: the API base URL; None or \"\": $OSTREL_API_URL, else\n"          \
    "        DEFAULT_API_URL. Trailing \"/\" are removed, a path prefix is kept.\n" \
    "    timeout: seconds, handed to httpx for the request.\n"

// The "Raises:" lines every request function shares.
#define OSTREL_POOL_REQUEST_RAISES_DOC                                                 \
    "    RuntimeError: no API key in the arguments or the environment (nothing\n"      \
    "        is sent), or a reply status of 400 or above: \"Pool request failed\n"     \
    "        (<status>): <detail>\", the detail being the reply's \"detail\" member\n" \
    "        or else its text.\n"                                                      \
    "    ValueError: the API key cannot be sent in an HTTP header (the key is\n"       \
    "        not shown).\n"                                                            \
    "    ImportError: httpx cannot be imported.\n"                                     \
    "    httpx's own errors (connection, time-out, a reply below 400 that is\n"        \
    "    not JSON) pass through unchanged; nothing is retried."

// The "Raises:" line of a function whose path ends in the caller's value.
#define OSTREL_POOL_SEGMENT_RAISES_DOC                                               \
    "    ValueError: the value that ends the path is \"\", \".\" or \"..\", which\n" \
    "        would address another resource; any other value goes in as one\n"       \
    "        percent-encoded path segment.\n"

class Frame {
public:
    // Imports httpx, then resolves the credentials with the module's
    // `_resolve_auth`: a missing library, then a missing key, fail here.
    Frame(nb::handle module, nb::handle api_key, nb::handle api_url);

    // The base URL's text followed by `path`, and then by `value` as one
    // percent-encoded segment (`what` names the parameter in errors).
    nb::object url(const char* path) const;
    nb::object url(const char* path, nb::handle value, const char* what) const;

    // A new {"Authorization": "Bearer <key>"}.
    nb::object headers() const;

    // The organisation parameter, from the module's `_params`.
    nb::object params(nb::handle org_id) const;

    // Sends the request once with httpx's one-shot function `method` and
    // returns what the module's `_raise_for_status` makes of the reply.
    // `json` is passed only when given; `verify` is the process's one TLS
    // context (support/tls_context.hpp).
    nb::object send(nb::handle method, nb::handle url, nb::handle headers, nb::handle params,
                    nb::handle timeout, PyObject* json = nullptr) const;

private:
    nb::handle module_;
    nb::object httpx_;
    nb::object key_;
    nb::object base_url_;
};

// The common shape: `method` on `path` (followed by `segment` when one is
// given), the organisation parameter, no body.
nb::object plain_request(nb::handle module, nb::handle method, const char* path,
                         PyObject* segment, const char* what, nb::handle org_id,
                         nb::handle api_key, nb::handle api_url, nb::handle timeout);

}  // namespace ostrel::pool
