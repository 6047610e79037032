"""Small builders shared by the tests."""

from tessaril import BuildGraph, ModelConfig


def graph_with(n):
    """A graph of n nodes n0, n1, ... with one parameter each."""
    g = BuildGraph()
    for i in range(n):
        g.add_node(f"n{i}", ModelConfig(f"c{i}", "1.0.0").with_param("i", i))
    return g


def _sanitized():
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


# Whether this interpreter runs under AddressSanitizer: its allocator cannot be
# replaced by a shim, it reserves more address space than a lowered limit
# leaves, and its quarantine holds freed memory, so resident size says nothing.
SANITIZED = _sanitized()


# What a child interpreter's stderr shows when it failed on the way out: a
# fatal error, a C++ termination, or a sanitizer's report (one printed while
# the process exits can leave its status 0).
FAILURE_MARKS = ("Fatal", "terminate", "runtime error:", "AddressSanitizer")


def ended_cleanly(stderr):
    """Whether `stderr` of a child interpreter shows none of FAILURE_MARKS."""
    return not any(mark in stderr for mark in FAILURE_MARKS)
