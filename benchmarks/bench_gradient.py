"""Gradients by the adjoint: what one costs against the forward run it differentiates, and
seconds per optimisation iteration against qutip-qoc's GRAPE on the same transfer.

1. A thermal-like batch of B = 64 OCS rotors |J, M>, J <= 44 (N = 2025), under a z field
   (permanent dipole and polarisability, two controls): the time of
   ``G.gradient(..., Expectation(cos theta))`` over that of ``G.propagate(...)`` with the same
   arguments, for RK4 and for dop853_interaction (rtol 1e-8).
2. A rotor |J, 0>, J <= 9 (N = 10), driven from |0, 0> towards the most oriented state (the top
   eigenvector of cos theta) in a fixed time, the field piecewise constant on the same slots
   for both: ``trelvanic.optimize_pulses`` with Overlap (RK4, four steps per slot, the slots'
   values as the parameters of a Parametrization, L-BFGS-B) against qutip-qoc's GRAPE (its
   exact propagators; L-BFGS-B as well). Both gradients are exact for their own
   discretisation, to rounding. Each runs a fixed number of iterations; the figure is wall time
   per iteration, with the fidelity reached (each its own: ours |<target|psi(T)>|^2, qutip-qoc's
   1 - infidelity). qutip-qoc runs when it is installed (pip install
   qutip-qoc); krotov needs QuTiP 4, which does not install beside QuTiP 5.

Times are medians of interleaved repeats, each after an untimed call of the same kind.

    python benchmarks/bench_gradient.py [--quick] [--repeats R] [--threads T]
"""

import argparse
import os
import statistics
import time

import numpy as np

import trelvanic
from trelvanic import molecules, objectives, units

ROTATIONAL_CONSTANT_CM = 0.2029
DIPOLE_DEBYE = 0.715


def median_times(calls, repeats):
    """{name: median wall s} of interleaved repeats, each after an untimed call."""
    wall = {name: [] for name in calls}
    for _ in range(repeats):
        for name, call in calls.items():
            call()
            start = time.perf_counter()
            call()
            wall[name].append(time.perf_counter() - start)
    return {name: statistics.median(times) for name, times in wall.items()}


def gradient_against_forward(steps, members, repeats, threads, adaptive):
    rotor = molecules.LinearRotor(B=ROTATIONAL_CONSTANT_CM * units.cm_inv, jmax=44,
                                  dipole=DIPOLE_DEBYE * units.debye)
    n = rotor.dimension
    G = trelvanic.ControlHamiltonian(rotor.H0, {"E": -rotor.muz,
                                                "E^2": -13.85 * rotor.cos2_theta})
    rng = np.random.default_rng(0)
    psi0 = rng.normal(size=(members, n)) + 1j * rng.normal(size=(members, n))
    psi0 /= np.linalg.norm(psi0, axis=1, keepdims=True)
    dt = 5 * units.fs
    t = np.arange(2 * steps + 1) * dt / 2
    E = 1e-4 * np.sin(6 * np.pi * t / t[-1])
    controls = {"E": E, "E^2": E**2}
    objective = objectives.Expectation(rotor.cos_theta)
    print(f"1. N = {n}, nnz = {G.nnz}, B = {members}, {steps} steps of {dt / units.fs:g} fs, "
          f"threads {threads or 'engine default'}")
    print(f"   {'method':20} {'forward s':>10} {'gradient s':>11} {'ratio':>7}")
    methods = [("rk4", {})]
    if adaptive:
        methods.append(("dop853_interaction", {"rtol": 1e-8, "atol": 1e-10}))
    for method, options in methods:
        def forward():
            G.propagate(psi0, controls, dt, method=method, threads=threads, **options)

        def gradient():
            G.gradient(psi0, controls, dt, objective, method=method, threads=threads, **options)

        times = median_times({"forward": forward, "gradient": gradient}, repeats)
        print(f"   {method:20} {times['forward']:10.3f} {times['gradient']:11.3f} "
              f"{times['gradient'] / times['forward']:7.2f}")


