"""Reading the report that the as136 program writes.

The report is a sequence of records: six heading records (parameters, file names, number of
points), the initial sizes and centres, the result code, one record per point with its nearest
and second cluster, and one record per cluster with its size and mean. A record too long for one
line goes on in continuation lines, so the values of a block are read as one stream and counted.
"""

import dataclasses
import gc
import re

import numpy as np

# Integers in ASCII digits: \d would take the digits of every script.
_A1A = re.compile(r"\s*\*A1a,\s*n=\s*(-?[0-9]+)\s*,\s*k=\s*(-?[0-9]+)\s*,"
                  r"\s*iter=\s*(-?[0-9]+)\s*$")
_A1B = re.compile(r"\s*\*A1b,\s*outrecsize=\s*(-?[0-9]+)\s*$")
_A2A = re.compile(r" ?\*A2a, infile=(.*)$")
_A2B = re.compile(r" ?\*A2b, outfile=(.*)$")
_A3 = re.compile(r"\s*\*A3,\s*m=\s*(-?[0-9]+)\s*$")
_B0 = re.compile(r"\s*\*B0,\s*ifault=\s*(-?[0-9]+)\s*$")
_HEADINGS = {
    "A0": r"\s*\*A0,",
    "I0": r"\s*\*I0 NC and init C\s*$",
    "B1": r"\s*\*B1, IC1:nearest, IC2:the second\s*$",
    "B2": r"\s*\*B2, i, IC1\(i\), IC2\(i\)\s*$",
    "B3": r"\s*\*B3 k, NC\(k\) Cluster sizes, Cluster means\s*$",
}


# A real's field and the blank and comma that may stand before it.
_WIDEST_ITEM = 15 + 2

# The program's integers (sizes, counts, point and cluster numbers) are 32-bit.
_INT32_MIN, _INT32_MAX = -2**31, 2**31 - 1
# An integer's text: a sign, then decimal digits.
_INTEGER = re.compile(r"[+-]?[0-9]+")
# The characters that separate values, by code: the blanks that str.split() splits at (the
# report is read as latin-1) and the comma.
_SEPARATES = np.array([chr(code).isspace() or chr(code) == "," for code in range(256)])
# Digits that an integer within 64 bits may have, leading zeros apart.
_INT64_DIGITS = 19


def _integer(text):
    """The value of an integer's text, or None when the text is not one. Only the value's first
    _INT64_DIGITS + 1 digits are converted, with the rest counted as zeros: the value is wrong
    beyond 64 bits, but just as far outside 32 bits, and thousands of digits convert quickly."""
    if not _INTEGER.fullmatch(text):
        return None
    digits = text.lstrip("+-").lstrip("0") or "0"
    value = int(digits[:_INT64_DIGITS + 1])
    if len(digits) > _INT64_DIGITS + 1:
        value *= 10
    return -value if text.startswith("-") else value


def _real(text):
    """The value of a real's text, or None when the text is not one (Python's float also takes
    digit groups and the digits of other scripts)."""
    if "_" in text or not text.isascii():
        return None
    try:
        return float(text)
    except ValueError:
        return None


def _shown(text):
    """A number's text for a message: a long one cut short."""
    return text if len(text) <= 40 else f"{text[:20]}...{text[-8:]} ({len(text)} characters)"


class ReportError(ValueError):
    """The text is not a complete report of the program; the message names the line."""


@dataclasses.dataclass
class Report:
    """The contents of a report. Cluster numbers are the report's own, counted from 1; centres
    are the printed values (seven or eight significant digits) rounded to float32."""

    n: int                    # coordinates per point
    k: int                    # clusters
    iter: int                 # iteration limit
    outrecsize: int           # record length of the report
    infile: str               # data file name, trailing blanks removed
    outfile: str              # report file name, trailing blanks removed
    m: int                    # number of points
    initial_NC: np.ndarray    # (k,) int32: sizes of the initial partition
    initial_C: np.ndarray     # (k, n) float32: initial centres
    ifault: int               # 0 converged, 1 empty cluster, 2 iteration limit, 3 k out of range
    IC1: np.ndarray           # (m,) int32: each point's cluster
    IC2: np.ndarray           # (m,) int32: each point's second cluster
    NC: np.ndarray            # (k,) int32: cluster sizes
    C: np.ndarray             # (k, n) float32: cluster means


