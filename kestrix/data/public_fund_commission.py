"""The host's table of open-end fund fees: for each fund type, the tiers of
the subscription fee ("Buy", by amount of money) and of the redemption fee
("Sell", by days held).

A tier gives its lower bound (included) and upper bound (excluded, None for
none) and either a rate of the money or a fixed fee. This stand-in lists a few
fund types only.
"""


def _buy(*tiers):
    return [{"min_amount": lo, "max_amount": hi, "rate": rate, "fee": fee}
            for lo, hi, rate, fee in tiers]


def _sell(*tiers):
    return [{"min_days": lo, "max_days": hi, "rate": rate} for lo, hi, rate in tiers]


PUBLIC_FUND_COMMISSION = {
    "Stock": {"Buy": _buy((0, 1000000, 0.015, None), (1000000, 5000000, 0.01, None),
                          (5000000, None, None, 1000.0)),
              "Sell": _sell((0, 7, 0.015), (7, 365, 0.005), (365, 730, 0.0025),
                            (730, None, 0.0))},
    "Hybrid": {"Buy": _buy((0, 1000000, 0.012, None), (1000000, None, None, 1000.0)),
               "Sell": _sell((0, 7, 0.015), (7, 365, 0.005), (365, None, 0.0))},
    "Bond": {"Buy": _buy((0, 1000000, 0.008, None), (1000000, None, None, 1000.0)),
             "Sell": _sell((0, 7, 0.015), (7, 30, 0.001), (30, None, 0.0))},
    "Money": {"Buy": _buy((0, None, 0.0, None)),
              "Sell": _sell((0, None, 0.0))},
}