def rotor_transfer(jmax):
    J = np.arange(jmax + 1)
    c = (J[:-1] + 1) / np.sqrt((2 * J[:-1] + 1) * (2 * J[:-1] + 3))
    cos = np.diag(c, 1) + np.diag(c, -1)
    values, vectors = np.linalg.eigh(cos)
    return np.diag(J * (J + 1.0)), cos, vectors[:, -1]


def optimisation_against_grape(slots, iterations, repeats):
    H0, cos, target = rotor_transfer(9)
    T = 3.0
    psi0 = np.eye(len(H0))[0]
    start = 0.5 * np.sin(np.linspace(0, 3 * np.pi, slots))
    G = trelvanic.ControlHamiltonian(H0, {"E": -cos})
    per_slot = 4
    samples = 2 * per_slot * slots + 1
    # Sample j (time j dt/2) lies in slot j // (2 per_slot); the last sample in the last slot.
    slot_of = np.minimum(np.arange(samples) // (2 * per_slot), slots - 1)
    jacobian = np.zeros((samples, slots))
    jacobian[np.arange(samples), slot_of] = 1.0
    piecewise = trelvanic.Parametrization(start, lambda x: {"E": x[slot_of]},
                                          lambda x: {"E": jacobian})
    print(f"\n2. rotor J <= 9 (N = {len(H0)}), |0> to the top eigenvector of cos theta in "
          f"T = {T:g}, {slots} steps/slots, {iterations} L-BFGS-B iterations")
    found = {}

    def ours():
        found["ours"] = trelvanic.optimize_pulses(
            G, psi0, None, T / (per_slot * slots), objectives.Overlap(target),
            parametrization=piecewise, maxiter=iterations, options={"gtol": 0, "ftol": 0})

    calls = {"trelvanic": ours}
    try:
        import qutip
        from qutip_qoc import Objective
        from qutip_qoc import optimize_pulses as qoc_optimize
    except ImportError:
        qoc_optimize = None
        print("   qutip-qoc is not installed: pip install qutip-qoc")
    if qoc_optimize is not None:
        H = [qutip.Qobj(H0), qutip.Qobj(-cos)]
        objective = Objective(qutip.Qobj(psi0), H, qutip.Qobj(target))

        def grape():
            found["grape"] = qoc_optimize(
                objectives=objective,
                control_parameters={"ctrl": {"guess": start,
                                             "bounds": [(-20, 20)]}},
                # qutip-qoc takes as many slots as tlist has times, over tlist[-1].
                tlist=np.linspace(0, T, slots),
                algorithm_kwargs={"alg": "GRAPE", "fid_err_targ": 0.0,
                                  "max_iter": iterations})

        calls["qutip-qoc GRAPE"] = grape
    times = median_times(calls, repeats)
    print(f"   {'optimiser':18} {'s/iteration':>12} {'iterations':>11} {'fidelity':>10}")
    ours_result = found["ours"]
    print(f"   {'trelvanic':18} {times['trelvanic'] / max(ours_result.nit, 1):12.2e} "
          f"{ours_result.nit:11d} {ours_result.value:10.6f}")
    if "grape" in found:
        grape_result = found["grape"]
        # qutip-qoc reports no count of its local iterations: the time over max_iter, at most
        # its time per iteration.
        fidelity = 1 - float(grape_result.infidelity)
        print(f"   {'qutip-qoc GRAPE':18} {times['qutip-qoc GRAPE'] / iterations:12.2e} "
              f"{'<= ' + str(iterations):>11} {fidelity:10.6f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()
    repeats = 1 if args.quick else args.repeats
    print(f"{os.cpu_count()} logical CPUs; {repeats} interleaved repeats, medians")
    gradient_against_forward(50 if args.quick else 400, 16 if args.quick else 64, repeats,
                             args.threads, adaptive=not args.quick)
    optimisation_against_grape(100 if args.quick else 500, 10 if args.quick else 50, repeats)


if __name__ == "__main__":
    main()
