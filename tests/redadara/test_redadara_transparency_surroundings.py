"""Adding the redadara() line changes nothing a call sees of the program:
the settings of its libraries and of the interpreter's limits, as the
program has them at the call, and its module's namespace. Each program runs
in a fresh interpreter plain and with the line under the policy "always";
both runs must end alike, and the programs of the carried settings and of
the look-alikes of namespace reads must have sent their calls away."""

import pytest

from program_runs import check_plain, check_same, run_table, skip_if_missing
from transparency_library_tables import SETTINGS_CARRIED, SETTINGS_SET_BACK
from transparency_namespace_tables import NAMESPACE, NAMESPACE_STILL_OFFLOADED

SAME_BOTH_WAYS = {**SETTINGS_SET_BACK, **NAMESPACE}
STILL_OFFLOADED = {**SETTINGS_CARRIED, **NAMESPACE_STILL_OFFLOADED}
TABLE = {**SAME_BOTH_WAYS, **STILL_OFFLOADED}


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """Every program, plain and with the line, run side by side."""
    return run_table(tmp_path_factory.mktemp("surroundings"), TABLE)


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
