"""trelvanic.sweep: equal to one propagate call locally and on a real Dask LocalCluster, a
worker killed mid-sweep, a sweep killed with SIGKILL and resumed from its Zarr store."""

import os
import re
import signal
import subprocess
import sys
import json
import textwrap
import threading
import time
import tracemalloc
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import zarr
from helpers.problems import random_hermitian

import trelvanic

DT = 0.02
TESTS = os.path.dirname(os.path.abspath(__file__))


def ensemble(members=7, n=8, steps=30, seed=5):
    """A small Hamiltonian, batched states and fields, two observables and weights."""
    rng = np.random.default_rng(seed)
    H = trelvanic.Hamiltonian(
        random_hermitian(rng, n), random_hermitian(rng, n, scale=0.5),
        random_hermitian(rng, n, scale=0.5),
    )
    psi0 = rng.normal(size=(members, n)) + 1j * rng.normal(size=(members, n))
    psi0 /= np.linalg.norm(psi0, axis=1, keepdims=True)
    t = np.arange(2 * steps + 1) * DT / 2
    scales = np.linspace(0.5, 1.5, members)[:, None]
    Ex = scales * np.sin(3 * t)
    Ey = np.cos(2 * t)
    observables = {"ground": sp.diags(np.eye(n)[0]), "dipole": random_hermitian(rng, n),
                   "raising": sp.csr_matrix(np.eye(n, k=-1))}
    weights = np.exp(-np.arange(members) / 3.0)
    return H, psi0, Ex, Ey, observables, weights


def slow_ensemble(steps=20000, members=10):
    """Batches that take a while each, so that a sweep can be interrupted between them."""
    H, psi0, Ex, Ey, observables, weights = ensemble(members=members, n=24, steps=steps, seed=9)
    return H, psi0, Ex, Ey, dict(observables=observables, weights=weights, save_every=2000)


# Batches of about 0.1 s: the store writes finished batches together while a write would cost
# more than a tenth of the time since the last one, so these reach it one or two at a time.
KILLABLE_STEPS = 100000


def start_slow_sweep(store, log):
    """A child process sweeping slow_ensemble(KILLABLE_STEPS) into `store`, a member per
    batch; its standard error goes to `log`."""
    child = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {TESTS!r})
        import trelvanic
        from test_sweep import DT, KILLABLE_STEPS, slow_ensemble
        H, psi0, Ex, Ey, options = slow_ensemble(KILLABLE_STEPS)
        trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, store={str(store)!r}, threads=1,
                        **options)
    """)
    with open(log, "w") as stderr:
        return subprocess.Popen([sys.executable, "-c", child], stderr=stderr)


def wait_for_batches(process, store, count, log):
    """Waits (up to 2 minutes) until `count` of the child's batches are complete, and asserts
    that the child still runs."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        if (store / "complete").exists() and np.sum(zarr.open_group(store, mode="r")[
                "complete"][:]) >= count:
            break
        time.sleep(0.01)
    assert process.poll() is None, log.read_text()


COUNTERS = ("steps", "rejected_steps", "h_applications")


def counters(result):
    return [getattr(result, name) for name in COUNTERS]


def assert_results_equal(got, expected, runs=1):
    """Equal arrays, and got's counters those of ``runs`` RK4 runs like expected (a sweep's
    counters add up over its batches, and every batch of an RK4 sweep walks the same grid)."""
    assert got.batched == expected.batched
    for name in ("times", "save_steps", "norm", "initial_norm", "final_state", "states", "weights"):
        a, b = getattr(got, name), getattr(expected, name)
        if b is None:
            assert a is None, name
        else:
            assert a.shape == b.shape and a.dtype == b.dtype, name
            np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-14, err_msg=name)
    assert list(got.expect) == list(expected.expect)
    for name, values in expected.expect.items():
        assert got.expect[name].dtype == values.dtype, name
        np.testing.assert_allclose(got.expect[name], values, rtol=1e-12, atol=1e-14,
                                   err_msg=name)
    assert (got.dt, got.method) == (expected.dt, expected.method)
    assert counters(got) == [runs * count for count in counters(expected)]


