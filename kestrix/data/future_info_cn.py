"""The host's table of futures fees: for each product (its underlying
symbol), the commission of speculative and of hedging trades.

Each commission entry states its kind (`COMMISSION_TYPE.BY_MONEY`: a ratio of
the traded money; `BY_VOLUME`: money per contract) and the rates of opening,
closing and closing a position opened the same day. This stand-in lists a few
products only.
"""
from kestrix.const import COMMISSION_TYPE

_MONEY, _VOLUME = COMMISSION_TYPE.BY_MONEY, COMMISSION_TYPE.BY_VOLUME


def _fees(kind, open_, close, close_today, hedge_close_today=None):
    def entry(today):
        return {"commission_type": kind, "open_commission_ratio": open_,
                "close_commission_ratio": close, "close_commission_today_ratio": today}

    hedge = close_today if hedge_close_today is None else hedge_close_today
    return {"speculation": entry(close_today), "hedge": entry(hedge)}


CN_FUTURE_INFO = {
    "IF": _fees(_MONEY, 0.000023, 0.000023, 0.00345, 0.000023),
    "IH": _fees(_MONEY, 0.000023, 0.000023, 0.00345, 0.000023),
    "IC": _fees(_MONEY, 0.000023, 0.000023, 0.00345, 0.000023),
    "T": _fees(_VOLUME, 3.0, 3.0, 0.0),
    "RB": _fees(_MONEY, 0.0001, 0.0001, 0.0001),
    "CU": _fees(_MONEY, 0.00005, 0.00005, 0.0),
    "AU": _fees(_VOLUME, 10.0, 10.0, 0.0),
    "M": _fees(_VOLUME, 1.5, 1.5, 0.0),
}
