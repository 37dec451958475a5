"""Open systems: a thermal CO2 alignment trace under collisional relaxation, trelvanic's
MasterEquation against QuTiP's mesolve and mcsolve at equal accuracy.

The study: 12C16O2 on its even-J levels (J <= jmax, N = 496 for jmax = 30), thermal at T, a
100 fs, 800 nm pulse of 3e13 W/cm^2 along z, <cos^2 theta> at 241 times over the first
quarter revival (12 ps), and molecules.collisional_relaxation at p bar (exponential-gap rates
with detailed balance, M kept, HITRAN-form widths near 0.1 cm^-1/atm): about 3400 jump
operators of one entry each. Both codes get the same matrices and jump operators; the control
E0(t)^2 reaches QuTiP as the cubic spline of the samples trelvanic reads (qutip.coefficient
with tlist).

* rho: trelvanic "dop853" and "dop853_interaction" on the density matrix and QuTiP's mesolve
  (adams, its default) each at the loosest rtol of a half-decade ladder (atol = rtol/100)
  whose error against the reference (trelvanic "dop853_interaction", rtol 1e-11) stays below
  the target, 1e-6 on the trace, for that rung and the next one down. The setup (QuTiP's
  Liouvillian, trelvanic's MasterEquation) is timed apart from the runs.
* low rank: the same ensemble without collisions, as states with weights (the Hamiltonian's
  propagate) and as a density matrix, at one rtol.
* jumps: trelvanic's method="jumps" and QuTiP's mcsolve with the same number of trajectories,
  both against the master equation in standard errors.

Times are medians of interleaved repeats on one core, wall clock, whole calls.

    python benchmarks/bench_open.py [--quick] [--jmax 30] [--temperature 50] [--pressure 2]
                                    [--trajectories 100] [--repeats 3] [--no-mcsolve]
"""

import os

# Before NumPy and the modules load their threading runtimes: one thread.
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import argparse  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from bench_alignment import log, loosest_tolerance, median_times, pin_to_one_core  # noqa: E402

import trelvanic  # noqa: E402
from trelvanic import molecules, pulses, units  # noqa: E402

TARGET = 1e-6
REFERENCE_RTOL = 1e-11
B_CM, POLARIZABILITY = 0.3902, (27.3, 13.2)


class Study:
    """The matrices on the even-J levels, the thermal ρ, the controls and the jumps."""

    def __init__(self, jmax, temperature, pressure):
        rotor = molecules.LinearRotor(B=B_CM * units.cm_inv, jmax=jmax,
                                      polarizability=POLARIZABILITY)
        keep = np.flatnonzero(rotor.J % 2 == 0)
        place = np.full(rotor.dimension, -1)
        place[keep] = np.arange(len(keep))
        self.n = len(keep)

        def sub(operator):
            return sp.csr_array(sp.csr_array(operator)[keep][:, keep])

        self.H0 = sub(rotor.H0)
        self.V = sub(rotor.couplings("z")["E0^2"])
        self.cos2 = sub(rotor.cos2_theta)
        psi0, weights = rotor.thermal(temperature, spin_weights=(1, 0), cutoff=1e-3)
        self.psi0, self.weights = psi0[:, keep], weights
        self.rho0 = sp.csr_array(np.einsum("b,bi,bj->ij", weights, self.psi0, self.psi0))
        width = np.maximum(0.125 - 0.0008 * np.arange(jmax + 1), 0.06)
        table = molecules.collisional_relaxation(rotor, temperature, pressure, gap_rate=0.03,
                                                 gap_exponent=1.2, broadening=width,
                                                 temperature_exponent=0.7)
        # Every operator has one entry; those of the odd levels are left out with them.
        even = place[table.rows] >= 0
        self.jumps = trelvanic.JumpOperators(self.n, np.arange(np.count_nonzero(even)),
                                             place[table.rows[even]], place[table.cols[even]],
                                             table.values[even])
        envelope = pulses.Gaussian(fwhm=100 * units.fs)
        pulse = pulses.Pulse(amplitude=float(units.intensity_to_field(3e13)),
                             frequency=float(units.wavelength_to_frequency(800.0)),
                             envelope=envelope, center=envelope.extent)
        self.dt = 0.5 * units.fs
        self.save_times = np.linspace(0, 12000 * units.fs, 241)
        self.steps = math.ceil(self.save_times[-1] / self.dt)
        self.controls = pulse.controls(self.dt, self.steps, "z")
        self.grid = pulses.half_step_times(self.dt, self.steps)
        self.G = trelvanic.ControlHamiltonian(self.H0, {"E0^2": self.V})

    def master(self, jumps=True):
        return trelvanic.MasterEquation(self.G, self.jumps if jumps else [])

    def trace(self, me, method, rtol, initial=None, **options):
        initial = initial or {"rho0": self.rho0.toarray()}
        res = me.propagate(*initial.values(), self.controls, self.dt, method=method,
                           rtol=rtol, atol=None if rtol is None else rtol / 100,
                           save_times=self.save_times, observables={"cos2": self.cos2},
                           **options)
        return res

    def qutip_problem(self):
        import qutip

        E2 = qutip.coefficient(self.controls["E0^2"], tlist=self.grid)
        H = qutip.QobjEvo([qutip.Qobj(self.H0).to("CSR"), [qutip.Qobj(self.V).to("CSR"), E2]])
        c_ops = [qutip.Qobj(L).to("CSR") for L in self.jumps]
        # The Liouvillian built once, as a study of many runs would.
        liouvillian = qutip.liouvillian(H, c_ops)
        return (H, c_ops, liouvillian, qutip.Qobj(self.rho0.toarray()),
                [qutip.Qobj(self.cos2).to("CSR")])


