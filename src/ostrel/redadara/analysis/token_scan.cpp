// The token lists compiled once per tuple, and the scan of a text with them.

#include "prelude.hpp"
#include "analysis/token_scan.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include "analysis/token_matcher.hpp"

namespace ostrel::redadara {

// Compiled token lists, by the identity of the tuple, which each entry keeps
// alive. A few entries: the module has six lists, and a program that rebinds
// one leaves its old tuple behind. Kept in the module state and never freed,
// so no destructor touches Python objects at exit.
struct CompiledTokens {
    struct Entry {
        PyObject* tokens;                             // strong reference
        std::shared_ptr<const TokenMatcher> matcher;  // null: searched token by token
        // The text scanned last and its answer: a decision scans the same
        // cached source text on every call of a function.
        PyObject* last_text = nullptr;  // strong reference
        bool last_hit = false;
    };
    std::vector<Entry> entries;
};

namespace {

using Compiled = CompiledTokens::Entry;
constexpr std::size_t kCompiledMax = 16;

std::vector<Compiled>& compiled_lists() {
    if (!module_state.compiled_tokens) module_state.compiled_tokens = new CompiledTokens();
    return module_state.compiled_tokens->entries;
}

// The UTF-8 text of a string, or false for one holding a lone surrogate.
bool utf8_of(PyObject* s, std::string_view& out) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(s, &size);
    if (!data) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// Token bytes beyond which a list is searched token by token: the automaton
// takes up to four bytes per token byte and distinct byte.
constexpr std::size_t kCompiledBytesMax = 64 * 1024;

std::shared_ptr<const TokenMatcher> compile(PyObject* tokens) {
    std::vector<std::string_view> texts;
    std::size_t bytes = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tokens); ++i) {
        std::string_view text;
        if (!utf8_of(PyTuple_GET_ITEM(tokens, i), text)) return nullptr;
        texts.push_back(text);
        bytes += text.size();
    }
    if (bytes > kCompiledBytesMax) return nullptr;
    return std::make_shared<const TokenMatcher>(texts);
}

// The compiled form of a tuple of strings; null when it has none.
Compiled* compiled_for(PyObject* tokens) {
    std::vector<Compiled>& compiled = compiled_lists();
    for (Compiled& entry : compiled)
        if (entry.tokens == tokens) return &entry;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tokens); ++i)
        if (!PyUnicode_Check(PyTuple_GET_ITEM(tokens, i))) return nullptr;
    if (compiled.size() == kCompiledMax) {
        Py_DECREF(compiled.front().tokens);
        Py_XDECREF(compiled.front().last_text);
        compiled.erase(compiled.begin());
    }
    compiled.push_back(Compiled{Py_NewRef(tokens), compile(tokens)});
    return &compiled.back();
}

}  // namespace

bool token_hit(nb::handle text, nb::handle tokens) {
    std::string_view utf8;
    if (PyUnicode_CheckExact(text.ptr()) && PyTuple_CheckExact(tokens.ptr())) {
        Compiled* entry = compiled_for(tokens.ptr());
        if (entry && entry->matcher) {
            // Both are immutable: the same two objects give the same answer.
            if (entry->last_text == text.ptr()) return entry->last_hit;
            if (utf8_of(text.ptr(), utf8)) {
                bool hit = entry->matcher->any_in(utf8);
                Py_XSETREF(entry->last_text, Py_NewRef(text.ptr()));
                entry->last_hit = hit;
                return hit;
            }
        }
    }
    for (nb::handle token : tokens)
        if (contains(text, token)) return true;
    return false;
}

}  // namespace ostrel::redadara
