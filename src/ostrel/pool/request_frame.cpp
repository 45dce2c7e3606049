// Credentials, organisation parameter, status check and the request frame.

#include "prelude.hpp"
#include "request_frame.hpp"

#include "functions.hpp"
#include "support/bearer.hpp"
#include "support/masked_key.hpp"
#include "support/path_segment.hpp"
#include "support/tls_context.hpp"
#include "support/unpack.hpp"

namespace ostrel::pool {

namespace {

using support::raise;

// Returns the pair (key, url). Each source is judged by truth, so an empty variable falls through
// just as an unset one does: api_key="" with OSTREL_API_KEY empty and LUMBRA_API_KEY="k" gives
// "k".
nb::object resolve_auth(nb::handle module, nb::handle api_key, nb::handle api_url) {
    nb::object key = nb::borrow(api_key);
    if (!truthy(key)) {
        key = environ_get(module, name<"OSTREL_API_KEY">());
        if (!truthy(key)) key = environ_get(module, name<"LUMBRA_API_KEY">());
        if (!truthy(key))
            raise(PyExc_RuntimeError,
                  "No API key found. Pass api_key= or set OSTREL_API_KEY. Team pool actions "
                  "require a team-provisioned key (or membership in exactly one "
                  "organization).");
    }
    nb::object url = nb::borrow(api_url);
    if (!truthy(url)) {
        url = environ_get(module, name<"OSTREL_API_URL">());
        if (!truthy(url)) url = global(module, name<"DEFAULT_API_URL">());
    }
    // The endpoint paths start with "/", so a slash left here would be doubled in the URL:
    // "base/api//" becomes "base/api".
    url = call_method(url, name<"rstrip">(), name<"/">());
    return nb::make_tuple(key, url);
}

// Returns a new dict on each call, empty when no organisation is given, so callers can pass the
// result on without testing for None.
nb::object org_params(nb::handle, nb::handle org_id) {
    nb::dict query;
    if (truthy(org_id)) query[name<"org_id">()] = org_id;
    return query;
}

// The key the request of `resp` was sent with, from its bearer header; None
// when the response names no such request (one made by hand).
nb::object sent_key(nb::handle resp) {
    // Finding the key is best effort. An exception here would otherwise replace the status error
    // that raise_for_status() is putting together.
    return support::on_exception(
        [&]() -> nb::object {
            nb::object headers = nb::getattr(nb::getattr(resp, name<"request">()), "headers");
            nb::object value = call_method(headers, name<"get">(), name<"Authorization">());
            nb::object prefix = nb::str("Bearer ");
            if (!PyUnicode_Check(value.ptr()) ||
                !truthy(call_method(value, name<"startswith">(), prefix)))
                return nb::none();
            // 7 is the length of "Bearer ", so "Bearer abc" gives "abc". The number has to change
            // together with the prefix above.
            return check(PyUnicode_Substring(value.ptr(), 7, PyUnicode_GET_LENGTH(value.ptr())));
        },
        []() -> nb::object { return nb::none(); });
}

// Any status below 400 takes the success path, redirects included, and its body must decode as
// JSON. A 404 with the body {"detail": "gone"} raises "Pool request failed (404): gone".
nb::object raise_for_status(nb::handle, nb::handle resp) {
    nb::object status = nb::getattr(resp, name<"status_code">());
    nb::object limit = nb::int_(400);
    // The comparison gives -1 on error, which would pass for true, so check() must see the result
    // before it is used as a condition.
    int failed = PyObject_RichCompareBool(status.ptr(), limit.ptr(), Py_GE);
    check(failed);
    if (!failed) return call_method(resp, name<"json">());

    // The service's "detail" when the body is a JSON object, else the text.
    nb::object detail = support::on_exception(
        [&] {
            nb::object data = call_method(resp, name<"json">());
            nb::object text = nb::getattr(resp, name<"text">());
            // The text is the default for an object without "detail". A body that is a list has no
            // get(), and one that is not JSON fails to decode; both end in the fallback below.
            return nb::getattr(data, name<"get">())(name<"detail">(), text);
        },
        [&] { return nb::getattr(resp, name<"text">()); });
    // A service may echo the key it was sent (a 401's "invalid key ..."):
    // it never reaches the message.
    nb::object text = support::masked_key(check(PyObject_Str(detail.ptr())), sent_key(resp));
    raise(PyExc_RuntimeError, "Pool request failed (%S): %U", status.ptr(), text.ptr());
}

}  // namespace

// Frame looks these functions up in the module by the underscore names given here, so renaming an
// entry breaks every request.
PyMethodDef frame_functions[] = {
    OSTREL_DEF(resolve_auth, "_resolve_auth", "api_key, api_url"),
    OSTREL_DEF(org_params, "_params", "org_id"),
    OSTREL_DEF(raise_for_status, "_raise_for_status", "resp"),
    {},
};

// The module is kept as a handle, which owns no reference, so a Frame must not outlive the call
// that was given it. The other members own theirs.
Frame::Frame(nb::handle module, nb::handle api_key, nb::handle api_url) : module_(module) {
    httpx_ = check(PyImport_Import(name<"httpx">().ptr()));
    nb::object pair = global(module, name<"_resolve_auth">())(api_key, api_url);
    auto [key, base_url] = support::unpack<2>(pair);
    key_ = std::move(key);
    base_url_ = std::move(base_url);
}

nb::object Frame::url(const char* path) const {
    // PyUnicode_Concat accepts only str, while the resolved base URL may be another object that
    // has an rstrip() method.
    nb::object base = check(PyObject_Str(base_url_.ptr()));
    return check(PyUnicode_Concat(base.ptr(), nb::str(path).ptr()));
}

// Nothing is put between path and value, so the path must end in "/". With "/x/" and the value
// "a/b" the URL ends in "/x/a%2Fb".
nb::object Frame::url(const char* path, nb::handle value, const char* what) const {
    nb::object prefix = url(path);
    return check(PyUnicode_Concat(prefix.ptr(), support::path_segment(value, what).ptr()));
}

nb::object Frame::headers() const {
    nb::dict headers;
    headers[name<"Authorization">()] = support::bearer_value(key_);
    return headers;
}

nb::object Frame::params(nb::handle org_id) const {
    return global(module_, name<"_params">())(org_id);
}

nb::object Frame::send(nb::handle method, nb::handle url, nb::handle headers, nb::handle params,
                       nb::handle timeout, PyObject* json) const {
    // The method is the lower-case name of a function of the httpx module, such as "get" or
    // "post".
    nb::object function = nb::getattr(httpx_, method);
    nb::dict options;
    options[name<"headers">()] = headers;
    options[name<"params">()] = params;
    // httpx.get() and httpx.delete() take no json argument, so passing json=None to them would
    // raise a TypeError.
    if (json) options[name<"json">()] = nb::handle(json);
    options[name<"timeout">()] = timeout;
    nb::object tls = support::shared_tls_context(module_, httpx_);
    // Without a valid context the option is left out, and httpx falls back to its own default for
    // verify.
    if (tls.is_valid()) options[name<"verify">()] = tls;
    nb::object response = support::apply(function, nb::make_tuple(url), options);
    return global(module_, name<"_raise_for_status">())(response);
}

// A null segment selects the bare path, and `what` is then unused. None is not null and goes
// through the segment check. URL, headers and parameters are all built before send(), so an error
// in any of them means no request is made.
nb::object plain_request(nb::handle module, nb::handle method, const char* path, PyObject* segment,
                         const char* what, nb::handle org_id, nb::handle api_key,
                         nb::handle api_url, nb::handle timeout) {
    Frame frame(module, api_key, api_url);
    nb::object url = segment ? frame.url(path, segment, what) : frame.url(path);
    nb::object headers = frame.headers();
    nb::object params = frame.params(org_id);
    return frame.send(method, url, headers, params, timeout);
}

}  // namespace ostrel::pool
