"""The generator's full-span option: every stock has a bar on every day."""
import pickle

from fixtures.bundle import codes_of, make_bundle


def test_full_span_lists_every_stock_on_every_day(tmp_path):
    b = make_bundle(str(tmp_path / "b"), n_stocks=5, years=1, full_span=True)
    stocks = b["stocks.bcolz"]
    for code in codes_of(b, "CS"):
        assert list(stocks.rows(code)["date"]) == list(b.dates)
    with open(b.file("instruments.pk"), "rb") as f:
        records = [r for r in pickle.load(f) if r["type"] == "CS"]
    assert {r["de_listed_date"] for r in records} == {"0000-00-00"}
    assert {r["listed_date"] for r in records} == {"%d-%02d-%02d" % (
        b.dates[0] // 10000, b.dates[0] // 100 % 100, b.dates[0] % 100)}
