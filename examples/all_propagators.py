"""The demo's molecule run through all six propagators of _trelvanic, conventions converted.

The six propagators share the RK4 stage formulas but not their conventions: the sign of the
field term in H(t), how many field samples a step reads, how many steps a field of length L
drives and what the rows of a trajectory hold. The script states one physical problem,
H(t) = H0 - Ex(t) mux - Ey(t) muy, converts it into each propagator's conventions and compares
every result with trelvane_eigen, in two runs:

1. A static field (the same Ex, Ey at every instant). Every RK4 stage of every propagator then
   sees the same Hamiltonian, so after conversion all six compute the same RK4 map and must
   agree to rounding error, trajectory row by trajectory row (the rows hold different
   instants, which the script matches). Feeding the + sign propagator the field unnegated
   shows that the conversion matters.
2. A circularly polarised pulse, final state. The half-step propagators read three samples
   per step (start, midpoint, end) and agree to rounding error. The one-sample propagators get
   the midpoint sample of each step and hold H(t) fixed over the step: for a time-dependent
   field that is a different integrator, of second order in dt instead of fourth, so their
   difference to the reference is an integration error and shrinks about 4-fold when dt is
   halved.

    python examples/all_propagators.py [--jmax 7] [--dt 0.05] [--width 60]
"""

import argparse
import math
import sys
from dataclasses import dataclass

import _trelvanic
import numpy as np
import scipy.sparse as sp

from trelvanic import molecules, pulses

ROUNDING_BOUND = 1e-10  # agreement expected from the same RK4 map evaluated in another order


class Ladder:
    """The demo's |v, J, M> ladder (v <= 1) in scaled units, the vibrational quantum 1: H0, mux
    and muy as the complex CSR matrices the native propagators take."""

    def __init__(self, jmax):
        rotor = molecules.VibratingRotor(omega=1.0, B=0.002, vmax=1, jmax=jmax,
                                         anharmonicity=0.02, transition_dipole=math.sqrt(0.5))
        self.H0, self.mux, self.muy = (sp.csr_matrix(M, dtype=complex)
                                       for M in (rotor.H0, rotor.mux, rotor.muy))
        self.dimension, self.v, self.index = rotor.dimension, rotor.v, rotor.index
        self.r0_line = (rotor.energies[rotor.index(v=1, J=1, M=1)]
                        - rotor.energies[rotor.index(v=0, J=0, M=0)])


@dataclass(frozen=True)
class Convention:
    name: str
    field_sign: int  # H(t) = H0 + field_sign * (Ex mux + Ey muy)
    half_step: bool  # three samples per step (2s, 2s+1, 2s+2), else one sample (s) per step
    psi0_first: bool  # trajectory row r after r*stride steps (row 0 = psi0), else r*stride + 1
    common_pattern: bool  # mux and muy must store exactly H0's positions

    def fields(self, Ex_half, Ey_half):
        """This propagator's Ex, Ey for H0 - Ex mux - Ey muy given on the half-step grid."""
        if not self.half_step:
            Ex_half, Ey_half = Ex_half[1::2], Ey_half[1::2]  # the midpoint of each step
        return -self.field_sign * Ex_half, -self.field_sign * Ey_half

    def steps_of_rows(self, rows, stride):
        """How many steps lie behind each trajectory row."""
        first = 0 if self.psi0_first else 1
        return first + stride * np.arange(rows)

    def predicted_rows(self, steps, stride):
        return steps // stride + 1 if self.psi0_first else -(-steps // stride)

    def describe(self):
        sign = "+" if self.field_sign > 0 else "-"
        samples = "3 (2s, 2s+1, 2s+2)" if self.half_step else "1 (s)"
        steps = "(L-1)//2" if self.half_step else "L"
        rows = ("steps//k + 1, row r after r*k steps (row 0 = psi0)" if self.psi0_first
                else "ceil(steps/k), row r after r*k + 1 steps")
        return f"H0 {sign} E.mu", samples, steps, rows


CONVENTIONS = [
    Convention("trelvane_eigen", -1, True, True, False),
    Convention("trelvane_eigen_cached", -1, True, True, False),
    Convention("trelvane_eigen_direct_csr", -1, True, True, False),
    Convention("trelvane_blas_optimized", +1, False, False, False),
    Convention("trelvane_blas_optimized_efficient", -1, False, False, True),
    Convention("trelvane_blas_optimized_safe", -1, True, False, True),
]
REFERENCE = CONVENTIONS[0]


