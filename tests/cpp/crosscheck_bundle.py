"""Writes a small bundle with the Python test generator (tests/fixtures) and, beside
it, what each table was written from, for the C++ reader's cross-check:
expected.json lists every table with its kind, column names, numpy dtype strings
and line map, and expected/<table>/<column>.bin holds each column's bytes.

usage: crosscheck_bundle.py OUTDIR
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import numpy as np  # noqa: E402

from fixtures.bundle import make_bundle  # noqa: E402


def main(out):
    listing = []
    # A chunk length that divides no table, and bcolz's own rule.
    for label, chunklen in (("c7", 7), ("default", None)):
        root = os.path.join(out, label)
        b = make_bundle(root, n_stocks=5, years=1, chunklen=chunklen)
        tables = dict(b.tables)
        tables["trading_dates.bcolz"] = None
        for name, table in sorted(tables.items(), key=lambda kv: kv[0]):
            path = os.path.join(root, name)
            is_ctable = os.path.exists(os.path.join(path, "__rootdirs__"))
            if table is None:
                cols, line_map = [("values", b.dates.astype(np.uint32))], None
            else:
                cols = [(n, np.ascontiguousarray(table.columns[n])) for n in table.names]
                line_map = table.line_map
            entry = {"path": path, "ctable": is_ctable, "names": [], "dtypes": [], "files": [],
                     "line_map": {k: [int(s), int(e)] for k, (s, e) in (line_map or {}).items()}}
            for col, values in cols:
                f = os.path.join(out, "expected", label, name, col + ".bin")
                os.makedirs(os.path.dirname(f), exist_ok=True)
                with open(f, "wb") as fh:
                    fh.write(values.tobytes())
                entry["names"].append(col)
                entry["dtypes"].append(values.dtype.str)
                entry["files"].append(f)
            listing.append(entry)
    with open(os.path.join(out, "expected.json"), "w") as fh:
        json.dump(listing, fh)


if __name__ == "__main__":
    main(sys.argv[1])
