"""Timing helpers: medians of repeated runs, reported as ratios in one run."""

import statistics
import timeit


def median_time(stmt, number, repeat=15, globals=None):
    """Median seconds per execution of `stmt` (a statement text or a callable)."""
    times = timeit.repeat(stmt, number=number, repeat=repeat, globals=globals)
    return statistics.median(times) / number


def compare(label, native, peer, number, repeat=15, need=None, globals=None):
    """Prints how many times faster `native` is than `peer` (peer time / native time).

    `native` and `peer` are statement texts run with `globals`, or callables.
    `need` is the figure the native side must reach; the line says whether it does.
    """
    t_native = median_time(native, number, repeat, globals)
    t_peer = median_time(peer, number, repeat, globals)
    ratio = t_peer / t_native
    verdict = "" if need is None else ("  ok" if ratio >= need else f"  BELOW {need}x")
    print(f"{label:<48} native {t_native * 1e9:>12.0f} ns  peer {t_peer * 1e9:>12.0f} ns  "
          f"ratio {ratio:7.2f}x{verdict}")
    return ratio
