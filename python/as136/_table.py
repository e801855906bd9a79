"""Tables of numbers in text: CSV, TSV or values separated by blanks, one row a line.

`read_table` finds the separator and a header row, converts the chosen columns to single
precision as the as136 program reads decimal text (in C++, without the interpreter's lock) and
refuses a value that is not a number or lies beyond the single-precision range, naming its line
and column. `write_rows_with_clusters` writes the rows back as CSV, each with its cluster and
second cluster appended, keeping every field's text as it was written.
"""

import csv
import dataclasses
import io
import itertools
import re
from typing import Optional

import numpy as np

from as136 import _engine

# A number as a table holds it (and as _engine.parse_table takes it): an optional sign, digits
# with at most one point, an optional exponent.
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")

_FLOAT32_MAX = float(np.finfo(np.float32).max)

# The names of the two columns that the rows get.
CLUSTER_COLUMNS = ("cluster", "second_cluster")


class DataError(ValueError):
    """The text is not a table of numbers; the message names the source, the line and, for a
    value, its column."""


class ColumnError(ValueError):
    """The columns asked for are not columns of the table."""


@dataclasses.dataclass
class Table:
    points: np.ndarray           # (rows, chosen columns) float32
    names: Optional[list]        # the header's field names, None without a header
    columns: list                # the chosen fields, counted from 0
    delimiter: Optional[str]     # ",", "\t", or None for blanks
    header_line: Optional[bytes]  # the header's text, without its line end
    body: bytes                  # the data rows, one a line, each ending in "\n"
    first_line: int              # the line number of the first row
    line_numbers: Optional[np.ndarray]  # each row's line, when blank lines lie between rows

    def line_of(self, row):
        """The line number (from 1) of a row (from 0)."""
        if self.line_numbers is None:
            return self.first_line + row
        return int(self.line_numbers[row])

    def column_names(self):
        """The names of the chosen columns: the header's, or their numbers counted from 1."""
        if self.names is None:
            return [str(c + 1) for c in self.columns]
        return [self.names[c] for c in self.columns]


def _split(line, delimiter):
    """The fields of one line of text, blanks around them removed."""
    if delimiter is None:
        return line.split()
    return [field.strip() for field in next(csv.reader([line], delimiter=delimiter))]


def _separator(first, second):
    """The separator of a table whose first two lines are `first` and `second` (None: there
    is one line): a tab, when the first holds one and the tab-separated values of the second
    (a row of data, whichever the first is) hold no blank; else a comma, when the first line
    holds one; else blanks (None)."""
    if "\t" in first and not any(len(field.split()) > 1
                                 for field in _split(second or first, "\t")):
        return "\t"
    return "," if "," in first else None


def _is_number(field):
    return _NUMBER.fullmatch(field) is not None


def _choose_columns(choice, names, n_fields):
    """The fields (from 0) that `choice` names: comma-separated header names, column numbers
    counted from 1, or ranges A-B of numbers."""
    chosen = []
    for item in choice.split(","):
        item = item.strip()
        if names is not None and item in names:
            chosen.append(names.index(item))
            continue
        bounds = re.fullmatch(r"(\d+)(?:-(\d+))?", item)
        if not bounds:
            known = f"; the columns are {', '.join(names)}" if names else ""
            raise ColumnError(f"no column {item!r}{known}")
        low, high = int(bounds.group(1)), int(bounds.group(2) or bounds.group(1))
        if not 1 <= low <= high <= n_fields:
            raise ColumnError(f"column {item} is outside the {n_fields} columns 1-{n_fields}")
        chosen.extend(range(low - 1, high))
    if len(set(chosen)) != len(chosen):
        raise ColumnError(f"a column is chosen twice in {choice!r}")
    return chosen


def _next_line(raw, start, line_number):
    """(start, end, number) of the first line that is not blank from `start` on, whose
    number is `line_number`; (None, None, None) when there is none."""
    while start < len(raw):
        end = raw.index(b"\n", start)
        if raw[start:end].strip():
            return start, end, line_number
        start, line_number = end + 1, line_number + 1
    return None, None, None


def _lines(body, first_line):
    """(line number, text) of each line of `body` that is not blank."""
    for number, line in enumerate(body.decode("latin-1").split("\n")[:-1], start=first_line):
        if line.strip():
            yield number, line


