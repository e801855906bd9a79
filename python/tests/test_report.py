"""read_report: the records of a report as arrays, and malformed text named by its line."""

import io

import numpy as np
import pytest

import as136

LINES = [
    " *A0,  Applied statistics Algorithm 136 (JVX ver.)",                   # 1
    " *A1a, n=           2 , k=           2 , iter=          10",           # 2
    " *A1b, outrecsize=        1024",                                       # 3
    " *A2a, infile=" + "pts.dat".ljust(255),                                # 4
    " *A2b, outfile=" + "pts rep".ljust(255),                               # 5
    " *A3, m=           3",                                                 # 6
    " *I0 NC and init C",                                                   # 7
    "           2 ,   1.000000     ,   2.500000    ",                       # 8
    "           1 ,   2.000000     ,  -3.000000    ",                       # 9
    " *B0, ifault=           0",                                            # 10
    " *B1, IC1:nearest, IC2:the second",                                    # 11
    " *B2, i, IC1(i), IC2(i)",                                              # 12
    "           1 ,           1 ,           2",                             # 13
    "           2 ,           2 ,           1",                             # 14
    "           3 ,           1 ,           2",                             # 15
    " *B3 k, NC(k) Cluster sizes, Cluster means",                           # 16
    "           1 ,           2 ,   1.500000     ,  0.10000000E-02",        # 17
    "           2 ,           1 ,  NaN           ,  -Infinity     ",        # 18
]


def write(tmp_path, lines):
    path = tmp_path / "pts.rep"
    path.write_bytes("".join(line + "\r\n" for line in lines).encode("latin-1"))
    return path


def test_reads_every_record(tmp_path):
    r = as136.read_report(write(tmp_path, LINES))
    assert (r.n, r.k, r.iter, r.outrecsize, r.m, r.ifault) == (2, 2, 10, 1024, 3, 0)
    assert (r.infile, r.outfile) == ("pts.dat", "pts rep")
    np.testing.assert_array_equal(r.initial_NC, [2, 1])
    np.testing.assert_array_equal(r.initial_C, np.float32([[1.0, 2.5], [2.0, -3.0]]))
    np.testing.assert_array_equal(r.IC1, [1, 2, 1])
    np.testing.assert_array_equal(r.IC2, [2, 1, 2])
    np.testing.assert_array_equal(r.NC, [2, 1])
    np.testing.assert_array_equal(r.C[0], np.float32([1.5, 0.001]))
    assert np.isnan(r.C[1, 0]) and r.C[1, 1] == -np.inf
    assert r.C.dtype == np.float32 and r.IC1.dtype == np.int32


def test_continuation_lines_read_as_one_record(tmp_path):
    """With records of at most 48 characters the first cluster record needs two lines."""
    split = LINES[:2] + [" *A1b, outrecsize=          48"] + LINES[3:16] + [
        "           1 ,           2 ,   1.500000     ,", "  0.10000000E-02"] + LINES[17:]
    whole = as136.read_report(write(tmp_path, LINES))
    r = as136.read_report(write(tmp_path, split))
    np.testing.assert_array_equal(r.C[0], whole.C[0])
    np.testing.assert_array_equal(r.NC, whole.NC)


def replace(line, text):
    return lambda lines: lines[:line - 1] + [text] + lines[line:]


def delete(line):
    return lambda lines: lines[:line - 1] + lines[line:]


# How the text is spoiled, the line the error must name, and what it must say.
MALFORMED = [
    (lambda lines: lines[:5], 5, "ends before the \\*A3 record"),
    (replace(2, " *A1a, n=           2 , k=           two"), 2, "expected the \\*A1a record"),
    (delete(11), 11, "expected the \\*B1 heading"),
    (replace(17, "           1 ,           2 ,   1.5x  ,  0.1E-02"), 17, "'1.5x' is not a real"),
    (replace(9, "           1.5 ,   2.000000     ,  -3.000000"), 9, "'1.5' is not an integer"),
    (delete(15), 15, "a heading where the point records go on \\(6 of 9 values"),
    (replace(13, "           1 ,           1 ,           2 ,  4"), 13, "ends after 1 of its 3 values"),
    (replace(14, "           5 ,           2 ,           1"), 14, "record 2 carries 5"),
    (lambda lines: lines + ["           3 ,           1"], 19, "text after the last"),
    (lambda lines: lines[:-1], 17, "ends before all the cluster records"),
    # Python's digit groups are no form of the report's numbers.
    (replace(14, "           2 ,           1_0 ,           1"), 14, "'1_0' is not an integer"),
    (replace(17, "           1 ,           2 ,   1_5     ,  0.1E-02"), 17, "'1_5' is not a real"),
    (replace(18, "           2 ,           1 ,  " + "7" * 5000 + "x , 1"), 18,
     "'77777777777777777777...7777777x \\(5001 characters\\)' is not a real"),
]


@pytest.mark.parametrize("spoil,line,message", MALFORMED)
def test_malformed_text_names_the_line(tmp_path, spoil, line, message):
    path = write(tmp_path, spoil(list(LINES)))
    with pytest.raises(as136.ReportError, match=f"^{path}:{line}: .*{message}"):
        as136.read_report(path)


# A report opened as text may hold characters beyond latin-1: digits of other scripts, which
# Python and numpy take for numbers, and blanks that split a value where the report's bytes hold
# none. The report's numbers are ASCII.
NOT_ASCII = [
    (replace(6, " *A3, m=           \u0663"), 6, "expected the \\*A3 record"),
    (replace(14, "           2 ,           \u0662 ,           1"), 14,
     "'\u0662' is not an integer of the point records"),
    (replace(17, "           1 ,           2 ,   \u0661.\u0665     ,  0.1E-02"), 17,
     "'\u0661.\u0665' is not a real of the cluster records"),
    (replace(13, "           1\u20035 ,           1 ,           2"), 13,
     "ends after 1 of its 3 values"),
]


