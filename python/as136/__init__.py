"""Hartigan-Wong k-means (Applied Statistics algorithm AS 136) for Python.

The clustering runs in the same C++ engine as the `as136` program, with the same bits on every
machine: single-precision storage, double-precision arithmetic, a fixed order of summation.

- `HartiganWong`: an estimator in scikit-learn's shape.
- `read_report`: the contents of a report written by the program, as numpy arrays.
- `sweep`: the best clustering for each k of a range, fitted here or on a Dask cluster.
- `python3 -m as136.plot REPORT DATA -o clusters.png`: a picture of a clustering.
- `as136-cluster DATA -k K` (or `python3 -m as136`): a CSV file's rows in clusters.

The estimator and the sweep (and with them scikit-learn) are imported when they are first
used, so that the report reader and the picture start without them.
"""

import numpy as _numpy

from as136 import _engine
from as136._engine import __version__
from as136._report import Report, ReportError, read_report

if int(_numpy.__version__.split(".")[0]) >= 2 and not _engine.reads_numpy_2:
    raise ImportError(f"as136 {__version__} was built with pybind11 {_engine.pybind11_version}, "
                      f"which cannot read the arrays of numpy {_numpy.__version__}: build it "
                      "again with pybind11 2.12 or later, or use numpy 1")

__all__ = ["EmptyClusterError", "HartiganWong", "Report", "ReportError", "SweepResult",
           "read_report", "sweep", "__version__"]

# The names imported when first used, and their modules.
_LATER = {"EmptyClusterError": "_estimator", "HartiganWong": "_estimator",
          "SweepResult": "_sweep", "sweep": "_sweep"}


def __getattr__(name):
    if name in _LATER:
        import importlib
        return getattr(importlib.import_module(f"as136.{_LATER[name]}"), name)
    raise AttributeError(f"module 'as136' has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + list(_LATER))
