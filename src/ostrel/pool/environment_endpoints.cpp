// Saved environments: save_environment, list_environments, get_environment,
// delete_environment.

#include "prelude.hpp"
#include "functions.hpp"
#include "plain_endpoints.hpp"
#include "request_frame.hpp"

namespace ostrel::pool {

namespace {

// Written out by hand because it sends a body, which the endpoint templates used for the other
// three functions do not offer. It collects the address, headers and query first, then builds the
// definition and sends everything in one request.
nb::object save_environment(nb::handle module, nb::handle env_name, nb::handle pip_packages,
                            nb::handle python_version, nb::handle base_image,
                            nb::handle description, nb::handle org_id, nb::handle api_key,
                            nb::handle api_url, nb::handle timeout) {
    // The address, headers, query and the request itself all come from this one frame, so they
    // share the same key and base URL arguments.
    Frame frame(module, api_key, api_url);
    nb::object url = frame.url("/v1/corporate/environments");
    nb::object headers = frame.headers();
    // The organisation travels in the query and is not part of the definition.
    nb::object query = frame.params(org_id);
    // All five members, always, in this order.
    nb::dict definition;
    definition[name<"name">()] = env_name;
    // None, an empty list and an empty tuple all become [], so this member is not sent as null. A
    // non-empty value is passed on as the same object, neither copied nor checked for being a
    // list.
    definition[name<"pip_packages">()] =
        truthy(pip_packages) ? nb::borrow(pip_packages) : nb::list();
    // A value that was not given stays in the dict as None and becomes null in the JSON; leaving
    // the key out would break the rule of five members.
    definition[name<"python_version">()] = python_version;
    definition[name<"base_image">()] = base_image;
    definition[name<"description">()] = description;
    // The dict is passed as a plain pointer, so `definition` has to stay alive until the call
    // returns.
    return frame.send(name<"post">(), url, headers, query, timeout, definition.ptr());
}

}  // namespace

// The item paths end in "/" and the collection path does not, because the caller's value is
// appended directly as one encoded segment: "my env" gives /v1/corporate/environments/my%20env.
// The empty last entry ends the table.
PyMethodDef environment_functions[] = {
    OSTREL_DEF(save_environment, "save_environment",
                    "name, *, pip_packages=None, python_version=None, base_image=None, "
                    "description=None, " OSTREL_POOL_CREDENTIALS ", timeout=30.0",
                    R"(Save a named software environment for the organisation.

POST /v1/corporate/environments with the definition {"name",
"pip_packages", "python_version", "base_image", "description"}: always all
five members, a value not given sent as null ("pip_packages" as []). What
saving under an existing name does is the service's choice.

Args:
    name: the environment's name.
    pip_packages: pip requirement strings, as parse_requirements_text()
        gives them.
    python_version: the Python version, such as "3.13".
    base_image: the image to build the environment on.
    description: a text for people.
)" OSTREL_POOL_CREDENTIALS_DOC R"(
Returns:
    The service's reply, decoded from JSON.

Raises:
    TypeError, ValueError: a value of the definition cannot be written
        as JSON (an object of another type, a NaN); nothing is sent.
)" OSTREL_POOL_REQUEST_RAISES_DOC),
    OSTREL_SIGNED(CollectionEndpoint<"list_environments", "get", "/v1/corporate/environments",
                                     R"(List the organisation's saved environments.

GET /v1/corporate/environments.

Args:
)" OSTREL_POOL_CREDENTIALS_DOC R"(
Returns:
    The service's reply, decoded from JSON.

Raises:
)" OSTREL_POOL_REQUEST_RAISES_DOC>),
    OSTREL_SIGNED(ItemEndpoint<"get_environment", "get", "/v1/corporate/environments/",
                               "name_or_id", R"(Fetch one saved environment by name or identifier.

GET /v1/corporate/environments/<name_or_id>. merge_environment() combines
the result with further packages.

Args:
    name_or_id: the environment's name or identifier.
)" OSTREL_POOL_CREDENTIALS_DOC R"(
Returns:
    The service's reply, decoded from JSON.

Raises:
)" OSTREL_POOL_SEGMENT_RAISES_DOC OSTREL_POOL_REQUEST_RAISES_DOC>),
    OSTREL_SIGNED(ItemEndpoint<"delete_environment", "delete", "/v1/corporate/environments/",
                               "name_or_id", R"(Delete one saved environment by name or identifier.

DELETE /v1/corporate/environments/<name_or_id>.

Args:
    name_or_id: the environment's name or identifier.
)" OSTREL_POOL_CREDENTIALS_DOC R"(
Returns:
    The service's reply, decoded from JSON.

Raises:
)" OSTREL_POOL_SEGMENT_RAISES_DOC OSTREL_POOL_REQUEST_RAISES_DOC>),
    {},
};

}  // namespace ostrel::pool
