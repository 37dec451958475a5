"""Couplings by polarisation: the operators of ``rotor.couplings`` against the tensor form
−½·E·α·E − μ·E, and the dynamics they give against the invariances of a rotating molecule."""

import itertools
import math

import numpy as np
import pytest

import trelvanic
from trelvanic import molecules, pulses, units

SETTINGS = list(itertools.product(("z", "xy"), (True, False)))
# name → (laboratory axes, factor of α_FG) of the polarisability terms.
QUADRATIC = {"E0^2": ("zz", -1 / 4), "Ez^2": ("zz", -1 / 2), "Sxx": ("xx", -1 / 4),
             "Syy": ("yy", -1 / 4), "Sxy": ("xy", -1 / 2), "Ex^2": ("xx", -1 / 2),
             "Ey^2": ("yy", -1 / 2), "ExEy": ("xy", -1.0)}
DIPOLE = {"Ez": "z", "Ex": "x", "Ey": "y"}

TENSOR = np.array([[30.0, 1.5, -2.0], [1.5, 22.0, 0.7], [-2.0, 0.7, 15.0]])
TOPS = {
    "diagonal": dict(polarizability=(30.0, 22.0, 15.0), dipole=(0.0, 0.7, 0.0)),
    "tensor": dict(polarizability=TENSOR, dipole=(0.4, -0.3, 0.2)),
}


@pytest.mark.parametrize("moments", TOPS.values(), ids=TOPS.keys())
@pytest.mark.parametrize(("polarization", "averaged"), SETTINGS)
def test_asymmetric_top_couplings_are_the_tensor_form_up_to_a_shift(moments, polarization,
                                                                    averaged):
    top = molecules.AsymmetricTop(A=3e-5, B=1.6e-5, C=1.1e-5, jmax=3, **moments)
    alpha = np.array(np.diag(moments["polarizability"]) if np.ndim(moments["polarizability"])
                     == 1 else moments["polarizability"])
    couplings = top.couplings(polarization, averaged)
    assert set(couplings) == set(pulses.Pulse(1.0, 0.05, pulses.Sin2(10.0)).controls(
        1.0, 2, polarization=polarization, averaged=averaged))
    identity = np.eye(top.dimension)
    for name, V in couplings.items():
        assert abs(V - V.conj().T).max() < 1e-15, name
        if name in DIPOLE:
            F = DIPOLE[name]
            expected = -sum(mu * top.direction_cosine(F, g).toarray()
                            for mu, g in zip(moments["dipole"], "abc", strict=True))
            np.testing.assert_allclose(V.toarray(), expected, atol=1e-14, err_msg=name)
            continue
        (F, G), factor = QUADRATIC[name]
        # The whole laboratory tensor α_FG = Σ_gh α_gh·Φ_Fg·Φ_Gh ...
        whole = sum(alpha[i, j] * top.direction_cosine_product(F + g, G + h).toarray()
                    for i, g in enumerate("abc") for j, h in enumerate("abc"))
        shift = V.toarray() - factor * whole
        # ... less −½·αcc·|E|², the same for every level: a multiple of the identity.
        np.testing.assert_allclose(shift, -factor * alpha[2, 2] * identity * (F == G),
                                   atol=1e-13, err_msg=name)
        assert abs(V).max() > 0.5


@pytest.mark.parametrize(
    "make",
    [lambda: molecules.LinearRotor(B=1e-5, jmax=4, dipole=0.5, polarizability=(20.0, 12.0)),
     lambda: molecules.SymmetricTop(A=1e-5, B=2e-5, jmax=4, dipole=0.5,
                                    polarizability=(20.0, 12.0)),
     lambda: molecules.VibratingRotor(omega=1e-2, B=1e-5, vmax=1, jmax=3, dipole=0.5,
                                      transition_dipole=0.1, polarizability=(20.0, 12.0))],
    ids=["linear", "oblate-top", "vibrating"],
)
def test_one_axis_couplings_are_the_documented_forms(make):
    rotor = make()
    anisotropy = 8.0
    expected = {
        ("z", True): {"E0^2": -anisotropy / 4 * rotor.cos2_theta},
        ("z", False): {"Ez": -rotor.muz, "Ez^2": -anisotropy / 2 * rotor.cos2_theta},
        ("xy", True): {"Sxx": -anisotropy / 4 * rotor.sin2_theta_cos2_phi,
                       "Syy": -anisotropy / 4 * rotor.sin2_theta_sin2_phi,
                       "Sxy": -anisotropy / 4 * rotor.sin2_theta_sin_2phi},
        ("xy", False): {"Ex": -rotor.mux, "Ey": -rotor.muy,
                        "Ex^2": -anisotropy / 2 * rotor.sin2_theta_cos2_phi,
                        "Ey^2": -anisotropy / 2 * rotor.sin2_theta_sin2_phi,
                        "ExEy": -anisotropy / 2 * rotor.sin2_theta_sin_2phi},
    }
    for (polarization, averaged), operators in expected.items():
        couplings = rotor.couplings(polarization=polarization, averaged=averaged)
        assert list(couplings) == list(operators)
        for name, V in couplings.items():
            np.testing.assert_allclose(V.toarray(), operators[name].toarray(), atol=1e-15,
                                       err_msg=name)
    axis = next(iter(rotor._axes))
    assert abs(rotor.direction_cosine("z", axis) - rotor.cos_theta).max() == 0


