"""The run's equity curve and the strategy's plot series, drawn into a PNG."""


def draw(path, days, values, plots, title):
    """Writes the PNG at `path`: the total value over `days` on top and, when
    the strategy plotted any, its series (name to {datetime: value}) below."""
    import matplotlib
    matplotlib.use("Agg")  # files only: no display is needed or wanted
    import matplotlib.pyplot as plt

    series = [(name, points) for name, points in plots.items() if points]
    rows = 2 if series else 1
    fig, axes = plt.subplots(rows, 1, sharex=True, squeeze=False, figsize=(10, 3.5 * rows))
    top = axes[0][0]
    top.plot(days, values, color="tab:blue", label="total value")
    top.set_title(title)
    top.legend(loc="upper left")
    top.grid(True, alpha=0.3)
    if series:
        bottom = axes[1][0]
        for name, points in series:
            stamps = list(points)
            bottom.plot([getattr(t, "date", lambda: t)() for t in stamps],
                        [points[t] for t in stamps], label=str(name))
        bottom.legend(loc="upper left")
        bottom.grid(True, alpha=0.3)
    fig.autofmt_xdate()
    fig.tight_layout()
    fig.savefig(path, dpi=100, format="png")  # a PNG whatever the name's suffix
    plt.close(fig)
