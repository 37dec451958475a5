"""The couplings of a rotor to a laser field, by polarisation, from its dipole and
polarisability: the operators V_k of H(t) = H0 + Σ_k u_k(t)·V_k whose controls u_k are what
``pulse.controls(dt, steps, polarization=…, averaged=…)`` samples under the same names.

The energy of a molecule in a field E is −μ·E − ½·E·α·E, with μ_F = Σ_g μ_g·Φ_Fg and
α_FG = Σ_gh α_gh·Φ_Fg·Φ_Gh in the laboratory frame (Φ the direction cosines, g, h the
molecule's axes). The part of α that is a multiple λ of the identity gives −½·λ·|E|², the same
for every level, and is left out: λ = α⊥ of a linear rotor or symmetric top, α_cc of an
asymmetric top.
"""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from trelvanic.molecules._arguments import real

POLARIZATIONS = ("z", "xy")

# name → (laboratory axes F, G of α_FG, factor); the dipole terms are −μ_F.
_QUADRATIC = {
    ("z", True): {"E0^2": ("zz", -0.25)},
    ("z", False): {"Ez^2": ("zz", -0.5)},
    ("xy", True): {"Sxx": ("xx", -0.25), "Syy": ("yy", -0.25), "Sxy": ("xy", -0.5)},
    ("xy", False): {"Ex^2": ("xx", -0.5), "Ey^2": ("yy", -0.5), "ExEy": ("xy", -1.0)},
}
_DIPOLE = {"z": {"Ez": "z"}, "xy": {"Ex": "x", "Ey": "y"}}


def check_polarization(polarization, averaged):
    """``(polarization, averaged)`` checked: "z" or "xy", and a bool."""
    if polarization not in POLARIZATIONS:
        raise ValueError(f"polarization must be 'z' (a linear field along the quantisation axis) "
                         f"or 'xy' (any field in the xy plane), got {polarization!r}")
    if not isinstance(averaged, bool | np.bool_):
        raise TypeError(f"averaged must be True (cycle-averaged) or False (instantaneous), got "
                        f"{averaged!r}")
    return polarization, bool(averaged)


def field_couplings(dipole_along, polarizability_along, polarization, averaged):
    """``{name: V}`` for ``polarization`` and ``averaged``: ``dipole_along(F)`` is the dipole
    operator μ_F and ``polarizability_along(F, G)`` the anisotropic α_FG (N, N)."""
    polarization, averaged = check_polarization(polarization, averaged)
    couplings = {}
    if not averaged:
        # Averaged over a cycle the dipole term vanishes.
        for name, axis in _DIPOLE[polarization].items():
            couplings[name] = sp.csr_array(-dipole_along(axis))
    for name, (axes, factor) in _QUADRATIC[polarization, averaged].items():
        couplings[name] = sp.csr_array(factor * polarizability_along(*axes))
    return couplings


def polarizability_pair(value):
    """(α∥, α⊥) of a linear rotor or symmetric top, a.u. (a₀³)."""
    if not isinstance(value, tuple | list) or len(value) != 2:
        raise TypeError("polarizability must be a pair (α∥, α⊥) in a₀³, along and across the "
                        f"axis, got {value!r}")
    return tuple(real("polarizability", v) for v in value)


def polarizability_tensor(value):
    """The 3×3 polarisability in the a, b, c frame, a.u. (a₀³), from (αaa, αbb, αcc) or a
    symmetric 3×3 tensor."""
    try:
        tensor = np.array(value, dtype=float)
    except (TypeError, ValueError):
        tensor = None
    if tensor is not None and tensor.shape == (3,):
        tensor = np.diag(tensor)
    if tensor is None or tensor.shape != (3, 3):
        raise TypeError("polarizability must be (αaa, αbb, αcc) or a 3×3 tensor in the a, b, c "
                        f"frame, in a₀³, got {value!r}")
    if not np.all(np.isfinite(tensor)):
        raise ValueError("polarizability must be finite")
    if not np.array_equal(tensor, tensor.T):
        raise ValueError("polarizability must be a symmetric tensor")
    return tensor
