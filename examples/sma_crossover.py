# Moving-average crossover: hold a stock while its 5-day mean close is above
# its 20-day mean, in a fixed number of shares.
STOCKS = ["000001.XSHE", "600000.XSHG", "000002.XSHE", "600001.XSHG"]
SHARES = 20000


def init(context):
    subscribe(STOCKS)


def handle_bar(context, bar_dict):
    for code in STOCKS:
        closes = history_bars(code, 20, "1d", "close")
        if len(closes) < 20:
            continue
        fast, slow = closes[-5:].mean(), closes.mean()
        held = context.portfolio.positions[code].quantity
        if fast > slow and held == 0:
            order(code, SHARES)
        elif fast < slow and held > 0:
            order_to(code, 0)
    plot("cash", context.portfolio.cash)
