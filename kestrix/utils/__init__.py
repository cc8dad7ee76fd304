"""Package helpers the host provides to the system modules.

Keep the builtin ``repr`` out of this file: once ``kestrix.utils.repr`` is
imported, the name ``repr`` here is that submodule.
"""
import itertools


def id_gen(start=None):
    """An iterator of successive integer ids, starting at ``start`` (default 1)."""
    return itertools.count(1 if start is None else start)
