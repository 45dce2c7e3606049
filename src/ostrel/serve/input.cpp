// Reading the session input file: `_read_new_lines` returns the lines the
// driver has finished since the previous call, `_parse_input` turns one line
// into a message, a stop request or nothing.

#include "prelude.hpp"
#include "serve.hpp"

namespace ostrel::serve {

namespace {

// A read that stopped inside a character whose remaining bytes the driver
// has not appended yet: the line is unfinished, not invalid.
bool stopped_inside_character(nb::python_error& e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) return false;
    nb::object reason = check(PyUnicodeDecodeError_GetReason(e.value().ptr()));
    return PyUnicode_CompareWithASCIIString(reason.ptr(), "unexpected end of data") == 0;
}

nb::object read_new_lines(nb::handle, nb::handle fh) {
    nb::list lines;
    for (;;) {
        nb::object start = call_method(fh, name<"tell">());
        nb::object line;
        try {
            line = call_method(fh, name<"readline">());
        } catch (nb::python_error& e) {
            if (!stopped_inside_character(e)) throw;
        }
        // Only a line with its line feed counts; anything shorter is read
        // again from its start, whole, by a later call.
        if (!line || !truthy(line) ||
            !truthy(call_method(line, name<"endswith">(), name<"\n">()))) {
            call_method(fh, name<"seek">(), start);
            return lines;
        }
        lines.append(call_method(line, name<"rstrip">(), name<"\n">()));
    }
}

nb::object message(nb::handle key, nb::handle value) {
    nb::dict out;
    out[key] = value;
    return out;
}

nb::object parse_input(nb::handle module, nb::handle line) {
    nb::object text = call_method(line, name<"strip">());
    if (!truthy(text)) return nb::object(nb::none());
    if (text.equal(global(module, name<"STOP_LINE">()))) return message(name<"stop">(), Py_True);
    nb::object json = global(module, name<"json">());
    nb::object value;
    try {
        value = nb::getattr(json, name<"loads">())(text);
    } catch (nb::python_error& e) {
        if (!e.matches(nb::getattr(json, name<"JSONDecodeError">()))) throw;
        return message(name<"text">(), text);
    }
    if (PyDict_Check(value.ptr())) return value;
    return message(name<"text">(), nb::str(value));
}

}  // namespace

PyMethodDef input_functions[] = {
    OSTREL_DEF(read_new_lines, "_read_new_lines", "fh"),
    OSTREL_DEF(parse_input, "_parse_input", "line"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::serve
