"""as136-cluster: the rows of a CSV, TSV or blank-separated file in k clusters.

    as136-cluster DATA -k K [options]       (also: python3 -m as136 DATA -k K ...)

Each row is written back as CSV with two columns more, its cluster and its second cluster
(numbered from 1, as in the as136 program's report). With `-k A..B` the clusterings for every k
from A to B are compared instead: a table of k, inertia and silhouette, the elbow marked.
"""

import argparse
import contextlib
import importlib
import re
import sys
import textwrap
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import as136
from as136._table import (CLUSTER_COLUMNS, ColumnError, DataError, _csv_line, csv_rows,
                          header_with_clusters, read_table, write_rows_with_clusters)

PROGRAM = "as136-cluster"

# Exit statuses.
CONVERGED = 0
FAILED = 1          # the data could not be read or clustered
USAGE = 2           # the command line is wrong (also argparse's status)
EMPTY_CLUSTER = 3   # every start left a cluster without points
NOT_SETTLED = 4     # the run stopped before the clusters settled

_HELP_PARAGRAPHS = [
    "DATA is read as CSV, TSV or values separated by blanks; - reads standard input. The "
    "separator is found on the first two lines: a tab (when the values of the second line "
    "between tabs hold no blank), else a comma, else blanks. A first line with a value that is "
    "not a number is a header. The columns clustered are those that --columns chooses, by "
    "default those whose first row holds a number, except pandas's index (a header's empty "
    "first name). Values are rounded to single precision as the as136 program reads them.",
    f"Output: each row's fields as they were written, then {CLUSTER_COLUMNS[0]} and "
    f"{CLUSTER_COLUMNS[1]} (numbered from 1, as in the program's report; empty with one "
    "cluster), as CSV, under the header's names when the data had a header.",
    f"Exit status: {CONVERGED} the clusters settled; {FAILED} the data could not be read or "
    "clustered (a missing file, a value that is not a number, fewer rows than clusters); "
    f"{USAGE} a wrong command line; {EMPTY_CLUSTER} every start left a cluster without points "
    "(nothing is written; try --init k-means++ or another --seed); "
    f"{NOT_SETTLED} the run stopped before the clusters settled (the clusters reached then "
    "are written; the message gives the stop reason). With a range of k: "
    f"{EMPTY_CLUSTER} or {NOT_SETTLED} when that happened for some k.",
]
EPILOG = "\n\n".join(textwrap.fill(paragraph, 79) for paragraph in _HELP_PARAGRAPHS)
DESCRIPTION = textwrap.fill(
    "Clusters the rows of a table of numbers by the Hartigan-Wong k-means method (Applied "
    "Statistics algorithm AS 136) and writes each row with its cluster as CSV.", 79)


def _clusters(text):
    """K, or a range A..B of numbers of clusters."""
    found = re.fullmatch(r"\s*(\d+)\s*(?:\.\.\s*(\d+)\s*)?", text)
    if not found:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of clusters or a range A..B")
    low = int(found.group(1))
    high = int(found.group(2)) if found.group(2) else None
    if low < 1 or (high is not None and high <= low):
        raise argparse.ArgumentTypeError(
            f"{text!r}: clusters count from 1 on, and a range A..B needs A < B")
    return list(range(low, high + 1)) if high is not None else low


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is less than 1")
    return value


def _starts(text):
    return text if text == "auto" else _positive(text)


