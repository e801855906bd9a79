#!/usr/bin/env python3
"""Writes the data sets that Debian's python3-sklearn ships (no network needed) as raw files for
quick_stage_lengths: DIR/NAME.f32 holds the m x n values as little-endian float32, one point
after another, and DIR/sets.tsv one line per set: name, m, n.

Usage: /usr/bin/python3 export_sklearn_sets.py DIR

Sets: iris, wine, breast_cancer, digits, diabetes, linnerud (its exercise table) and the pixels
of the two sample images (china, flower: red, green, blue per pixel, as colour quantisation
clusters them). The values are the loaders' own, rounded to float32.
"""
import os
import sys

import numpy as np
import sklearn.datasets as ds


def sets():
    for name in ("iris", "wine", "breast_cancer", "digits", "diabetes", "linnerud"):
        yield name, getattr(ds, "load_" + name)().data
    images = ds.load_sample_images()
    for file_name, image in zip(images.filenames, images.images):
        name = os.path.splitext(os.path.basename(file_name))[0]
        yield name, image.reshape(-1, image.shape[-1])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "sets.tsv"), "w") as index:
        for name, data in sets():
            values = np.ascontiguousarray(data, dtype="<f4")
            values.tofile(os.path.join(out, name + ".f32"))
            m, n = values.shape
            index.write(f"{name}\t{m}\t{n}\n")
            print(f"{name}: m = {m}, n = {n}")


if __name__ == "__main__":
    main()