FORMS = {
    # name: (psi0 batched, Ex batched, options)
    "states": (True, False, {"save_every": 4}),
    "fields": (False, True, {"store_states": True, "save_every": 7}),
    "pairs-weighted": (True, True, {"weighted": True}),
    "unbatched": (False, False, {"store_states": True}),
}


def arguments(form):
    H, psi0, Ex, Ey, observables, weights = ensemble()
    states_batched, fields_batched, extra = FORMS[form]
    options = {k: v for k, v in extra.items() if k != "weighted"}
    options["observables"] = observables
    if extra.get("weighted"):
        options["weights"] = weights
    return H, psi0 if states_batched else psi0[0], Ex if fields_batched else Ex[0], Ey, options


@pytest.mark.parametrize("form", FORMS)
def test_local_sweep_equals_propagate(form, tmp_path):
    H, psi0, Ex, Ey, options = arguments(form)
    expected = H.propagate(psi0, Ex, Ey, DT, **options)
    batches = 1 if form == "unbatched" else 3
    got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, **options)
    assert_results_equal(got, expected, runs=batches)
    # Through a store, and again from the complete store without computing anything.
    store = tmp_path / "sweep.zarr"
    assert_results_equal(trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store,
                                         **options), expected, runs=batches)
    assert_results_equal(trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store,
                                         **options), expected, runs=batches)
    group = zarr.open_group(store, mode="r")
    assert group.attrs["runs"] == 1  # the second run computed nothing, so it does not count
    assert np.all(group["complete"][:]) and np.all(group["computed_in_run"][:] == 1)


def test_adaptive_sweep_with_save_times_equals_its_batches(tmp_path):
    # An adaptive run shares one step-size sequence per batch: each batch equals its own call,
    # and the sweep's counters are the totals of those calls, also when read from the store.
    H, psi0, Ex, Ey, options = arguments("states")
    # A field per member: the batches take different numbers of steps.
    Ex = np.linspace(1.0, 12.0, 7)[:, None] * Ex
    options = dict(options, save_every=None, method="dop853_interaction",
                   save_times=np.linspace(0.01, 0.59, 9), store_states=True, rtol=1e-10)
    store = tmp_path / "s.zarr"
    got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, **options)
    np.testing.assert_array_equal(got.times, options["save_times"])
    parts = []
    for start in range(0, 7, 3):
        part = H.propagate(psi0[start:start + 3], Ex[start:start + 3], Ey, DT, **options)
        np.testing.assert_array_equal(got.states[start:start + 3], part.states)
        np.testing.assert_array_equal(got.expect["dipole"][start:start + 3],
                                      part.expect["dipole"])
        parts.append(counters(part))
    assert len({steps for steps, _, _ in parts}) > 1, parts
    assert counters(got) == np.sum(parts, axis=0).tolist()
    assert counters(trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store,
                                    **options)) == counters(got)


def test_progress_bar_counts_members_and_starts_at_the_stored_ones(tmp_path, capfd):
    H, psi0, Ex, Ey, options = arguments("states")
    store = tmp_path / "sweep.zarr"
    trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, progress=True, **options)
    first = capfd.readouterr().err
    assert "sweep" in first and "7/7" in first and "0/7" in first
    trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, progress=True, **options)
    again = capfd.readouterr().err
    assert "7/7" in again and "0/7" not in again


