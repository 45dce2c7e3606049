// serve_loop: follows the session input file from its end, runs one turn of
// the handler for each accepted prompt and streams the answer as marker
// lines; heartbeats while idle, a turn-error line for a failed turn, and the
// history returned on a stop message or after the idle time-out.

#include <exception>
#include <string>
#include <utility>

#include "prelude.hpp"
#include "serve.hpp"
#include "session_file.hpp"
#include "support/classes.hpp"
#include "support/context.hpp"

namespace ostrel::serve {

namespace {

using support::with;

// The state of one `serve_loop` call, which builds it on its stack and calls `run` once. The
// module, the handler and the two settings are borrowed handles, so the caller's arguments must
// outlive the object; the history and the two clock readings are owned references. The readings
// are empty until `run` sets them, so nothing that compares times may run earlier.
class Session {
public:
    Session(nb::handle module, nb::handle handler, nb::object history, nb::handle idle_timeout,
            nb::handle poll_interval)
        : module_(module), handler_(handler), history_(std::move(history)),
          idle_timeout_(idle_timeout), poll_interval_(poll_interval) {}

    // The check comes before `create_if_missing`, which would otherwise open a planted path for
    // appending. `open_input` then repeats the owner and file type checks on the opened file
    // itself.
    nb::object run(nb::handle input_path) {
        refuse_foreign_input(module_, input_path);
        last_activity_ = clock();
        last_heartbeat_ = clock();
        create_if_missing(module_, input_path);
        nb::object input = open_input(module_, input_path);
        support::closing(input, [&] { follow(input, input_path); });
        return history_;
    }

private:
    nb::object global(nb::handle key) const { return support::global(module_, key); }

    // A monotonic reading, so setting the system clock neither ends a session nor delays a
    // heartbeat. It is kept as a Python object, and the comparisons and subtractions below are
    // Python's.
    nb::object clock() const { return nb::getattr(global(name<"time">()), name<"monotonic">())(); }

    void follow(nb::handle input, nb::handle input_path) {
        // Whatever the file holds already is never read.
        nb::getattr(input, name<"seek">())(0, nb::getattr(global(name<"os">()), name<"SEEK_END">()));
        nb::object info = global(name<"_session_info">())(input_path);
        emit(module_, marker_line({global(name<"SESSION_INFO">()), info}));
        // Written only after the seek to the end: whatever a client appends once it has seen this
        // line lies past the read position and is picked up.
        emit(module_, global(name<"SESSION_READY">()));
        for (;;) {
            nb::object lines = global(name<"_read_new_lines">())(input);
            if (!truthy(lines)) {
                // Only a poll without lines gets to the time-out and the heartbeat, so neither can
                // come between the lines of one poll.
                if (idle_poll_ends()) return;
                continue;
            }
            // All lines of a poll in one go; the next poll follows at once.
            for (nb::handle line : lines)
                if (take(line)) return;
        }
    }

    // An idle poll: the time-out, a heartbeat when one is due, then a sleep.
    bool idle_poll_ends() {
        // One reading serves both tests and the heartbeat line. The time-out is strict: with a
        // limit of 10 and the last activity at 100, a poll at 110 goes on and one at 110.1 ends
        // the session. Skipped lines do not count as activity.
        nb::object now = clock();
        if (!idle_timeout_.is_none() && now - last_activity_ > idle_timeout_) return true;
        if (now - last_heartbeat_ >= global(name<"HEARTBEAT_INTERVAL">())) {
            emit(module_, marker_line({global(name<"HEARTBEAT">()), support::to_int(now)}));
            // Counted from this poll, not from when the heartbeat fell due, so late ones are not
            // made up for. With an interval of 5 and the last at 100, a poll at 105.2 writes one
            // and the next is due at 110.2.
            last_heartbeat_ = now;
        }
        nb::getattr(global(name<"time">()), name<"sleep">())(poll_interval_);
        return false;
    }