def _seed(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if not 0 <= value < 2**32:
        raise argparse.ArgumentTypeError(f"{text!r} is not between 0 and 2**32 - 1")
    return value


def parser():
    command = argparse.ArgumentParser(
        prog=PROGRAM, usage=f"{PROGRAM} DATA -k K [options]",
        description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("data", metavar="DATA", help="the data file; - for standard input")
    command.add_argument("-k", "--k", "--clusters", dest="k", metavar="K", required=True,
                         type=_clusters,
                         help="number of clusters, or a range A..B: then a table of k, inertia "
                              "and silhouette for each k from A to B, the elbow marked")
    header = command.add_mutually_exclusive_group()
    header.add_argument("--header", dest="header", action="store_true", default=None,
                        help="the first line is a header")
    header.add_argument("--no-header", dest="header", action="store_false",
                        help="the first line is data")
    command.add_argument("-c", "--columns", metavar="LIST",
                         help="the columns to cluster: header names, numbers from 1 and ranges "
                              "A-B of them, separated by commas (default: the columns of "
                              "numbers)")
    command.add_argument("-i", "--init", choices=["k-means++", "round-robin", "random"],
                         default="k-means++",
                         help="the initial centres: k-means++ (default), random rows, or "
                              "round-robin, the as136 program's start (row i in cluster "
                              "i mod k), whose report the output then reproduces")
    command.add_argument("-n", "--n-init", type=_starts, default="auto", metavar="N",
                         help="number of starts drawn by k-means++ or random; the best is kept "
                              "(default: auto, as scikit-learn's KMeans)")
    command.add_argument("-s", "--seed", type=_seed, default=0,
                         help="seed of the starts' draws (default 0: the same command gives "
                              "the same clusters)")
    command.add_argument("-m", "--max-iter", type=_positive, default=300, metavar="N",
                         help="largest number of optimal-transfer passes (default 300)")
    command.add_argument("-v", "--verbose", action="count", default=0,
                         help="show the clustering's progress on standard error (with a "
                              "range of k, a line as each start's fit ends)")
    command.add_argument("-o", "--output", default="-", metavar="FILE",
                         help="where the rows (or the table of a range of k) go "
                              "(default: standard output)")
    command.add_argument("--centres", "--centers", dest="centres", metavar="FILE",
                         help="write the cluster centres as CSV to FILE")
    command.add_argument("--plot", metavar="FILE",
                         help="draw the clusters (with a range of k: inertia against k) to "
                              "FILE, in the format of its extension (png, svg, pdf, ...)")
    command.add_argument("--silhouette-sample", type=_positive, default=None, metavar="N",
                         help="with a range of k, the silhouette of more rows than N is taken "
                              "on a sample of N rows (default 10000)")
    command.add_argument("-V", "--version", action="version",
                         version=f"{PROGRAM} (as136) {as136.__version__}")
    return command


class Failure(Exception):
    """Ends the command with a message and an exit status."""

    def __init__(self, message, status=FAILED):
        super().__init__(message)
        self.status = status


def _read(path):
    try:
        if path == "-":
            return sys.stdin.buffer.read(), "<stdin>"
        with open(path, "rb") as f:
            return f.read(), path
    except OSError as error:
        raise Failure(f"{path}: {error.strerror or error}") from None


@contextlib.contextmanager
def _output(path):
    """The binary stream of the file `path` (standard output for -), closed (flushed) after
    the block; a failure to open or write it ends the command."""
    try:
        if path == "-":
            yield sys.stdout.buffer
            sys.stdout.buffer.flush()
            return
        with open(path, "wb") as stream:
            yield stream
    except OSError as error:
        raise Failure(f"{path}: {error.strerror or error}") from None


def _write(path, data):
    with _output(path) as stream:
        stream.write(data)


def _table(args):
    """The table of the data file, and its name in messages."""
    raw, source = _read(args.data)
    try:
        return read_table(raw, source, header=args.header, columns=args.columns), source
    except ColumnError as error:
        raise Failure(f"{source}: {error}", USAGE) from None
    except DataError as error:
        raise Failure(str(error)) from None


def _fit(args, table, k):
    estimator = as136.HartiganWong(k, init=args.init, n_init=args.n_init,
                                   max_iter=args.max_iter, random_state=args.seed,
                                   verbose=args.verbose, copy_x=False)
    with warnings.catch_warnings(record=True) as caught, \
            contextlib.redirect_stdout(sys.stderr):
        warnings.simplefilter("always")
        try:
            estimator.fit(table.points)
        except as136.EmptyClusterError as error:
            # Numbered from 1, as the rows' clusters are; the advice in the command's options.
            raise Failure(f"an empty cluster: cluster {error.cluster + 1} received no row when "
                          "the rows were assigned to the initial centres; try --init "
                          "k-means++ or random, another --seed or a larger --n-init",
                          EMPTY_CLUSTER) from None
        except ValueError as error:
            raise Failure(str(error)) from None
    notes = [str(w.message) for w in caught
             if not issubclass(w.category, _convergence_warning())]
    return estimator, notes


def _convergence_warning():
    from sklearn.exceptions import ConvergenceWarning
    return ConvergenceWarning


def _centres_csv(table, estimator):
    lines = [_csv_line(["cluster"] + table.column_names())]
    for number, centre in enumerate(estimator.cluster_centers_, start=1):
        lines.append(",".join([str(number)] + [str(v) for v in centre]))
    return ("\n".join(lines) + "\n").encode()


def _drawn(path, draw, *args):
    """Calls draw(*args), which writes the picture `path`; a failure ends the command."""
    try:
        draw(*args)
    except (OSError, ValueError) as error:
        raise Failure(f"{path}: {getattr(error, 'strerror', None) or error}") from None


def _picture(args, table, source, estimator):
    from as136 import plot
    from as136._report import Report
    k, m = estimator.n_clusters, len(table.points)
    report = Report(n=table.points.shape[1], k=k, iter=args.max_iter, outrecsize=0,
                    infile=source, outfile="", m=m, initial_NC=np.zeros(k, np.int32),
                    initial_C=np.zeros_like(estimator.cluster_centers_),
                    ifault=0 if estimator.stop_reason_ == "converged" else 2,
                    IC1=(estimator.labels_ + 1).astype(np.int32),
                    IC2=(estimator.second_labels_ + 1).astype(np.int32),
                    NC=estimator.cluster_sizes_.astype(np.int32), C=estimator.cluster_centers_)
    plot.draw(report, table.points.astype(np.float32), args.plot)


def _enough_rows(table, k):
    if k >= 2 and k >= len(table.points):
        raise Failure(f"{k} clusters need more than {len(table.points)} rows")


def _one_k(args, table, source, k):
    _enough_rows(table, k)
    # The rows' text is made ready while the engine runs (without the interpreter's lock).
    with ThreadPoolExecutor(max_workers=1) as helper:
        rows = helper.submit(csv_rows, table)
        estimator, notes = _fit(args, table, k)
        rows = rows.result()
    with _output(args.output) as stream:
        if table.names is not None:
            stream.write(header_with_clusters(table).encode("utf-8", errors="surrogateescape")
                         + b"\n")
        write_rows_with_clusters(stream, rows, estimator.labels_, estimator.second_labels_)
    if args.centres:
        _write(args.centres, _centres_csv(table, estimator))
    if args.plot:
        _drawn(args.plot, _picture, args, table, source, estimator)
    if estimator.stop_reason_ != "converged":
        notes.append(f"the clusters had not settled when the run stopped (stop_reason_ = "
                     f"{estimator.stop_reason_!r}): raise --max-iter"
                     if estimator.stop_reason_ == "iteration limit" else
                     f"the clusters had not settled when the run stopped (stop_reason_ = "
                     f"{estimator.stop_reason_!r})")
        return notes, NOT_SETTLED
    return notes, CONVERGED


def sweep_text(result):
    """The table of a sweep as aligned text, the elbow's row marked."""
    table = result.table
    lines = [f"{'k':>4}  {'inertia':>18}  {'silhouette':>10}  stop"]
    for row, k in enumerate(table["k"]):
        inertia = table["inertia"][row]
        silhouette = table["silhouette"][row]
        lines.append(f"{k:>4}  {'-' if np.isnan(inertia) else format(inertia, '.10g'):>18}  "
                     f"{'-' if np.isnan(silhouette) else format(silhouette, '.4f'):>10}  "
                     f"{table['stop_reason'][row]}"
                     + ("  <- elbow" if table["elbow"][row] else ""))
    return "\n".join(lines) + "\n"


def _sweep_picture(result, path):
    from matplotlib.figure import Figure
    from as136.plot import picture_format
    table = result.table
    figure = Figure(figsize=(7, 5), dpi=100)
    axes = figure.subplots()
    drawn = np.isfinite(table["inertia"])
    axes.plot(table["k"][drawn], table["inertia"][drawn], marker="o", color="tab:blue")
    if result.elbow is not None:
        row = int(np.flatnonzero(table["elbow"])[0])
        axes.plot([result.elbow], [table["inertia"][row]], marker="o", markersize=14,
                  markerfacecolor="none", markeredgecolor="tab:red", linestyle="none",
                  label=f"elbow: k = {result.elbow}")
        axes.legend()
    axes.set_xlabel("k (clusters)")
    axes.set_ylabel("inertia (within-cluster sum of squares)")
    figure.tight_layout()
    figure.savefig(path, format=picture_format(path))


def _many_k(args, table, ks):
    if args.centres:
        raise Failure("--centres needs one k, not a range", USAGE)
    _enough_rows(table, ks[-1])
    from as136._sweep import SILHOUETTE_SAMPLE, sweep
    starts = as136.HartiganWong(init=args.init, n_init=args.n_init)._n_starts()
    with warnings.catch_warnings(record=True) as caught, \
            contextlib.redirect_stdout(sys.stderr):
        warnings.simplefilter("always")
        result = sweep(table.points, ks, init=args.init, n_init=starts, max_iter=args.max_iter,
                       random_state=args.seed,
                       silhouette_sample=args.silhouette_sample or SILHOUETTE_SAMPLE,
                       verbose=args.verbose)
    notes = [str(w.message) for w in caught]
    _write(args.output, sweep_text(result).encode())
    if args.plot:
        _drawn(args.plot, _sweep_picture, result, args.plot)
    reasons = result.table["stop_reason"]
    if "empty cluster" in reasons:
        return notes, EMPTY_CLUSTER
    if any(reason != "converged" for reason in reasons):
        return notes, NOT_SETTLED
    return notes, CONVERGED


def main(argv=None):
    """Runs the command with the arguments `argv` (default: the command line); returns the
    exit status."""
    command = parser()
    args = command.parse_args(argv)
    if args.plot:
        from as136.plot import picture_format
        try:
            picture_format(args.plot)
        except ValueError as error:
            command.error(str(error))
    try:
        # The table is read (the numbers converted without the interpreter's lock) while
        # scikit-learn is imported.
        with ThreadPoolExecutor(max_workers=1) as helper:
            reading = helper.submit(_table, args)
            importlib.import_module("as136._estimator")
            table, source = reading.result()
        if isinstance(args.k, list):
            notes, status = _many_k(args, table, args.k)
        else:
            notes, status = _one_k(args, table, source, args.k)
    except Failure as failure:
        print(f"{PROGRAM}: {failure}", file=sys.stderr)
        return failure.status
    except KeyboardInterrupt:
        return 130
    for note in notes:
        print(f"{PROGRAM}: {note}", file=sys.stderr)
    return status


def run():
    """The console script: dies by SIGPIPE when its reader goes away, as Unix filters do."""
    import signal
    if hasattr(signal, "SIGPIPE"):
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
