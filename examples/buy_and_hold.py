# Buy and hold: on the first bar, put the cash into one stock (in lots of
# 100 shares) and keep it to the end.
STOCK = "000001.XSHE"


def init(context):
    subscribe(STOCK)
    context.bought = False


def handle_bar(context, bar_dict):
    if not context.bought:
        lots = int(context.portfolio.cash / bar_dict[STOCK].close / 100)
        order(STOCK, lots * 100)
        context.bought = True
