"""Index arrays of a wider integer type: values that fit 32 bits are cast as usual; a value
beyond them is rejected, never wrapped (2**32 would otherwise read as index 0). The same holds
for index values given as buffers or sequences that NumPy reads as 64-bit integers."""

import array

import numpy as np
import pytest
from helpers.entry_table import ENTRIES, small_problem

BEYOND_32_BITS = {
    "int64+2**32": (np.int64, 2**32),
    "int64-2**32": (np.int64, -(2**32)),
    "uint64+2**32": (np.uint64, 2**32),
}


def with_index_array(p, attribute, dtype, offset=0):
    """p with H0's indices or indptr as `dtype`, `offset` added to an element that is read (the
    first index, the last pointer): an offset of 2**32 wraps back to the value it had."""
    H0 = p["H0"].copy()
    values = getattr(H0, attribute).astype(np.int64)
    values[0 if attribute == "indices" else -1] += offset
    setattr(H0, attribute, values.astype(dtype))
    return {**p, "H0": H0}


@pytest.mark.parametrize("wide", BEYOND_32_BITS)
@pytest.mark.parametrize("attribute", ["indices", "indptr"])
@pytest.mark.parametrize("name", ENTRIES)
def test_values_beyond_32_bits_are_rejected(rng, name, attribute, wide):
    entry = ENTRIES[name]
    dtype, offset = BEYOND_32_BITS[wide]
    p = with_index_array(small_problem(entry, rng), attribute, dtype, offset)
    with pytest.raises(ValueError, match=r"outside the 32-bit index range \[-2\*\*31, 2\*\*31\)"):
        entry.call(p)


@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.int16, np.uint32])
@pytest.mark.parametrize("name", ENTRIES)
def test_other_integer_dtypes_within_range_are_cast(rng, name, dtype):
    entry = ENTRIES[name]
    p = small_problem(entry, rng)
    expected = entry.call(p)
    for attribute in ("indices", "indptr"):
        np.testing.assert_array_equal(entry.call(with_index_array(p, attribute, dtype)), expected)


# Index values in containers other than ndarrays, each read by NumPy as int64.
CONTAINERS = {
    "array.array": lambda values: array.array("q", values.tolist()),
    "memoryview": lambda values: memoryview(values.astype(np.int64)),
    "list": lambda values: values.tolist(),
}


@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("attribute", ["indices", "indptr"])
@pytest.mark.parametrize("name", ENTRIES)
def test_buffers_and_sequences_are_range_checked(rng, name, attribute, container):
    entry = ENTRIES[name]
    p = small_problem(entry, rng)
    expected = entry.call(p)
    for offset in (0, 2**32):
        q = with_index_array(p, attribute, np.int64, offset)
        H0 = q["H0"]
        setattr(H0, attribute, CONTAINERS[container](getattr(H0, attribute)))
        if offset == 0:
            np.testing.assert_array_equal(entry.call(q), expected)
        else:
            with pytest.raises(ValueError, match=r"outside the 32-bit index range"):
                entry.call(q)
