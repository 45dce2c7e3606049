// The module's settings: read once, at import, with the interpreter's int().
// Nothing is clamped here; each user of a setting says what an extreme value
// does.

#include "parts.hpp"
#include "support/prelude.hpp"

namespace ostrel::stowage {

namespace {

// int(os.environ[var]) when the variable is set (empty counts as set), else
// `fallback`. A text int() refuses ends the import with int()'s own error.
nb::object env_int(nb::handle environ, const char* var, long long fallback) {
    PyObject* raw = nullptr;
    check(PyMapping_GetOptionalItemString(environ.ptr(), var, &raw));
    if (!raw) return nb::int_(fallback);
    nb::object text = nb::steal(raw);
    return check(PyLong_FromUnicodeObject(text.ptr(), 10));
}

}  // namespace

void add_settings(nb::handle m) {
    nb::object environ = nb::getattr(nb::getattr(m, "os"), "environ");
    nb::setattr(m, "_DEFAULT_SIZE_THRESHOLD", nb::int_(52428800));
    nb::setattr(m, "_DATA_MULTIPART_THRESHOLD",
                env_int(environ, "LUMBRA_DATA_MULTIPART_THRESHOLD_BYTES", 134217728));
    nb::setattr(m, "_DATA_MULTIPART_PART_SIZE",
                env_int(environ, "LUMBRA_DATA_MULTIPART_PART_SIZE_BYTES", 67108864));
    nb::setattr(m, "_DATA_MULTIPART_MAX_PARTS", nb::int_(10000));
    nb::setattr(m, "_DATA_UPLOAD_CONCURRENCY", env_int(environ, "LUMBRA_DATA_UPLOAD_CONCURRENCY", 4));
    nb::setattr(m, "_DATA_UPLOAD_MAX_RETRIES", env_int(environ, "LUMBRA_DATA_UPLOAD_MAX_RETRIES", 5));
}

}  // namespace ostrel::stowage