def _refusal(table, source, row, n_fields, exact):
    """The DataError for row `row` (counted from 0 among the lines that are not blank), which
    the parser refused: a missing value, one that is not a number, or one beyond the
    single-precision range."""
    number, line = next(itertools.islice(_lines(table.body, table.first_line), row, None))
    fields = _split(line, table.delimiter)
    if len(fields) <= max(table.columns) or (exact and len(fields) != n_fields):
        return DataError(f"{source}:{number}: {len(fields)} value{'s' * (len(fields) != 1)} "
                         f"where the first row has {n_fields}")
    for c in table.columns:
        where = f"{source}:{number}:{c + 1}: {fields[c]!r}"
        if not _is_number(fields[c]):
            return DataError(f"{where} is not a number{_named(table, c)}")
        with np.errstate(over="ignore"):
            if not np.isfinite(np.float32(fields[c])):
                return DataError(f"{where} is beyond the single-precision range (about "
                                 f"{_FLOAT32_MAX:.2g}){_named(table, c)}")
    return DataError(f"{source}:{number}: a row that cannot be read")


def _named(table, column):
    return f" (column {table.names[column]!r})" if table.names else ""


def _without_blank_lines(table):
    numbers, kept = [], []
    for number, line in _lines(table.body, table.first_line):
        numbers.append(number)
        kept.append(line)
    table.body = "".join(line + "\n" for line in kept).encode("latin-1")
    table.line_numbers = np.array(numbers, dtype=np.int64)


def read_table(raw, source, header=None, columns=None):
    """Reads the table in the bytes `raw` (named `source` in messages).

    A UTF-8 byte-order mark at the start is dropped. The separator is found on the first two
    lines that are not blank (see `_separator`): a tab, a comma or blanks. The first line is a
    header when `header` is True, or when `header` is None and one of its fields is not a
    number. The columns read are those that `columns` names (a string of
    comma-separated header names, column numbers counted from 1 and ranges A-B of them), by
    default those whose value on the first row of data is a number, except the index column
    that pandas writes (marked by a header's empty first name).
    Raises DataError naming the line and column of a value that is missing, is not a number
    or lies beyond the single-precision range, ColumnError for columns that the table does not
    have."""
    # A UTF-8 byte-order mark (spreadsheets write one) is not part of the first line.
    if raw.startswith(b"\xef\xbb\xbf"):
        raw = raw[3:]
    if b"\r" in raw:
        raw = raw.replace(b"\r\n", b"\n")
    if raw and not raw.endswith(b"\n"):
        raw += b"\n"
    start, end, line_number = _next_line(raw, 0, 1)
    if start is None:
        raise DataError(f"{source}: no rows of data")
    first = raw[start:end].decode("utf-8", errors="surrogateescape")
    after, after_end, _ = _next_line(raw, end + 1, line_number + 1)
    delimiter = _separator(first, None if after is None else raw[after:after_end].decode(
        "latin-1"))
    fields = _split(first, delimiter)
    if header is None:
        header = not all(_is_number(field) for field in fields)
    names, header_line = (fields, raw[start:end]) if header else (None, None)
    if header:
        start, end, line_number = _next_line(raw, end + 1, line_number + 1)
        if start is None:
            raise DataError(f"{source}: no rows of data after the header")
    table = Table(points=np.empty((0, 0)), names=names, columns=[], delimiter=delimiter,
                  header_line=header_line, body=raw[start:], first_line=line_number,
                  line_numbers=None)
    n_fields = len(fields)
    if columns is None:
        # The columns of numbers, leaving out pandas's index: a header's empty first name.
        row = _split(raw[start:end].decode("latin-1"), delimiter)
        index = bool(header and n_fields > 1 and not fields[0])
        table.columns = [c for c in range(1 if index else 0, min(n_fields, len(row)))
                         if _is_number(row[c])]
        if not table.columns:
            raise ColumnError(f"line {line_number} holds no number to cluster")
    else:
        table.columns = _choose_columns(columns, names, n_fields)

    # Reading every column, each row must have them all; else those read.
    exact = table.columns == list(range(n_fields))
    points, failed, blank_lines = _engine.parse_table(table.body, delimiter or "",
                                                      table.columns, n_fields if exact else 0)
    if failed >= 0:
        raise _refusal(table, source, failed, n_fields, exact)
    if blank_lines:
        _without_blank_lines(table)
    table.points = points
    return table