def qutip_mesolve(study, problem, rtol):
    import qutip

    _, _, liouvillian, rho0, e_ops = problem
    options = {"method": "adams", "rtol": rtol, "atol": rtol / 100, "nsteps": 10**8,
               "progress_bar": "", "store_states": False}
    return np.real(qutip.mesolve(liouvillian, rho0, study.save_times, e_ops=e_ops,
                                 options=options).expect[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="jmax 16, one repeat, no ladders")
    parser.add_argument("--jmax", type=int, default=30)
    parser.add_argument("--temperature", type=float, default=50.0)
    parser.add_argument("--pressure", type=float, default=2.0)
    parser.add_argument("--trajectories", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--no-mcsolve", action="store_true")
    parser.add_argument("--qutip-rtol", type=float, default=1e-7,
                        help="the loosest rtol of QuTiP's ladder (1e-5 and looser miss 1e-6)")
    args = parser.parse_args()
    if args.quick:
        args.jmax, args.repeats, args.temperature = 16, 1, 15.0
    pin_to_one_core()
    import qutip

    study = Study(args.jmax, args.temperature, args.pressure)
    log(f"N = {study.n}, {len(study.jumps)} jump operators, {len(study.weights)} thermal "
        f"states, {study.steps} grid steps of {study.dt / units.fs:g} fs")
    start = time.perf_counter()
    me = study.master()
    me._space(study.rho0)  # the Lindblad operator on the kept elements, built on first use
    me_setup = time.perf_counter() - start
    start = time.perf_counter()
    problem = study.qutip_problem()
    qutip_setup = time.perf_counter() - start
    reference = study.trace(me, "dop853_interaction", REFERENCE_RTOL).expect["cos2"]
    check = study.trace(me, "dop853", REFERENCE_RTOL).expect["cos2"]
    log(f"reference: dop853 and dop853_interaction at {REFERENCE_RTOL:g} differ by "
        f"{np.max(np.abs(check - reference)):.1e}")

    def error_of(run):
        return lambda rtol: float(np.max(np.abs(run(rtol) - reference)))

    rows = {}
    for method in ("dop853", "dop853_interaction"):
        rtol, err = loosest_tolerance(error_of(lambda r, m=method: study.trace(
            me, m, r).expect["cos2"]), 1e-4)
        rows[f"trelvanic {method}"] = (rtol, err, lambda m=method, r=rtol: study.trace(me, m, r))
        log(f"trelvanic {method}: rtol {rtol}, error {err:.1e}")
    # QuTiP's runs take minutes: each rung of its ladder is timed once, as it runs.
    qutip_walls = {}

    def qutip_timed(rtol):
        start = time.perf_counter()
        trace = qutip_mesolve(study, problem, rtol)
        qutip_walls[rtol] = time.perf_counter() - start
        return trace

    rtol, err = loosest_tolerance(error_of(qutip_timed), args.qutip_rtol, tightest=1e-10)
    log(f"qutip mesolve: rtol {rtol}, error {err:.1e}, {qutip_walls.get(rtol, 0):.1f} s")
    times = median_times({name: row[2] for name, row in rows.items()}, args.repeats)
    rows["qutip mesolve (adams)"] = (rtol, err, None)
    times["qutip mesolve (adams)"] = (qutip_walls.get(rtol, math.nan), math.nan)

    # Low rank: without collisions, states with weights against the density matrix.
    unitary = study.master(jumps=False)
    low_rtol = rows["trelvanic dop853_interaction"][0]

    def as_states():
        return study.G.propagate(study.psi0, study.controls, study.dt, weights=study.weights,
                                 method="dop853_interaction", rtol=low_rtol,
                                 atol=low_rtol / 100, save_times=study.save_times,
                                 observables={"cos2": study.cos2})

    low = median_times({"states": as_states,
                        "rho": lambda: study.trace(unitary, "dop853_interaction", low_rtol)},
                       args.repeats)
    low_gap = np.max(np.abs(as_states().expect["cos2"]
                            - study.trace(unitary, "dop853_interaction", low_rtol).expect["cos2"]))

    print(f"# bench_open: CO2 even J <= {args.jmax} (N = {study.n}), {args.temperature:g} K, "
          f"{args.pressure:g} bar, {len(study.jumps)} jumps; {platform.processor() or 'cpu'}, "
          f"qutip {qutip.__version__}, one core, median of {args.repeats}")
    print(f"setup: MasterEquation {me_setup:.2f} s ({me._space(study.rho0)[0].size} of "
          f"{study.n ** 2} elements of rho kept), QuTiP operators and Liouvillian "
          f"{qutip_setup:.2f} s")
    print("| method (trace error <= 1e-6) | rtol | error | wall s |")
    print("|---|---|---|---|")
    for name, (rtol, err, _) in rows.items():
        print(f"| {name} | {rtol:g} | {err:.1e} | {times[name][0]:.2f} |")
    print(f"low rank, no collisions (rtol {low_rtol:g}): {len(study.weights)} states "
          f"{low['states'][0]:.2f} s, density matrix {low['rho'][0]:.2f} s, traces differ by "
          f"{low_gap:.1e}")

    # Jumps against mcsolve: the same trajectories, both measured in standard errors.
    jump_rtol = rows["trelvanic dop853_interaction"][0]
    # mcsolve runs one trajectory at least for each state of a weighted ensemble.
    trajectories = max(args.trajectories, len(study.weights))
    start = time.perf_counter()
    ours = study.trace(me, trelvanic.Jumps(trajectories, seed=1,
                                           integrator="dop853_interaction",
                                           rtol=jump_rtol, atol=jump_rtol / 100), None)
    ours_wall = time.perf_counter() - start
    # The trajectories save at grid steps: the reference at the same times.
    z = np.abs(ours.expect["cos2"] - reference) / np.maximum(ours.standard_error["cos2"],
                                                              1e-300)
    gap = np.max(np.abs(ours.expect["cos2"] - reference))
    print(f"jumps: {trajectories} trajectories {ours_wall:.2f} s, "
          f"{ours.jumps.mean():.2f} jumps each, max |mean - rho| = {gap:.1e} "
          f"({np.max(z[1:]):.1f} SE; SE up to {np.max(ours.standard_error['cos2']):.1e})")
    if not args.no_mcsolve:
        H, c_ops, _, _, e_ops = problem
        start = time.perf_counter()
        solver = qutip.MCSolver(H, c_ops, options={"rtol": jump_rtol, "atol": jump_rtol / 100,
                                                   "progress_bar": "", "nsteps": 10**8})
        setup = time.perf_counter() - start
        ensemble = [(qutip.Qobj(p.reshape(-1, 1)), float(w))
                    for p, w in zip(study.psi0, study.weights, strict=True)]
        start = time.perf_counter()
        mc = solver.run(ensemble, study.save_times, ntraj=trajectories, e_ops=e_ops,
                        seeds=1)
        mc_wall = time.perf_counter() - start
        gap = np.max(np.abs(np.real(mc.expect[0]) - reference))
        print(f"qutip mcsolve: {trajectories} trajectories {mc_wall:.2f} s (setup "
              f"{setup:.2f} s), max |mean - rho| = {gap:.1e}")


if __name__ == "__main__":
    main()
