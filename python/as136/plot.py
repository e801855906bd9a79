"""A picture of a clustering: the points coloured by cluster, the centres marked.

    python3 -m as136.plot REPORT DATA -o clusters.png

REPORT is a report of the as136 program and DATA the data file it read. Points with more than
two coordinates are drawn on their first two principal components (each axis says how much of
the variance it shows), points with two on their coordinates. The picture is written in any
format that matplotlib writes (png, svg, pdf, ...), chosen by the file's extension or by
--format; `-o -` writes it to standard output (png unless --format says otherwise).

The centres drawn are the report's cluster means. A report with ifault = 1 holds no means (its
clusters after the empty one hold undivided sums): then the means of the points that the report
puts in each cluster are drawn, as the legend says. Of more than DRAWN_MAX points, DRAWN_MAX
chosen at random are drawn, as the legend says, and the points of a vector format (svg, pdf)
are a raster image once there are more than VECTOR_MAX. The legend stands beside the points.
"""

import argparse
import os
import sys
import warnings

import numpy as np

from as136._report import read_report

# Up to this many clusters the legend names each one; past it, the first LEGEND_SHOWN and a
# line for the rest.
LEGEND_MAX = 30
LEGEND_SHOWN = 20
# Most points drawn: a picture of more shows a random choice of this many, in which every
# cluster keeps its share.
DRAWN_MAX = 100_000
# Most points drawn one by one in a vector format; more are drawn as a raster image in it.
VECTOR_MAX = 10_000


def read_points(path, n):
    """The points of a data file: one point of n values per statement, a statement starting on
    a new line and going on over as many lines as it needs, values separated by blanks or
    commas, the rest of its last line passed over. Only plain numbers are read here; the
    program's other forms (repeat counts, null values, slashes) are refused with the line."""
    plain = table_of_points(path, n)
    if plain is not None:
        return plain
    points, point = [], []
    with open(path, encoding="latin-1") as f:
        for number, line in enumerate(f, start=1):
            for token in line.replace(",", " ").split():
                if len(point) == n:
                    break
                try:
                    point.append(float(token.replace("d", "e").replace("D", "E")))
                except ValueError:
                    raise ValueError(f"{path}:{number}: {token!r} is not a plain number") from None
            if len(point) == n and n > 0:
                points.append(point)
                point = []
    return np.array(points, dtype=np.float32).reshape(len(points), max(n, 0))


def table_of_points(path, n):
    """The points of a data file that holds one point of n plain numbers per line (blank lines
    apart), as read_points reads them, read at once; None for any other file."""
    if n < 1:
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # an empty file's warning: read_points reads it
        try:
            table = np.loadtxt(path, dtype=np.float64, comments=None, ndmin=2,
                               encoding="latin-1")
        except ValueError:
            return None
    if table.shape[1] != n or table.shape[0] == 0:
        return None
    return table.astype(np.float32)


def principal_plane(points):
    """The centre and the two axes (rows) of the plane that the points are drawn on, with the
    axes' names: the first two principal components, each with the share of the variance it
    explains, or the coordinate axes when there are at most two coordinates."""
    points = points.astype(np.float64)
    n = points.shape[1]
    if n <= 2 or len(points) == 0:
        return np.zeros(n), np.eye(2, n), ("coordinate 1", "coordinate 2")
    centre = points.mean(axis=0)
    _, spread, axes = np.linalg.svd(points - centre, full_matrices=False)
    variance = spread ** 2
    total = variance.sum()
    shares = variance[:2] / total if total > 0 else np.zeros(2)
    names = tuple(f"{which} principal component ({percent(100 * share)} of the variance)"
                  for which, share in zip(("first", "second"), shares))
    return centre, axes[:2], names


def percent(value):
    """A percentage with one decimal, or with as many as it takes to show that a share strictly
    between 0 and 100 is neither."""
    for decimals in range(1, 12):
        shown = round(value, decimals)
        if not 0 < value < 100 or 0 < shown < 100:
            break
    return f"{value:.{decimals}f} %"


def cluster_colours(k):
    """One colour (RGB in 0..1) per cluster, all different."""
    from matplotlib import colormaps
    if k <= 10:
        return [colormaps["tab10"](i)[:3] for i in range(k)]
    if k <= 20:
        return [colormaps["tab20"](i)[:3] for i in range(k)]
    return [colormaps["hsv"](i / k)[:3] for i in range(k)]


def colours_of(k):
    """k cluster colours and, after them, the grey of points without a cluster (k x 3 + 1)."""
    return np.array(cluster_colours(k) + [(0.6, 0.6, 0.6)]).reshape(k + 1, 3)


def marked_centres(report, points):
    """The centres to mark, one row per cluster (NaN where none is drawn), and what they are:
    the report's means, or, when the report holds no means (ifault = 1), the means of the
    points it puts in each cluster."""
    k = max(report.k, 0)
    if report.ifault != 1:
        centres = report.C.astype(np.float64)
        centres[report.NC[:k] <= 0] = np.nan
        return centres, "cluster means (X)"
    centres = np.full((k, points.shape[1]), np.nan)
    for l in range(k):
        mine = points[report.IC1 == l + 1]
        if len(mine):
            centres[l] = mine.astype(np.float64).mean(axis=0)
    return centres, "means of each cluster's points (X; ifault = 1: the report has no means)"


