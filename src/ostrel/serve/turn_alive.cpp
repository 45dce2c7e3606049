// _TurnAlive: while a turn's handler has produced nothing yet, a daemon
// thread writes a turn-alive line once per interval. The serve loop stops it
// at every chunk and when the turn ends; nobody waits for the thread.

#include "prelude.hpp"
#include "serve.hpp"
#include "support/classes.hpp"
#include "support/self_methods.hpp"

namespace ostrel::serve {

namespace {

nb::object init(nb::handle module, nb::handle self, nb::handle turn, nb::handle interval) {
    nb::setattr(self, name<"_turn">(), turn);
    nb::setattr(self, name<"_interval">(),
                interval.is_none() ? global(module, name<"HEARTBEAT_INTERVAL">())
                                   : nb::borrow(interval));
    nb::setattr(self, name<"_done">(),
                nb::getattr(global(module, name<"threading">()), name<"Event">())());
    nb::setattr(self, name<"_thread">(), nb::none());
    return nb::none();
}

nb::object enter(nb::handle module, nb::handle self) {
    nb::object thread_type = nb::getattr(global(module, name<"threading">()), name<"Thread">());
    nb::object thread = thread_type(nb::arg("target") = nb::getattr(self, name<"_run">()),
                                    nb::arg("daemon") = true);
    nb::setattr(self, name<"_thread">(), thread);
    call_method(thread, name<"start">());
    return nb::borrow(self);
}

// The liveness thread. The event wait lets go of the GIL; the attributes
// are read afresh at every pass.
nb::object run(nb::handle module, nb::handle self) {
    for (;;) {
        nb::object done = nb::getattr(self, name<"_done">());
        nb::object interval = nb::getattr(self, name<"_interval">());
        nb::object stopped = call_method(done, name<"wait">(), interval);
        if (support::truthy(stopped)) return nb::none();
        nb::object turn = nb::getattr(self, name<"_turn">());
        emit(module, marker_line({global(module, name<"TURN_ALIVE">()), turn}));
    }
}

// done.set(). An Event of the standard library, unchanged, that is set
// already stays as it is: set() would take its lock, store True again and
// wake no one (a waiter returns as soon as the flag is true).
void set_event(nb::handle done) {
    support::SelfView event(done, module_state.event_class);
    if (event.own_method(name<"set">()) && event.get(name<"_flag">()).is(Py_True)) return;
    call_method(done, name<"set">());
}

void stop_body(const support::SelfView& self) { set_event(self.get(name<"_done">())); }

nb::object stop(nb::handle, nb::handle self) {
    stop_body(support::SelfView(self, module_state.alive_class));
    return nb::none();
}

// The exception details are accepted and not looked at.
nb::object leave(nb::handle, nb::handle self, nb::handle /*exc*/) {
    call_method(self, name<"stop">());
    return nb::object(nb::bool_(false));
}

PyMethodDef init_def = OSTREL_DEF(init, "_TurnAlive.__init__", "self, turn, interval=None");

PyMethodDef methods[] = {
    OSTREL_METHOD(enter, "_TurnAlive.__enter__", ""),
    OSTREL_METHOD(run, "_TurnAlive._run", ""),
    OSTREL_METHOD(stop, "_TurnAlive.stop", ""),
    OSTREL_METHOD(leave, "_TurnAlive.__exit__", "*exc"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void stop_alive(nb::handle alive) {
    support::SelfView view(alive, module_state.alive_class);
    if (view.own_method(name<"stop">()))
        stop_body(view);
    else
        call_method(alive, name<"stop">());
}

nb::object make_turn_alive(nb::handle module) {
    nb::object cls = support::make_class(module, "_TurnAlive", nb::make_tuple(), nb::dict());
    support::add_init(module, cls, &init_def);
    support::add_self_methods(cls, methods);
    module_state.alive_class.capture(cls, module);
    module_state.event_class.capture(nb::getattr(global(module, name<"threading">()), name<"Event">()), module);
    return cls;
}

}  // namespace ostrel::serve
