"""Adding the redadara() line changes nothing a program computes, prints or
keeps. Each program of the tables runs in a fresh interpreter twice, plain
and with the line under the policy "always"; both runs must end alike: exit
status, standard output and standard error. The programs of the last table
must also have sent their calls to the worker, so that keeping every call
local cannot pass."""

import pytest

from program_runs import check_plain, check_same, run_table, skip_if_missing
from transparency_context_tables import ENDINGS, POOLS, SETTINGS
from transparency_crossing_tables import OWNING, SLOTS, VIEWS
from transparency_exit_tables import FINALISERS
from transparency_identity_tables import IDENTITY_OFFLOADED, REACHED_IDENTITY, SHARED_WITH_REACHED
from transparency_library_tables import SETTINGS_CARRIED, SETTINGS_SET_BACK
from transparency_namespace_tables import NAMESPACE, NAMESPACE_STILL_OFFLOADED
from transparency_payload_tables import TOO_LARGE
from transparency_process_tables import PROCESS, PROCESS_STILL_OFFLOADED
from transparency_protocol_tables import PROTOCOLS
from transparency_reached_tables import REACHED_STATE
from transparency_replay_tables import CACHES, OFFLOADED_REPLAYS, STREAMS
from transparency_results_tables import LOCAL as RESULTS_LOCAL, OFFLOADED as RESULTS_OFFLOADED
from transparency_self_tables import LOCAL as SELF_LOCAL, OFFLOADED as SELF_OFFLOADED
from transparency_signal_tables import STILL_OFFLOADED as SIGNAL_HANDLERS_OFFLOADED
from transparency_state_tables import CLASSES_AND_ARGUMENTS, FILES
from transparency_state_tables import STILL_OFFLOADED as STATE_OFFLOADED
from transparency_threads_tables import STILL_OFFLOADED as THREADS_OFFLOADED, THREADS

SAME_BOTH_WAYS = {
    **REACHED_STATE, **CLASSES_AND_ARGUMENTS, **FILES, **SETTINGS, **ENDINGS, **POOLS,
    **TOO_LARGE,
    **PROTOCOLS,
    **FINALISERS,
    **CACHES, **STREAMS,
    **REACHED_IDENTITY, **SHARED_WITH_REACHED, **RESULTS_LOCAL, **SELF_LOCAL,
    **THREADS,
    **PROCESS,
    **SETTINGS_SET_BACK, **NAMESPACE,
}
STILL_OFFLOADED = {
    **STATE_OFFLOADED,
    **OFFLOADED_REPLAYS,
    **IDENTITY_OFFLOADED, **RESULTS_OFFLOADED, **SELF_OFFLOADED,
    **THREADS_OFFLOADED,
    **PROCESS_STILL_OFFLOADED,
    **SIGNAL_HANDLERS_OFFLOADED,
    **SETTINGS_CARRIED, **NAMESPACE_STILL_OFFLOADED,
    **SLOTS, **OWNING, **VIEWS,
}
TABLE = {**SAME_BOTH_WAYS, **STILL_OFFLOADED}


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """Every program, plain and with the line, run side by side."""
    return run_table(tmp_path_factory.mktemp("transparency"), TABLE)


@pytest.mark.parametrize("label", TABLE)
def test_plain_run_does_what_the_table_says(outputs, label):
    skip_if_missing(TABLE[label])
    check_plain(TABLE[label], outputs[label, False])


@pytest.mark.parametrize("label", SAME_BOTH_WAYS)
def test_same_with_the_line(outputs, label):
    skip_if_missing(TABLE[label])
    check_same(outputs[label, False], outputs[label, True])


@pytest.mark.parametrize("label", STILL_OFFLOADED)
def test_still_offloaded(outputs, label):
    skip_if_missing(TABLE[label])
    plain, line = outputs[label, False], outputs[label, True]
    assert line.stdout.endswith("\naway True\n"), "the call did not leave the process"
    check_same(plain, line._replace(stdout=line.stdout.removesuffix("True\n") + "False\n"))
