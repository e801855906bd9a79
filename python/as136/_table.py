"""Tables of numbers in text: CSV, TSV or values separated by blanks, one row a line.

`read_table` finds the separator and a header row, parses the chosen columns with numpy's
parser and refuses a value that is not a finite single-precision number, naming its line and
column. `rows_with_clusters` gives the rows back as CSV, each with its cluster and second
cluster appended, keeping every field's text as it was written.
"""

import csv
import dataclasses
import io
import re
from typing import Optional

import numpy as np

# A number as numpy's parser reads it (Python's float() also takes "1_000", which it does not).
_NOT_PLAIN = re.compile(r"[_\s]")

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


def _is_number(field):
    if not field or _NOT_PLAIN.search(field):
        return False
    try:
        float(field)
    except ValueError:
        return False
    return True


def _choose_columns(spec, names, n_fields, pandas_index):
    """The fields (from 0) that `spec` names: comma-separated header names, column numbers
    counted from 1, or ranges A-B of numbers. Without a spec every field, except a first field
    with an empty name (the index that pandas writes)."""
    if spec is None:
        return list(range(1 if pandas_index else 0, n_fields))
    chosen = []
    for item in spec.split(","):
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
        raise ColumnError(f"a column is chosen twice in {spec!r}")
    return chosen


def _lines(body, first_line):
    """(line number, text) of each line of `body` that is not blank."""
    for number, line in enumerate(body.decode("latin-1").split("\n")[:-1], start=first_line):
        if line.strip():
            yield number, line


def _locate_error(table, source, n_fields, usecols):
    """The DataError for the first line that numpy's parser refused, or None."""
    for number, line in _lines(table.body, table.first_line):
        fields = _split(line, table.delimiter)
        if len(fields) <= max(table.columns) or (usecols is None and len(fields) != n_fields):
            return DataError(f"{source}:{number}: {len(fields)} values where the first row "
                             f"has {n_fields}")
        for c in table.columns:
            if not _is_number(fields[c]):
                return DataError(f"{source}:{number}:{c + 1}: {fields[c]!r} is not a number"
                                 + _named(table, c))
    return None


def _named(table, column):
    return f" (column {table.names[column]!r})" if table.names else ""


def _single_precision(table, values, source):
    """The values rounded to float32; a value that is NaN, infinite or beyond the float32
    range is refused with its line and column."""
    with np.errstate(over="ignore", invalid="ignore"):
        points = values.astype(np.float32)
    finite = np.isfinite(points)
    if finite.all():
        return points
    row, position = (int(i) for i in np.argwhere(~finite)[0])
    column = table.columns[position]
    value = values[row, position]
    why = ("is not a finite number" if not np.isfinite(value)
           else f"is beyond the single-precision range (about {_FLOAT32_MAX:.2g})")
    raise DataError(f"{source}:{table.line_of(row)}:{column + 1}: {value!r} {why}"
                    + _named(table, column))


def _without_blank_lines(table):
    numbers, kept = [], []
    for number, line in _lines(table.body, table.first_line):
        numbers.append(number)
        kept.append(line)
    table.body = "".join(line + "\n" for line in kept).encode("latin-1")
    table.line_numbers = np.array(numbers, dtype=np.int64)


