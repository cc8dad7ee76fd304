// Help texts of the strategy API functions, kept apart from their bodies.
#pragma once

namespace kx::apidoc {

// The texts are raw literals: each summary begins right after the opening parenthesis, so the help
// has no blank first line, and line breaks and indents are kept as typed. A closing parenthesis
// directly followed by a double quote would end a literal early; call examples with single-quoted
// arguments avoid that.
inline constexpr const char *get_open_orders = R"(获取当日尚未成交的订单。

:return: list[Order]，当日未成交订单的列表
)";

// The parameter is the Order object itself, such as an item of the list get_open_orders describes,
// not an order number.
inline constexpr const char *cancel_order = R"(撤单。

:param order: 需要撤销的订单对象
:type order: Order
)";

// Replaces the whole set, where subscribe adds to it and unsubscribe takes from it. In the example
// two codes are held and one new code is passed, leaving one; a code that should stay has to be
// passed again.
inline constexpr const char *update_universe =
    R"(更新当前关注的证券集合（股票池）。新的集合在下一个 bar 事件触发时生效。
该调用会覆盖原有的股票池，而不是在其上追加。

:param id_or_ins: 合约对象、合约代码，或由它们组成的列表
:type id_or_ins: Instrument | str | list[Instrument] | list[str]

:example:

    原股票池为 "000001.XSHE" 与 "000024.XSHE"，调用后只剩 "000030.XSHE"，
    之后的数据只跟随这一只股票::

        update_universe(['000030.XSHE'])
)";

// Additive counterpart of update_universe: codes already in the universe remain.
inline constexpr const char *subscribe =
    R"(订阅合约的行情数据。订阅会扩大股票池，handle_bar 中处理的 bar 随之增多。
新建的策略须先订阅，否则不会触发 handle_bar。

:param id_or_ins: 合约对象、合约代码，或由它们组成的列表
:type id_or_ins: Instrument | str | list[Instrument] | list[str]
)";

// An emptied universe ends the strategy, so a strategy swapping its last contract has to subscribe
// to the new one before dropping the old.
inline constexpr const char *unsubscribe = R"(取消订阅合约的行情数据，股票池随之缩小。
若股票池中已没有任何合约，策略将立即结束。

:param id_or_ins: 合约对象、合约代码，或由它们组成的列表
:type id_or_ins: Instrument | str | list[Instrument] | list[str]
)";

// The default date is the trading day before the strategy's current one, not the current day.
// Without a tenor every column is returned; one date, as in the example, still gives a DataFrame,
// with a single row.
inline constexpr const char *get_yield_curve =
    R"(获取某一日期的市场国债收益率曲线，数据自 2002 年起。

:param date: 查询日期，默认为策略当前日期的前一个交易日
:type date: str | datetime.date | datetime.datetime | pandas.Timestamp

:param str tenor: 标准期限，如 "0S"（隔夜）、"1M"（一个月）、"1Y"（一年），默认返回全部期限

:return: pandas.DataFrame，所查询时段的无风险收益率曲线：每个日期一行，每个期限一列
    （0S、1M、2M、3M、6M、9M、1Y、2Y、3Y、4Y 直至 10Y 等）

:example:

    ::

        get_yield_curve('20130104')
)";

// The table fixes where the data ends, which depends on both the backtest frequency and the
// requested one. During handle_bar on day T of a minute backtest, "1d" stops at T-1 because day T
// is still running, while "1m" reaches the current minute. In a daily backtest the same "1d"
// request includes day T. A change to the cut-off rules has to be reflected in each affected cell.
inline constexpr const char *history_bars =
    R"(获取一个合约的日线或分钟线历史数据。不能在 init 中调用；停牌日的数据会被跳过。

按调用时机，返回的数据截至：

========================  ==============================  ==============================
回测频率与数据频率        T 日 before_trading            T 日 handle_bar
========================  ==============================  ==============================
日回测，取日线            T-1 日的日线                    T 日的日线
日回测，取分钟线          不支持                          不支持
分钟回测，取日线          T-1 日的日线                    T-1 日的日线
分钟回测，取分钟线        T-1 日最后一根分钟线            T 日当前这根分钟线
========================  ==============================  ==============================