def test_store_refuses_other_arguments(tmp_path):
    H, psi0, Ex, Ey, options = arguments("pairs-weighted")
    store = tmp_path / "sweep.zarr"
    trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, **options)
    changed = {
        "dt": dict(dt=DT / 2),
        "field": dict(Ex=Ex * 1.0000001),
        "batch_size": dict(batch_size=2),
        "observables": dict(observables={"ground": options["observables"]["ground"]}),
        "weights": dict(weights=options["weights"][::-1]),
    }
    for name, change in changed.items():
        call = {"psi0": psi0, "Ex": Ex, "Ey": Ey, "dt": DT, "batch_size": 3, **options, **change}
        with pytest.raises(ValueError, match="written by a sweep with other arguments") as info:
            trelvanic.sweep(H, store=store, **call)
        differ = str(info.value).split("other arguments: ")[1].split(". It cannot")[0]
        assert [part.split(" (")[0] for part in differ.split("; ")] == [
            "Ex" if name == "field" else name]
    # A dt that differs in the 9th digit is shown in full.
    with pytest.raises(ValueError, match=r"dt \(stored 0\.02, given 0\.0200000002\)"):
        trelvanic.sweep(H, psi0, Ex, Ey, DT * (1 + 1e-8), batch_size=3, store=store, **options)
    # Threads, progress and the spelling of defaults change no number: the store is reused,
    # and nothing is computed again.
    trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, threads=1, progress=False,
                    method="rk4", save_every=None, **options)
    trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, save_every=30, **options)
    with pytest.warns(UserWarning, match="rtol has no effect"):
        trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, rtol=1e-3, **options)
    with pytest.warns(UserWarning, match="max_step has no effect"):
        trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, max_step=1.0, **options)
    group = zarr.open_group(store, mode="r")
    assert group.attrs["runs"] == 1 and np.all(group["computed_in_run"][:] == 1)
    other = tmp_path / "notes"
    other.mkdir()
    (other / "readme.txt").write_text("not a store")
    with pytest.raises(ValueError, match="not a trelvanic sweep store"):
        trelvanic.sweep(H, psi0, Ex, Ey, DT, store=other, **options)


@pytest.mark.parametrize("scale", [1.5e308 / 4, 5e-324], ids=["sums overflow", "subnormal"])
def test_extreme_weights_average_like_their_ratios(scale):
    H, psi0, Ex, Ey, options = arguments("pairs-weighted")
    ratios = np.array([1.0, 2.0, 4.0, 1.0, 2.0, 4.0, 1.0])  # powers of two: scale·ratios is exact
    expected = H.propagate(psi0, Ex, Ey, DT, **(options | {"weights": ratios}))
    extreme = options | {"weights": scale * ratios}
    got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, **extreme)
    assert_results_equal(got, expected, runs=3)


def test_weighted_sums_do_not_depend_on_the_order_batches_finish_in():
    # On a cluster batches finish in any order; their weighted sums are still added in batch
    # order, so the averages keep their bits.
    from trelvanic import _sweep

    H, psi0, Ex, Ey, observables, weights = ensemble()
    options = {"observables": observables, "weights": weights}
    plan = _sweep._Plan(H, psi0, {"Ex": Ex, "Ey": Ey}, DT, 2, options, True, None)
    outputs = list(_sweep._run_locally(plan, range(len(plan.batches))))
    results = []
    for order in (outputs, outputs[::-1], outputs[1::2] + outputs[::2]):
        assembly = _sweep._Assembly(plan)
        for index, output in order:
            assembly.add(index, output)
        results.append(assembly.result())
    for got in results[1:]:
        for name in observables:
            assert got.expect[name].tobytes() == results[0].expect[name].tobytes(), name


def test_tolerances_warn_once_and_fingerprint_by_value(tmp_path):
    H, psi0, Ex, Ey, options = arguments("states")
    with pytest.warns(UserWarning, match="rtol has no effect with method='rk4'") as caught:
        got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=2, rtol=1e-6, **options)
    assert len(caught) == 1  # from the check before the batches, not from each batch
    assert caught[0].filename == __file__  # at the caller's line, not trelvanic's
    assert_results_equal(got, H.propagate(psi0, Ex, Ey, DT, **options), runs=4)
    # The default tolerances, given or not, are the same arguments to a store.
    store = tmp_path / "sweep.zarr"
    adaptive = dict(options, method="dop853", batch_size=3, store=store)
    trelvanic.sweep(H, psi0, Ex, Ey, DT, **adaptive)
    trelvanic.sweep(H, psi0, Ex, Ey, DT, rtol=1e-8, atol=1e-10, max_step=np.inf, **adaptive)
    assert np.all(zarr.open_group(store, mode="r")["computed_in_run"][:] == 1)
    with pytest.raises(ValueError, match="written by a sweep with other arguments"):
        trelvanic.sweep(H, psi0, Ex, Ey, DT, rtol=1e-7, **adaptive)
    with pytest.raises(ValueError, match=r"arguments: max_step \(stored inf, given 0\.5\)"):
        trelvanic.sweep(H, psi0, Ex, Ey, DT, max_step=0.5, **adaptive)


