"""Reading tables of numbers from text, and writing their rows back with clusters."""

import io

import numpy as np
import pytest

from as136 import _table
from as136._table import ColumnError, DataError, read_table


def rows_written(table, first, second):
    out = io.BytesIO()
    _table.write_rows_with_clusters(out, _table.csv_rows(table), np.asarray(first),
                                    np.asarray(second))
    return out.getvalue().decode()


# Text; the names (None: no header), the columns read and their values.
TABLES = [
    ("1,2\n3,4\n", None, [0, 1], [[1, 2], [3, 4]]),
    ("a,b\n1,2\n3,4\n", ["a", "b"], [0, 1], [[1, 2], [3, 4]]),
    ('"a","b c"\n1,"2"\n', ["a", "b c"], [0, 1], [[1, 2]]),
    ("\n\n a  b \n1 2\n\n3    4\n", ["a", "b"], [0, 1], [[1, 2], [3, 4]]),
    ("x\ty z\n1\t2\n", ["x", "y z"], [0, 1], [[1, 2]]),            # a tab-separated header
    ("1\t2  3\n4  5\t6\n", None, [0, 1, 2], [[1, 2, 3], [4, 5, 6]]),  # tabs among blanks
    ("a,b\r\n1,2\r\n3,4", ["a", "b"], [0, 1], [[1, 2], [3, 4]]),     # CRLF, no last line end
    (",x,name,y\n0,1,p,2\n1,3,q,4\n", ["", "x", "name", "y"], [1, 3], [[1, 2], [3, 4]]),
    ("-1.5e3 +2 .5\n1E-2 4. 3\n", None, [0, 1, 2], [[-1500, 2, 0.5], [0.01, 4, 3]]),
    # A byte-order mark, as spreadsheets write it, before a header and before a row of data.
    ("\ufeffa,b\n1,2\n", ["a", "b"], [0, 1], [[1, 2]]),
    ("\ufeff1 2\n3 4\n", None, [0, 1], [[1, 2], [3, 4]]),
]


@pytest.mark.parametrize("text,names,columns,values", TABLES)
def test_header_separator_and_columns_found(text, names, columns, values):
    table = read_table(text.encode(), "t")
    assert table.names == names and table.columns == columns
    np.testing.assert_array_equal(table.points, np.array(values, dtype=np.float32))


def test_header_forced_or_refused():
    table = read_table(b"1 2\n3 4\n", "t", header=True)
    assert table.names == ["1", "2"] and table.first_line == 2
    np.testing.assert_array_equal(table.points, [[3, 4]])
    with pytest.raises(DataError, match=r"^t:1:1: 'a' is not a number"):
        read_table(b"a b\n1 2\n", "t", header=False, columns="1-2")


def test_values_rounded_once_to_single_precision():
    """A decimal just above the midpoint of two floats goes up, as the program reads it; by
    way of a double it would land on the midpoint and then go to the even float below."""
    from decimal import Decimal
    above = Decimal(1) + Decimal(2) ** -24 + Decimal(2) ** -60
    assert np.float32(float(above)) == np.float32(1)  # the way through a double
    table = read_table(f"{above} 0\n-{above} 1\n".encode(), "t")
    up = np.nextafter(np.float32(1), np.float32(2))
    np.testing.assert_array_equal(table.points, np.array([[up, 0], [-up, 1]], np.float32))


@pytest.mark.parametrize("text,where,why", [
    ("1,2\n3,4,5\n", "t:2", "3 values where the first row has 2"),
    ("a,b,c\n1,2,x\n3\n", "t:3", "1 value where the first row has 3"),
    ("1 2\n3 0x10\n", "t:2:2", "'0x10' is not a number"),
    ("1 2\n3 1.5-3\n", "t:2:2", "'1.5-3' is not a number"),
    ("1 2\n3 1d3\n", "t:2:2", "'1d3' is not a number"),
    ("1 2\n3 -inf\n", "t:2:2", "'-inf' is not a number"),
    ('a,b\n1,"2"\n3,"x"\n', "t:3:2", "'x' is not a number (column 'b')"),
    ("1 2\n3 -4e38\n", "t:2:2", "'-4e38' is beyond the single-precision range"),
])
def test_values_refused(text, where, why):
    with pytest.raises(DataError, match=f"^{where}: ") as refused:
        read_table(text.encode(), "t")
    assert why in str(refused.value)


@pytest.mark.parametrize("choice,columns", [
    ("b", [1]), ("3,a", [2, 0]), ("1-2", [0, 1]), ("c, 1", [2, 0]),
])
def test_columns_chosen(choice, columns):
    table = read_table(b"a,b,c\n1,2,3\n4,5,6\n", "t", columns=choice)
    assert table.columns == columns
    np.testing.assert_array_equal(table.points, np.array([[1, 2, 3], [4, 5, 6]])[:, columns])
    assert table.column_names() == [["a", "b", "c"][c] for c in columns]


@pytest.mark.parametrize("choice,message", [
    ("d", "no column 'd'; the columns are a, b, c"), ("0", "outside the 3 columns"),
    ("2-4", "outside the 3 columns"), ("3-2", "outside"), ("a,1", "chosen twice"),
])
def test_columns_refused(choice, message):
    with pytest.raises(ColumnError, match=message):
        read_table(b"a,b,c\n1,2,3\n", "t", columns=choice)