:param order_book_id: 合约代码（或合约简称），或合约对象
:type order_book_id: str | Instrument

:param int bar_count: 最多返回多少根 bar
:param str frequency: 数据频率，"1d" 为日线，"1m" 为分钟线
:param fields: 返回的字段名或字段名列表，默认为 datetime、open、high、low、close、volume

    ========================  ===================================
    字段                      含义
    ========================  ===================================
    datetime                  时间戳
    open                      开盘价
    high                      最高价
    low                       最低价
    close                     收盘价
    volume                    成交量
    total_turnover            成交额
    open_interest             持仓量（仅期货）
    basis_spread              期现价差（仅股指期货）
    settlement                结算价（仅期货日线）
    prev_settlement           昨结算价（仅期货日线）
    ========================  ===================================

:type fields: str | list[str]

:param bool skip_suspended: 是否跳过停牌日
:param bool include_now: 是否包含当前这根 bar
:param str adjust_type: 复权方式："pre" 前复权（默认），"none" 不复权，"post" 后复权

:return: numpy 结构化数组，可直接交给 talib 等技术分析库计算

:example:

    最近 5 个交易日的收盘价::

        history_bars('000002.XSHE', 5, '1d', 'close')
)";

// The type codes in the table are the literal values to pass, so they stay untranslated. The
// result is a table of contracts, whereas instruments gives contract objects.
inline constexpr const char *all_instruments =
    R"(获取市场中所有合约的基础信息（目前仅支持中国市场），便于快速浏览。

:param str type: 合约类型，如 "CS" 表示股票；默认返回全部类型

    ========================  ===================================
    类型                      含义
    ========================  ===================================
    CS                        普通股票
    ETF                       交易所交易基金
    LOF                       上市型开放式基金
    FenjiMu                   分级基金母基金
    FenjiA                    分级基金 A 类
    FenjiB                    分级基金 B 类
    INDX                      指数
    Future                    期货（股指、国债及商品期货）
    ========================  ===================================

:param date: 查询时间，可以是日期文本、datetime 或 date
:type date: str | datetime.datetime | datetime.date

:return: pandas.DataFrame，合约的基础信息表

:example:

    全部股票::

        all_instruments('CS')
)";

// The shape of the result follows the argument: one code gives one object, a list gives a list.
// The symbol helper in calladdons.cpp relies on the first form when it reads the symbol attribute
// straight from the result.
inline constexpr const char *instruments = R"(获取一个或多个合约的详细信息。

:param id_or_symbols: 合约代码，或合约代码的列表；列表中的合约须属于同一市场
:type id_or_symbols: str | list[str]

:return: 一个合约对象（Instrument），或合约对象的列表

:example:

    ::

        instruments('000001.XSHE')
        instruments(['000001.XSHE', '000024.XSHE'])
)";

// Both ends count, so equal start and end dates give one item if that day trades. The example also
// shows that the dashed and undashed date texts name the same day.
inline constexpr const char *get_trading_dates =
    R"(获取某个市场自开始日期至结束日期之间（含首尾）的交易日。

:param start_date: 开始日期
:type start_date: str | datetime.date | datetime.datetime | pandas.Timestamp

:param end_date: 结束日期
:type end_date: str | datetime.date | datetime.datetime | pandas.Timestamp

:return: list[datetime.date]，交易日列表

:example:

    ::

        get_trading_dates(start_date='2016-05-05', end_date='20160505')
        # [datetime.date(2016, 5, 5)]
)";

// Counting starts strictly before the given date, which need not be a trading day itself: with n =
// 1, 2016-05-02 gives 2016-04-29, passing over the weekend.
inline constexpr const char *get_previous_trading_date = R"(获取指定日期之前的第 n 个交易日。