    // One line of a poll; true when it ends the session.
    bool take(nb::handle line) {
        nb::object message = global(name<"_parse_input">())(line);
        if (message.is_none()) return false;
        nb::object get = nb::getattr(message, name<"get">());
        // Looked at before the text, so a message that carries both ends the session without
        // running its prompt.
        if (truthy(get(name<"stop">()))) return true;
        nb::object prompt = get(name<"text">());
        if (!truthy(prompt)) return false;
        last_activity_ = clock();
        // Converted before TURN_START and outside the catch in `play`: a value that int() rejects
        // ends the session and leaves no half-reported turn. The 0 stands in only for an absent
        // key; an explicit null arrives as None and is rejected.
        nb::object turn = support::to_int(get(name<"turn">(), 0));
        emit(module_, marker_line({global(name<"TURN_START">()), turn}));
        play(turn, prompt);
        return false;
    }

    // Runs one turn. The history and TURN_END are touched only after the stream has ended without
    // error, and the time of last activity is renewed on either outcome, so a long answer does not
    // use up the idle time.
    void play(nb::handle turn, nb::handle prompt) {
        nb::list pieces;
        nb::object alive = global(name<"_TurnAlive">())(turn);
        bool failed = false;
        support::finally(
            [&] {
                // A failed turn is reported and the session goes on; the
                // chunks collected so far are dropped.
                support::on_exception([&] { with(alive, [&] { stream(alive, turn, prompt, pieces); }); },
                                      [&](nb::python_error& e) {
                                          report(turn, e.value());
                                          // Set inside a lambda, which cannot return from `play`
                                          // itself; the test after the `finally` does that.
                                          failed = true;
                                      });
            },
            [&] { last_activity_ = clock(); });
        if (failed) return;
        // A turn without chunks joins to an empty string and still counts as a success, with both
        // history entries and TURN_END.
        nb::object answer = check(PyUnicode_Join(name<"">().ptr(), pieces.ptr()));
        call_method(history_, name<"append">(), entry("user", prompt));
        call_method(history_, name<"append">(), entry("assistant", answer));
        emit(module_, marker_line({global(name<"TURN_END">()), turn}));
    }

    void stream(nb::handle alive, nb::handle turn, nb::handle prompt, nb::list& pieces) {
        // Fetched before the handler runs, so a replacement that the handler assigns on the module
        // is first used in the next turn.
        nb::object iter_response = global(name<"_iter_response">());
        // An ordinary function does all its work in this call; a generator's body runs in the
        // `PyIter_Next` calls below. Both lie inside the catch in `play`. The handler gets the
        // history list itself, so changes it makes there remain.
        nb::object response = global(name<"_call_handler">())(handler_, prompt, history_);
        nb::object chunks = check(PyObject_GetIter(iter_response(response).ptr()));
        while (PyObject* next = PyIter_Next(chunks.ptr())) {
            nb::object chunk = nb::steal(next);
            // Before the token line, so that the liveness thread is told to stop as soon as there
            // is output. Repeating it for later chunks changes nothing.
            stop_alive(alive);
            pieces.append(chunk);
            emit_token_line(module_, turn, chunk);
        }
        // `PyIter_Next` returns null both at the end and on an error; only the pending exception
        // tells them apart.
        if (PyErr_Occurred()) throw nb::python_error();
    }

    // Base64 keeps the message a single field, whatever spaces or line breaks it holds: "bad
    // input" becomes YmFkIGlucHV0.
    void report(nb::handle turn, nb::handle error) {
        nb::object encoded = base64_text(module_, nb::str(error));
        emit(module_, marker_line({global(name<"TURN_ERROR">()), turn, encoded}));
    }

    static nb::object entry(const char* role, nb::handle content) {
        nb::dict out;
        out["role"] = role;
        out["content"] = content;
        return out;
    }