def test_unnormalised_members_warn_once(tmp_path):
    H, psi0, Ex, Ey, options = arguments("pairs-weighted")
    with pytest.warns(trelvanic.NormalisationWarning, match="psi0 member 4 has norm 2") as caught:
        trelvanic.sweep(H, psi0 * np.eye(7)[4][:, None] + psi0, Ex, Ey, DT, batch_size=2,
                        **options)
    assert len(caught) == 1 and caught[0].filename == __file__


@pytest.mark.parametrize(
    ("change", "error", "match"),
    [
        (dict(batch_size=0), ValueError, "batch_size"),
        (dict(Ex=np.zeros((4, 61))), ValueError, "batch sizes differ"),
        (dict(Ex=np.zeros(60), Ey=np.zeros(60)), ValueError, "2·steps \\+ 1 samples"),
        (dict(dt=-1.0), ValueError, "dt"),
        (dict(weights=np.ones(3)), ValueError, "weights"),
        (dict(H="H"), TypeError, "H must be a trelvanic.Hamiltonian"),
        (dict(steps=3), TypeError, "unexpected keyword argument"),
        (dict(save_times=[0.1, 0.7], method="dop853"), ValueError, "within the run"),
        (dict(observables={"../complete": np.eye(8)}), ValueError, "cannot name an array"),
        (dict(observables={"a/b": np.eye(8)}), ValueError, "cannot name an array"),
        (dict(observables={"é" * 150: np.eye(8)}), ValueError, "is 300 bytes long"),
        (dict(keep_final_state=1), TypeError, "keep_final_state"),
        (dict(worker_timeout=-1.0), ValueError, "worker_timeout"),
        (dict(Ey=np.zeros(59)), ValueError, "Ex has 61 samples but Ey has 59"),
    ],
    ids=["batch_size", "batch-sizes", "even-length", "dt", "weights", "H", "keyword",
         "save_times", "name-escapes", "name-nested", "name-too-long", "keep_final_state",
         "worker_timeout", "samples-differ"],
)
def test_bad_arguments_refused_before_any_batch(change, error, match, tmp_path):
    H, psi0, Ex, Ey, _, _ = ensemble()
    call = {"H": H, "psi0": psi0, "Ex": Ex, "Ey": Ey, "dt": DT, "store": tmp_path / "s.zarr",
            **change}
    with pytest.raises(error, match=match):
        trelvanic.sweep(**call)
    assert not (tmp_path / "s.zarr").exists()


def zero_members(psi0, members):
    psi0 = psi0.copy()
    psi0[members] = 0
    return psi0


INTAKE_FAULTS = {
    # name: changes to the arguments of ensemble(), as values or functions of the value
    "dimension": dict(psi0=np.ones((7, 5))),
    "samples differ": dict(Ey=np.zeros(59)),
    "even samples": dict(Ex=np.zeros((7, 60)), Ey=np.zeros(60)),
    "batch sizes": dict(Ex=np.zeros((4, 61))),
    "empty batch": dict(psi0=np.ones((0, 8)), Ex=np.zeros((0, 61))),
    "zero members": dict(psi0=lambda psi0: zero_members(psi0, [0, 3])),
    "weights unbatched": dict(psi0=lambda psi0: psi0[0], Ex=lambda Ex: Ex[0],
                              weights=np.ones(1)),
    "complex field": dict(Ey=np.zeros(61, complex)),
    "controls lack a name": dict(controls=lambda c: {"Ex": c["Ex"]}),
    "controls differ in size": dict(controls=lambda c: {"Ex": c["Ex"], "Ey": c["Ey"][None]}),
}


@pytest.mark.parametrize("fault", INTAKE_FAULTS)
def test_intake_refuses_like_propagate(fault, tmp_path):
    # The sweep converts and checks psi0 and the fields as propagate does: the same error for
    # the same arguments (the whole psi0 in it, not the first member), before any batch runs
    # or the store is made.
    H, psi0, Ex, Ey, _, _ = ensemble()
    given = {"psi0": psi0, "Ex": Ex, "Ey": Ey}
    change = dict(INTAKE_FAULTS[fault])
    controls = change.pop("controls", None)
    for name, value in change.items():
        given[name] = value(given[name]) if callable(value) else value
    weights = given.pop("weights", None)
    if controls is not None:
        H = trelvanic.ControlHamiltonian(sp.diags(np.arange(8.0)), {
            "Ex": sp.eye(8, k=1) + sp.eye(8, k=-1), "Ey": sp.eye(8)})
        given = {"psi0": psi0, "controls": controls({"Ex": Ex, "Ey": Ey})}
    with pytest.raises((TypeError, ValueError)) as expected:
        H.propagate(*given.values(), DT, weights=weights)
    with pytest.raises(expected.type) as got:
        trelvanic.sweep(H, *given.values(), DT, batch_size=2, weights=weights,
                        store=tmp_path / "s.zarr")
    assert str(got.value) == str(expected.value)
    assert not (tmp_path / "s.zarr").exists()


