"""python3 -m as136.plot: the picture is written, with one colour per cluster."""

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
    # Wrong extension, and a data file that is not the one the report was made from.
    assert plot.main([str(report_path), str(data_path), "-o", str(tmp_path / "c.jpg")]) == 1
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
