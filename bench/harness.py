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
    The two are timed in turn, repeat by repeat, so that a change in the
    machine's load reaches both alike; the figures are the medians.
    """
    native_timer = timeit.Timer(native, globals=globals)
    peer_timer = timeit.Timer(peer, globals=globals)
    native_times, peer_times = [], []
    for _ in range(repeat):
        native_times.append(native_timer.timeit(number))
        peer_times.append(peer_timer.timeit(number))
    t_native = statistics.median(native_times) / number
    t_peer = statistics.median(peer_times) / number
    ratio = t_peer / t_native
    verdict = "" if need is None else ("  ok" if ratio >= need else f"  BELOW {need}x")
    print(f"{label:<48} native {t_native * 1e9:>12.0f} ns  peer {t_peer * 1e9:>12.0f} ns  "
          f"ratio {ratio:7.2f}x{verdict}")
    return ratio