def test_killed_sweep_resumes_with_only_the_missing_batches(tmp_path):
    store = tmp_path / "sweep.zarr"
    log = tmp_path / "child.log"
    process = start_slow_sweep(store, log)
    try:
        wait_for_batches(process, store, 2, log)
        process.send_signal(signal.SIGKILL)
    finally:
        process.kill()
        process.wait()
    group = zarr.open_group(store, mode="r")
    done_before = int(np.sum(group["complete"][:]))
    assert 2 <= done_before < 10

    H, psi0, Ex, Ey, options = slow_ensemble(KILLABLE_STEPS)
    resumed = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, store=store, **options)
    runs = zarr.open_group(store, mode="r")["computed_in_run"][:]
    assert np.sum(runs == 1) == done_before
    assert np.sum(runs == 2) == 10 - done_before
    assert_results_equal(resumed, H.propagate(psi0, Ex, Ey, DT, **options), runs=10)


def chunk(store, name):
    """The one file that holds array `name` of a small store."""
    files = [path for path in (store / name / "c").rglob("*") if path.is_file()]
    assert len(files) == 1, files
    return files[0]


def flip_a_bit_of(rows):
    """Alters one bit of the given rows of an array in its chunk (stored raw)."""
    def harm(store, name):
        path = chunk(store, name)
        data = bytearray(path.read_bytes())
        values = np.ascontiguousarray(zarr.open_group(store, mode="r")[name][rows]).tobytes()
        at = data.find(values)
        assert at >= 0 and data.find(values, at + 1) < 0
        data[at + len(values) // 2] ^= 0x10
        path.write_bytes(bytes(data))
    return harm


def truncate(store, name):
    path = chunk(store, name)
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 2])


def delete(store, name):
    chunk(store, name).unlink()


# Three batches of 3, 3 and 1 members; each array keeps them in one chunk, whose other
# batches an altered batch leaves usable, and a lost or cut one does not.
BATCH_1 = ([1, 2, 1], r"batch 1 \(members 3 to 5\) is damaged")
ALL = ([2, 2, 2], r"batches 0 to 2 \(members 0 to 6\)")
DAMAGES = {
    # name: (array, what happens to its chunk, which run computed each batch after, warning)
    "flipped bit": ("expect/dipole", flip_a_bit_of(slice(3, 6)), *BATCH_1),
    "flipped bit in a sum": ("weighted_sum/ground", flip_a_bit_of(1), *BATCH_1),
    "flipped bit in a checksum": ("checksum", flip_a_bit_of(1), *BATCH_1),
    "deleted chunk": ("final_state", delete, *ALL),
    "truncated chunk": ("norm", truncate, *ALL),
    "truncated completion flags": ("complete", truncate, *ALL),
    "deleted save times": ("times", delete, *ALL),
}


@pytest.mark.parametrize("damage", DAMAGES)
def test_damaged_batches_are_computed_again(damage, tmp_path):
    H, psi0, Ex, Ey, options = arguments("states")
    if "sum" in damage:
        options["weights"] = ensemble()[5]
    store = tmp_path / "sweep.zarr"
    expected = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, **options)
    name, harm, runs, warning = DAMAGES[damage]
    harm(store, name)
    with pytest.warns(trelvanic.StoreDamagedWarning, match=warning):
        again = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, **options)
    assert_results_equal(again, expected)
    np.testing.assert_array_equal(zarr.open_group(store, mode="r")["computed_in_run"][:],
                                  runs)
    # The repaired store is whole again: no warning, nothing computed.
    assert_results_equal(trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store,
                                         **options), expected)
    assert zarr.open_group(store, mode="r").attrs["runs"] == 2


