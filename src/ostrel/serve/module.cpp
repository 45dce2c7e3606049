// ostrel.serve: runs a user's handler as a streamed session in a remote
// worker. Prompts arrive as lines appended to an input file; answers,
// heartbeats and turn reports leave as marker lines on standard output.

#include <nanobind/nanobind.h>

#include "prelude.hpp"
#include "chunks.hpp"
#include "serve.hpp"
#include "support/module.hpp"
#include "support/self_methods.hpp"

namespace nb = nanobind;
using namespace ostrel::serve;

// Fills the module's namespace once, at import, and the process-wide `module_state` beside it.
// Imported modules, marker words and the lock become plain module attributes because the functions
// registered here look them up by name when they run, so a replaced global takes effect at its
// next use. The order matters: the imports come first, since later steps read them back from the
// module.
OSTREL_MODULE(serve, m, R"(Run a handler as a streamed session in a remote worker.

serve_loop(handler) follows the session input file, to which a session
driver appends one message per line, runs the handler once for each prompt
and writes every event of the session as one ASCII marker line on standard
output, each field after exactly one space:

    LUMBRA_SESSION_INFO <JSON: {"ostrel", "python", "pid", "input"}>
    LUMBRA_SESSION_READY
    LUMBRA_HEARTBEAT <whole seconds of time.monotonic()>  while idle
    LUMBRA_TURN_START <turn>
    LUMBRA_TURN_ALIVE <turn>                  until the turn's first chunk
    LUMBRA_TOKEN <turn> <Base64 of one chunk's UTF-8>
    LUMBRA_TURN_END <turn>
    LUMBRA_TURN_ERROR <turn> <Base64 of str(exception), maybe empty>

A message line is a JSON object ({"text": prompt, "turn": n}, or
{"stop": true}), any other JSON value or plain text (taken as the prompt),
or STOP_LINE ("__STOP__"), which ends the session.

The marker words, HEARTBEAT_INTERVAL (15.0 seconds) and STOP_LINE are
module globals read at each use; INPUT_PATH ("/tmp/lu_session_input.jsonl")
is the default of serve_loop's input_path, fixed at import. Handler is the
handler's type. The module reads no environment variable and does not log.)") {
    // `borrow` takes a new reference and `release` gives up its ownership without dropping it, so
    // the pointer in `module_state` stays valid for the rest of the process.
    module_state.module = nb::borrow(m).release().ptr();
    for (const char* name : {"base64", "json", "os", "sys", "threading", "time"})
        m.attr(name) = nb::module_::import_(name);
    nb::module_ typing = nb::module_::import_("typing");
    // `Iterable` is also used at run time: `first_chunk` tests a handler's result against it.
    for (const char* name : {"Any", "Callable", "Iterable", "Iterator"})
        m.attr(name) = typing.attr(name);

    m.attr("SESSION_INFO") = "LUMBRA_SESSION_INFO";
    m.attr("SESSION_READY") = "LUMBRA_SESSION_READY";
    m.attr("HEARTBEAT") = "LUMBRA_HEARTBEAT";
    m.attr("TURN_START") = "LUMBRA_TURN_START";
    m.attr("TURN_ALIVE") = "LUMBRA_TURN_ALIVE";
    m.attr("TURN_TOKEN") = "LUMBRA_TOKEN";
    m.attr("TURN_END") = "LUMBRA_TURN_END";
    m.attr("TURN_ERROR") = "LUMBRA_TURN_ERROR";
    m.attr("INPUT_PATH") = "/tmp/lu_session_input.jsonl";
    m.attr("HEARTBEAT_INTERVAL") = 15.0;
    m.attr("STOP_LINE") = "__STOP__";

    // A callable taking anything and answering a text or texts.
    m.attr("Handler") = m.attr("Callable")[nb::make_tuple(nb::ellipsis(), "str | Iterable[str]")];
    // `write_line` holds this lock over one write and its flush. It is not re-entrant, so a thread
    // already holding it must not call `_emit`.
    m.attr("_emit_lock") = m.attr("threading").attr("Lock")();

    ostrel::support::add_functions(m, emit_functions);
    // Needs the `base64` attribute set above. `base64_text` encodes directly only while
    // `b64encode` is still this very object, so "hi" becomes "aGk=" without a call into Python; a
    // replacement is called instead.
    capture_stdlib(m);
    m.attr("_TurnAlive") = make_turn_alive(m);
    ostrel::support::add_functions(m, token_functions);
    ostrel::support::add_functions(m, response_functions);
    ostrel::support::add_functions(m, input_functions);
    // Must run before any `new_chunks`, which allocates from the type stored here.
    make_chunks_type(m);
    add_serve_loop(m);
}
