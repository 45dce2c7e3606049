// The screen of credentials in the environment; see credentials.hpp.

#include "remote/outbound/credentials.hpp"

#include <algorithm>
#include <string_view>

#include "prelude.hpp"

namespace ostrel::redadara {

namespace {

// The bytes of a name or value as the environment keeps it: bytes as they
// are, text as UTF-8 (lone surrogates kept). Every marker is ASCII.
nb::object raw_bytes(nb::handle text) {
    if (PyBytes_Check(text.ptr())) return nb::borrow(text);
    return check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
}

std::string_view view_of(nb::handle bytes) {
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether `word` occurs in `name` with no letter on either side.
bool has_word(std::string_view name, std::string_view word) {
    for (size_t at = name.find(word); at != std::string_view::npos;
         at = name.find(word, at + 1)) {
        size_t end = at + word.size();
        if ((at == 0 || !is_letter(name[at - 1])) && (end == name.size() || !is_letter(name[end])))
            return true;
    }
    return false;
}

// `upper`: the name in upper case, as Python's upper() gives it.
bool credential_name(std::string_view upper) {
    static constexpr std::string_view kMarkers[] = {"KEY",     "SECRET",     "TOKEN",
                                                    "PASS",    "CREDENTIAL", "PRIVATE",
                                                    "AUTH",    "COOKIE",     "SESSION"};
    for (std::string_view marker : kMarkers)
        if (upper.find(marker) != std::string_view::npos) return true;
    return upper != "PWD" && has_word(upper, "PWD");
}

bool scheme_char(char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Whether `value` holds scheme://user:password@... with a password that is
// not empty. The authority after "://" ends at "/", "?", "#" or white
// space; its user information is what comes before its last "@".
bool url_with_password(std::string_view value) {
    for (size_t at = value.find("://"); at != std::string_view::npos;
         at = value.find("://", at + 1)) {
        if (at == 0 || !scheme_char(value[at - 1])) continue;
        std::string_view rest = value.substr(at + 3);
        size_t end = std::min(rest.find_first_of("/?# \t\r\n\f\v"), rest.size());
        std::string_view authority = rest.substr(0, end);
        size_t sign = authority.rfind('@');
        if (sign == std::string_view::npos) continue;
        size_t colon = authority.substr(0, sign).find(':');
        if (colon != std::string_view::npos && colon + 1 < sign) return true;
    }
    return false;
}

}  // namespace

bool holds_credential(nb::handle variable, nb::handle value) {
    nb::object upper = raw_bytes(call_method(variable, name<"upper">()));
    if (credential_name(view_of(upper))) return true;
    if (!PyBytes_Check(value.ptr()) && !PyUnicode_Check(value.ptr())) return false;
    return url_with_password(view_of(raw_bytes(value)));
}

}  // namespace ostrel::redadara