@pytest.mark.parametrize("spoil,line,message", NOT_ASCII)
def test_numbers_beyond_ascii_in_a_text_file_name_the_line(spoil, line, message):
    text = "".join(record + "\n" for record in spoil(list(LINES)))
    with pytest.raises(as136.ReportError, match=f"^<report>:{line}: .*{message}"):
        as136.read_report(io.StringIO(text))


def test_report_of_an_empty_data_file(run_program):
    """No points: the program still writes every heading, with counts 0 and NaN centres."""
    r = as136.read_report(run_program("", 3, 2, 10))
    assert (r.m, r.ifault) == (0, 3)
    assert r.IC1.shape == (0,) and r.C.shape == (2, 3)
    np.testing.assert_array_equal(r.NC, [0, 0])
    assert np.isnan(r.C).all() and np.isnan(r.initial_C).all()


# Integers beyond the program's 32 bits, at the edge and far beyond 64 bits: refused, naming the
# line, never wrapped into another number.
TOO_WIDE = [
    (replace(13, "  4294967297 ,           1 ,           2"), 13, "4294967297 in the point"),
    (replace(14, "  99999999999999999999 ,  2 ,           1"), 14, "99999999999999999999 in the point"),
    (replace(17, "           1 ,  2147483648 ,   1.500000     ,  0.10000000E-02"), 17,
     "2147483648 in the cluster records"),
    (replace(8, " -2147483649 ,   1.000000     ,   2.500000    "), 8, "-2147483649 in the initial"),
    (replace(6, " *A3, m=  2147483648"), 6, "2147483648 in the \\*A3 record"),
    (replace(2, " *A1a, n= 2 , k= -2147483649 , iter= 10"), 2, "-2147483649 in the \\*A1a"),
    # More digits than Python converts to an int (4300) at once.
    (replace(6, " *A3, m= " + "9" * 5000), 6,
     "99999999999999999999...99999999 \\(5000 characters\\) in the \\*A3 record"),
    (replace(2, " *A1a, n= 2 , k= 2 , iter= -" + "1" * 4400), 2,
     "-1111111111111111111...11111111 \\(4401 characters\\) in the \\*A1a"),
    (replace(15, "   " + "3" * 5000 + " ,           1 ,           2"), 15,
     "33333333333333333333...33333333 \\(5000 characters\\) in the point records"),
]


@pytest.mark.parametrize("spoil,line,message", TOO_WIDE)
def test_integers_beyond_32_bits_name_the_line(tmp_path, spoil, line, message):
    path = write(tmp_path, spoil(list(LINES)))
    with pytest.raises(as136.ReportError, match=f"^{path}:{line}: {message}.*32-bit integer"):
        as136.read_report(path)


# The edges of 32 bits, and integers written with more leading zeros than Python converts.
EDGES = [
    (replace(2, " *A1a, n= 2 , k= 2 , iter= 2147483647"), lambda r: r.iter == 2**31 - 1),
    (replace(2, " *A1a, n= 2 , k= 2 , iter= -2147483648"), lambda r: r.iter == -2**31),
    (replace(14, "           2 ,           2 , -2147483648"), lambda r: r.IC2[1] == -2**31),
    (replace(6, " *A3, m= " + "0" * 5000 + "3"), lambda r: r.m == 3),
    (replace(15, "  " + "0" * 5000 + "3 ,  1 ,  2"), lambda r: r.IC1.tolist() == [1, 2, 1]),
]


@pytest.mark.parametrize("spoil,holds", EDGES)
def test_integers_within_32_bits_are_read(tmp_path, spoil, holds):
    assert holds(as136.read_report(write(tmp_path, spoil(list(LINES)))))


def test_an_open_file_is_read_as_its_path(tmp_path):
    path = write(tmp_path, LINES)
    whole = as136.read_report(path)
    for mode in ("rb", "r"):
        with open(path, mode, encoding=None if mode == "rb" else "latin-1") as f:
            r = as136.read_report(f)
        np.testing.assert_array_equal(r.IC1, whole.IC1)
        np.testing.assert_array_equal(r.C[0], whole.C[0])
        assert r.infile == whole.infile
    # Errors name the file as it was opened, or say that it had no name.
    path = write(tmp_path, delete(11)(list(LINES)))
    with open(path, "rb") as f, pytest.raises(as136.ReportError, match=f"^{path}:11: "):
        as136.read_report(f)
    with pytest.raises(as136.ReportError, match="^<report>:11: "):
        as136.read_report(io.BytesIO(path.read_bytes()))


def test_records_read_at_once_read_as_line_by_line(run_program, monkeypatch):
    """Records one to a line are read at once; what that gives is what reading the lines one by
    one gives."""
    points = np.random.default_rng(2).normal(size=(500, 3)).astype(np.float32)
    path = run_program("".join(f"{a!r} {b!r} {c!r}\n" for a, b, c in points.tolist()), 3, 4, 20)
    at_once = as136.read_report(path)
    monkeypatch.setattr(as136._report._Lines, "whole_records", lambda *args: None)
    one_by_one = as136.read_report(path)
    for field in ("initial_NC", "initial_C", "IC1", "IC2", "NC", "C"):
        np.testing.assert_array_equal(getattr(at_once, field), getattr(one_by_one, field))
    assert at_once.IC1.dtype == np.int32 and at_once.C.dtype == np.float32
    assert at_once.C.flags.c_contiguous
