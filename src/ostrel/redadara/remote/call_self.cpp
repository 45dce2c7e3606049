// What an offloaded call shows of itself. The worker runs the call on a
// thread of the caller's thread's name; where the function's file formats
// tracebacks or reads source, the file's text goes with the call and the
// worker names the code it was shipped by that file, so that what the call
// prints or keeps of a traceback shows the program's file and lines. Most
// programs do neither: their calls carry no text (a program's file can be
// large) and the worker renames nothing.

#include "remote/call_self.hpp"

#include "prelude.hpp"

namespace ostrel::redadara {

namespace {

// Names in a file's text that say its code formats tracebacks or reads its
// own source: traceback's functions, linecache, inspect's source readers.
constexpr const char* kSourceReaders[] = {"traceback",   "linecache",      "getsource",
                                          "findsource",  "getframeinfo",   "getinnerframes",
                                          "inspect.trace("};

bool reads_source(nb::handle text) {
    for (const char* reader : kSourceReaders) {
        int found = PyUnicode_Contains(text.ptr(), nb::str(reader).ptr());
        check(found);
        if (found) return true;
    }
    return false;
}

// The text of the program's file `file` as linecache holds it, or None
// where it names no source reader (or linecache holds no lines). Kept with
// the lines it was joined from: made again only when linecache has read
// the file anew.
nb::object file_text(nb::handle file, nb::handle globals) {
    nb::object linecache = nb::module_::import_("linecache");
    nb::object lines = nb::getattr(linecache, "getlines")(file, globals);
    if (!module_state.program_files) module_state.program_files = check(PyDict_New()).release().ptr();
    nb::handle known(module_state.program_files);
    nb::object held = support::dict_entry(known, file);
    if (held.is_valid() && nb::borrow(held)[0].is(lines)) return nb::borrow(held)[1];
    nb::object text = nb::str("").attr("join")(lines);
    if (!truthy(text) || !reads_source(text)) text = nb::none();
    check(PyDict_SetItem(known.ptr(), file.ptr(), nb::make_tuple(lines, text).ptr()));
    return text;
}

}  // namespace

nb::object call_self(nb::handle module, nb::handle func) {
    nb::object threading = global(module, name<"threading">());
    nb::object thread_name = nb::getattr(nb::getattr(threading, "current_thread")(), "name");
    nb::object globals = support::optional_attr(func, name<"__globals__">());
    nb::object file = globals.is_valid() && PyDict_Check(globals.ptr())
                          ? support::dict_entry(globals, name<"__file__">())
                          : nb::object();
    nb::object text = file.is_valid() && PyUnicode_Check(file.ptr()) ? file_text(file, globals)
                                                                     : nb::none();
    if (text.is_none()) return nb::make_tuple(thread_name, nb::tuple());
    return nb::make_tuple(thread_name, nb::make_tuple(nb::make_tuple(file, text)));
}

}  // namespace ostrel::redadara