    nb::handle module_;
    nb::handle handler_;
    nb::object history_;
    nb::handle idle_timeout_;
    nb::handle poll_interval_;
    nb::object last_activity_;
    nb::object last_heartbeat_;
};

// A named array, because it is passed as a template argument below, where a string literal is not
// allowed.
constexpr char serve_loop_doc[] = R"(Run handler as a streamed session; return the history when it ends.

Opens input_path (creating it empty when missing) at its current end, so
what it already holds is never read; writes LUMBRA_SESSION_INFO and
LUMBRA_SESSION_READY; then polls the file. Each complete new line is one
message:

- "__STOP__", or a JSON object whose "stop" is true, ends the session at
  once; the lines after it are not read.
- A message with a non-empty "text" is one turn, numbered int() of its
  "turn" (0 when absent). handler(prompt, history) is called, or
  handler(prompt) when that call raises TypeError. Its result is
  streamed chunk by chunk: a str is one chunk, an iterable gives one per
  item (made text with str()), anything else str() of it. Each non-empty
  chunk is one LUMBRA_TOKEN line, written and flushed as soon as the chunk
  is produced, so a generator handler streams as it yields.
- Any other line is skipped.

A turn that succeeds appends {"role": "user", "content": prompt} and
{"role": "assistant", "content": <the chunks joined>} to the history and
writes LUMBRA_TURN_END; the handler sees the history as it stood before
the turn. A turn in which the handler (or its result) raises an Exception
writes LUMBRA_TURN_ERROR with str(exception) alone, no type and no
traceback, adds nothing to the history, and the session goes on.

Threads: each turn starts one daemon thread that writes LUMBRA_TURN_ALIVE
every HEARTBEAT_INTERVAL seconds until the turn's first chunk; it is never
joined. While idle, the loop sleeps poll_interval seconds between polls and
writes LUMBRA_HEARTBEAT at most once per HEARTBEAT_INTERVAL. Every marker
line is written whole under one lock; what the handler prints itself is
not.

Args:
    handler: a callable taking (prompt, history) or (prompt) and returning
        a str or an iterable of str, for instance a generator.
    history: the list to extend in place and return (not copied); None
        starts a new one.
    idle_timeout: seconds after the start, or after the last prompt or
        turn, at which an idle session ends; None: only a stop message
        ends it.
    poll_interval: seconds to sleep after a poll that found no new line.
    input_path: the session input file.

Returns:
    The history list.

Raises:
    PermissionError: input_path is a symbolic link or belongs to another
        user (the default lies in a directory every local user can write).
    OSError: the input file cannot be opened.
    ValueError, TypeError, OverflowError: int() rejects a message's "turn".
    UnicodeDecodeError: the input file holds bytes that are not UTF-8.
    ValueError, RecursionError: a line is JSON that the decoder refuses (a
        number beyond the interpreter's digit limit, nesting too deep).
    Errors writing to standard output, and exceptions that are not an
    Exception (KeyboardInterrupt, SystemExit), end the session as well.
    The input file is closed on every way out; no line marks the end.)";

nb::object serve_loop(nb::handle module, nb::handle handler, nb::handle history,
                      nb::handle idle_timeout, nb::handle poll_interval, nb::handle input_path) {
    // A caller's list is used as it is, so it also shows the finished turns when the session ends
    // in an exception.
    Session session(module, handler, history.is_none() ? nb::object(nb::list()) : nb::borrow(history),
                    idle_timeout, nb::borrow(poll_interval));
    return session.run(input_path);
}

// `input_path` defaults to INPUT_PATH as the module body left it (later
// rebinding does not change the default); the text signature shows its value.
using ServeLoop = support::Signed<
    "serve_loop",
    "handler, *, history=None, idle_timeout=None, poll_interval=0.2, input_path=INPUT_PATH",
    serve_loop, serve_loop_doc>;

}  // namespace

// Call it once the module has its INPUT_PATH, which `bind` takes as the default.
void add_serve_loop(nb::handle module) {
    PyMethodDef* def = ServeLoop::bind(module);
    nb::object module_name = nb::getattr(module, "__name__");
    // The function object stores the `def` pointer without copying it, so the definition must live
    // as long as the function. The module is passed as self and arrives as the first argument of
    // `serve_loop`.
    nb::setattr(module, "serve_loop", check(PyCFunction_NewEx(def, module.ptr(), module_name.ptr())));
}

}  // namespace ostrel::serve
