"""Package helpers the host provides to the system modules.

Keep the builtin ``repr`` out of this file: once ``kestrix.utils.repr`` is
imported, the name ``repr`` here is that submodule.
"""
import itertools
import sys


def id_gen(start=None):
    """An iterator of successive integer ids, starting at ``start`` (default 1)."""
    return itertools.count(1 if start is None else start)


# Instrument-record type texts and their INSTRUMENT_TYPE member names.
_INSTRUMENT_TYPES = {
    "CS": "CS",
    "Future": "FUTURE",
    "Option": "OPTION",
    "ETF": "ETF",
    "LOF": "LOF",
    "INDX": "INDX",
    "FenjiMu": "FENJI_MU",
    "FenjiA": "FENJI_A",
    "FenjiB": "FENJI_B",
    "PublicFund": "PUBLIC_FUND",
}


def instrument_type_str2enum(type_str):
    """The INSTRUMENT_TYPE member of an instrument record's type text."""
    from kestrix.const import INSTRUMENT_TYPE

    try:
        return INSTRUMENT_TYPE[_INSTRUMENT_TYPES[type_str]]
    except (KeyError, TypeError):
        raise NotImplementedError("unknown instrument type: {!r}".format(type_str)) from None


def to_sector_name(s):
    """The sector name (as records hold it) of a sector's name, English or Chinese
    label; any other text comes back unchanged."""
    from kestrix.model.instrument import SectorCode, SectorCodeItem

    for item in vars(SectorCode).values():
        if isinstance(item, SectorCodeItem) and s in (item.name, item.en, item.cn):
            return item.name
    return s


def to_industry_code(s):
    """The industry code (as records hold it) of an industry's code or Chinese
    name; any other text comes back unchanged."""
    from kestrix.model.instrument import IndustryCode, IndustryCodeItem

    for item in vars(IndustryCode).values():
        if isinstance(item, IndustryCodeItem) and s in (item.code, item.name):
            return item.code
    return s


def merge_dicts(*dict_args):
    """One dict from several mappings or collections of (key, value) pairs; a
    key given more than once keeps the value of the last one."""
    result = {}
    for d in dict_args:
        result.update(d)
    return result


def unwrapper(func):
    """The innermost callable under the layers of decorators, found through
    their ``__wrapped__`` attributes. A loop of layers (a layer met twice, or
    more layers than the recursion limit) is refused as ``inspect.unwrap``
    refuses it, with ValueError."""
    outer = func
    # layers by identity (unhashable ones too), held so that no id is reused
    met = {id(func): func}
    limit = sys.getrecursionlimit()
    while True:
        inner = getattr(func, "__wrapped__", None)
        if inner is None:
            return func
        func = inner
        if id(func) in met or len(met) >= limit:
            raise ValueError("wrapper loop when unwrapping {!r}".format(outer))
        met[id(func)] = func
