"""The sweep's store on real files: made in one step, bounded in files, readable where it cannot
be written, and a failed write or a killed run that leaves it whole for the next run."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
import zarr
from test_sweep import DT, TESTS, arguments, assert_results_equal, ensemble

import trelvanic


def run_child(code, wrapper=()):
    """Runs `code` (after importing what the tests' helpers need) in a new interpreter,
    started by the command `wrapper` if given."""
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, {tests!r})
        import numpy as np
        import trelvanic
        from test_sweep import DT, arguments, ensemble
    """).format(tests=TESTS) + textwrap.dedent(code)
    return subprocess.run([*wrapper, sys.executable, "-c", script], capture_output=True,
                          text=True, timeout=120)


def sweep(store, batch_size=3, **changes):
    H, psi0, Ex, Ey, options = arguments("states")
    return trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=batch_size, store=store,
                           **(options | changes))


def expected(batch_size=3):
    H, psi0, Ex, Ey, options = arguments("states")
    return H.propagate(psi0, Ex, Ey, DT, **options), -(-len(psi0) // batch_size)


KILL_POINTS = {
    # name: (the call that kills the child, which call of it)
    "while made": ("zarr.Group.create_array", 3),
    "while moved into place": ("os.rename", 2),
}


@pytest.mark.parametrize("point", KILL_POINTS)
def test_a_store_killed_while_made_is_made_by_the_next_run(point, tmp_path):
    store = tmp_path / "sweep.zarr"
    function, call = KILL_POINTS[point]
    child = run_child(f"""
        import os, signal, zarr
        owner, name = {function!r}.rsplit(".", 1)
        owner = {{"zarr.Group": zarr.Group, "os": os}}[owner]
        original, calls = getattr(owner, name), []

        def killing(*args, **kwargs):
            calls.append(1)
            if len(calls) == {call}:
                os.kill(os.getpid(), signal.SIGKILL)
            return original(*args, **kwargs)

        setattr(owner, name, killing)
        H, psi0, Ex, Ey, options = arguments("states")
        trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store={str(store)!r}, **options)
    """)
    assert child.returncode == -signal.SIGKILL, child.stderr
    assert store.is_dir()
    with warnings.catch_warnings():
        # Killed after complete/ was moved in, the rest of the metadata is rebuilt.
        warnings.simplefilter("ignore", trelvanic.StoreDamagedWarning)
        got = sweep(store)
    reference, batches = expected()
    assert_results_equal(got, reference, runs=batches)
    assert sorted(os.listdir(store)) == sorted(
        ["zarr.json", "lock", "complete", "computed_in_run", "counters", "checksum",
         "times", "save_steps", "norm", "final_state", "expect"])


def test_zarr_reads_the_store_without_a_warning(tmp_path):
    """Nothing in the store is an object Zarr does not recognise, in a new store or in one
    whose lock an earlier version kept beside the arrays."""
    store = tmp_path / "sweep.zarr"
    reference, batches = expected()
    sweep(store)
    (store / "trelvanic.lock").write_text("")  # where the lock used to be
    assert_results_equal(sweep(store), reference, runs=batches)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        members = dict(zarr.open_group(store, mode="r").members(max_depth=None))
    assert "expect/dipole" in members and "lock" in members
    assert not (store / "trelvanic.lock").exists()


def test_a_run_clears_what_a_killed_one_left(tmp_path):
    store = tmp_path / "sweep.zarr"
    sweep(store)
    # A creation killed before it moved anything, and files Zarr was writing when killed.
    leftovers = [store / ".trelvanic-new-2k4j9x" / "norm" / "zarr.json",
                 store / f"zarr.{'a1' * 16}.partial",
                 store / "norm" / "c" / "0" / f"0.{'0f' * 16}.partial"]
    for path in leftovers:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("{")
    reference, batches = expected()
    assert_results_equal(sweep(store), reference, runs=batches)
    assert not any(path.exists() for path in leftovers)
    assert not (store / ".trelvanic-new-2k4j9x").exists()
    assert zarr.open_group(store, mode="r").attrs["runs"] == 1


def test_many_small_batches_keep_few_files(tmp_path):
    store = tmp_path / "sweep.zarr"
    H, psi0, Ex, Ey, observables, _ = ensemble(members=300, steps=4)
    options = dict(observables=observables, save_every=2)
    got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, store=store, **options)
    assert_results_equal(got, H.propagate(psi0, Ex, Ey, DT, **options), runs=300)
    files = [os.path.join(root, name) for root, _, names in os.walk(store) for name in names]
    # Each of the 11 arrays is a metadata file and a chunk (a file per batch and array made
    # 3,300 files here); the group's metadata, the expect/ group's, and the lock with the
    # metadata of the empty array that holds it.
    assert len(files) == 2 * 11 + 4, sorted(files)
    again = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, store=store, **options)
    assert_results_equal(again, got)
    assert np.all(zarr.open_group(store, mode="r")["computed_in_run"][:] == 1)


