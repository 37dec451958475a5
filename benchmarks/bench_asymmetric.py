"""Three-dimensional alignment of a thermal SO2 ensemble by an elliptically polarised pulse:
the traces of <Phi_xa^2> and <Phi_yb^2>, trelvanic (all threads) against QuTiP 5's sesolve at
matched accuracy.

The rigid asymmetric top |J, Ka, Kc, M> with J <= 20 (N = 12341) from
trelvanic.molecules.AsymmetricTop, in its eigenbasis, SO2's rotational constants and an
illustrative polarisability (alpha_aa, alpha_bb, alpha_cc) = (30, 22, 15) a.u. The pulse is
elliptical in the xy plane, its major axis along x, so the cycle-averaged coupling is

    V(t) = Sxx(t) V_xx + Syy(t) V_yy + Sxy(t) V_xy,   V_FG = -(1/4 or 1/2) alpha_FG

the set that rotor.couplings("xy") and pulse.controls(dt, steps, "xy") give under the same
names. The field does not keep M: each member runs on the blocks its state occupies (M parity
times the four symmetry species of the top), about an eighth of the basis.

The ensemble: whole levels of the 5 K Boltzmann distribution with the spin statistics of
32S16O2 (only Ka + Kc even), until those left out hold less than 1e-4 (336 members). The
observables are saved every 20 fs to 5 ps after the pulse. The reference is trelvanic's
dop853_interaction at rtol 1e-10; each run's error is the largest difference of either trace
from it. trelvanic runs the whole ensemble at the loosest rtol of a ladder that reaches 1e-6.
QuTiP runs one member at a time on the whole basis (no blocks), on the heaviest members only
(--qutip-members, default 3): its time for the ensemble is the time per member times the
members, its error that of the partial traces of those members against the reference's.

    python benchmarks/bench_asymmetric.py [--quick] [--qutip-members Q] [--no-qutip]

--quick runs the same study at J <= 8, 1.5 K and 1 ps, so that the script cannot rot.
"""

import argparse
import math

import harness
import numpy as np

import trelvanic
from trelvanic import molecules, pulses, units

CONSTANTS_CM = dict(A=2.02736, B=0.344174, C=0.293533)  # SO2, ground state
POLARIZABILITY = (30.0, 22.0, 15.0)  # a.u., illustrative
JMAX = 20
TEMPERATURE = 5.0
INTENSITY = 5e12  # W/cm^2, along the major axis
ELLIPTICITY = 0.5
FWHM_FS = 100.0
SAVE_FS = 20.0
TRACE_PS = 5.0
SAMPLES = 32  # field samples per save interval
TARGET = 1e-6
LADDER = (1e-5, 1e-6, 1e-7, 1e-8)
REFERENCE_RTOL = 1e-10


def spin_statistics(J, Ka, Kc):
    return np.where((Ka + Kc) % 2 == 0, 1.0, 0.0)


