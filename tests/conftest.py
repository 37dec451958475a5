import os

import numpy as np
import pytest
from hypothesis import HealthCheck, settings

# The tests import their shared helpers as the package `helpers` from this folder, which pytest
# puts on sys.path (`pythonpath` in pyproject.toml); the interpreters they start as child
# processes find it the same way.
TESTS = os.path.dirname(os.path.abspath(__file__))
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")]))

# Property-based tests stay short by default; `pytest --hypothesis-profile=long` runs many more.
settings.register_profile(
    "default", max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
settings.register_profile(
    "long", max_examples=3000, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
settings.load_profile("default")


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)
