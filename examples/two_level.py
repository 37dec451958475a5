"""A resonantly driven two-level system: the pulse-area theorem and fourth-order convergence.

A Gaussian pulse of area A on resonance with the transition leaves the excited population
sin^2(A / 2) in the rotating-wave approximation (the area theorem). The script propagates with
_trelvanic.trelvane_eigen for pulse areas pi/2, pi and 2 pi, prints the difference to the area
theorem (what remains is the counter-rotating Bloch-Siegert correction, of order
(Rabi frequency / transition frequency)^2), and shows that halving dt shrinks the integration
error about 16-fold, as a fourth-order method should.
"""

import sys

import _trelvanic
import numpy as np
import scipy.sparse as sp

OMEGA = 1.0   # transition frequency; time is measured in 1/OMEGA
WIDTH = 150.0  # Gaussian envelope exp(-((t - t0) / WIDTH)^2)


def final_state(area, dt):
    """Final state after a resonant pulse of the given area, propagated with time step dt."""
    H0 = sp.csr_matrix(np.diag([0.0, OMEGA]).astype(complex))
    mux = sp.csr_matrix(np.array([[0, 1], [1, 0]], dtype=complex))
    muy = sp.csr_matrix((2, 2), dtype=complex)
    # For E(t) = E0 g(t) cos(OMEGA t) the rotating-wave Rabi frequency is E0 g(t), so the area
    # is E0 * WIDTH * sqrt(pi).
    amplitude = area / (WIDTH * np.sqrt(np.pi))
    duration = 10 * WIDTH
    steps = round(duration / dt)
    t = np.arange(2 * steps + 1) * dt / 2
    Ex = amplitude * np.exp(-(((t - duration / 2) / WIDTH) ** 2)) * np.cos(OMEGA * t)
    Ey = np.zeros_like(Ex)
    psi0 = np.array([1.0, 0.0], dtype=complex)
    return _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, psi0, dt, False, 1, False)[0]


def main():
    ok = True
    print("pulse area   P_excited    sin^2(A/2)   difference")
    for label, area in (("pi/2", np.pi / 2), ("pi", np.pi), ("2 pi", 2 * np.pi)):
        population = abs(final_state(area, dt=0.05)[1]) ** 2
        theory = np.sin(area / 2) ** 2
        print(f"{label:>10}   {population:.6f}     {theory:.6f}     {population - theory:+.2e}")
        ok &= abs(population - theory) < 1e-3

    print("\nconvergence in dt: |psi(dt) - psi(dt = 0.0125)| after the pi pulse")
    reference = final_state(np.pi, dt=0.0125)
    errors = []
    for dt in (0.4, 0.2, 0.1):
        errors.append(np.linalg.norm(final_state(np.pi, dt) - reference))
        ratio = f"   ratio {errors[-2] / errors[-1]:5.1f}" if len(errors) > 1 else ""
        print(f"  dt = {dt:5.3f}   error {errors[-1]:.3e}{ratio}")
    ratios = [a / b for a, b in zip(errors, errors[1:], strict=False)]
    ok &= all(12 < r < 20 for r in ratios)

    print("\nchecks passed" if ok else "\nCHECKS FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
