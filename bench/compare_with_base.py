#!/usr/bin/env python3
"""Runs this program and a reference build of it on random problems and compares what they do.

Usage: compare_with_base.py NEW_BINARY BASE_BINARY [COUNT] [SEED] [KEEP_DIR]

Each problem is a random data file and parameter statement: sizes from empty to a few hundred
points, 0 to 8 coordinates, k from -1 to m + 1 (mostly 2 to m), iteration limits from 0 to 30;
values from overlapping blobs, small integers (ties), duplicated points, NaN, infinities and
values near the float maximum (all of them, or a few among blobs), written in several forms; some
points with a slash, a null value, a repeat count or spread over two lines. Some problems break
something on purpose: a value that breaks the syntax or cannot be converted, a parameter
statement that is short or wrong, a data file or report that cannot be opened, the data file
named as the report, the standard streams named as the files (CON, CONOUT$, ERR, USER, CONIN$
with the points after the parameters). One problem in ten has a data file of over 1 MiB, which
is read on two threads from its middle on, with the lines around its middle laid out in every
way a statement may run across a line (a point over two lines or over blank lines, a line ending
in a comma, a parenthesised pair or a quoted text over two lines, a slash, a repeat count, a
null value), a failure before, at or after the middle or none, CR LF line ends or not, and a last
line without a line end, or a last point short of values. Both programs run, one after the other, in the same
temporary directory on the same input; the report bytes, standard output, the exit status and
standard error must be identical, the code addresses of the call listing apart (the listing's
other columns must match). Prints one line per difference and a summary; exits 1 if any problem
differs. With KEEP_DIR, each problem that differs is kept there as a folder of its own (params,
the whole standard input, and in.dat), for bench/stop_reasons.sh to tell why the runs stopped.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

FLT_MAX = 3.4028234663852886e38


def value(rng, style, specials):
    r = rng.random()
    if style == "blobs":
        v = rng.gauss(0, 5) + rng.choice([-10, 0, 10])
    elif style == "ties":
        v = float(rng.randint(-3, 3))
    elif style == "huge":
        v = rng.choice([FLT_MAX, -FLT_MAX, 3e38, -3e38, 1e38, 1.7e38]) * rng.choice([1, 0.5, 1])
    elif style == "outliers":
        # Ordinary blobs with a few values far out, near the float maximum or not finite, so that
        # clusters keep their points while some removal costs overflow or turn NaN.
        if r < 0.005:
            return rng.choice(["3e38", "-3e38", "3.4e38", "Inf", "-Inf", "NaN"])
        v = rng.gauss(0, 5) + rng.choice([-10, 0, 10])
    else:
        v = rng.uniform(-1e6, 1e6)
    if specials and r < 0.01:
        return rng.choice(["NaN", "nan", "Inf", "-Infinity", "inf"])
    if specials and r < 0.02 and style != "ties":
        return repr(rng.choice([FLT_MAX, -FLT_MAX, 1e-45, 0.0, -0.0]))
    form = rng.random()
    if form < 0.5:
        return "%.6g" % v
    if form < 0.8:
        return repr(v)
    return "%.9e" % v


def large_problem(rng):
    """A data file of over 1 MiB whose middle lines a statement may run across."""
    n = rng.randint(1, 6)
    style = rng.choice(["blobs", "uniform", "ties"])
    pad = rng.choice([0, 0, 20, 60])  # values after the point's, left unread: longer lines
    row = lambda: " ".join(value(rng, style, False) for _ in range(n))
    lines = []
    size = 0
    while size < (1 << 20) + rng.randint(0, 200000):
        line = row() + " 9" * pad
        lines.append(line)
        size += len(line) + 1
    middle = len(lines) // 2
    for at in range(middle - 40, middle + 40):
        r = rng.random()
        values = row().split(" ")
        if r < 0.15 and n > 1:
            lines[at] = " ".join(values[:1]) + "\n" + " ".join(values[1:])  # over two lines
        elif r < 0.25:
            lines[at] = "\n\n" + lines[at]  # blank lines before a point
        elif r < 0.32 and n > 1:
            lines[at] = values[0] + ",\n" + " ".join(values[1:])  # a line ending in a comma
        elif r < 0.40:
            lines[at] = "(" + values[0] + ",\n1.5) " + " ".join(values[1:])  # a pair over lines
        elif r < 0.48:
            lines[at] = " ".join(values[: rng.randrange(n)]) + " /"  # a slash
        elif r < 0.55 and n > 1:
            lines[at] = "%d*%s %s" % (rng.randint(2, n), values[0], " ".join(values[1:]))
        elif r < 0.62:
            lines[at] = "," + " ".join(values[1:])  # a null value first
    r = rng.random()
    if r < 0.15:
        # A failure near the middle, in either half, or one in each.
        bad = rng.choice(["1.2.3", "abc", "'text'", "T", "1e99999", "'open\nclosed'"])
        spots = [middle + rng.randint(-60, 60)]
        if rng.random() < 0.3:
            spots = [rng.randrange(middle), middle + rng.randrange(len(lines) - middle)]
        for at in spots:
            lines[at] = bad if rng.random() < 0.5 else lines[at] + " " + bad
    elif r < 0.2:
        lines[-1] = "'never closed"
    if rng.random() < 0.2:
        lines.append(" ".join(row().split(" ")[: rng.randrange(n)]))  # a short last point
    end = "\r\n" if rng.random() < 0.3 else "\n"
    text = end.join(line.replace("\n", end) for line in lines)
    if rng.random() < 0.7:
        text += end
    k = rng.randint(2, 8)
    return "%d %d %d in.dat out.rep\n" % (n, k, rng.choice([0, 1, 3])), text


def problem(rng):
    if rng.random() < 0.1:
        return large_problem(rng)
    m = rng.choice([0, 1, 2, 3] + [rng.randint(4, 30)] * 4 + [rng.randint(30, 300)] * 8)
    n = rng.choice([0, 1, 2, 3, rng.randint(1, 8), rng.randint(1, 8), rng.randint(16, 40)])
    r = rng.random()
    if r < 0.05:
        k = rng.choice([-1, 0, 1])
    elif r < 0.12:
        k = m + rng.choice([0, 1])
    else:
        k = rng.choice([2, 2, 3, 3, rng.randint(2, max(2, min(m, 8))), rng.randint(2, max(2, m))])
    iter_ = rng.choice([0, 1, 2, 5, 30])
    style = rng.choice(["blobs", "uniform", "uniform", "uniform", "ties", "huge", "outliers"])
    special = rng.random()
    lines = []
    rows = []
    for _ in range(m):
        if rows and rng.random() < 0.15:
            row = rng.choice(rows)  # a duplicated point
        else:
            row = [value(rng, style, special < 0.2) for _ in range(n)]
            if special < 0.1 and rng.random() < 0.05 and n:
                row[rng.randrange(n)] = rng.choice(["NaN", "Inf", "-Inf"])
        rows.append(row)
        line = " ".join(row) if n else rng.choice(["", "x 1"])
        form = rng.random()
        if n and form < 0.02:
            line = " ".join(row[: rng.randrange(n)]) + " /"  # a slash: the rest stays 0.0
        elif n and form < 0.04:
            line = ",".join(row[:-1]) + ",," if n > 1 else ","  # a null value
        elif n > 1 and form < 0.06:
            line = "2*" + row[0] + " " + " ".join(row[2:])  # a repeat count
        elif n > 1 and form < 0.08:
            line = " ".join(row[: n // 2]) + "\n" + " ".join(row[n // 2 :])  # a point over two lines
        lines.append(line)
    if lines and rng.random() < 0.05:
        # A value that breaks the syntax or that a real item cannot take.
        bad = rng.choice(["1.2.3", "abc", "1e", "--5", "'text'", "3*", "(1,2", "1d400", "0x10",
                          "1e99999", "+", ".", "T", "2*,"])
        at = rng.randrange(len(lines))
        lines[at] = (lines[at] + " " + bad) if rng.random() < 0.5 else bad
    text = "\n".join(lines) + ("\n" if lines and rng.random() < 0.9 else "")
    infile, outfile, stdin_tail = "in.dat", "out.rep", ""
    r = rng.random()
    if r < 0.03:
        infile = rng.choice(["nodir/x.dat", "'nodir/x.dat'", "'.'", "/", "'in.dat/'"])
    elif r < 0.06:
        outfile = rng.choice(["'nodir/o.rep'", "'.'", "'/proc/version'", "in.dat", "'./in.dat'"])
    elif r < 0.10:
        outfile = rng.choice(["CON", "con", "CONOUT$", "ERR", "err", "USER"])
    elif r < 0.13:
        infile, stdin_tail = "CONIN$", text  # the points follow the parameters
    params = "%d %d %d %s %s\n" % (n, k, iter_, infile, outfile)
    r = rng.random()
    if r < 0.02:
        params = "%d %d %d\n" % (n, k, iter_)  # no file names: the report is not named
    elif r < 0.04:
        params = rng.choice(["%dx %d %d in.dat out.rep\n", "%d,%d,%d,in.dat,out.rep\n",
                             "%d %d %d / in.dat out.rep\n", "%d %d %d.5 in.dat out.rep\n",
                             "%d\n%d\n%d\nin.dat\nout.rep\n"]) % (n, k, iter_)
    elif r < 0.05:
        params = ""  # standard input at its end at once
    return params + stdin_tail, text


LISTING_ADDRESS = re.compile(rb"^(.{17}  )[0-9A-F]{8,16}(  )", re.MULTILINE)


def run(binary, directory, stdin, data):
    """Runs `binary` in `directory`, emptied first, on the data file `data`."""
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    with open(os.path.join(directory, "in.dat"), "w") as f:
        f.write(data)
    p = subprocess.run([binary], input=stdin.encode(), cwd=directory, capture_output=True,
                       timeout=120)
    path = os.path.join(directory, "out.rep")
    report = open(path, "rb").read() if os.path.exists(path) else None
    # The code addresses of the listing differ between builds; everything else must not.
    err = LISTING_ADDRESS.sub(rb"\1<address>\2", p.stderr)
    return p.returncode, report, p.stdout, err


def main():
    new, base = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 136
    keep = sys.argv[5] if len(sys.argv) > 5 else None
    rng = random.Random(seed)
    differ = 0
    ifaults = {}
    statuses = {}
    directory = tempfile.mkdtemp(prefix="cmp")
    try:
        for index in range(count):
            params, data = problem(rng)
            a = run(new, directory, params, data)
            b = run(base, directory, params, data)
            statuses[a[0]] = statuses.get(a[0], 0) + 1
            if a != b:
                differ += 1
                print("problem %d differs: %r (status %s vs %s)" % (index, params[:80], a[0], b[0]))
                if keep:
                    folder = os.path.join(keep, "%06d" % index)
                    os.makedirs(folder, exist_ok=True)
                    with open(os.path.join(folder, "params"), "w") as f:
                        f.write(params)
                    with open(os.path.join(folder, "in.dat"), "w") as f:
                        f.write(data)
            elif a[1]:
                for line in a[1].split(b"\r\n"):
                    if line.startswith(b" *B0"):
                        key = line.split(b"=")[1].strip().decode()
                        ifaults[key] = ifaults.get(key, 0) + 1
    finally:
        shutil.rmtree(directory)
    print("%d problems, %d differ; exit statuses %s; ifault counts %s" %
          (count, differ, sorted(statuses.items()), sorted(ifaults.items())))
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
