"""The thermal CO2 alignment study of bench_co2.py and bench_traces.py.

The rigid rotor |J, M> of 12C16O2 with J <= 50 (N = 2601), B = 0.3902 cm^-1, at 50 K. The 16O
nuclei are spinless bosons, so only even J exist (spin weights (1, 0)): 435 members, one
|J, M> each. A z-polarised 50 fs pulse of 5e13 W/cm^2 couples through the polarisability
anisotropy (13.5 a.u.), V = -(d_alpha / 4) E0(t)^2 cos^2 theta; the weighted <cos^2 theta> is
saved every 10 fs from 0 to 46 ps (4601 save points; the full revival is at 1/(2Bc) = 42.7 ps),
dop853_interaction at rtol 1e-8.

A z-polarised pulse keeps M and the parity of J, so the basis falls into (M, parity) blocks of
at most 26 levels, and each member stays on its own block.
"""

import argparse

import harness
import numpy as np
import scipy.sparse as sp

import trelvanic
from trelvanic import molecules, pulses, units

ROTATIONAL_CONSTANT_CM = 0.3902
POLARIZABILITY_ANISOTROPY = 13.5  # a.u.
SPIN_WEIGHTS = (1, 0)  # 16O is a spinless boson: odd J do not exist
INTENSITY = 5e13  # W/cm^2
FWHM_FS = 50.0
SAVE_INTERVAL_FS = 10.0
RTOL = 1e-8
# The field is sampled every half step of DT_FS: its spline then follows E0^2 to 2.4e-9 of the
# peak.
DT_FS = 1.0

FULL = {"jmax": 50, "temperature": 50.0, "trace_ps": 46.0}
QUICK = {"jmax": 20, "temperature": 20.0, "trace_ps": 3.0}


class Co2Study:
    def __init__(self, jmax, temperature, trace_ps):
        self.rotor = molecules.LinearRotor(B=ROTATIONAL_CONSTANT_CM * units.cm_inv, jmax=jmax)
        self.psi0, self.weights = self.rotor.thermal(temperature, spin_weights=SPIN_WEIGHTS)
        self.cos2 = self.rotor.cos2_theta
        self.coupling = -(POLARIZABILITY_ANISOTROPY / 4) * self.cos2
        self.G = self.hamiltonian()
        envelope = pulses.Gaussian(fwhm=FWHM_FS * units.fs)
        pulse = pulses.Pulse(amplitude=units.intensity_to_field(INTENSITY), frequency=0.057,
                             envelope=envelope, center=envelope.extent)
        self.dt = DT_FS * units.fs
        self.steps = round(trace_ps * 1000 / DT_FS)
        self.controls = {"E0^2": pulse.sample_intensity(self.dt, self.steps)}
        interval = SAVE_INTERVAL_FS * units.fs
        self.save_times = interval * np.arange(round(trace_ps * 1000 / SAVE_INTERVAL_FS) + 1)
        self.jmax, self.temperature = jmax, temperature

    def hamiltonian(self):
        """A new ControlHamiltonian of the whole basis: its first run finds the blocks."""
        return trelvanic.ControlHamiltonian(self.rotor.H0, {"E0^2": self.coupling})

    def run(self, trace=True, members=slice(None), threads=1, G=None, psi0=None, cos2=None):
        """The Result for the given members; the trace of <cos^2 theta> unless trace=False."""
        G = self.G if G is None else G
        psi0 = self.psi0[members] if psi0 is None else psi0
        cos2 = self.cos2 if cos2 is None else cos2
        saves = {"save_times": self.save_times} if trace else {}
        return G.propagate(psi0, self.controls, self.dt, observables={"cos2": cos2},
                           method="dop853_interaction", rtol=RTOL, threads=threads, **saves)

    def trace(self, **kwargs):
        """The weighted <cos^2 theta> (at the ends only with trace=False)."""
        return self.weights @ self.run(**kwargs).expect["cos2"].real

    def hand_split(self):
        """One (ControlHamiltonian, psi0 rows, member indices, cos2) per (M, parity) block
        that holds members, built beforehand as a user splitting the study by hand would."""
        J, M = self.rotor.J, self.rotor.M
        home = np.argmax(np.abs(self.psi0), axis=1)
        H0, V, O = (sp.csr_array(m) for m in (self.rotor.H0, self.coupling, self.cos2))
        split = []
        for m in np.unique(M[home]):
            for parity in (0, 1):
                rows = np.flatnonzero((M == m) & (J % 2 == parity))
                members = np.flatnonzero((M[home] == m) & (J[home] % 2 == parity))
                if len(members) == 0:
                    continue
                cut = np.ix_(rows, rows)
                G = trelvanic.ControlHamiltonian(H0[cut], {"E0^2": V[cut]})
                split.append((G, self.psi0[np.ix_(members, rows)], members, O[cut]))
        return split

    def hand_split_trace(self, split, trace=True):
        """The weighted <cos^2 theta> from one call per block of the hand split."""
        expect = np.zeros((len(self.weights), len(self.save_times) if trace else 2))
        for G, psi0, members, cos2 in split:
            expect[members] = self.run(trace=trace, G=G, psi0=psi0, cos2=cos2).expect["cos2"].real
        return self.weights @ expect

    def describe(self):
        return (f"12C16O2: J <= {self.jmax} (N = {self.rotor.dimension}), {self.temperature:g} K,"
                f" {len(self.weights)} members (spin weights {SPIN_WEIGHTS}), "
                f"{len(self.save_times)} save points every {SAVE_INTERVAL_FS:g} fs, "
                f"dop853_interaction at rtol {RTOL:g}")


def study_from_arguments(description, setting):
    """The study of the command line (--quick: J <= 20 at 20 K over 3 ps, one repeat) and the
    repeats, the set-up printed with `setting`, the way the members run."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true",
                        help="J <= 20 at 20 K over 3 ps: a few seconds, checks only")
    parser.add_argument("--repeats", type=int, default=3, help="interleaved repeats")
    args = parser.parse_args()
    study = Co2Study(**(QUICK if args.quick else FULL))
    repeats = 1 if args.quick else args.repeats
    print(f"{study.describe()}, {setting}")
    print(f"{harness.machine()}, {repeats} interleaved repeats (medians)")
    return study, repeats, args.quick