def average_trace(rotor, psi0, weights, pulse, observables, polarization, averaged, dt, steps):
    G = trelvanic.ControlHamiltonian(rotor.H0, rotor.couplings(polarization, averaged))
    result = G.propagate(psi0, pulse.controls(dt, steps, polarization, averaged), dt,
                         method="dop853_interaction", rtol=1e-10, atol=1e-12, save_every=25,
                         observables=observables, weights=weights)
    return result.expect


def kick(angle=0.0, ellipticity=0.0, intensity=1.5e12, fwhm=60 * units.fs):
    envelope = pulses.Gaussian(fwhm=fwhm)
    return pulses.Pulse(amplitude=float(units.intensity_to_field(intensity)), frequency=0.057,
                        envelope=envelope, center=envelope.extent, angle=angle,
                        ellipticity=ellipticity)


def test_a_symmetric_limit_asymmetric_top_aligns_as_the_symmetric_top():
    A, B, alpha = 2e-5, 1e-5, (20.0, 12.0)
    top = molecules.AsymmetricTop(A=A, B=B, C=B, jmax=6, polarizability=(*alpha, alpha[1]))
    symmetric = molecules.SymmetricTop(A=A, B=B, jmax=6, polarizability=alpha)
    pulse = kick()
    dt = 4 * units.fs
    steps = math.ceil((pulse.end + 3 * units.ps) / dt)
    traces = []
    for rotor in (top, symmetric):
        psi0, weights = rotor.thermal(1.5, cutoff=1e-12)
        traces.append(average_trace(rotor, psi0, weights, pulse, {"a": rotor.cos2_theta}, "z",
                                    True, dt, steps)["a"])
    assert np.ptp(traces[1]) > 0.05
    np.testing.assert_allclose(traces[0], traces[1], atol=1e-8)


@pytest.mark.parametrize("averaged", [True, False], ids=["averaged", "instantaneous"])
def test_alignment_along_x_by_an_x_polarised_pulse_equals_along_z_by_a_z_polarised_one(
        averaged):
    top = molecules.AsymmetricTop(A=3e-5, B=1.6e-5, C=1.1e-5, jmax=5, dipole=(0.3, 0.0, 0.0),
                                  polarizability=(30.0, 22.0, 15.0))
    psi0, weights = top.thermal(4.0)
    pulse = kick(fwhm=40 * units.fs)
    dt = 0.5 if not averaged else 4 * units.fs
    steps = math.ceil((pulse.end + 1.5 * units.ps) / dt)
    along = {F: {g: top.direction_cosine_product(F + g, F + g) for g in "ab"} for F in "xz"}
    z = average_trace(top, psi0, weights, pulse, along["z"], "z", averaged, dt, steps)
    x = average_trace(top, psi0, weights, pulse, along["x"], "xy", averaged, dt, steps)
    for g in "ab":
        assert np.ptp(z[g]) > 0.02
        np.testing.assert_allclose(x[g], z[g], atol=1e-8, err_msg=g)


