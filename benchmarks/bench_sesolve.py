"""trelvanic.sesolve, the QuTiP-shaped entry, against ControlHamiltonian.propagate on the same
run (its overhead) and against qutip.sesolve at equal accuracy.

Two studies:

* alignment: the thermal N2 ensemble of bench_alignment.py (N = 625, 16 members, <cos^2 theta>
  at 561 times over 10 ps), E0(t)^2 given to sesolve as a NumPy function of t, the members as
  a list of kets, the weighted trace summed from the members' results;
* ladder: one warm superposition on the |v, J, M> ladder of the other benchmarks (N = 2048)
  through a circularly polarised pulse, Ex and Ey as two function coefficients, the population
  of v = 1 at 201 times.

The direct run is what a user of ControlHamiltonian writes for the same run: the
ControlHamiltonian built, the controls sampled (on the grid sesolve chose), propagate; its
result equals sesolve's to rounding. sesolve runs at rtol R, atol R/100, "dop853_interaction";
QuTiP's sesolve (one call per member, CSR operators, the same NumPy functions) at the loosest
rtol of a half-decade ladder whose error against the reference is at most sesolve's, with
atol = rtol/100 and its default method, adams. The reference is sesolve at rtol 1e-12. Times
are medians of interleaved repeats on one core, wall clock and process CPU time, whole calls.

    python benchmarks/bench_sesolve.py [--quick] [--repeats R]
"""

import harness

# Before NumPy and the modules load their threading runtimes.
harness.one_thread()

import argparse  # noqa: E402
import math  # noqa: E402

import numpy as np  # noqa: E402
import qutip  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from bench_alignment import Study, median_times  # noqa: E402
from workloads import PULSE_AMPLITUDE, PULSE_WIDTH, ladder, r0_line  # noqa: E402

import trelvanic  # noqa: E402
import trelvanic.qutip_integrator  # noqa: E402, F401 - method="trelvanic" for qutip.sesolve
from trelvanic import units  # noqa: E402

RTOL = 1e-6
REFERENCE_RTOL = 1e-12


class Case:
    """A study in both forms: (label, operator, coefficient) terms, kets and weights, the
    e_op, tlist."""

    def __init__(self, name, H0, terms, psi0, weights, e_op, tlist):
        self.name, self.H0, self.terms = name, H0, terms
        self.psi0, self.weights, self.e_op, self.tlist = psi0, weights, e_op, tlist
        self.H = [qutip.Qobj(H0).to("CSR"),
                  *[[qutip.Qobj(V).to("CSR"), f] for _, V, f in terms]]
        self.kets = [qutip.Qobj(p.reshape(-1, 1)) for p in psi0]
        self.e_ops = [qutip.Qobj(e_op).to("CSR")]

    def sesolve(self, rtol, normalize=True):
        """The weighted trace and the results (normalize: QuTiP's normalize_output)."""
        options = {"rtol": rtol, "atol": rtol / 100, "normalize_output": normalize}
        results = trelvanic.sesolve(self.H, self.kets, self.tlist, e_ops=self.e_ops,
                                    options=options)
        return self.weights @ np.array([r.expect[0] for r in results]), results

    def direct(self, stats):
        """The same run through ControlHamiltonian.propagate, on sesolve's grid."""
        G = trelvanic.ControlHamiltonian(self.H0, {label: V for label, V, _ in self.terms})
        steps, span = stats["grid_steps"], self.tlist[-1] - self.tlist[0]
        t = self.tlist[0] + span * (np.arange(2 * steps + 1) / (2 * steps))
        result = G.propagate(self.psi0, {label: f(t) for label, _, f in self.terms}, stats["dt"],
                             save_times=self.tlist - self.tlist[0],
                             observables={"e": self.e_op}, weights=self.weights,
                             method=stats["method"], rtol=stats["rtol"], atol=stats["atol"])
        return result.expect["e"]

    def qutip(self, rtol, method="adams"):
        """The weighted trace from qutip.sesolve, one call per member."""
        trace = np.zeros(len(self.tlist))
        options = {"rtol": rtol, "atol": rtol / 100, "nsteps": 10**8, "method": method}
        for ket, w in zip(self.kets, self.weights, strict=True):
            result = qutip.sesolve(self.H, ket, self.tlist, e_ops=self.e_ops, options=options)
            trace += w * np.real(result.expect[0])
        return trace


def alignment(quick):
    study = Study(trace_ps=1.0 if quick else 10.0)
    psi0, weights = study.members(4) if quick else (study.psi0, study.weights)
    peak2, center = study.peak_field**2, study.center
    rate = 4 * math.log(2) / (study.fwhm_fs * units.fs) ** 2

    def E2(t):
        return peak2 * np.exp(-rate * (t - center) ** 2)

    return Case("alignment", study.H0, [("E0^2", -study.coupling, E2)], psi0, weights,
                study.cos2, study.save_times)