:param date: 指定日期
:type date: str | datetime.date | datetime.datetime | pandas.Timestamp

:param int n: 向前的交易日数，默认为 1

:return: datetime.date

:example:

    ::

        get_previous_trading_date(date='2016-05-02')
        # [Out] 2016-04-29
)";

// Mirror of get_previous_trading_date, counting strictly after the date: 2016-05-01 with n = 1
// gives 2016-05-03, so the closed 2nd is not counted.
inline constexpr const char *get_next_trading_date = R"(获取指定日期之后的第 n 个交易日。

:param date: 指定日期
:type date: str | datetime.date | datetime.datetime | pandas.Timestamp

:param int n: 向后的交易日数，默认为 1

:return: datetime.date

:example:

    ::

        get_next_trading_date(date='2016-05-01')
        # [Out] 2016-05-03
)";

inline constexpr const char *plot = R"(Add a point to custom series.

:param str series_name: the name of custom series
:param float value: the value of the series in this time
:return: None
)";

// A price of 0 here means the contract has not traded yet today; it is not a quotation, so
// strategies must test for it before dividing by it.
inline constexpr const char *current_snapshot =
    R"(获取当前的市场快照：当天截至调用时刻、随时间增长的日线，供盘中各阶段使用。

分钟回测中，快照由当天已有的分钟线累积而成，最后一分钟的快照与当天的日线一致；
模拟交易中，快照是调用时刻的市场状态，同一个 handle_bar 中两次调用的结果可能不同。
合约当天尚未成交时，其收盘价、最高价、最低价与最新价均为 0。

:param id_or_symbol: 合约代码或合约简称，或合约对象
:type id_or_symbol: str | Instrument

:return: 快照对象（SnapshotObject）

:example:

    ::

        current_snapshot('000001.XSHE')
)";

// Here quantity is a change. In the example, -3 against 2 long closes those 2 and opens 1 short.
// The promised list is kept by place in calladdons.cpp, which wraps a single Order into a one-item
// list.
inline constexpr const char *order = R"(通用的调仓函数，适用于所有类型的合约。不指定价格时为市价单。

股票：买卖 quantity 股（正数买入，负数卖出）。

期货：quantity 为持仓的变化量。quantity 为正时，先平 SELL 方向的持仓，再开 BUY 方向；
quantity 为负时，先平 BUY 方向的持仓，再开 SELL 方向。

:param order_book_id: 合约代码或合约对象
:type order_book_id: str | Instrument

:param float quantity: 调仓数量
:param float price: 限价单的价格，不填则为市价单
:param style: 下单方式，默认为市价单；可用 LimitOrder 与 MarketOrder
:type style: OrderStyle

:return: list[Order]

:example:

    从空仓开始::

        order('RB1710', 2)   # 持仓 BUY 2 手
        order('RB1710', -3)  # 平掉 2 手多单并开 1 手空单，持仓 SELL 1 手
)";

// Here quantity is the final position, and its sign gives the side for futures. From 2 long, a
// target of -1 closes 2 and opens 1 short, the same trade as order with -3. Both functions share
// one body; this one differs by passing target=True to the portfolio's order method.
inline constexpr const char *order_to = R"(全品种通用的智能调仓函数：quantity 为调仓后的目标数量。

股票：调整到持有 quantity 股。

期货：quantity 为正时，先平 SELL 方向的持仓，再开 BUY 方向至 quantity 手；
quantity 为负时，先平 BUY 方向的持仓，再开 SELL 方向至 -quantity 手。

:param order_book_id: 合约代码或合约对象
:type order_book_id: str | Instrument

:param float quantity: 目标数量
:param float price: 限价单的价格，不填则为市价单
:param style: 下单方式，默认为市价单；可用 LimitOrder 与 MarketOrder
:type style: OrderStyle

:return: list[Order]

:example:

    从空仓开始::

        order_to('RB1710', 2)   # 持仓 BUY 2 手
        order_to('RB1710', -1)  # 持仓 SELL 1 手
)";

} // namespace kx::apidoc
