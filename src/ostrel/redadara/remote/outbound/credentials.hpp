// Which environment variables never leave this process. The environment
// travels with every offloaded call to the service's worker, so a variable
// that holds a credential stays here, and the call finds it unset there.
//
// A credential is told by the variable's name, whatever its letter case:
// it contains KEY, SECRET, TOKEN, PASS (PASSWORD, PASSWD, DB_PASS),
// CREDENTIAL, PRIVATE, AUTH, COOKIE or SESSION, or has PWD as a word of its
// own (MYSQL_PWD, DB_PWD; not OLDPWD). The shell's PWD itself is the
// working directory, a path and no password: it is sent. And by its value:
// one that holds a URL with a password (scheme://user:password@host),
// such as DATABASE_URL=postgres://u:secret@db/x, stays here whatever the
// variable's name.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Whether the variable `variable` (its name, bytes or str, as the
// environment's table keeps it) with the value `value` holds a credential.
bool holds_credential(nanobind::handle variable, nanobind::handle value);

}  // namespace ostrel::redadara
