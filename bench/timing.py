"""Timing shared by the benchmarks."""

import time


def best_of(runs, fn, prepare=None):
    """The fastest of `runs` timed calls of `fn`, in seconds. With `prepare`, each call is
    `fn(prepare())`, the preparation untimed."""
    best = float("inf")
    for _ in range(runs):
        arg = prepare() if prepare else None
        t0 = time.perf_counter()
        if prepare:
            fn(arg)
        else:
            fn()
        best = min(best, time.perf_counter() - t0)
    return best