def on_common_pattern(*matrices):
    """CSC copies of the matrices that all store the union of their nonzero positions, with
    explicit zeros where a matrix has no entry (SciPy arithmetic would drop those zeros)."""
    union = sum(abs(sp.csc_matrix(M)) for M in matrices)
    union = sp.csc_matrix(union)
    union.sort_indices()
    rows = union.indices
    cols = np.repeat(np.arange(union.shape[1]), np.diff(union.indptr))
    return [
        sp.csc_matrix((sp.csc_matrix(M)[rows, cols].A1.astype(complex), rows.copy(),
                       union.indptr.copy()), shape=union.shape)
        for M in matrices
    ]


def propagate(convention, molecule, common, Ex, Ey, psi0, dt, return_traj, stride):
    H0, mux, muy = common if convention.common_pattern else (molecule.H0, molecule.mux,
                                                             molecule.muy)
    entry = getattr(_trelvanic, convention.name)
    if convention.name == "trelvane_eigen_direct_csr":
        raw = [array for M in (H0, mux, muy) for array in (M.data, M.indices, M.indptr)]
        return entry(*raw, Ex, Ey, psi0, dt, return_traj, stride, False)
    return entry(H0, mux, muy, Ex, Ey, psi0, dt, return_traj, stride, False)


def static_field_run(molecule, common, dt, failures):
    steps, stride = 400, 50
    rng = np.random.default_rng(7)
    psi0 = rng.normal(size=molecule.dimension) + 1j * rng.normal(size=molecule.dimension)
    psi0 /= np.linalg.norm(psi0)  # every amplitude takes part
    Ex_half = np.full(2 * steps + 1, 0.05)
    Ey_half = np.full(2 * steps + 1, 0.03)
    # Reference trajectory at every step: row j is the state after j steps.
    every_step = propagate(REFERENCE, molecule, common, Ex_half, Ey_half, psi0, dt, True, 1)

    print(f"\n1. static field Ex = 0.05, Ey = 0.03: {steps} steps of dt = {dt}, trajectory with "
          f"stride {stride}, psi0 random")
    print(f"   {'propagator':34} {'field passed':22} {'rows':>4}  "
          f"{'row r holds the state after':28} {'max |row - reference|':>21}")
    for convention in CONVENTIONS:
        Ex, Ey = convention.fields(Ex_half, Ey_half)
        traj = propagate(convention, molecule, common, Ex, Ey, psi0, dt, True, stride)
        expected_rows = convention.predicted_rows(steps, stride)
        if traj.shape != (expected_rows, molecule.dimension):
            failures.append(f"{convention.name}: trajectory shape {traj.shape}")
            continue
        after = convention.steps_of_rows(traj.shape[0], stride)
        difference = np.abs(traj - every_step[after]).max()
        if difference > ROUNDING_BOUND:
            failures.append(f"{convention.name}: static-field difference {difference:.1e}")
        sign = "-" if convention.field_sign > 0 else ""
        passed = f"{sign}Ex, {sign}Ey ({len(Ex)} samples)"
        first = "" if convention.psi0_first else " + 1"
        print(f"   {convention.name:34} {passed:22} {traj.shape[0]:4}  "
              f"{'r*' + str(stride) + first + ' steps':28} {difference:21.1e}")

    # The same call without the conversion: H0 + E.mu is another Hamiltonian.
    plus = CONVENTIONS[3]
    Ex, Ey = plus.fields(Ex_half, Ey_half)
    unconverted = propagate(plus, molecule, common, -Ex, -Ey, psi0, dt, True, stride)
    difference = np.abs(unconverted - every_step[plus.steps_of_rows(len(unconverted), stride)])
    print(f"   {plus.name} with the field not negated differs by {difference.max():.1e}: "
          "the sign convention matters")
    if difference.max() < 1e-3:
        failures.append("the unnegated field did not change the sign propagator's result")


