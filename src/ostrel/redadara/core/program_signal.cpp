// Telling the program's own signal-handler exceptions apart.

#include "core/program_signal.hpp"

#include "prelude.hpp"

namespace ostrel::redadara {

// Gathers the code objects of the handlers installed at the time of this call, then looks for a
// traceback frame that runs one of them.
bool raised_by_signal_handler(nb::handle module, const nb::python_error& failure) {
    nb::object threading = global(module, name<"threading">());
    if (!nb::getattr(threading, "current_thread")().is(nb::getattr(threading, "main_thread")()))
        return false;  // handlers run on the main thread only
    nb::object signal = nb::module_::import_("signal");
    nb::set handler_codes;
    for (nb::handle number : nb::getattr(signal, "valid_signals")()) {
        nb::object handler;
        // A failed lookup leaves `handler` invalid, so only that signal number is skipped.
        support::ignoring_exceptions([&] { handler = nb::getattr(signal, "getsignal")(number); });
        if (!handler.is_valid()) continue;
        // A bound method is reduced to its function; SIG_DFL, SIG_IGN and None have no `__code__`
        // and drop out below.
        nb::object function = attr_or(handler, name<"__func__">(), handler);
        nb::object code = attr_or(function, name<"__code__">(), Py_None);
        if (!code.is_none()) handler_codes.add(code);
    }
    if (!support::length(handler_codes)) return false;
    // Every frame is tested, not just the innermost, so an exception raised in a function the
    // handler called still matches.
    for (nb::object tb = failure.traceback(); tb.is_valid() && !tb.is_none();
         tb = nb::getattr(tb, "tb_next")) {
        nb::object code = nb::getattr(nb::getattr(tb, "tb_frame"), "f_code");
        if (contains(handler_codes, code)) return true;
    }
    return false;
}

}  // namespace ostrel::redadara
