// Marker lines on standard output: `_emit` writes one whole line under the
// module's `_emit_lock`, `_emit_token` one chunk of an answer, and
// `_session_info` builds the description that opens a session.

#include "prelude.hpp"
#include "serve.hpp"
#include "support/module_attr.hpp"
#include "support/py_lock.hpp"

namespace ostrel::serve {

nb::object marker_line(std::initializer_list<nb::handle> fields) {
    nb::object parts = check(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    Py_ssize_t i = 0;
    for (nb::handle field : fields) {
        nb::object text = check(PyObject_Format(field.ptr(), name<"">().ptr()));
        PyTuple_SET_ITEM(parts.ptr(), i++, text.release().ptr());
    }
    return check(PyUnicode_Join(name<" ">().ptr(), parts.ptr()));
}

namespace {

// The standard Base64 alphabet with padding, as binascii writes it.
nb::object base64_ascii(const char* data, Py_ssize_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Py_ssize_t length = (size + 2) / 3 * 4;
    nb::object text = check(PyUnicode_New(length, 127));
    auto* out = static_cast<Py_UCS1*>(PyUnicode_DATA(text.ptr()));
    auto* in = reinterpret_cast<const unsigned char*>(data);
    Py_ssize_t i = 0;
    for (; i + 2 < size; i += 3) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (i < size) {
        unsigned v = in[i] << 16;
        if (i + 1 < size) v |= in[i + 1] << 8;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    return text;
}

// The standard output of the moment: a program or test may replace it.
nb::object stdout_of(nb::handle module) {
    return support::attr(global(module, name<"sys">()), name<"stdout">());
}

// One write and one flush per line, as a unit: lines of the serve loop and
// of a liveness thread never interleave or split.
void write_line(nb::handle module, nb::handle line) {
    support::LockGuard held(global(module, name<"_emit_lock">()));
    nb::object text = check(PyNumber_Add(line.ptr(), name<"\n">().ptr()));
    call_method(stdout_of(module), name<"write">(), text);
    call_method(stdout_of(module), name<"flush">());
}

nb::object emit_body(nb::handle module, nb::handle line) {
    write_line(module, line);
    return nb::none();
}

using EmitLine = support::Signed<"_emit", "line", emit_body>;

}  // namespace

void emit(nb::handle module, nb::handle line) { support::call_global<EmitLine>(module, line); }

nb::object base64_text(nb::handle module, nb::handle text) {
    nb::object b64encode = support::attr(global(module, name<"base64">()), name<"b64encode">());
    if (b64encode.ptr() == module_state.stdlib_b64encode && PyUnicode_CheckExact(text.ptr())) {
        // What the standard library's b64encode gives for the UTF-8 bytes,
        // written straight into an ASCII text.
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!utf8) throw nb::python_error();
        return base64_ascii(utf8, size);
    }
    nb::object data = PyUnicode_CheckExact(text.ptr())
                          ? check(PyUnicode_AsUTF8String(text.ptr()))
                          : call_method(text, name<"encode">(), name<"utf-8">());
    nb::object encoded = b64encode(data);
    if (PyBytes_CheckExact(encoded.ptr()))  // what bytes.decode("ascii") does
        return check(PyUnicode_DecodeASCII(PyBytes_AS_STRING(encoded.ptr()),
                                           PyBytes_GET_SIZE(encoded.ptr()), nullptr));
    return call_method(encoded, name<"decode">(), name<"ascii">());
}

namespace {

void token_line(nb::handle module, nb::handle turn, nb::handle chunk) {
    if (!support::truthy(chunk)) return;
    nb::object encoded = base64_text(module, chunk);
    emit(module, marker_line({global(module, name<"TURN_TOKEN">()), turn, encoded}));
}

nb::object emit_token_body(nb::handle module, nb::handle turn, nb::handle chunk) {
    token_line(module, turn, chunk);
    return nb::none();
}

using EmitToken = support::Signed<"_emit_token", "turn, chunk", emit_token_body>;

// `from ostrel import __version__`, or "unknown" when that fails with an
// ordinary exception; looked up anew at every call.
nb::object package_version() {
    return support::on_exception(
        [&] {
            nb::object package = check(PyImport_Import(name<"ostrel">().ptr()));
            return nb::getattr(package, name<"__version__">());
        },
        [] { return nb::object(nb::str("unknown")); });
}

nb::object session_info(nb::handle module, nb::handle input_path) {
    nb::object version = package_version();
    nb::object version_info = nb::getattr(global(module, name<"sys">()), name<"version_info">());
    nb::list numbers;
    for (Py_ssize_t i = 0; i < 3; ++i)
        numbers.append(nb::str(check(PySequence_GetItem(version_info.ptr(), i))));
    nb::dict info;
    info["ostrel"] = version;
    info["python"] = check(PyUnicode_Join(name<".">().ptr(), numbers.ptr()));
    info["pid"] = nb::getattr(global(module, name<"os">()), name<"getpid">())();
    info["input"] = input_path;
    nb::object dumps = nb::getattr(global(module, name<"json">()), name<"dumps">());
    return dumps(info, nb::arg("separators") = nb::make_tuple(",", ":"));
}

}  // namespace

void emit_token_line(nb::handle module, nb::handle turn, nb::handle chunk) {
    support::call_global<EmitToken>(module, turn, chunk);
}

void capture_stdlib(nb::handle module) {
    module_state.stdlib_b64encode =
        support::attr(global(module, name<"base64">()), name<"b64encode">()).release().ptr();
}

PyMethodDef emit_functions[] = {
    OSTREL_SIGNED(EmitLine),
    OSTREL_DEF(session_info, "_session_info", "input_path"),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef token_functions[] = {
    OSTREL_SIGNED(EmitToken),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::serve
