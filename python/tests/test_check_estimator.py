"""scikit-learn's own checks of an estimator, every one of them, on the estimator itself."""

import warnings

from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.estimator_checks import check_estimator

import as136


def test_check_estimator_passes_whole():
    with warnings.catch_warnings():
        # Some checks fit with max_iter=1 or 2 on purpose.
        warnings.simplefilter("ignore", ConvergenceWarning)
        check_estimator(as136.HartiganWong())