def edit(key, value):
    """Sets a key of a metadata file, as a hand edit would."""
    def change(metadata):
        data = json.loads(metadata.read_text())
        part = data
        *path, last = key
        for step in path:
            part = part[step]
        part[last] = value
        metadata.write_text(json.dumps(data))
    return change


def cut(metadata):
    metadata.write_text(metadata.read_text()[:40])


METADATA_DAMAGES = {
    # name: (array, its metadata's change, what the error says)
    "group cut": ("", cut, r"is damaged \(Unterminated string"),
    "array cut": ("norm", cut, "not the metadata of an array"),
    "flags cut": ("complete", cut, "not the metadata of an array"),
    "shape": ("final_state", edit(["shape"], [7, 50_000_000]),
              r"its shape \[7, 50000000\] is not this sweep's \[7, 8\]"),
    "chunks": ("norm", edit(["chunk_grid", "configuration", "chunk_shape"], [3_000_000, 8]),
               r"its chunks \[3000000, 8\] is not this sweep's \[12, 9\]"),
    "codecs": ("expect/dipole", edit(["codecs"], [{"name": "bytes"}, {"name": "zstd"}]),
               "its codecs"),
    "dtype": ("checksum", edit(["data_type"], "float64"), "its dtype 'float64'"),
    "not an array": ("counters", edit(["node_type"], "group"), "its node type"),
}


@pytest.mark.parametrize("damage", METADATA_DAMAGES)
def test_damaged_metadata_is_named_and_rebuilt_without_losing_batches(damage, tmp_path):
    H, psi0, Ex, Ey, options = arguments("states")
    store = tmp_path / "sweep.zarr"
    expected = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, **options)
    where, change, reason = METADATA_DAMAGES[damage]
    metadata = store / where / "zarr.json"
    change(metadata)
    with pytest.raises(ValueError, match=reason) as info:
        trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, **options)
    assert repr(str(metadata)) in str(info.value) and "move it aside" in str(info.value)
    metadata.unlink()  # what the message advises
    with pytest.warns(trelvanic.StoreDamagedWarning, match="missing and is rebuilt"):
        again = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store=store, **options)
    assert_results_equal(again, expected)
    assert np.all(zarr.open_group(store, mode="r")["computed_in_run"][:] == 1)


def test_two_sweeps_on_one_store(tmp_path):
    store = tmp_path / "sweep.zarr"
    log = tmp_path / "child.log"
    process = start_slow_sweep(store, log)
    H, psi0, Ex, Ey, options = slow_ensemble(KILLABLE_STEPS)
    try:
        wait_for_batches(process, store, 1, log)
        with pytest.raises(RuntimeError, match="in use by another sweep"):
            trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, store=store, **options)
        # Asked to wait, the second sweep starts when the first has finished, and finds
        # every batch done.
        waited = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, store=store,
                                 lock_timeout=120, **options)
        # The first sweep releases the store before its process has exited.
        assert process.wait(timeout=120) == 0, log.read_text()
    finally:
        process.kill()
        process.wait()
    group = zarr.open_group(store, mode="r")
    assert group.attrs["runs"] == 1 and np.all(group["computed_in_run"][:] == 1)
    assert_results_equal(waited, H.propagate(psi0, Ex, Ey, DT, **options), runs=10)