def read_table(raw, source, header=None, columns=None):
    """Reads the table in the bytes `raw` (named `source` in messages).

    The separator is found on the first line that is not blank: a tab, else a comma, else
    blanks. That line is a header when `header` is True, or when `header` is None and one of
    its fields is not a number. A header whose first name is empty marks the index column that
    pandas writes, which is left out unless `columns` chooses it. `columns` is a string of
    comma-separated header names, column numbers counted from 1 and ranges A-B of them.
    Raises DataError naming the line and column of a value that is not a number (or not a
    finite single-precision one), ColumnError for columns that the table does not have."""
    if b"\r" in raw:
        raw = raw.replace(b"\r\n", b"\n")
    if raw and not raw.endswith(b"\n"):
        raw += b"\n"
    # Blank lines before the first row or header.
    start, line_number = 0, 1
    while start < len(raw):
        end = raw.index(b"\n", start)
        if raw[start:end].strip():
            break
        start, line_number = end + 1, line_number + 1
    if start >= len(raw):
        raise DataError(f"{source}: no rows of data")
    end = raw.index(b"\n", start)
    first = raw[start:end].decode("utf-8", errors="replace")
    delimiter = "\t" if "\t" in first else "," if "," in first else None
    fields = _split(first, delimiter)
    if header is None:
        header = not all(_is_number(field) for field in fields)
    names = fields if header else None
    header_line = raw[start:end] if header else None
    if header:
        start, line_number = end + 1, line_number + 1
    table = Table(points=np.empty((0, 0), np.float32), names=names, columns=[],
                  delimiter=delimiter, header_line=header_line, body=raw[start:],
                  first_line=line_number, line_numbers=None)
    n_fields = len(fields)
    table.columns = _choose_columns(columns, names, n_fields,
                                    pandas_index=bool(header and n_fields > 1 and not fields[0]))
    if not table.columns:
        raise ColumnError("no column to cluster")
    if not table.body.strip():
        raise DataError(f"{source}: no rows of data after the header")

    usecols = None if table.columns == list(range(n_fields)) else table.columns
    try:
        values = np.loadtxt(io.BytesIO(table.body), dtype=np.float64, delimiter=delimiter,
                            comments=None, usecols=usecols, ndmin=2, encoding="latin-1",
                            quotechar='"' if delimiter else None)
    except ValueError as refusal:
        raise (_locate_error(table, source, n_fields, usecols)
               or DataError(f"{source}: {refusal}")) from None
    if len(values) != table.body.count(b"\n"):
        _without_blank_lines(table)
    table.points = _single_precision(table, values, source)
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
    """The rows' text as CSV: one separating comma where the separator was (a run of blanks,
    or a tab), no blanks at the ends of a line. A field holding a comma or quote is quoted."""
    if table.delimiter == ",":
        return np.frombuffer(table.body, dtype=np.uint8)
    if b"," in table.body or b'"' in table.body:
        # Fields that CSV must quote (only possible in columns that were not clustered).
        lines = table.body.decode("latin-1").split("\n")[:-1]
        return np.frombuffer("".join(_csv_line(_split(line, table.delimiter)) + "\n"
                                     for line in lines).encode("latin-1"), dtype=np.uint8)
    text = np.frombuffer(table.body, dtype=np.uint8)
    if table.delimiter == "\t":
        return np.where(text == ord("\t"), np.uint8(ord(",")), text)
    blank = (text == ord(" ")) | (text == ord("\t"))
    before = np.concatenate(([False], blank[:-1]))
    run_starts = np.flatnonzero(blank & ~before)
    run_ends = np.flatnonzero(~blank & before)  # every run ends before a line end at the latest
    inside = ((run_starts > 0) & (text[np.maximum(run_starts - 1, 0)] != ord("\n"))
              & (text[run_ends] != ord("\n")))
    keep = ~blank
    keep[run_starts[inside]] = True
    text = text.copy()
    text[run_starts[inside]] = ord(",")
    return text[keep]


def rows_with_clusters(table, first, second):
    """The rows' text as CSV, each with `first` and `second` (integers; a negative one stands
    for none and gives an empty field) appended, one row a line."""
    text = _as_csv(table)
    line_ends = np.flatnonzero(text == ord("\n"))
    if len(line_ends) != len(first):
        raise AssertionError("one cluster per row")
    # The text of ",a,b" for each row, built from a table of the numbers' texts.
    values = np.concatenate((first, second))
    low = min(int(values.min()), 0)
    numbers = [b"," + (str(v).encode() if v >= 0 else b"") for v in range(low, int(values.max()) + 1)]
    width = max(len(t) for t in numbers)
    padded = np.array([t.ljust(width, b"\0") for t in numbers], dtype=f"S{width}")
    pieces = np.stack((padded[first - low], padded[second - low]), axis=1)
    appended = np.frombuffer(pieces.tobytes(), dtype=np.uint8)
    appended = appended[appended != 0]
    lengths = np.char.str_len(pieces).sum(axis=1)
    # The appended bytes of row i go in front of its line end, after the rows before it and
    # what they received.
    shift = np.concatenate(([0], np.cumsum(lengths)[:-1]))
    starts = line_ends + shift
    within = np.arange(len(appended)) - np.repeat(shift, lengths)
    placed = np.zeros(len(text) + len(appended), dtype=bool)
    placed[np.repeat(starts, lengths) + within] = True
    out = np.empty(len(placed), dtype=np.uint8)
    out[placed] = appended
    out[~placed] = text
    return out.tobytes()