def test_line_numbers_count_blank_lines_and_the_header():
    text = b"a b\n\n1 2\n\n\n3 4\n5 6\n\n7 1e39\n"
    with pytest.raises(DataError, match=r"^t:9:2: '1e39' is beyond the single-precision"):
        read_table(text, "t")
    table = read_table(text.replace(b"1e39", b"8"), "t")
    assert [table.line_of(row) for row in range(4)] == [3, 6, 7, 9]


@pytest.mark.parametrize("text,first,second,expected", [
    # Commas: each row's text kept as it was.
    ("1, 2\n3,4\n", [0, 1], [1, 0], "1, 2,1,2\n3,4,2,1\n"),
    # Blanks: one comma for each run, none at the ends of a line.
    ("  1   2  \n3\t 4\n", [0, 1], [1, 0], "1,2,1,2\n3,4,2,1\n"),
    ("1 2\n3 4\n", [9, 10], [123, 0], "1,2,10,124\n3,4,11,1\n"),
    # Tabs; a field that CSV must quote in a column that was not read.
    ("1\t2\tx\n3\t4\ty,z\n", [0, 0], [-1, -1], '1,2,x,1,\n3,4,"y,z",1,\n'),
    ('1 2 "q"\n3 4 r\n', [0, 1], [1, 0], '1,2,"""q""",1,2\n3,4,r,2,1\n'),
    # Blank lines dropped, CRLF turned into LF.
    ("1,2\r\n\r\n3,4\r\n", [0, 1], [1, 0], "1,2,1,2\n3,4,2,1\n"),
])
def test_rows_written_back_with_clusters(text, first, second, expected):
    table = read_table(text.encode(), "t", header=False, columns="1-2")
    assert rows_written(table, first, second) == expected


def test_rows_written_in_blocks(monkeypatch):
    """Rows put together a few at a time, across block boundaries, with cluster numbers of
    different lengths."""
    rng = np.random.default_rng(0)
    values = rng.integers(-50, 50, size=(23, 2))
    first, second = rng.integers(-1, 120, size=23), rng.integers(-1, 9, size=23)
    text = "".join(f"{a} {b}\n" for a, b in values)
    expected = "".join(f"{a},{b},{'' if c < 0 else c + 1},{'' if d < 0 else d + 1}\n"
                       for (a, b), c, d in zip(values, first, second))
    table = read_table(text.encode(), "t")
    for rows in (1, 2, 5, 22, 23, 1000):
        monkeypatch.setattr(_table, "_ROWS_AT_A_TIME", rows)
        assert rows_written(table, first, second) == expected


def model_parse(text, separator, columns, fields):
    """What parse_table must give, worked out plainly in Python: the rows that are not blank,
    each split at the separator (blanks around a field dropped) or at runs of blanks, every
    chosen field a plain number within the float range (the value rounded once, as Python's
    Decimal rounds it to a float32 by way of enough precision)."""
    from decimal import Decimal
    rows = []
    for line in text.split("\n")[:-1]:
        if not line.strip(" \t"):
            continue
        parts = ([part.strip(" \t") for part in line.split(separator)] if separator
                 else line.split())
        if len(parts) <= max(columns) or (fields and len(parts) != fields):
            return rows, len(rows)
        row = []
        for c in columns:
            if not _table._is_number(parts[c]):
                return rows, len(rows)
            # Decimal to float32 in one rounding: the floats around the double nearest to it
            # compared with the exact decimal (fine for the short numbers drawn here); from
            # halfway past the largest float on, it rounds to infinity: refused.
            exact = Decimal(parts[c])
            if abs(exact) >= Decimal(2**128 - 2**103):
                return rows, len(rows)
            near = np.float32(float(exact))
            value = min((np.nextafter(near, np.float32(-np.inf)), near,
                         np.nextafter(near, np.float32(np.inf))),
                        key=lambda v: (abs(Decimal(float(v)) - exact),
                                       int(v.view(np.int32)) & 1))
            row.append(value)
        rows.append(row)
    return rows, -1


@pytest.mark.parametrize("separator", [",", "\t", ""])
def test_parser_agrees_with_a_plain_model(separator):
    """Random rows of numbers, blanks, empty fields and stray characters."""
    from as136 import _engine
    rng = np.random.default_rng(len(separator) + ord(separator or " "))
    tokens = ["1", "-2.5", "3e2", ".5", "7.", "+0", "1e39", "-", "e3", "x", "", " 4 ", "12",
              "0.1", "1E-3"]
    for case in range(300):
        lines = []
        for _ in range(rng.integers(1, 6)):
            count = rng.integers(0, 5)
            picks = [tokens[i] for i in rng.integers(0, len(tokens), size=count)]
            if separator:
                lines.append(separator.join(picks))
            else:
                lines.append(" " * rng.integers(0, 2) + " ".join(p for p in picks if p.strip())
                             + "\t" * rng.integers(0, 2))
        text = "\n".join(lines) + "\n"
        columns = [int(c) for c in rng.permutation(3)[:rng.integers(1, 4)]]
        fields = int(rng.integers(0, 2)) * 3
        points, failed, _ = _engine.parse_table(text.encode(), separator, columns, fields)
        rows, refused = model_parse(text, separator, columns, fields)
        assert failed == refused, (text, columns, fields)
        np.testing.assert_array_equal(points.reshape(-1, len(columns))[:len(rows)],
                                      np.array(rows, dtype=np.float32).reshape(-1, len(columns)),
                                      err_msg=repr(text))
