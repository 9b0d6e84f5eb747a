"""Where the examples put their plots: PNG files in ./velk-examples/ under the directory they are
run from (`make demo` runs them from the checkout, so the plots land in <checkout>/velk-examples/).
Matplotlib draws off screen (Agg backend); without matplotlib the examples still run and say that
no plot was written."""
from pathlib import Path

OUT_DIR = Path("velk-examples")


def pyplot():
    """matplotlib.pyplot on the off-screen backend, or None (with a note) when it is missing."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot written")
        return None
    return plt


def save(fig, name):
    """Writes the figure as velk-examples/NAME, prints the path and closes the figure."""
    OUT_DIR.mkdir(exist_ok=True)
    path = OUT_DIR / name
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    import matplotlib.pyplot as plt

    plt.close(fig)
    print(f"plot written to {path}")
    return path


def loss_curves(name, title, curves, ylabel="loss", baselines=None):
    """One plot of the loss lists in `curves` ({label: values per step}) on a log axis, with the
    `baselines` ({label: value}) as dashed horizontal lines."""
    plt = pyplot()
    if plt is None:
        return None
    fig, ax = plt.subplots(figsize=(6, 4))
    for label, values in curves.items():
        ax.plot(values, label=label)
    for label, value in (baselines or {}).items():
        ax.axhline(value, color="grey", linestyle="--", label=label)
    ax.set(xlabel="optimizer step", ylabel=ylabel, yscale="log", title=title)
    ax.legend()
    return save(fig, name)
