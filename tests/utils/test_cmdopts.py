import click
import pandas as pd
import pytest
from click.testing import CliRunner

from kestrix.utils.cmdopts import Date


def test_type_shape():
    d = Date()
    assert isinstance(d, click.ParamType)
    assert d.name == "DATE" and d.tz is None
    assert Date(tz="Asia/Shanghai").tz == "Asia/Shanghai"

    class TradingDay(Date):
        pass
    assert TradingDay().name == "TRADINGDAY"
    with pytest.raises(AttributeError):
        d.name = "x"


@pytest.mark.parametrize("value, expected", [
    ("2024-03-01", pd.Timestamp(2024, 3, 1)),
    ("2024-03-01 09:31:00", pd.Timestamp(2024, 3, 1, 9, 31)),
    (pd.Timestamp(2024, 3, 1, 9, 31), pd.Timestamp(2024, 3, 1, 9, 31)),
    ("2024-03-01T09:31:00+08:00", pd.Timestamp("2024-03-01 09:31", tz="UTC+08:00")),
])
def test_convert(value, expected):
    # the time zone given to the type is kept but never applied
    got = Date(tz="Asia/Shanghai").convert(value, None, None)
    assert got == expected and (got.tzinfo is None) == (expected.tzinfo is None)


def test_unreadable_text_raises_pandas_error():
    with pytest.raises(ValueError):
        Date().convert(value="not a date", param=None, ctx=None)


def test_as_a_command_line_option():
    @click.command()
    @click.option("--start", type=Date())
    def cli(start):
        click.echo(repr(start))

    result = CliRunner().invoke(cli, ["--start", "2024-03-01"])
    assert result.output.strip() == "Timestamp('2024-03-01 00:00:00')"
    assert "DATE" in CliRunner().invoke(cli, ["--help"]).output
