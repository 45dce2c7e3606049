// `_upload_multipart_to_r2`: the multipart path. Until it is built it gives
// no key, and the caller goes on with the single presigned PUT.

#include "prelude.hpp"
#include "parts.hpp"

#include "support/self_methods.hpp"

namespace ostrel::stowage {

namespace {

PyObject* upload_multipart(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    static constexpr Params<5> params{"DataOffloader._upload_multipart_to_r2", OSTREL_UPLOAD_PATH_PARAMS};
    return call_with(params, args, nargs, kwnames,
                     [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {
                         return nb::none();
                     });
}

}  // namespace

PyMethodDef multipart_methods[] = {
    OSTREL_SELF_METHOD(upload_multipart, "_upload_multipart_to_r2",
                       ", serialized, size, upload_timeout, progress"),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::stowage