class Study:
    def __init__(self, jmax=JMAX, temperature=TEMPERATURE, trace_ps=TRACE_PS):
        self.jmax, self.temperature = jmax, temperature
        constants = {name: value * units.cm_inv for name, value in CONSTANTS_CM.items()}
        self.top = molecules.AsymmetricTop(**constants, jmax=jmax, polarizability=POLARIZABILITY)
        self.psi0, self.weights = self.top.thermal(temperature, spin_weights=spin_statistics)
        envelope = pulses.Gaussian(fwhm=FWHM_FS * units.fs)
        self.pulse = pulses.Pulse(amplitude=float(units.intensity_to_field(INTENSITY)),
                                  frequency=units.wavelength_to_frequency(800.0),
                                  envelope=envelope, center=envelope.extent,
                                  ellipticity=ELLIPTICITY)
        self.dt = SAVE_FS * units.fs / SAMPLES
        self.steps = SAMPLES * math.ceil((self.pulse.end + trace_ps * units.ps)
                                         / (SAVE_FS * units.fs))
        self.couplings = self.top.couplings("xy")
        self.controls = self.pulse.controls(self.dt, self.steps, "xy")
        self.hamiltonian = trelvanic.ControlHamiltonian(self.top.H0, self.couplings)
        self.observables = {"xa": self.top.direction_cosine_product("xa", "xa"),
                            "yb": self.top.direction_cosine_product("yb", "yb")}

    def trelvanic(self, rtol, members=None):
        chosen = slice(None) if members is None else members
        elapsed, result = harness.timed(lambda: self.hamiltonian.propagate(
            self.psi0[chosen], self.controls, self.dt, method="dop853_interaction", rtol=rtol,
            atol=rtol * 1e-2, save_every=SAMPLES, observables=self.observables,
            weights=self.weights[chosen], threads=None))
        return np.array([result.expect["xa"], result.expect["yb"]]), elapsed

    def qutip(self, rtol, members):
        import qutip

        t = pulses.half_step_times(self.dt, self.steps)
        terms = [qutip.Qobj(self.top.H0).to("CSR")]
        for name, operator in self.couplings.items():
            terms.append([qutip.Qobj(operator).to("CSR"),
                          qutip.coefficient(self.controls[name], tlist=t)])
        solver = qutip.SESolver(qutip.QobjEvo(terms), options={
            "method": "adams", "rtol": rtol, "atol": rtol * 1e-2, "nsteps": 10**8,
            "progress_bar": "", "store_states": False})
        save_times = t[::2 * SAMPLES]
        e_ops = [qutip.Qobj(self.observables[name]).to("CSR") for name in ("xa", "yb")]
        weights = self.weights[members] / self.weights[members].sum()

        def each_member():
            traces = np.zeros((2, len(save_times)))
            for psi, weight in zip(self.psi0[members], weights, strict=True):
                result = solver.run(qutip.Qobj(psi).to("Dense"), save_times, e_ops=e_ops)
                traces += weight * np.real(np.array(result.expect))
            return traces

        elapsed, traces = harness.timed(each_member)
        return traces, elapsed / len(weights)


def loosest(run, reference):
    """The loosest rtol of the ladder whose traces are within TARGET of the reference."""
    for rtol in LADDER:
        traces, elapsed = run(rtol)
        error = float(np.abs(traces - reference).max())
        print(f"    rtol {rtol:.0e}: error {error:.1e}, {elapsed:.2f} s")
        if error <= TARGET:
            return rtol, error, elapsed
    raise RuntimeError("no rtol of the ladder reaches the target")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--qutip-members", type=int, default=3)
    parser.add_argument("--no-qutip", action="store_true")
    args = parser.parse_args()
    study = Study(8, 1.5, 1.0) if args.quick else Study()
    if args.quick:
        args.qutip_members = 1
    members = len(study.weights)
    print(f"SO2 J <= {study.jmax}, N = {study.top.dimension}, {members} members at "
          f"{study.temperature} K, "
          f"{study.steps} steps of {study.dt:.1f} a.u., {harness.machine()}")
    reference, elapsed = study.trelvanic(REFERENCE_RTOL)
    print(f"reference (rtol {REFERENCE_RTOL:g}): {elapsed:.1f} s; alignment peaks "
          f"<Phi_xa^2> {reference[0].max():.3f}, <Phi_yb^2> {reference[1].max():.3f}")
    print("trelvanic, dop853_interaction, threads=None, whole ensemble:")
    rtol, error, elapsed = loosest(study.trelvanic, reference)
    print(f"  -> rtol {rtol:.0e}: {elapsed:.2f} s for {members} members")
    if args.no_qutip or harness.peer_version("qutip") is None:
        print("QuTiP: not run" + ("" if args.no_qutip else " (not installed)"))
        return
    heaviest = np.sort(np.argsort(-study.weights, kind="stable")[:args.qutip_members])
    partial, _ = study.trelvanic(REFERENCE_RTOL, heaviest)
    print(f"QuTiP adams, one member at a time, {len(heaviest)} heaviest members:")
    q_rtol, q_error, per_member = loosest(lambda r: study.qutip(r, heaviest), partial)
    print(f"  -> rtol {q_rtol:.0e}: {per_member:.3g} s per member, "
          f"{per_member * members:.3g} s for {members} members "
          f"({per_member * members / elapsed:.0f} x trelvanic)")


if __name__ == "__main__":
    main()
