"""The host's accepted-value sets of the strategy API's argument rules."""

# Tenors of the yield curve, shortest first.
VALID_TENORS = frozenset([
    "0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y", "5Y", "6Y", "7Y", "8Y", "9Y",
    "10Y", "15Y", "20Y", "30Y", "40Y", "50Y",
])

# Fields a history window may be asked for.
VALID_HISTORY_FIELDS = frozenset([
    "datetime", "open", "close", "high", "low", "volume", "total_turnover", "limit_up",
    "limit_down", "settlement", "prev_settlement", "open_interest", "basis_spread",
    "discount_rate", "acc_net_value", "unit_net_value",
])

# Instrument types (and the aliases "Stock" and "Fund") of all_instruments.
VALID_INSTRUMENT_TYPES = frozenset([
    "CS", "Future", "INDX", "ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu", "PublicFund",
    "Stock", "Fund",
])