def pulse_final_states(molecule, common, dt, width, psi0):
    duration = 8 * width
    steps = round(duration / dt)
    # The Gaussian envelope exp(-((t - duration/2) / width)^2) at 0.06, on the R(0) line.
    pulse = pulses.Pulse(amplitude=0.06, frequency=molecule.r0_line,
                         envelope=pulses.Gaussian(fwhm=width * math.sqrt(2 * math.log(2))),
                         center=duration / 2, ellipticity=1.0)
    Ex_half, Ey_half = pulse.sample(dt, steps)
    finals = {}
    for convention in CONVENTIONS:
        Ex, Ey = convention.fields(Ex_half, Ey_half)
        finals[convention.name] = propagate(convention, molecule, common, Ex, Ey, psi0, dt,
                                            False, 1)[0]
    return steps, finals


def pulse_run(molecule, common, dt, width, failures):
    psi0 = np.zeros(molecule.dimension, dtype=complex)
    psi0[molecule.index(v=0, J=0, M=0)] = 1.0
    steps, coarse = pulse_final_states(molecule, common, dt, width, psi0)
    _, fine = pulse_final_states(molecule, common, dt / 2, width, psi0)
    excited = np.sum(np.abs(coarse[REFERENCE.name][molecule.v == 1]) ** 2)

    print(f"\n2. circularly polarised pulse (width {width}), final state after {steps} steps of "
          f"dt = {dt}, P(v=1) = {excited:.4f}")
    print(f"   {'propagator':34} {'field passed':30} {'|psi - reference| at dt':>23} "
          f"{'at dt/2':>9} {'ratio':>6}")
    for convention in CONVENTIONS[1:]:
        errors = [np.linalg.norm(finals[convention.name] - finals[REFERENCE.name])
                  for finals in (coarse, fine)]
        sign = "-" if convention.field_sign > 0 else ""
        where = "on the half-step grid" if convention.half_step else "at step midpoints"
        passed = f"{sign}Ex, {sign}Ey {where}"
        if convention.half_step:
            ratio = ""
            if max(errors) > ROUNDING_BOUND:
                failures.append(f"{convention.name}: pulse difference {max(errors):.1e}")
        else:
            ratio = errors[0] / errors[1]
            if not 3.5 < ratio < 4.5:
                failures.append(f"{convention.name}: error ratio {ratio:.2f}, not second order")
            ratio = f"{ratio:6.2f}"
        print(f"   {convention.name:34} {passed:30} {errors[0]:23.1e} {errors[1]:9.1e} {ratio:>6}")
    print("   The half-step propagators agree to rounding error. The one-sample propagators hold\n"
          "   H(t) at the step's midpoint for all four stages: a second-order integrator for a\n"
          "   time-dependent field, so their difference is integration error that falls ~4x\n"
          "   when dt is halved, not a disagreement about the physics.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jmax", type=int, default=7, help="highest rotational level")
    parser.add_argument("--dt", type=float, default=0.05, help="time step (1/omega units)")
    parser.add_argument("--width", type=float, default=60.0, help="pulse width (1/omega units)")
    args = parser.parse_args()

    molecule = Ladder(args.jmax)
    common = on_common_pattern(molecule.H0, molecule.mux, molecule.muy)
    print(f"N = {molecule.dimension} states (v <= 1, J <= {args.jmax}); stored entries: H0 "
          f"{molecule.H0.nnz}, mux {molecule.mux.nnz}, muy {molecule.muy.nnz}; _efficient and "
          f"_safe get copies on one common pattern of {common[0].nnz} positions")
    print(f"\n   {'propagator':34} {'H(t)':11} {'samples/step':19} {'steps':9} "
          "trajectory rows for stride k")
    for convention in CONVENTIONS:
        hamiltonian, samples, steps, rows = convention.describe()
        print(f"   {convention.name:34} {hamiltonian:11} {samples:19} {steps:9} {rows}")
    print("   Conversion used here: the + sign propagator gets -Ex, -Ey; the one-sample "
          "propagators get\n   the midpoint samples Ex[1::2] of the half-step grid "
          "(L = steps instead of 2*steps + 1).")

    failures = []
    static_field_run(molecule, common, args.dt, failures)
    pulse_run(molecule, common, args.dt, args.width, failures)

    for failure in failures:
        print(f"FAILED: {failure}")
    print("\nchecks passed" if not failures else "\nCHECKS FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
