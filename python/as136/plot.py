"""A picture of a clustering: the points coloured by cluster, the centres marked.

    python3 -m as136.plot REPORT DATA -o clusters.png

REPORT is a report of the as136 program and DATA the data file it read. Points with more than
two coordinates are drawn on their first two principal components, points with two on their
coordinates. The file's extension chooses the format: .png or .svg.
"""

import argparse
import os
import sys

import numpy as np

from as136._report import read_report

FORMATS = (".png", ".svg")


def read_points(path, n):
    """The points of a data file: one point of n values per statement, a statement starting on
    a new line and going on over as many lines as it needs, values separated by blanks or
    commas, the rest of its last line passed over. Only plain numbers are read here; the
    program's other forms (repeat counts, null values, slashes) are refused with the line."""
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


def principal_plane(points):
    """The centre and the two axes (rows) of the plane that the points are drawn on: the first
    two principal components, or the coordinate axes when there are at most two coordinates."""
    points = points.astype(np.float64)
    n = points.shape[1]
    if n <= 2:
        return np.zeros(n), np.eye(2, n), ("coordinate 1", "coordinate 2")
    centre = points.mean(axis=0)
    _, _, axes = np.linalg.svd(points - centre, full_matrices=False)
    return centre, axes[:2], ("first principal component", "second principal component")


def cluster_colours(k):
    """One colour (RGB in 0..1) per cluster, all different."""
    from matplotlib import colormaps
    if k <= 10:
        return [colormaps["tab10"](i)[:3] for i in range(k)]
    if k <= 20:
        return [colormaps["tab20"](i)[:3] for i in range(k)]
    return [colormaps["hsv"](i / k)[:3] for i in range(k)]


def draw(report, points, output):
    """Writes the picture of `report` with the data `points` to the file `output`."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    extension = os.path.splitext(output)[1].lower()
    if extension not in FORMATS:
        raise ValueError(f"{output}: the picture is written as .png or .svg, not {extension!r}")
    if points.shape != (report.m, max(report.n, 0)):
        raise ValueError(f"the data file holds {points.shape[0]} points of {points.shape[1]} "
                         f"values, the report {report.m} points of {report.n}")
    centre, axes, labels = principal_plane(points)
    xy = (points - centre) @ axes.T
    centres_xy = (report.C.astype(np.float64) - centre) @ axes.T

    figure, plot = plt.subplots(figsize=(7, 5.5), dpi=100)
    colours = cluster_colours(report.k)
    for l in range(report.k):
        mine = report.IC1 == l + 1
        plot.scatter(xy[mine, 0], xy[mine, 1], s=16, color=colours[l], linewidths=0,
                     label=f"cluster {l + 1} ({report.NC[l]} points)")
    for l in range(report.k):
        if report.NC[l] > 0:
            plot.scatter(centres_xy[l, 0], centres_xy[l, 1], s=160, marker="X",
                         color=colours[l], edgecolors="black", linewidths=1.2)
    plot.set_xlabel(labels[0])
    plot.set_ylabel(labels[1])
    plot.set_title(f"{os.path.basename(report.infile)}: k = {report.k}, m = {report.m}, "
                   f"ifault = {report.ifault}  (X: centres)")
    plot.legend(loc="best", fontsize="small")
    figure.tight_layout()
    figure.savefig(output)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m as136.plot",
        description="Draws the points of a data file coloured by the clusters of an as136 "
                    "report, with the centres marked.")
    parser.add_argument("report", help="report file written by as136")
    parser.add_argument("data", help="the data file that the run read")
    parser.add_argument("-o", "--output", default="clusters.png",
                        help="picture to write, .png or .svg (default: clusters.png)")
    args = parser.parse_args(argv)
    try:
        report = read_report(args.report)
        draw(report, read_points(args.data, report.n), args.output)
    except (OSError, ValueError) as error:
        print(f"as136.plot: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
