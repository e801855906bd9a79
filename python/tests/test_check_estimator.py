"""scikit-learn's own checks of an estimator, every one of them, on the estimator itself: through
the validation entry point of the releases up to 1.5 (the estimator's `_validate_data` method)
and through that of 1.6 on (the function `sklearn.utils.validation.validate_data`, the method
removed), each with the other one hidden."""

import types
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_array, validation
from sklearn.utils.estimator_checks import check_estimator

import as136


def validate_data(_estimator, /, X="no_validation", y="no_validation", reset=True,
                  validate_separately=False, skip_check_array=False, **check_params):
    """The function of scikit-learn 1.6 on, for X alone: the column names and the number of
    columns set or compared, X checked by check_array."""
    assert isinstance(y, str) and y == "no_validation" and not validate_separately
    validate_data.calls += 1
    _estimator._check_feature_names(X, reset=reset)
    if not skip_check_array:
        X = check_array(X, input_name="X", estimator=_estimator, **check_params)
    if check_params.get("ensure_2d", True):
        _estimator._check_n_features(X, reset=reset)
    return X


class Removed:
    """An attribute that is not there, for the estimator's class alone (scikit-learn's own
    estimators, which the checks use, keep theirs)."""

    def __get__(self, instance, owner=None):
        raise AttributeError("_validate_data")


@pytest.fixture(params=["method", "function"])
def validation_path(request, monkeypatch):
    """Which entry point the installed scikit-learn seems to have; the other one is hidden."""
    validate_data.calls = 0
    if request.param == "function":
        monkeypatch.setattr(as136.HartiganWong, "_validate_data", Removed(), raising=False)
        monkeypatch.setattr(validation, "validate_data", validate_data, raising=False)
    else:
        monkeypatch.delattr(validation, "validate_data", raising=False)
    return request.param


def test_check_estimator_passes_whole(validation_path):
    with warnings.catch_warnings():
        # Some checks fit with max_iter=1 or 2 on purpose.
        warnings.simplefilter("ignore", ConvergenceWarning)
        check_estimator(as136.HartiganWong())
    assert (validate_data.calls > 0) == (validation_path == "function")


def test_feature_names_on_both_paths(validation_path):
    """fit records the names and the number of columns; predict and transform compare them."""
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame({"a": [0.0, 1, 10, 11], "b": [0.0, 1, 10, 11]})
    fitted = as136.HartiganWong(2, init="round-robin").fit(frame)
    assert list(fitted.feature_names_in_) == ["a", "b"] and fitted.n_features_in_ == 2
    assert list(fitted.get_feature_names_out()) == ["hartiganwong0", "hartiganwong1"]
    with pytest.raises(ValueError, match="X has 3 features, but HartiganWong is expecting 2"), \
            pytest.warns(UserWarning, match="X does not have valid feature names"):
        fitted.predict(np.zeros((1, 3)))
    with pytest.warns(UserWarning, match="fitted without feature names"):
        as136.HartiganWong(2, init="round-robin").fit(frame.to_numpy()).transform(frame)


def test_tags_say_which_input_type_transform_keeps(monkeypatch):
    """transform gives float64 whatever comes in: float64 is kept, float32 is not. The tags say
    so to the releases that read `_more_tags` and to those that read `__sklearn_tags__`."""
    X = np.float64([[0, 0], [1, 1], [10, 10], [11, 11]])
    estimator = as136.HartiganWong(2, init="round-robin")
    assert estimator.fit_transform(X).dtype == np.float64
    assert estimator.fit_transform(X.astype(np.float32)).dtype == np.float64
    assert estimator._get_tags()["preserves_dtype"] == [np.float64]

    def newer_base_tags(self):
        # What scikit-learn 1.6's mixins leave for a clusterer that transforms.
        return types.SimpleNamespace(estimator_type="clusterer",
                                     transformer_tags=types.SimpleNamespace(preserves_dtype=[]))

    monkeypatch.setattr(BaseEstimator, "__sklearn_tags__", newer_base_tags, raising=False)
    tags = estimator.__sklearn_tags__()
    assert tags.transformer_tags.preserves_dtype == ["float64"]
    assert tags.estimator_type == "clusterer"