class _Lines:
    def __init__(self, path, lines):
        self.path = path
        self.lines = lines
        # A line at least this long may be continued in the next one: the widest item, a real
        # after its separator, no longer fitted. Set from the report's record length.
        self.full_line = 0

    def error(self, index, message):
        # index counts from 0; lines are named counting from 1.
        return ReportError(f"{self.path}:{index + 1}: {message}")

    def line(self, index, what):
        if index >= len(self.lines):
            raise ReportError(f"{self.path}:{len(self.lines)}: the report ends before {what}")
        return self.lines[index]

    def match(self, index, pattern, what):
        found = re.match(pattern, self.line(index, what))
        if not found:
            raise self.error(index, f"expected {what}, found {self.lines[index][:60]!r}")
        return found

    def integers(self, index, pattern, what):
        """The integers that `pattern` finds in line `index`, each within 32 bits."""
        texts = self.match(index, pattern, what).groups()
        for text in texts:
            if not _INT32_MIN <= _integer(text) <= _INT32_MAX:
                raise self.error(index, f"{_shown(text)} in {what} does not fit a 32-bit integer")
        return [_integer(text) for text in texts]

    def values(self, start, count, width, what):
        """The `count` values of lines start, start+1, ... as text, and the index of the line
        after them. The values form records of `width` values; a record starts on a new line
        and goes on in the next line only when its line is full."""
        whole = self.whole_records(start, count, width)
        if whole is not None:
            return whole
        tokens = []
        index = start
        while len(tokens) < count:
            line = self.line(index, f"all {what} are read ({len(tokens)} of {count} values)")
            if "*" in line:
                raise self.error(index, f"a heading where {what} go on "
                                        f"({len(tokens)} of {count} values read)")
            tokens.extend(line.replace(",", " ").split())
            if len(tokens) % width and len(line) < self.full_line:
                raise self.error(index, f"a record of {what} ends after {len(tokens) % width} "
                                        f"of its {width} values")
            index += 1
        if len(tokens) > count:
            raise self.error(index - 1, f"more values than {what} hold ({count})")
        return tokens, index

    def whole_records(self, start, count, width):
        """What values() returns when each of the records stands on a line of its own, read at
        once; None otherwise (values() then goes line by line and names what is wrong)."""
        records = count // width if width else 0
        window = self.lines[start:start + records]
        if records == 0 or len(window) < records:
            return None
        block = "\n".join(window)
        # Characters beyond ASCII (of a file opened as text, where str.split() may split at
        # blanks that the bytes below do not show) are read line by line.
        if "*" in block or not block.isascii():
            return None
        # Where the values start: a character that separates none after one that does (or at
        # the start); counted by the line they stand in.
        characters = np.frombuffer(block.encode("ascii"), dtype=np.uint8)
        separates = _SEPARATES[characters]
        starts = ~separates
        starts[1:] &= separates[:-1]
        line_of_start = np.searchsorted(np.flatnonzero(characters == ord("\n")),
                                        np.flatnonzero(starts))
        if not (np.bincount(line_of_start, minlength=records) == width).all():
            return None
        return block.replace(",", " ").split(), start + records

    def line_of(self, start, position):
        """The index of the line that holds value `position` (from 0) of the block at `start`."""
        index, seen = start, 0
        while index < len(self.lines):
            seen += len(self.lines[index].replace(",", " ").split())
            if seen > position:
                return index
            index += 1
        return start

    def table(self, tokens, start, width, leading, what):
        """The block's values as records of `width` values: `leading` integers, then reals.
        Returns the integers (int32) and the reals (float32)."""
        rows = len(tokens) // width if width else 0
        columns = [tokens[j::width] for j in range(width)]
        try:
            # numpy converts more than the report's forms: Python's digit groups (1_000) and
            # the digits of other scripts.
            joined = "".join(tokens)
            if "_" in joined or not joined.isascii():
                raise ValueError
            integers = np.array(columns[:leading], dtype=np.int64).reshape(leading, rows).T
            reals = np.array(columns[leading:], dtype=np.float64).reshape(width - leading,
                                                                           rows).T
        except (ValueError, OverflowError):
            for position, token in enumerate(tokens):
                if position % width < leading:
                    kind, number = "an integer", _integer(token)
                else:
                    kind, number = "a real", _real(token)
                if number is None:
                    raise self.error(self.line_of(start, position),
                                     f"{_shown(token)!r} is not {kind} of {what}") from None
            # Every token is a number: an integer beyond 64 bits.
            integers = np.array([[_integer(text) for text in column]
                                 for column in columns[:leading]],
                                dtype=object).reshape(leading, rows).T
            reals = np.array(columns[leading:], dtype=np.float64).reshape(width - leading,
                                                                           rows).T
        outside = np.flatnonzero(((integers < _INT32_MIN) | (integers > _INT32_MAX)).ravel())
        if outside.size:
            row, column = divmod(int(outside[0]), leading)
            raise self.error(self.line_of(start, row * width + column),
                             f"{_shown(columns[column][row])} in {what} does not fit a 32-bit "
                             "integer")
        with np.errstate(over="ignore"):
            reals = reals.astype(np.float32)
        return integers.astype(np.int32), np.ascontiguousarray(reals)

    def check_numbering(self, numbers, start, width, what):
        wrong = np.flatnonzero(numbers != np.arange(1, len(numbers) + 1))
        if wrong.size:
            first = int(wrong[0])
            raise self.error(self.line_of(start, first * width),
                             f"the {what} records are not numbered 1, 2, ...: record "
                             f"{first + 1} carries {int(numbers[first])}")


