"""Molecules built in: rotors, symmetric tops and vibrating rotors with their couplings to fields.

Everything is in atomic units: energies and rotational constants in hartree (convert with
``B_cm * units.cm_inv``), dipoles in e·a₀ (``units.debye``), polarisabilities in a₀³
(1 Å³ = 6.748 a₀³), fields in a.u. (``units.intensity_to_field``):

    >>> from trelvanic import molecules, units
    >>> n2 = molecules.LinearRotor(B=1.9896 * units.cm_inv, jmax=30)
    >>> psi0, weights = n2.thermal(5.0, spin_weights=(2, 1))   # ¹⁴N₂ at 5 K
    >>> psi0.shape                                             # 16 members, N = 961
    (16, 961)
    >>> observables = {"cos2": n2.cos2_theta, **n2.projectors("J")}

Builders
--------
``LinearRotor(B, jmax, D=0, dipole=0)``: |J, M>.
``SymmetricTop(A, B, jmax, kmax=None, D=0, DJK=0, DK=0, dipole=0)``: |J, K, M>, the dipole
along the symmetry axis.
``VibratingRotor(omega, B, vmax, jmax, anharmonicity=0, D=0, dipole=0, transition_dipole=0)``:
|v, J, M>, an anharmonic ladder with a vibrational transition dipole.
``AsymmetricTop(A, B, C, jmax, D=0, dipole=(μa, μb, μc), polarizability=(αaa, αbb, αcc))``:
|J, Ka, Kc, M>, the eigenstates of the rigid top (H0 diagonal), the polarisability also as a
3×3 tensor in the a, b, c frame.

The linear rotor, symmetric top and vibrating rotor take ``polarizability=(α∥, α⊥)``.

Each has ``H0`` (diagonal, hartree), ``energies``, the quantum numbers of each basis state as
arrays (``J``, ``M``, and ``K`` or ``v``), ``index(J=…, M=…)``, ``projectors(quantum_number)``
(the populations P(J)(t) as ``observables=``) and ``thermal(temperature_kelvin, …)`` →
``(psi0, weights)``, one basis state per member with Boltzmann × nuclear-spin weights and whole
levels kept together, so that the ensemble is isotropic. All operators are SciPy sparse arrays
(N, N).

Conventions
-----------
θ, φ are the polar angles of the molecular axis (the symmetry axis of a top) in the laboratory
frame, n = (sinθ·cosφ, sinθ·sinφ, cosθ). The states are spherical harmonics Y_JM (Wigner
functions for a top) with the Condon–Shortley phase: J₊ = J_x + i·J_y has real positive
elements, <J + 1, K, M| cosθ |J, K, M> > 0. Then n_x, cos²θ and cos³θ are real symmetric
matrices, n_y and n_x·n_y imaginary Hermitian ones. Products of direction cosines are exact
for every element kept by the cut at jmax (they are not products of the cut matrices).

``direction_cosine(F, g)`` is the rotation matrix element Φ_Fg, the cosine between the
laboratory axis F ("x", "y", "z") and the molecular axis g ("a", "b", "c"; a linear rotor has
"a", a symmetric top its symmetry axis, "a" if prolate and "c" if oblate), and
``direction_cosine_product("za", "za")`` its exact products (Φ_za², the alignment of a along z).

Operators: ``cos_theta``, ``sin_theta_cos_phi``, ``sin_theta_sin_phi`` (n_z, n_x, n_y);
``cos2_theta``, ``sin2_theta_cos2_phi``, ``sin2_theta_sin2_phi`` (n_z², n_x², n_y²),
``sin2_theta_sin_2phi`` (2·n_x·n_y), ``cos3_theta`` (n_z³); ``mux``, ``muy``, ``muz``, the
dipole times n_x, n_y, n_z.

Angular distributions
---------------------
``angular_operator(f)``: the matrix of any function ``f(theta, phi)`` of the axis direction
(vectorised over NumPy arrays), from Gauss–Legendre nodes in cosθ on each hemisphere times a
uniform φ grid, doubled until no element changes by more than ``accuracy`` (default 1e-6) of
max|f|: polynomials of the direction cosines come out exact to rounding, a bounded f with jumps
within the accuracy. ``cos2_theta_2d`` = n_z²/(n_y² + n_z²), the alignment a velocity-map image
shows (detector in the yz plane, viewed along x, polarisation along z; 1/2 when isotropic).
``legendre_moments((2, 4))`` → ``{"P2": …, "P4": …}``, the operators P_k(cosθ) as
``observables=``. ``angular_density(states, theta, phi=None, weights=None)``: P(θ, φ) per
steradian of states or a weighted ensemble (φ-averaged without ``phi``);
``trelvanic.plotting.plot_angular_distribution`` and ``plot_polar_density`` draw P(θ, t).

Constants above 1e-2 hartree (2195 cm⁻¹, far above any molecule's) give a
``trelvanic.UnitsWarning``: they were most likely given in cm⁻¹.

Couplings
---------
``rotor.couplings(polarization="z" | "xy", averaged=True | False)`` gives the whole set of
operators from the dipole and polarisability given at construction, and
``pulse.controls(dt, steps, polarization=…, averaged=…)`` their controls under the same names::

    >>> G = trelvanic.ControlHamiltonian(rotor.H0, rotor.couplings("xy"))      # doctest: +SKIP
    >>> G.propagate(psi0, pulse.controls(dt, steps, "xy"), dt, weights=weights)  # doctest: +SKIP

"z" (a linear field along the quantisation axis, which keeps M): averaged {"E0^2"},
instantaneous {"Ez", "Ez^2"}; "xy" (any ellipticity): averaged {"Sxx", "Syy", "Sxy"},
instantaneous {"Ex", "Ey", "Ex^2", "Ey^2", "ExEy"}. They are the forms below; for an
asymmetric top α_FG = Σ_gh α_gh·Φ_Fg·Φ_Gh, less −½·αcc·|E|², which shifts every level alike.

With ``trelvanic.ControlHamiltonian(H0, couplings)``, H(t) = H0 + Σ_k u_k(t)·V_k: the sign of the
interaction sits in the operator V_k, the control u_k(t) is a field or a product of fields
sampled on the half-step grid. With ``trelvanic.Hamiltonian(H0, mux, muy)``,
H(t) = H0 − Ex(t)·mux − Ey(t)·muy.

Permanent dipole, field E(t): −μ·E. V = −muz with u = E_z(t); for a field in the xy plane
``Hamiltonian(H0, rotor.mux, rotor.muy)`` with the pulse's (Ex, Ey) as they come.

Polarisability, α∥ and α⊥ along and across the axis, Δα = α∥ − α⊥: the energy −½·E·α·E, of
which −½·α⊥·|E|² shifts every level alike and is left out:

- linear polarisation along z, instantaneous: V = −(Δα/2)·cos2_theta, u = E_z(t)².
- linear polarisation along z, averaged over the optical cycle of E_z = E0(t)·cos(ωt + …):
  V = −(Δα/4)·cos2_theta, u = E0(t)² = ``pulse.sample_intensity(dt, steps)``. Off resonance,
  with many cycles under the envelope, this is the usual form of nonresonant alignment.
- fields in the xy plane, instantaneous: V_xx = −(Δα/2)·sin2_theta_cos2_phi with u = Ex²,
  V_yy = −(Δα/2)·sin2_theta_sin2_phi with u = Ey², V_xy = −(Δα/2)·sin2_theta_sin_2phi with
  u = Ex·Ey.
- fields in the xy plane, cycle-averaged: the same operators with −Δα/4 in place of −Δα/2 and
  u = (Sxx, Syy, Sxy) = ``pulse.sample_intensity_tensor(dt, steps)``, S_ij = 2·<E_i·E_j>
  over a cycle (a circular pulse of amplitude E0 per component has Sxx = Syy = E0², Sxy = 0).

For a single linearly polarised pulse put the quantisation axis z along its polarisation: the
couplings then keep M. The field along z is then the pulse's Ex at ``angle=0``.

Hyperpolarisability (β∥ = β_zzz, β⊥ = β_zxx in the molecular frame), linear polarisation along
z: −(1/6)·Σβ_ijk·E_i·E_j·E_k = −(E_z³/6)·[(β∥ − 3·β⊥)·cos³θ + 3·β⊥·cosθ], so
V = −((β∥ − 3·β⊥)·cos3_theta + 3·β⊥·cos_theta)/6 with u = E_z(t)³, or, averaged over a
cycle of a two-colour field E1·cos ωt + E2·cos(2ωt + φ), u = (3/4)·E1²·E2·cos φ.
"""

from trelvanic.molecules._asymmetric import AsymmetricTop
from trelvanic.molecules._relaxation import collisional_relaxation
from trelvanic.molecules._rotor import LinearRotor, SymmetricTop
from trelvanic.molecules._vibrating import VibratingRotor

__all__ = [
    "AsymmetricTop", "LinearRotor", "SymmetricTop", "VibratingRotor", "collisional_relaxation"
]