def legend_entries(report, colours):
    """(handles, labels) for the clusters: each one up to LEGEND_MAX clusters, else the first
    LEGEND_SHOWN and one line for the others."""
    from matplotlib.lines import Line2D

    def swatch(colour):
        return Line2D([], [], marker="o", linestyle="none", markersize=6, color=colour)

    k = max(report.k, 0)
    shown = k if k <= LEGEND_MAX else LEGEND_SHOWN
    handles = [swatch(colours[l]) for l in range(shown)]
    labels = [f"cluster {l + 1} ({report.NC[l]} points)" for l in range(shown)]
    if shown < k:
        rest = report.NC[shown:k]
        handles.append(Line2D([], [], linestyle="none"))
        labels.append(f"... {k - shown} more clusters, {rest.min()} to {rest.max()} points each")
    return handles, labels


def picture_formats():
    """The formats matplotlib writes, by extension."""
    from matplotlib.figure import Figure
    return Figure().canvas.get_supported_filetypes()


def picture_format(output, chosen=None):
    """The format of the picture: `chosen`, else the extension of `output` (png for `-`)."""
    if chosen is None:
        extension = os.path.splitext(output)[1].lower().lstrip(".")
        if output == "-":
            extension = "png"
        elif not extension:
            raise ValueError(f"{output}: no extension to choose the format by; name one with "
                             "--format")
        chosen = extension
    formats = picture_formats()
    if chosen.lower() not in formats:
        raise ValueError(f"{output}: matplotlib writes no {chosen!r} pictures; it writes "
                         + ", ".join(sorted(formats)))
    return chosen.lower()


def drawn_points(m):
    """The indices of the points drawn, in increasing order: all of them, or DRAWN_MAX chosen
    at random (the same ones for the same m), so that each cluster keeps about its share."""
    if m <= DRAWN_MAX:
        return np.arange(m)
    return np.sort(np.random.default_rng(m).choice(m, size=DRAWN_MAX, replace=False))


def picture(report, points):
    """The figure of `report` with the data `points`."""
    # A figure of its own, without pyplot: no window, and nothing changed in a caller's
    # matplotlib state.
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    if points.shape != (report.m, max(report.n, 0)):
        raise ValueError(f"the data file holds {points.shape[0]} points of {points.shape[1]} "
                         f"values, the report {report.m} points of {report.n}")
    k = max(report.k, 0)
    centre, axes, names = principal_plane(points)
    centres, what = marked_centres(report, points)
    centres_xy = (centres - centre) @ axes.T
    drawn = drawn_points(report.m)
    xy = (points[drawn].astype(np.float64) - centre) @ axes.T

    handles, labels = legend_entries(report, colours_of(k))
    handles.insert(0, Line2D([], [], marker="X", linestyle="none", markersize=10,
                             color="white", markeredgecolor="black"))
    labels.insert(0, what)
    if len(drawn) < report.m:
        handles.append(Line2D([], [], linestyle="none"))
        labels.append(f"{len(drawn):,} of the {report.m:,} points drawn, chosen at random")
    figure = Figure(figsize=(10, 5.5), dpi=100)
    plot = figure.subplots()
    colours = colours_of(k)
    # Points whose cluster number is not one of 1..k (a report with k < 1) in grey.
    clusters = report.IC1[drawn]
    which = np.where((clusters >= 1) & (clusters <= k), clusters - 1, k)
    # Smaller dots where there are many.
    dot = 16 if len(drawn) <= VECTOR_MAX else 4
    plot.scatter(xy[:, 0], xy[:, 1], s=dot, c=colours[which], linewidths=0,
                 rasterized=len(drawn) > VECTOR_MAX)
    shown = np.isfinite(centres_xy).all(axis=1)
    # Smaller marks where there are many.
    size = 160 if k <= 30 else max(30, 160 * 30 / k)
    plot.scatter(centres_xy[shown, 0], centres_xy[shown, 1], s=size, marker="X",
                 c=colours[:k][shown], edgecolors="black", linewidths=1.2)
    plot.set_xlabel(names[0])
    plot.set_ylabel(names[1])
    # The file name is text, not mathematics: a `$` in it stays a `$`.
    plot.set_title(f"{os.path.basename(report.infile)}: k = {report.k}, m = {report.m}, "
                   f"ifault = {report.ifault}", parse_math=False)
    # Beside the points, never over them.
    plot.legend(handles, labels, loc="upper left", bbox_to_anchor=(1.02, 1), borderaxespad=0,
                fontsize="small")
    figure.tight_layout()
    return figure


def draw(report, points, output, format=None):
    """Writes the picture of `report` with the data `points` to the file `output` (`-`:
    standard output) in `format` (by default chosen by the extension)."""
    format = picture_format(output, format)
    figure = picture(report, points)
    if output == "-":
        figure.savefig(sys.stdout.buffer, format=format)
        sys.stdout.buffer.flush()
    else:
        figure.savefig(output, format=format)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m as136.plot",
        description="Draws the points of a data file coloured by the clusters of an as136 "
                    "report, with the centres marked.")
    parser.add_argument("report", help="report file written by as136")
    parser.add_argument("data", help="the data file that the run read")
    parser.add_argument("-o", "--output", default="clusters.png",
                        help="picture to write, - for standard output (default: clusters.png)")
    parser.add_argument("-f", "--format",
                        help="png, svg, pdf or another format matplotlib writes (default: by "
                             "the output's extension; png for standard output)")
    args = parser.parse_args(argv)
    try:
        report = read_report(args.report)
        if report.m <= 0:
            raise ValueError(f"{args.report}: the report holds no point: nothing to draw")
        draw(report, read_points(args.data, report.n), args.output, args.format)
    except (OSError, ValueError) as error:
        print(f"as136.plot: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