def test_two_sweeps_that_start_together_on_a_new_store(tmp_path):
    # The one that waits for the lock finds the store the other created and computes nothing.
    H, psi0, Ex, Ey, options = slow_ensemble()
    store = tmp_path / "sweep.zarr"
    results = []

    def run():
        results.append(trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, store=store,
                                       lock_timeout=120, threads=1, **options))

    runs = [threading.Thread(target=run) for _ in range(2)]
    for thread in runs:
        thread.start()
    for thread in runs:
        thread.join()
    assert len(results) == 2
    assert_results_equal(results[0], results[1])
    group = zarr.open_group(store, mode="r")
    assert group.attrs["runs"] == 1 and np.all(group["computed_in_run"][:] == 1)


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer build holds about one batch more while a batch runs (1.52x psi0 "
    "there against 1.40x in the release build), which this bound does not allow for",
)
@pytest.mark.parametrize("keep_final_state", [True, False])
def test_client_memory_is_psi0_and_the_result(keep_final_state, tmp_path):
    # 64 members of N = 8192: psi0 is 8 MiB; the checks, batches and store hold views or one
    # batch at a time, so the client's peak is at most 1.5x psi0 and the result's own arrays.
    n, members = 8192, 64
    rng = np.random.default_rng(3)
    H = trelvanic.Hamiltonian(sp.diags(rng.normal(size=n)), sp.eye(n, k=1) + sp.eye(n, k=-1),
                              sp.csr_matrix((n, n)))
    psi0 = rng.normal(size=(members, n)) + 1j * rng.normal(size=(members, n))
    psi0 /= np.linalg.norm(psi0, axis=1, keepdims=True)
    Ex, Ey = np.full(5, 0.01), np.zeros(5)
    options = dict(observables={"level 0": sp.diags(np.eye(n)[0])},
                   weights=np.ones(members), keep_final_state=keep_final_state)
    # The same sweep once first, so that what a store run imports or sets up on first use
    # (Zarr's codecs and the like) is not counted.
    trelvanic.sweep(H, psi0, Ex, Ey, 0.01, batch_size=8, store=tmp_path / "warm.zarr",
                    **options)
    tracemalloc.start()
    try:
        res = trelvanic.sweep(H, psi0, Ex, Ey, 0.01, batch_size=8, store=tmp_path / "s.zarr",
                              **options)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    kept = psi0.nbytes if keep_final_state else 0
    assert peak <= 0.5 * psi0.nbytes + kept, (peak / psi0.nbytes, keep_final_state)
    assert (res.final_state is None) == (not keep_final_state)
    assert ("final_state" in zarr.open_group(tmp_path / "s.zarr", mode="r")) == keep_final_state
    expected = H.propagate(psi0, Ex, Ey, 0.01, observables=options["observables"],
                           weights=options["weights"])
    np.testing.assert_allclose(res.expect["level 0"], expected.expect["level 0"], rtol=1e-12)
    if keep_final_state:
        np.testing.assert_allclose(res.final_state, expected.final_state, rtol=1e-12, atol=0)


def two_workers():
    distributed = pytest.importorskip("dask.distributed")
    # Every server on the loopback interface, the dashboard on a free port: another process
    # on the machine may hold the default one.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0") as cluster:
        with distributed.Client(cluster) as client:
            yield client


client = pytest.fixture(two_workers, scope="module", name="client")
# Tests that kill workers get a cluster of their own: whether and when the nannies bring the
# killed workers back is up to them, and later tests must not depend on it.
own_client = pytest.fixture(two_workers, name="own_client")


def test_cluster_sweep_equals_propagate(client):
    H, psi0, Ex, Ey, options = arguments("pairs-weighted")
    expected = H.propagate(psi0, Ex, Ey, DT, **options)
    assert_results_equal(
        trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=2, client=client, **options), expected,
        runs=4,
    )
    H, psi0, Ex, Ey, options = arguments("fields")
    assert_results_equal(
        trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=2, client=client, **options),
        H.propagate(psi0, Ex, Ey, DT, **options), runs=4,
    )


def test_cluster_sweep_survives_a_killed_worker(own_client, tmp_path):
    client = own_client
    H, psi0, Ex, Ey, options = slow_ensemble()
    store = tmp_path / "sweep.zarr"
    killed = []

    def kill_a_busy_worker():
        # After the first batch is written, kill a worker that is running a batch.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if (store / "complete").exists() and np.any(
                    zarr.open_group(store, mode="r")["complete"][:]):
                busy = [addr for addr, keys in client.processing().items() if keys]
                if busy:
                    pid = client.run(os.getpid, workers=[busy[0]])[busy[0]]
                    os.kill(pid, signal.SIGKILL)
                    killed.append(pid)
                    return
            time.sleep(0.01)

    killer = threading.Thread(target=kill_a_busy_worker)
    killer.start()
    got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, client=client, store=store,
                          **options)
    killer.join()
    assert killed, "no worker was killed during the sweep"
    assert_results_equal(got, H.propagate(psi0, Ex, Ey, DT, **options), runs=10)


