"""scikit-learn's own checks of an estimator.

Five checks set n_clusters=1, which this method refuses: a clustering with one cluster has no
second cluster for a point to move to, and the engine reports k <= 1 as out of range. They are
expected to fail with that ValueError, and they are run once more on a twin of the estimator
that raises n_clusters=1 to 2, so that what they check besides still gets checked.
"""

import warnings

import pytest
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.estimator_checks import check_estimator

import as136

NEED_ONE_CLUSTER = {
    "check_dict_unchanged",
    "check_dont_overwrite_parameters",
    "check_fit2d_1feature",
    "check_fit2d_predict1d",
    "check_methods_subset_invariance",
}


class AtLeastTwoClusters(as136.HartiganWong):
    """HartiganWong whose n_clusters reads at least 2 whatever was set."""

    @property
    def n_clusters(self):
        return max(self._n_clusters, 2)

    @n_clusters.setter
    def n_clusters(self, value):
        self._n_clusters = value


def checks(estimator):
    return [pytest.param(est, check, id=getattr(check, "func", check).__name__)
            for est, check in check_estimator(estimator, generate_only=True)]


def run(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        check(estimator)


@pytest.mark.parametrize("estimator,check", checks(as136.HartiganWong()))
def test_sklearn_check(estimator, check):
    name = getattr(check, "func", check).__name__
    if name in NEED_ONE_CLUSTER:
        with pytest.raises((ValueError, AssertionError), match="n_clusters == 1"):
            run(estimator, check)
    else:
        run(estimator, check)


@pytest.mark.parametrize("estimator,check", [
    p for p in checks(AtLeastTwoClusters()) if p.id in NEED_ONE_CLUSTER])
def test_sklearn_check_with_two_clusters(estimator, check):
    run(estimator, check)