def _block(lines, start, records, leading, n, what):
    """`records` records of `leading` integers then n reals each: the integers, the reals and
    the index of the line after the block."""
    width = leading + n
    tokens, after = lines.values(start, records * width, width, what)
    integers, reals = lines.table(tokens, start, width, leading, what)
    return integers, reals, after


def read_report(source):
    """Reads a report: `source` is the path of the report file, or a file opened for reading
    (in binary or text mode). Raises ReportError, naming the path (or the file's name) and the
    line, when the text is not a complete report: a missing or altered heading, a value that is
    not a number or an integer beyond 32 bits, too few or too many values in a block, records
    out of order."""
    # Millions of short-lived strings and lists: the collector, which looks for cycles among
    # them each time some thousands more exist, would take most of the time.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _read(source)
    finally:
        if collecting:
            gc.enable()


def _read(source):
    if hasattr(source, "read"):
        path = getattr(source, "name", "<report>")
        text = source.read()
        if isinstance(text, bytes):
            text = text.decode("latin-1")
    else:
        path = source
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
    # Lines end with a line feed, after a carriage return or not; so may the last line.
    text = text.replace("\r\n", "\n")
    if text.endswith("\r"):
        text = text[:-1]
    raw = text.split("\n")
    if raw and raw[-1] == "":
        raw.pop()
    lines = _Lines(path, raw)

    lines.match(0, _HEADINGS["A0"], "the *A0 heading")
    n, k, iter_ = lines.integers(1, _A1A, "the *A1a record (n, k, iter)")
    (outrecsize,) = lines.integers(2, _A1B, "the *A1b record (outrecsize)")
    lines.full_line = outrecsize - _WIDEST_ITEM
    infile = lines.match(3, _A2A, "the *A2a record (infile)").group(1).rstrip(" ")
    outfile = lines.match(4, _A2B, "the *A2b record (outfile)").group(1).rstrip(" ")
    (m,) = lines.integers(5, _A3, "the *A3 record (m)")
    lines.match(6, _HEADINGS["I0"], "the *I0 heading")
    clusters, columns, points = max(k, 0), max(n, 0), max(m, 0)

    initial_NC, initial_C, index = _block(lines, 7, clusters, 1, columns,
                                          "the initial sizes and centres")
    (ifault,) = lines.integers(index, _B0, "the *B0 record (ifault)")
    lines.match(index + 1, _HEADINGS["B1"], "the *B1 heading")
    lines.match(index + 2, _HEADINGS["B2"], "the *B2 heading")
    start = index + 3
    point_table, _, index = _block(lines, start, points, 3, 0, "the point records")
    lines.check_numbering(point_table[:, 0], start, 3, "point")
    lines.match(index, _HEADINGS["B3"], "the *B3 heading")
    start = index + 1
    integers, C, index = _block(lines, start, clusters, 2, columns, "the cluster records")
    lines.check_numbering(integers[:, 0], start, 2 + columns, "cluster")
    if index < len(lines.lines):
        raise lines.error(index, "text after the last cluster record")

    return Report(n=n, k=k, iter=iter_, outrecsize=outrecsize, infile=infile, outfile=outfile,
                  m=m, initial_NC=initial_NC[:, 0].copy(), initial_C=initial_C, ifault=ifault,
                  IC1=point_table[:, 1].copy(), IC2=point_table[:, 2].copy(),
                  NC=integers[:, 1].copy(), C=C)