@pytest.mark.parametrize("rolling", [False, True], ids=["at once", "one after the other"])
def test_cluster_sweep_survives_losing_every_worker(own_client, rolling):
    client = own_client
    # Every worker process is killed while the nannies start new ones: at once (as at the end
    # of an allocation), or one and then the other as soon as the first one's replacement has
    # joined. The Hamiltonian is sent again and the sweep finishes.
    H, psi0, Ex, Ey, options = slow_ensemble(steps=100000, members=16)
    killed = []

    def kill(addresses):
        pids = client.run(os.getpid, workers=addresses)
        for pid in pids.values():
            os.kill(pid, signal.SIGKILL)
        killed.extend((pid, time.monotonic()) for pid in pids.values())

    def kill_every_worker():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not any(client.processing().values()):
            time.sleep(0.01)
        time.sleep(0.3)
        first, second = sorted(client.nthreads())
        if not rolling:
            kill([first, second])
            return
        kill([first])
        while time.monotonic() < deadline and len(set(client.nthreads()) - {first}) < 2:
            time.sleep(0.01)
        kill([second])

    killer = threading.Thread(target=kill_every_worker)
    killer.start()
    got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, client=client, **options)
    finished = time.monotonic()
    killer.join()
    assert len(killed) == 2 and killed[-1][1] < finished, "no kills during the sweep"
    assert_results_equal(got, H.propagate(psi0, Ex, Ey, DT, **options), runs=16)


def test_cluster_sweep_waits_for_workers_and_gives_work_to_late_ones(tmp_path, monkeypatch,
                                                                     caplog):
    distributed = pytest.importorskip("dask.distributed")
    # The sweep says that it waits after half a second here (after 30 s by default).
    monkeypatch.setattr(trelvanic._sweep_cluster, "WAITING_NOTICE", 0.5)
    # 48 batches of about 0.15 s: enough work left for three workers when the last two take
    # a few seconds to start on a loaded machine.
    H, psi0, Ex, Ey, options = slow_ensemble(steps=60000, members=48)
    with distributed.LocalCluster(n_workers=0, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as client:
        small, small_psi0, small_Ex, small_Ey, small_options = slow_ensemble(steps=2000,
                                                                             members=8)
        with pytest.raises(TimeoutError, match="no Dask worker .* for 1.5 s, with 8 batch"):
            trelvanic.sweep(small, small_psi0, small_Ex, small_Ey, DT, batch_size=1,
                            client=client, worker_timeout=1.5, **small_options)
        said = [r.getMessage() for r in caplog.records if r.name == "trelvanic"]
        assert len(said) == 1 and re.fullmatch(
            r"sweep: waiting for workers: none has joined after \d+ s \(jobs may be queued; "
            r"see squeue\)", said[0]), said
        # A finished store needs no workers.
        store = tmp_path / "sweep.zarr"
        trelvanic.sweep(small, small_psi0, small_Ex, small_Ey, DT, batch_size=4, store=store,
                        **small_options)
        trelvanic.sweep(small, small_psi0, small_Ex, small_Ey, DT, batch_size=4, store=store,
                        client=client, worker_timeout=None, **small_options)

        def scale_late():
            # One worker after a while, two more once it is busy: the number of batches in
            # flight must follow, or the late ones get none.
            time.sleep(2)
            cluster.scale(1)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not any(client.processing().values()):
                time.sleep(0.05)
            cluster.scale(3)
            client.wait_for_workers(3, timeout=60)
            all_three.append(time.time())

        all_three = []
        scaler = threading.Thread(target=scale_late)
        scaler.start()
        with distributed.get_task_stream(client) as stream:
            got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, client=client, **options)
        scaler.join()
    assert_results_equal(got, H.propagate(psi0, Ex, Ey, DT, **options), runs=48)
    # At some moment, all three workers ran batches at once (the reported times of different
    # workers may overlap by a little more).
    events = []
    for task in stream.data:
        if task["key"].startswith("trelvanic-batch"):
            for part in task["startstops"]:
                if part["action"] == "compute":
                    events += [(part["start"], 1), (part["stop"], -1)]
    running = np.cumsum([change for _, change in sorted(events)])
    last_start = max(moment for moment, change in events if change > 0)
    assert running.max() >= 3, (
        f"the third worker joined {last_start - all_three[0]:.2f} s before the last batch began")
