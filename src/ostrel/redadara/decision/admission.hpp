// The admission decision in two parts, for the per-call path that runs the
// decision's own steps directly: the cheap refusals first, then the rest.
#pragma once

#include "prelude.hpp"

namespace ostrel::redadara {

// The policy, admission, demotion, proof and incompatibility tests: the
// reason of the first refusal, or an invalid object when the call passed
// them. `sig` receives the signature key once computed (not under "off");
// `known_sig`, when valid, is the wrapper's key, reused while it still holds.
nanobind::object refusal(nanobind::handle module, const support::SelfView& self,
                         nanobind::handle func, nanobind::handle known_sig, nanobind::object& sig);

// The cooldown, the hot-loop guard and the safety chain: the decision.
nanobind::object final_admission(nanobind::handle module, const support::SelfView& self,
                                 nanobind::handle func, nanobind::handle sig,
                                 nanobind::handle args, nanobind::handle kwargs,
                                 nanobind::handle is_method);

}  // namespace ostrel::redadara
