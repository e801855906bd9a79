"""Hartigan-Wong k-means (Applied Statistics algorithm AS 136) for Python.

The clustering runs in the same C++ engine as the `as136` program, with the same bits on every
machine: single-precision storage, double-precision arithmetic, a fixed order of summation.

- `HartiganWong`: an estimator in scikit-learn's shape.
- `read_report`: the contents of a report written by the program, as numpy arrays.
- `python3 -m as136.plot REPORT DATA -o clusters.png`: a picture of a clustering.
"""

from as136._estimator import EmptyClusterError, HartiganWong
from as136._report import Report, ReportError, read_report

__all__ = ["EmptyClusterError", "HartiganWong", "Report", "ReportError", "read_report"]
