"""python3 -m as136.plot: the picture is written, with one colour per cluster."""

import os
import subprocess
import sys

import numpy as np
import pytest
from matplotlib.image import imread

import as136
from as136 import plot
from conftest import float32_text


def colours_present(png, colours):
    """For each colour, whether some pixel of the picture has exactly it."""
    pixels = np.round(imread(png)[..., :3] * 255).astype(np.int32).reshape(-1, 3)
    present = {tuple(p) for p in np.unique(pixels, axis=0)}
    return [tuple(int(round(c * 255)) for c in colour) in present for colour in colours]


# Seeds whose data the round-robin start clusters without leaving a cluster empty.
@pytest.mark.parametrize("n,k,seed", [(2, 3, 6), (6, 4, 24), (3, 12, 2)])
def test_png_shows_one_colour_per_cluster(run_program, tmp_path, n, k, seed):
    points = np.random.default_rng(seed).uniform(-5, 5, size=(300, n)).astype(np.float32)
    report = as136.read_report(run_program(float32_text(points), n, k, 50))
    assert report.ifault == 0 and (report.NC > 0).all()
    png = tmp_path / "clusters.png"
    done = subprocess.run([sys.executable, "-m", "as136.plot", str(tmp_path / "points.rep"),
                           str(tmp_path / "points.dat"), "-o", str(png)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    palette = plot.cluster_colours(k + 1)
    assert colours_present(png, palette[:k]) == [True] * k
    if k + 1 <= 10:  # a colour of the palette that no cluster uses stays out of the picture
        assert colours_present(png, palette[k:]) == [False]


def test_svg_and_refusals(run_program, tmp_path):
    text = "1 2\n1.5 2.5\n8 9\n9 8\n8.5 8.5\n0 1\n"
    report_path = run_program(text, 2, 2, 10)
    data_path = tmp_path / "points.dat"
    svg = tmp_path / "c.svg"
    assert plot.main([str(report_path), str(data_path), "-o", str(svg)]) == 0
    assert svg.read_text().lstrip().startswith("<?xml") and "<svg" in svg.read_text()
    # A format matplotlib does not write, and a data file that is not the one the report was
    # made from.
    assert plot.main([str(report_path), str(data_path), "-o", str(tmp_path / "c.xyz")]) == 1
    (tmp_path / "other.dat").write_text(text + "4 4\n")
    assert plot.main([str(report_path), str(tmp_path / "other.dat"), "-o", str(svg)]) == 1


def test_read_points_follows_the_statements(tmp_path):
    path = tmp_path / "p.dat"
    # A point over two lines, values after a point's last one passed over, blank lines, commas.
    path.write_text("1 2\n\n3,\n4 99 99\n5.5e1 6D0\n7\n")
    np.testing.assert_array_equal(plot.read_points(path, 2),
                                  np.float32([[1, 2], [3, 4], [55, 6]]))
    path.write_text("1 2\n3 x\n")
    with pytest.raises(ValueError, match=r"p.dat:2: 'x' is not a plain number"):
        plot.read_points(path, 2)


def run_program_named(tmp_path, data_name, text, n, k, iterations=20):
    """Runs the program on `text` in the data file `data_name`; returns the report's path."""
    program = os.environ["AS136_PROGRAM"]
    (tmp_path / data_name).write_text(text)
    done = subprocess.run([program], input=f"{n} {k} {iterations} '{data_name}' p.rep\n",
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return tmp_path / "p.rep"


def test_report_without_means_marks_the_means_of_the_points(tmp_path):
    """With ifault = 1 the report's centres are a mean, zeros and a sum; the marks are the means
    of each cluster's points, worked by hand, and the legend says so."""
    text = "0 0\n0 1\n10 10\n10 11\n10.5 10\n"
    report = as136.read_report(run_program_named(tmp_path, "q.dat", text, 2, 3))
    assert report.ifault == 1 and report.NC.tolist() == [2, 0, 3]
    centres, what = plot.marked_centres(report, plot.read_points(tmp_path / "q.dat", 2))
    np.testing.assert_allclose(centres[[0, 2]], [[0, 0.5], [61 / 6, 31 / 3]], rtol=1e-6)
    assert np.isnan(centres[1]).all()
    assert "means of each cluster's points" in what and "ifault = 1" in what
    # A report with means marks them, and leaves out an empty cluster's NaN centre.
    report.ifault = 0
    centres, what = plot.marked_centres(report, None)
    np.testing.assert_array_equal(centres[2], report.C[2])
    assert np.isnan(centres[1]).all() and what.startswith("cluster means")


def test_report_stopped_at_the_iteration_limit_marks_its_own_means(tmp_path):
    """With ifault = 2 the report's centres are the means of its clusters, marked as such: one
    pass over these twelve points does not settle them."""
    points = np.float32([[8, 6], [5, 2], [3, 0], [0, 0], [1, 8], [6, 9], [5, 6], [9, 7], [6, 5],
                         [5, 9], [2, 8], [6, 0]]) / 10
    report = as136.read_report(run_program_named(tmp_path, "t.dat", float32_text(points), 2, 3,
                                                 iterations=1))
    assert report.ifault == 2 and report.IC1.tolist() == [1, 3, 3, 3, 2, 1, 1, 1, 1, 1, 2, 3]
    centres, what = plot.marked_centres(report, plot.read_points(tmp_path / "t.dat", 2))
    # The report's values themselves; by hand, the means of the clusters.
    np.testing.assert_array_equal(centres, report.C)
    np.testing.assert_allclose(centres, [[0.65, 0.7], [0.15, 0.8], [0.35, 0.05]], rtol=1e-6)
    assert what == "cluster means (X)"


def test_dollar_signs_in_the_file_name_stay_text(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    report_path = run_program_named(tmp_path, "x$k$y.dat", "1 2\n1.5 2.5\n8 9\n9 8\n", 2, 2)
    svg = tmp_path / "c.svg"
    with matplotlib.rc_context({"svg.fonttype": "none"}):  # text as text, not as paths
        assert plot.main([str(report_path), str(tmp_path / "x$k$y.dat"), "-o", str(svg)]) == 0
    # One text element holds the title as it is; mathematical text would be set in pieces.
    assert ">x$k$y.dat: k = 2, m = 4, ifault = 0</text>" in svg.read_text()


def test_legend_of_many_clusters_is_summarised(tmp_path):
    rng = np.random.default_rng(3)
    points = rng.uniform(-5, 5, size=(2500, 3)).astype(np.float32)
    report_path = run_program_named(tmp_path, "big.dat", float32_text(points), 3, 1000, 5)
    report = as136.read_report(report_path)
    handles, labels = plot.legend_entries(report, plot.cluster_colours(1000))
    assert len(handles) == len(labels) == plot.LEGEND_SHOWN + 1
    sizes = report.NC[plot.LEGEND_SHOWN:]
    assert labels[-1] == (f"... {1000 - plot.LEGEND_SHOWN} more clusters, {sizes.min()} to "
                          f"{sizes.max()} points each")
    assert labels[0] == f"cluster 1 ({report.NC[0]} points)"
    # The whole picture, too.
    assert plot.main([str(report_path), str(tmp_path / "big.dat"), "-o",
                      str(tmp_path / "big.png")]) == 0


@pytest.mark.parametrize("arguments,magic", [
    (["-o", "c.pdf"], b"%PDF-"),
    (["-o", "-"], b"\x89PNG"),
    (["-o", "-", "--format", "pdf"], b"%PDF-"),
    (["-o", "picture", "-f", "svg"], b"<?xml"),
])
def test_formats_and_standard_output(run_program, tmp_path, arguments, magic):
    report_path = run_program("1 2\n1.5 2.5\n8 9\n9 8\n8.5 8.5\n0 1\n", 2, 2, 10)
    done = subprocess.run([sys.executable, "-m", "as136.plot", str(report_path),
                           str(tmp_path / "points.dat"), *arguments],
                          cwd=tmp_path, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    written = done.stdout if "-" in arguments else (tmp_path / arguments[1]).read_bytes()
    assert written.startswith(magic)
    if "-" not in arguments:
        assert done.stdout == b""


def test_axes_show_the_explained_variance():
    # Spread 3, 2 and 1 along the coordinate axes: sums of squares 18, 8 and 2 of 28.
    points = np.float32([[3, 0, 0], [-3, 0, 0], [0, 2, 0], [0, -2, 0], [0, 0, 1], [0, 0, -1]])
    centre, axes, names = plot.principal_plane(points)
    np.testing.assert_allclose(np.abs(axes), [[1, 0, 0], [0, 1, 0]], atol=1e-12)
    assert names == ("first principal component (64.3 % of the variance)",
                     "second principal component (28.6 % of the variance)")


def test_the_picture_starts_without_scikit_learn(run_program, tmp_path):
    report_path = run_program("1 2\n1.5 2.5\n8 9\n9 8\n8.5 8.5\n0 1\n", 2, 2, 10)
    code = ("import sys, as136.plot\n"
            "assert 'sklearn' not in sys.modules\n"
            "assert as136.plot.main(sys.argv[1:]) == 0\n"
            "print(sorted(m for m in sys.modules if m.split('.')[0] == 'sklearn'))\n")
    done = subprocess.run([sys.executable, "-c", code, str(report_path),
                           str(tmp_path / "points.dat"), "-o", str(tmp_path / "c.png")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[]\n"


def legend_and_points(figure):
    """The boxes, in pixels, of the legend and of the points' axes of a drawn figure."""
    figure.canvas.draw()
    axes = figure.axes[0]
    return axes.get_legend().get_window_extent(), axes.get_window_extent()


def test_legend_stands_beside_the_points(tmp_path):
    """Also with the short legend of a report without means, which used to sit on them."""
    text = "0 0\n0 1\n10 10\n10 11\n10.5 10\n"
    report = as136.read_report(run_program_named(tmp_path, "q.dat", text, 2, 3))
    assert report.ifault == 1
    legend, points = legend_and_points(plot.picture(report, plot.read_points(tmp_path / "q.dat",
                                                                              2)))
    assert legend.x0 > points.x1


def test_many_points_are_drawn_as_a_random_choice(tmp_path, monkeypatch):
    points = np.random.default_rng(8).uniform(-5, 5, size=(300, 2)).astype(np.float32)
    report = as136.read_report(run_program_named(tmp_path, "m.dat", float32_text(points), 2, 3))
    for most, raster in ((300, 300), (120, 100)):
        monkeypatch.setattr(plot, "DRAWN_MAX", most)
        monkeypatch.setattr(plot, "VECTOR_MAX", raster)
        figure = plot.picture(report, points)
        dots = figure.axes[0].collections[0]
        drawn = dots.get_offsets()
        assert len(drawn) == min(most, 300)
        # Each drawn dot is a point of its own, in its cluster's colour.
        which = [int(np.flatnonzero((points == xy).all(axis=1))[0]) for xy in np.asarray(drawn)]
        assert len(set(which)) == len(drawn)
        np.testing.assert_array_equal(dots.get_facecolors()[:, :3],
                                      plot.colours_of(3)[report.IC1[which] - 1])
        labels = [t.get_text() for t in figure.axes[0].get_legend().get_texts()]
        assert (labels[-1] == "120 of the 300 points drawn, chosen at random") == (most == 120)
        assert dots.get_rasterized() == (len(drawn) > raster)


def test_report_without_points_is_refused(run_program, tmp_path, capsys):
    report_path = run_program("", 3, 2, 10)
    picture = tmp_path / "c.png"
    assert plot.main([str(report_path), str(tmp_path / "points.dat"), "-o", str(picture)]) == 1
    assert capsys.readouterr().err == (f"as136.plot: {report_path}: the report holds no point: "
                                       "nothing to draw\n")
    assert not picture.exists()


def test_plain_tables_read_as_the_statements_read(tmp_path, monkeypatch):
    """A file of one point per line is read at once; what it gives is what the reading by
    statements gives."""
    path = tmp_path / "p.dat"
    cases = ["1 2\n3 4\n\n-5.5e1 6\n", "1 2 3\n4 5 6\n", "1\t2\n3 4\n", "1 2\n3\n4 5\n"]
    for text in cases:
        path.write_text(text)
        at_once = plot.read_points(path, 2)
        with monkeypatch.context() as m:
            m.setattr(plot, "table_of_points", lambda path, n: None)
            np.testing.assert_array_equal(at_once, plot.read_points(path, 2))
