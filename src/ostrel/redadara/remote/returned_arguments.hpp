// Identity of what comes back from a capture-form run. Pickling keeps
// identity within one reply, so an object of the reply that was one of the
// call's own arguments on the remote side is known: where the caller would
// have got its own argument object back (the function returned it, or put
// it into a list, dict or set argument), it gets that very object.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

class ReturnedArguments {
public:
    // Pairs each remote argument with the caller's: by position, then by
    // keyword, as the write-back pairs them.
    ReturnedArguments(nanobind::handle args, nanobind::handle kwargs, nanobind::handle post_args,
                      nanobind::handle post_kwargs);

    // Before the write-back: in the remote list, dict and set arguments (and
    // such attributes of remote instances), remote arguments become the
    // caller's, so the write-back copies the caller's objects in.
    void adopt_into_containers();

    // After the write-back: the result, or the caller's argument it stands
    // for; in a result tuple, list or dict, its items likewise.
    nanobind::object result(nanobind::handle remote);

private:
    nanobind::object local_for(nanobind::handle remote) const;
    void adopt_items(nanobind::handle container);

    nanobind::object remotes_;  // list of the remote arguments, in pairing order
    nanobind::dict local_of_;   // id(remote argument) -> the caller's argument
};

}  // namespace ostrel::redadara