def test_cycle_averaged_and_instantaneous_couplings_agree_off_resonance():
    """Many optical cycles under the envelope: the averaged coupling (−¼·E0²) gives the
    dynamics of the instantaneous one (−½·E_z²); a factor two wrong in either would not."""
    top = molecules.AsymmetricTop(A=3e-5, B=1.6e-5, C=1.1e-5, jmax=5,
                                  polarizability=(30.0, 22.0, 15.0))
    psi0, weights = top.thermal(4.0)
    pulse = kick(fwhm=40 * units.fs)
    dt = 0.5
    steps = math.ceil((pulse.end + 1.5 * units.ps) / dt)
    observables = {"a": top.cos2_theta}
    averaged = average_trace(top, psi0, weights, pulse, observables, "z", True, dt, steps)["a"]
    instantaneous = average_trace(top, psi0, weights, pulse, observables, "z", False, dt,
                                  steps)["a"]
    assert np.ptp(averaged) > 0.02
    np.testing.assert_allclose(instantaneous, averaged, atol=2e-5)


def test_pulse_controls():
    pulse = kick(angle=math.pi / 3)
    dt = 2.0
    steps = pulse.steps(dt)
    Ex, Ey = pulse.sample(dt, steps)
    z = pulse.controls(dt, steps, polarization="z", averaged=False)
    # The field along the polarisation, whatever its angle from x.
    np.testing.assert_allclose(z["Ez"] ** 2, Ex**2 + Ey**2, rtol=1e-12, atol=1e-30)
    np.testing.assert_allclose(z["Ez^2"], z["Ez"] ** 2, rtol=1e-15)
    assert np.abs(z["Ez"]).max() > 0.5 * pulse.amplitude
    # Pulses along one line, in either sense, are one linear field.
    antiparallel = pulse + kick(angle=pulse.angle + math.pi).delayed(10.0)
    np.testing.assert_allclose(
        antiparallel.controls(dt, steps, "z", True)["E0^2"],
        antiparallel.sample_intensity(dt, steps), rtol=1e-15)
    xy = kick(ellipticity=0.4).controls(dt, steps, polarization="xy", averaged=False)
    np.testing.assert_allclose(xy["ExEy"], xy["Ex"] * xy["Ey"], rtol=1e-15)
    refused = {
        "ellipticity 0.4: use polarization='xy'": kick(ellipticity=0.4),
        "their angles differ": pulse + kick(angle=0.0),
    }
    for match, field in refused.items():
        with pytest.raises(ValueError, match=match):
            field.controls(dt, steps, polarization="z")
    with pytest.raises(ValueError, match="polarization must be 'z' or 'xy', got 'x'"):
        pulse.controls(dt, steps, polarization="x")
    with pytest.raises(TypeError, match="averaged must be True"):
        pulse.controls(dt, steps, averaged="yes")
    rotor = molecules.LinearRotor(B=1e-5, jmax=2)
    with pytest.raises(ValueError, match="polarization must be 'z'"):
        rotor.couplings("x")
    with pytest.raises(TypeError, match=r"polarizability must be a pair \(α∥, α⊥\)"):
        molecules.LinearRotor(B=1e-5, jmax=2, polarizability=3.0)


def test_an_elliptical_pulse_turned_about_z_turns_the_3d_alignment_with_it():
    """The a axis follows the major axis e = (cos φ, sin φ, 0), the b axis the minor one: the
    alignment along e and e⊥ by a pulse at angle φ is that along x and y at angle 0."""
    top = molecules.AsymmetricTop(A=3e-5, B=1.6e-5, C=1.1e-5, jmax=5,
                                  polarizability=(30.0, 22.0, 15.0))
    psi0, weights = top.thermal(4.0)
    dt = 4 * units.fs
    angle = math.pi / 3
    c, s = math.cos(angle), math.sin(angle)

    def along(direction, g):
        (u, v) = direction
        return (u**2 * top.direction_cosine_product("x" + g, "x" + g)
                + v**2 * top.direction_cosine_product("y" + g, "y" + g)
                + 2 * u * v * top.direction_cosine_product("x" + g, "y" + g))

    traces = []
    for turn, major, minor in ((0.0, (1, 0), (0, 1)), (angle, (c, s), (-s, c))):
        pulse = kick(angle=turn, ellipticity=0.6, intensity=3e12, fwhm=40 * units.fs)
        steps = math.ceil((pulse.end + 1.5 * units.ps) / dt)
        traces.append(average_trace(top, psi0, weights, pulse,
                                    {"a": along(major, "a"), "b": along(minor, "b")}, "xy", True,
                                    dt, steps))
    for g in "ab":
        assert np.ptp(traces[0][g]) > 0.01
        np.testing.assert_allclose(traces[1][g], traces[0][g], atol=1e-8, err_msg=g)
