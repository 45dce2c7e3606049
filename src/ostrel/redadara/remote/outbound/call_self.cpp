// What an offloaded call shows of itself. The worker runs the call on a
// thread of the caller's thread's name; where the function's file formats
// tracebacks or reads source, the file's code goes with the call and the
// worker names the code it was shipped by that file, so that what the call
// prints or keeps of a traceback shows the program's file and lines. Only
// the lines of its functions, classes and lambdas go, the others blank in
// their place: what a traceback of shipped code shows, and not the file's
// other statements (settings, keys, data written into the program). Most
// programs do neither: their calls carry no text (a program's file can be
// large) and the worker renames nothing.

#include "remote/outbound/call_self.hpp"

#include <algorithm>
#include <vector>

#include "analysis/syntax_tree.hpp"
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

// Whether `node` is code that travels: a function, a class or a lambda.
bool shipped_code(const AstTypes& ast, nb::handle node) {
    return ast.is(node, ast.function_def) || ast.is(node, ast.async_function_def) ||
           ast.is(node, ast.class_def) || ast.is(node, ast.lambda);
}

// `lines` joined, those outside every function, class and lambda of the
// parsed text blank (a line break kept, so each line keeps its number);
// None where the text does not parse.
nb::object code_only(nb::handle module, nb::handle lines) {
    const std::size_t count = static_cast<std::size_t>(nb::len(lines));
    std::vector<bool> kept(count + 1, false);
    AstTypes ast(module);
    nb::object joined = nb::str("").attr("join")(lines);
    nb::object tree = support::on_exception(
        [&] { return nb::getattr(ast.module, name<"parse">())(joined); },
        [] { return nb::object(); });
    if (!tree.is_valid()) return nb::none();
    walk_until(ast, tree, [&](nb::handle node) {
        if (!shipped_code(ast, node)) return false;
        std::size_t first = nb::cast<std::size_t>(nb::getattr(node, "lineno"));
        std::size_t last = nb::cast<std::size_t>(nb::getattr(node, "end_lineno"));
        if (!ast.is(node, ast.lambda))  // decorators run as the definition's first lines
            for (nb::handle decorator : nb::getattr(node, "decorator_list"))
                first = std::min(first, nb::cast<std::size_t>(nb::getattr(decorator, "lineno")));
        for (std::size_t line = first; line <= last && line <= count; ++line) kept[line] = true;
        return false;
    });
    nb::list shown;
    std::size_t number = 0;
    for (nb::handle line : lines) shown.append(kept[++number] ? nb::borrow(line) : nb::str("\n"));
    return nb::str("").attr("join")(shown);
}

// The code of the program's file `file` (code_only) as linecache holds
// it, or None where it names no source reader (or linecache holds no
// lines). Kept with the lines it was made from: made again only when
// linecache has read the file anew.
nb::object file_text(nb::handle module, nb::handle file, nb::handle globals) {
    nb::object linecache = nb::module_::import_("linecache");
    nb::object lines = nb::getattr(linecache, "getlines")(file, globals);
    if (!module_state.program_files) module_state.program_files = check(PyDict_New()).release().ptr();
    nb::handle known(module_state.program_files);
    nb::object held = support::dict_entry(known, file);
    if (held.is_valid() && nb::borrow(held)[0].is(lines)) return nb::borrow(held)[1];
    nb::object text = nb::str("").attr("join")(lines);
    text = truthy(text) && reads_source(text) ? code_only(module, lines) : nb::none();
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
    nb::object text = file.is_valid() && PyUnicode_Check(file.ptr()) ? file_text(module, file, globals)
                                                                     : nb::none();
    if (text.is_none()) return nb::make_tuple(thread_name, nb::tuple());
    return nb::make_tuple(thread_name, nb::make_tuple(nb::make_tuple(file, text)));
}

}  // namespace ostrel::redadara