def test_a_dangling_symbolic_link_is_refused_by_name(tmp_path):
    store = tmp_path / "sweep.zarr"
    store.symlink_to(tmp_path / "gone")
    with pytest.raises(ValueError, match=r"store .*sweep.zarr' is a symbolic link to .*gone'"):
        sweep(store)


def read_only_child(store, code):
    """Runs `code` in a child that can read `store` but not write to it: on a read-only bind
    mount of it when the tests run as root (to whom file modes do not apply), else with its
    files and folders made read-only."""
    if os.geteuid() != 0:
        for root, folders, files in os.walk(store):
            for name in files:
                os.chmod(os.path.join(root, name), 0o444)
            for folder in [root, *(os.path.join(root, f) for f in folders)]:
                os.chmod(folder, 0o555)
        return run_child(code)
    mount = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@"'
    probe = subprocess.run(["unshare", "-m", "sh", "-c", mount, store, "true"],
                           capture_output=True, text=True)
    if probe.returncode:
        pytest.skip(f"a read-only mount needs unshare and mount: {probe.stderr.strip()}")
    return run_child(code, wrapper=["unshare", "-m", "sh", "-c", mount, store])


def test_a_finished_store_is_read_where_it_cannot_be_written(tmp_path):
    store = str(tmp_path / "sweep.zarr")
    sweep(store)
    child = read_only_child(store, f"""
        import os
        H, psi0, Ex, Ey, options = arguments("states")
        got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store={store!r}, **options)
        reference = H.propagate(psi0, Ex, Ey, DT, **options)
        assert np.allclose(got.expect["dipole"], reference.expect["dipole"], rtol=1e-12)
        print(os.access({os.path.join(store, "lock", "trelvanic.lock")!r}, os.W_OK))
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "False\n"  # the child could indeed not write


def test_missing_batches_in_a_store_that_cannot_be_written(tmp_path):
    store = str(tmp_path / "sweep.zarr")
    sweep(store)
    os.remove(os.path.join(store, "norm", "c", "0", "0"))  # every batch must be computed again
    child = read_only_child(store, f"""
        H, psi0, Ex, Ey, options = arguments("states")
        trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=3, store={store!r}, **options)
    """)
    assert child.returncode == 1
    assert "StoreDamagedWarning" in child.stderr
    last = child.stderr.strip().splitlines()[-1]
    assert last.startswith("PermissionError: [Errno 13] store ") and (
        "has 0 finished batches and 3 to compute, but it cannot be written here" in last), last


def test_a_full_disk_mid_sweep_says_what_is_safe_and_how_to_resume(tmp_path):
    # After the store's first write, no file may grow beyond 512 bytes: the next write of the
    # save times (8 batches of 9 of them) fails as on a full disk.
    store = tmp_path / "sweep.zarr"
    child = run_child(f"""
        import resource, signal
        from trelvanic._sweep_store import SweepStore
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        flush = SweepStore.flush

        def flush_then_fill(self):
            flush(self)
            resource.setrlimit(resource.RLIMIT_FSIZE, (512, 512))

        SweepStore.flush = flush_then_fill
        H, psi0, Ex, Ey, options = arguments("states")
        trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, store={str(store)!r}, **options)
    """)
    assert child.returncode == 1
    last = child.stderr.strip().splitlines()[-1]
    assert last.startswith(f"OSError: [Errno 27] store {str(store)!r}: writing to it failed"), last
    assert "File too large" in last and "The 1 batch(es) marked complete in it are safe" in last
    assert "run the same sweep again" in last
    H, psi0, Ex, Ey, options = arguments("states")
    got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, store=store, **options)
    assert_results_equal(got, H.propagate(psi0, Ex, Ey, DT, **options), runs=7)
    # The batch written before the failure was kept.
    np.testing.assert_array_equal(zarr.open_group(store, mode="r")["computed_in_run"][:],
                                  [1, 2, 2, 2, 2, 2, 2])


# Stores written by an earlier release of this format, kept as files: a change of the layout,
# the arrays' metadata or the fingerprint shows here as a store that no longer resumes.
STORES = os.path.join(TESTS, "stores")


def written_sweeps():
    """name -> (H, psi0, fields, sweep's options) of each kept store, by rounded arithmetic
    alone (no sin or reduction a library may round otherwise), so that they are the same
    arguments on any machine."""
    n, steps = 4, 12
    H0 = np.diag([0.0, 0.3, 0.7, 1.2])
    mux = np.diag([0.2, 0.25, 0.15], 1) + np.diag([0.2, 0.25, 0.15], -1)
    muy = 0.1j * (np.diag([1.0, 1.0, 1.0], 1) - np.diag([1.0, 1.0, 1.0], -1))
    t = np.arange(2 * steps + 1) * DT / 2
    Ex = np.array([0.5, 1.0, 1.5])[:, None] * t * (3.0 - 20.0 * t)
    Ey = 1.0 - 4.0 * t * t
    psi0 = np.array([[1, 0, 0, 0], [0.6, 0.8j, 0, 0], [0, 0, 0.8, -0.6]], dtype=complex)
    observables = {"ground": np.diag([1.0, 0, 0, 0]), "raising": np.eye(n, k=-1)}
    H = trelvanic.Hamiltonian(H0, mux, muy)
    G = trelvanic.ControlHamiltonian(H0, {"a": mux, "b": muy})
    return {
        "states.zarr": (H, psi0, {"Ex": Ex, "Ey": Ey}, dict(
            batch_size=2, observables=observables, store_states=True, save_every=4)),
        "weighted-adaptive.zarr": (G, psi0, {"a": Ex, "b": Ey}, dict(
            batch_size=2, observables=observables, weights=[1.0, 0.5, 0.25],
            keep_final_state=False, method="dop853", rtol=1e-8, save_times=[0.0, 0.1, 0.2])),
    }


def run_written(H, psi0, fields, options, **more):
    if isinstance(H, trelvanic.Hamiltonian):
        return trelvanic.sweep(H, psi0, fields["Ex"], fields["Ey"], DT, **options, **more)
    return trelvanic.sweep(H, psi0, fields, DT, **options, **more)


@pytest.mark.parametrize("name", ["states.zarr", "weighted-adaptive.zarr"])
def test_a_store_written_before_resumes_without_computing(name, tmp_path):
    store = tmp_path / name
    shutil.copytree(os.path.join(STORES, name), store)
    H, psi0, fields, options = written_sweeps()[name]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = run_written(H, psi0, fields, options, store=store)
    group = zarr.open_group(store, mode="r")
    # Every batch read back: none computed, the run not counted.
    np.testing.assert_array_equal(group["computed_in_run"][:], [1, 1])
    assert group.attrs["runs"] == 1
    # The values read back are those a sweep computes now.
    assert_results_equal(got, run_written(H, psi0, fields, options))