def _csv_line(fields):
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerow(fields)
    return text.getvalue()[:-1]


def header_with_clusters(table):
    """The header line of the rows with their clusters, as CSV, without its line end."""
    if table.delimiter == ",":
        return table.header_line.decode("utf-8", errors="surrogateescape") + "," + ",".join(
            CLUSTER_COLUMNS)
    return _csv_line(table.names + list(CLUSTER_COLUMNS))


def _as_csv(table):
    """The rows' text as CSV: one comma where the separator was (a tab, or a run of blanks),
    no blanks at the ends of a line; a field holding a comma or a quote is quoted."""
    body, delimiter = table.body, table.delimiter
    if delimiter == ",":
        return body
    if b"," in body or b'"' in body:
        # Fields that CSV must quote (only in columns that were not clustered).
        lines = body.decode("latin-1").split("\n")[:-1]
        return "".join(_csv_line(_split(line, delimiter)) + "\n"
                       for line in lines).encode("latin-1")
    if delimiter == "\t":
        return body.replace(b"\t", b",")
    if (b"\t" in body or b"  " in body or b"\n " in body or b" \n" in body
            or body.startswith(b" ")):
        return b"".join(b",".join(line.split()) + b"\n" for line in body.split(b"\n")[:-1])
    # The common case, one blank between values: the fastest.
    return body.replace(b" ", b",")


# Rows put together at a time: a few megabytes, so that the work stays in the caches.
_ROWS_AT_A_TIME = 1 << 15


def _appended_fields(first, second):
    """The text ",a,b" of every row as one array of bytes, a and b the numbers first + 1 and
    second + 1 (empty for -1), and where each row's text starts in it (one more entry: the
    end)."""
    first = np.asarray(first, dtype=np.int64)
    second = np.asarray(second, dtype=np.int64)
    low = min(int(first.min()), int(second.min()), 0)
    high = max(int(first.max()), int(second.max()), 0)
    texts = [b"," + (b"%d" % (v + 1) if v >= 0 else b"") for v in range(low, high + 1)]
    width = max(map(len, texts))
    # Each text padded with zero bytes, which no text holds, to one width.
    padded = np.array(texts, dtype=f"S{width}")
    lengths = np.array(list(map(len, texts)), dtype=np.int64)
    pieces = np.stack((padded[first - low], padded[second - low]), axis=1)
    appended = np.frombuffer(pieces.tobytes(), dtype=np.uint8)
    offsets = np.zeros(len(first) + 1, dtype=np.int64)
    np.cumsum(lengths[first - low] + lengths[second - low], out=offsets[1:])
    return appended[appended != 0], offsets


def csv_rows(table):
    """The rows' text as CSV (one row a line) as bytes in a numpy array, and the positions of
    its line ends: what write_rows_with_clusters writes the clusters into."""
    text = np.frombuffer(_as_csv(table), dtype=np.uint8)
    return text, np.flatnonzero(text == ord("\n"))


def write_rows_with_clusters(stream, rows, first, second):
    """Writes to the binary `stream` the rows (as csv_rows gives them) one a line, each with
    two fields more: the cluster numbers first[i] + 1 and second[i] + 1 (an empty field for -1:
    none)."""
    text, line_ends = rows
    count = len(line_ends)
    if count != len(first) or count != len(second):
        raise ValueError(f"{len(first)} and {len(second)} clusters for {count} rows")
    appended, offsets = _appended_fields(first, second)
    for low in range(0, count, _ROWS_AT_A_TIME):
        high = min(low + _ROWS_AT_A_TIME, count)
        begin = int(line_ends[low - 1]) + 1 if low else 0
        piece = text[begin:int(line_ends[high - 1]) + 1]
        extra = appended[offsets[low]:offsets[high]]
        lengths = np.diff(offsets[low:high + 1])
        # A row's appended bytes go in front of its line end, shifted by those of the rows
        # before it.
        placed = np.zeros(len(piece) + len(extra), dtype=bool)
        placed[np.repeat(line_ends[low:high] - begin, lengths) + np.arange(len(extra))] = True
        out = np.empty(len(placed), dtype=np.uint8)
        out[placed] = extra
        out[~placed] = piece
        stream.write(out.data)