def ladder_case(quick):
    rotor = ladder(7 if quick else 31)  # N = 128 or 2048
    rng = np.random.default_rng(3)
    psi = np.sqrt(np.exp(-rotor.energies / 0.5)) * np.exp(2j * np.pi * rng.random(rotor.dimension))
    frequency, center = r0_line(rotor), 4 * PULSE_WIDTH

    def envelope(t):
        return PULSE_AMPLITUDE * np.exp(-(((t - center) / PULSE_WIDTH) ** 2))

    def Ex(t):
        return envelope(t) * np.cos(frequency * t)

    def Ey(t):
        return envelope(t) * np.sin(frequency * t)

    v1 = sp.diags_array((rotor.v == 1).astype(float))
    return Case("ladder", rotor.H0, [("Ex", -rotor.mux, Ex), ("Ey", -rotor.muy, Ey)],
                (psi / np.linalg.norm(psi))[None], np.ones(1), v1,
                np.linspace(0, 2 * center, 201))


def loosest_qutip(case, reference, target, loosest=1e-4, tightest=1e-12):
    """QuTiP's loosest rtol on a half-decade ladder whose error and the next rung's meet the
    target; (rtol, error)."""
    rungs = loosest * 10.0 ** (-0.5 * np.arange(int(2 * np.log10(loosest / tightest)) + 1))
    errors = []
    for rung in rungs:
        errors.append(np.max(np.abs(case.qutip(rung) - reference)))
        if len(errors) >= 2 and max(errors[-2:]) <= target:
            return rungs[len(errors) - 2], errors[-2]
    return None, errors[-1]


def run(case, repeats, with_qutip):
    reference, _ = case.sesolve(REFERENCE_RTOL)
    trace, results = case.sesolve(RTOL)
    stats = results[0].stats
    err = float(np.max(np.abs(trace - reference)))
    # The same run: without the rescaling to norm 1 that sesolve does by default.
    same = float(np.max(np.abs(case.direct(stats) - case.sesolve(RTOL, normalize=False)[0])))
    assert same < 1e-12, f"{case.name}: sesolve and propagate differ by {same}"
    assert err < 100 * RTOL, f"{case.name}: error {err} at rtol {RTOL}"
    calls = {"sesolve": lambda: case.sesolve(RTOL), "propagate": lambda: case.direct(stats)}
    line = (f"{case.name}: N = {case.H0.shape[0]}, {len(case.kets)} member(s), "
            f"{len(case.tlist)} times; sesolve's grid {stats['grid_steps']} steps, "
            f"{stats['steps']} adaptive steps, error {err:.1e}; sesolve - propagate {same:.1e}")
    if with_qutip:
        rtol, qerr = loosest_qutip(case, reference, err)
        if rtol is None:
            line += f"; QuTiP met {err:.1e} at no rtol ({qerr:.1e})"
        else:
            calls["qutip"] = lambda: case.qutip(rtol)
            line += f"; QuTiP adams at rtol {rtol:.2g}: error {qerr:.1e}"
    calls["qutip+engine"] = lambda: case.qutip(RTOL, method="trelvanic")
    engine_err = float(np.max(np.abs(case.qutip(RTOL, method="trelvanic") - reference)))
    line += f"; qutip.sesolve with method='trelvanic': error {engine_err:.1e}"
    print(line)
    times = median_times(calls, repeats)
    (sw, sc), (pw, pc) = times["sesolve"], times["propagate"]
    ew, ec = times["qutip+engine"]
    per_call = 1e3 * (ec - sc) / len(case.kets)
    row = (f"| {case.name} | {sc:.3g} | {pc:.3g} | {100 * (sc / pc - 1):+.1f} % "
           f"({100 * (sw / pw - 1):+.1f} %) | {ec:.3g} ({ec / sc:.1f}×, {per_call:+.2g} ms a "
           "call) |")
    if "qutip" in times:
        qc = times["qutip"][1]
        row += f" {qc:.3g} ({qc / sc:.0f}×) |"
    else:
        row += " – |"
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="small studies, one repeat, no QuTiP runs; asserts that sesolve "
                        "and propagate agree")
    parser.add_argument("--repeats", type=int, default=5, help="interleaved repeats")
    args = parser.parse_args()
    harness.pin_to_one_core()
    repeats = 1 if args.quick else args.repeats
    rows = [run(make(args.quick), repeats, not args.quick) for make in (alignment, ladder_case)]
    print(f"\n{harness.machine()}, "
          f"QuTiP {qutip.__version__}, one core, {repeats} interleaved repeat(s), medians of "
          "CPU time in seconds")
    print("\n| study | sesolve | propagate | overhead (wall) | qutip.sesolve, "
          "method='trelvanic' | QuTiP adams at equal accuracy |")
    print("|---|---|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
