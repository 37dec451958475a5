"""Impulsive alignment of a thermal N2 ensemble: the <cos^2 theta> trace over 10 ps after a
short nonresonant pulse, trelvanic against its peers at matched accuracy: SciPy's DOP853 in a
hand-written interaction picture, QuTiP 5's sesolve and dynamiqs' sesolve.

The rigid rotor |J, M> with J <= 24 (N = 625), H0 = B J(J + 1), driven by a linearly polarised
(z) Gaussian pulse far from any resonance. Averaged over the optical cycle the pulse acts
through the polarisability anisotropy alone:

    V(t) = -(d_alpha / 4) E0(t)^2 cos^2 theta

with E0(t) the field envelope (the isotropic part shifts every level alike and is left out).
trelvanic writes H(t) = H0 - Ex(t) mux - Ey(t) muy, so the study passes Ex = E0(t)^2 and
mux = (d_alpha / 4) cos^2 theta, with Ey and muy zero.

The rotor, cos^2 theta (exact up to J = jmax) and the thermal ensemble come from
trelvanic.molecules.LinearRotor.

The ensemble: whole J levels of the rotational temperature's Boltzmann distribution times the
nuclear-spin weights of 14N2 (even J : odd J = 2 : 1), the most populated per state first,
until the levels left out hold less than 1e-4 of the population (at 5 K: J <= 3, 16 members).
The observable: the weighted ensemble <cos^2 theta> every 19 fs from t = 0 to 10 ps after the
pulse. Every peer's trace is compared, point by point, with a reference run; the error of a run
is the largest difference over all save points, and each peer runs at the settings that reach
1e-6: RK4 at the fewest steps, the adaptive methods (trelvanic's with atol = rtol / 100, the
peers' with atol = rtol / 100 and with atol = rtol) at the loosest rtol of a half-decade ladder
that does. trelvanic runs each member on the (M, parity) block of its |J, M> (a z-polarised
pulse keeps both), the members of a block in one engine call with steps of their own; its H
applications per member count each call's applications once for every member of the call.

Times are medians of interleaved repeats, each after an untimed call of the same peer, one
thread, wall clock and process CPU time, the whole call included (field samples, spline or
coefficient set-up, observables). The full run pins itself to one core: JAX sizes its thread
pools to the cores it may use, and on a machine of many cores dynamiqs then spends more CPU
than wall time and runs slower than on one. dynamiqs is timed after JAX has compiled its solve
(the tuning runs compile it; the first call's time is reported apart), its operators built once
outside the timed call so that the compiled solve is reused.

    python benchmarks/bench_alignment.py [--quick] [--repeats R]
"""

import harness

# Before NumPy and the modules load their threading runtimes.
harness.one_thread()

import argparse  # noqa: E402
import math  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.constants as constants  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from harness import log  # noqa: E402
from peers import DynamiqsSchrodinger, scipy_interaction_trace  # noqa: E402
from workloads import SymmetryBlocks, block_layout  # noqa: E402

import trelvanic  # noqa: E402
from trelvanic import molecules, pulses, units  # noqa: E402

# 14N2 in its ground state.
ROTATIONAL_CONSTANT_CM = 1.989581  # B_0
# alpha_parallel - alpha_perpendicular in atomic units (a0^3 = 0.148185 A^3): 4.6 a.u. is
# 0.68 A^3, the anisotropy of about 0.7 A^3 quoted for N2.
POLARIZABILITY_ANISOTROPY = 4.6
# Nuclear spin statistics of 14N2 (I = 1, bosons): ortho (even J) 6, para (odd J) 3.
SPIN_WEIGHTS = (2.0, 1.0)

JMAX = 24
TEMPERATURE = 5.0  # K
PEAK_INTENSITY = 5e13  # W/cm^2
FWHM_FS = 100.0  # of the intensity
SAVE_INTERVAL_FS = 19.0
TRACE_PS = 10.0  # saved after the pulse
# Levels are added to the ensemble until those left out hold less than this share.
NEGLECTED_SHARE = 1e-4

TARGET = 1e-6
# Grid steps per save interval for the adaptive methods: the field is sampled every half step
# (0.3 fs), and the spline of E0^2 through the samples differs from E0^2 by 2e-11 of its peak.
SAMPLES = 32
REFERENCE_SAMPLES = 128
REFERENCE_RTOL = 1e-12
# The reference is checked against RK4 with this many steps per save interval (dt = 148 as:
# error about 1e-10 on the trace).
CHECK_RK4_STEPS = 128
# The quick run's settings: RK4's error about 1e-10, and ten times the tolerance the full study
# settles on (1e-6 for 16 members), so that the check has a margin.
QUICK_RK4_STEPS = 128
QUICK_RTOL = 1e-7
# SciPy's interaction picture in the quick run: a tenth of the error the full study allows.
QUICK_SCIPY_RTOL = 1e-8
QUTIP_METHODS = ("adams", "vern7", "vern9", "dop853")
# QuTiP's data layers as the table names them.
LAYOUTS = {"CSR": "CSR", "DIA": "DIA in (M, J) order"}
# The peers' atol as a multiple of rtol: both are tried, as a user tuning them would.
ATOL_RATIOS = (1e-2, 1.0)


class Study:
    """The rotor, the pulse, the ensemble and the save grid t_k = k * interval."""

    def __init__(self, jmax=JMAX, temperature=TEMPERATURE, trace_ps=TRACE_PS,
                 neglected=NEGLECTED_SHARE, fwhm_fs=FWHM_FS, intensity=PEAK_INTENSITY):
        self.jmax, self.temperature, self.fwhm_fs, self.intensity = (
            jmax, temperature, fwhm_fs, intensity)
        self.rotor = molecules.LinearRotor(B=ROTATIONAL_CONSTANT_CM * units.cm_inv, jmax=jmax)
        self.J, self.N = self.rotor.J, self.rotor.dimension
        self.cos2 = self.rotor.cos2_theta
        self.coupling = POLARIZABILITY_ANISOTROPY / 4 * self.cos2
        self.H0 = self.rotor.H0
        self.hamiltonian = trelvanic.Hamiltonian(self.H0, self.coupling,
                                                 sp.csr_array((self.N, self.N)))

        # Ensemble: whole levels, heaviest per state first.
        self.psi0, self.weights = self.rotor.thermal(temperature, spin_weights=SPIN_WEIGHTS,
                                                     cutoff=neglected)
        members = np.argmax(np.abs(self.psi0), axis=1)
        self.levels = np.unique(self.J[members])
        kT = constants.k * temperature / constants.physical_constants["Hartree energy"][0]
        boltzmann = (np.where(self.J % 2 == 0, *SPIN_WEIGHTS)
                     * np.exp(-self.rotor.energies / kT))
        self.neglected = 1 - boltzmann[members].sum() / boltzmann.sum()

        # Pulse: the envelope from 1e-6 of its peak (t = 0) to 1e-6 again; saves every
        # interval from t = 0 to at least trace_ps after the pulse.
        self.envelope = pulses.Gaussian(fwhm=fwhm_fs * units.fs)
        self.center = self.envelope.extent
        self.peak_field = float(units.intensity_to_field(intensity))
        self.rate = 4 * math.log(2) / (fwhm_fs * units.fs) ** 2  # E0^2 ~ exp(-rate t^2)
        self.interval = SAVE_INTERVAL_FS * units.fs
        self.intervals = math.ceil((2 * self.center + trace_ps * units.ps) / self.interval)
        self.save_times = self.interval * np.arange(self.intervals + 1)

    def intensity_profile(self, t):
        """E0(t)^2 in a.u.: the square of the field envelope."""
        return (self.peak_field * self.envelope(np.asarray(t) - self.center)) ** 2

    def intensity_at(self, t, exp=math.exp):
        """E0(t)^2 at one time, as a peer's coefficient function writes it (`exp` from the
        peer's array library)."""
        return self.peak_field**2 * exp(-self.rate * (t - self.center) ** 2)

    def by_m_then_j(self):
        """The basis order by (M, J): cos^2 theta keeps M and moves J by 0 or 2, so in this
        order its stored entries lie on the diagonals 0 and +-2 alone."""
        return np.lexsort((self.J, self.rotor.M))

    def members(self, count):
        """The study restricted to its `count` heaviest members (weights renormalised)."""
        heaviest = np.sort(np.argsort(-self.weights, kind="stable")[:count])
        return self.psi0[heaviest], self.weights[heaviest] / self.weights[heaviest].sum()

    def describe(self):
        kick = (POLARIZABILITY_ANISOTROPY / 4 * self.peak_field**2 * self.fwhm_fs * units.fs
                * math.sqrt(math.pi / (4 * math.log(2))))
        anisotropy_a3 = POLARIZABILITY_ANISOTROPY * (constants.physical_constants[
            "Bohr radius"][0] / constants.angstrom) ** 3
        return [
            f"rotor: J <= {self.jmax}, N = {self.N}, B = {ROTATIONAL_CONSTANT_CM} cm^-1 "
            f"(revival {1 / (2 * ROTATIONAL_CONSTANT_CM * constants.c * 100) / 1e-12:.2f} ps), "
            f"d_alpha = {POLARIZABILITY_ANISOTROPY} a.u. ({anisotropy_a3:.3f} A^3)",
            f"pulse: {self.intensity:.2g} W/cm^2 (E0 = {self.peak_field:.4f} a.u.), FWHM "
            f"{self.fwhm_fs:g} fs, peak at {self.center / units.fs:.0f} fs, kick "
            f"(d_alpha/4) int E0^2 dt = {kick:.2f}",
            f"ensemble: {self.temperature:g} K, J in {self.levels.tolist()}, "
            f"{len(self.weights)} members, {self.neglected:.1e} of the population left out",
            f"trace: {len(self.save_times)} save points every {SAVE_INTERVAL_FS:g} fs to "
            f"{self.save_times[-1] / units.ps:.3f} ps",
        ]


def trelvanic_trace(study, psi0, weights, method, per_save, rtol=None):
    """The weighted <cos^2 theta> trace and the Result; `per_save` grid steps per save
    interval (the RK4 step, or the field sampling of the adaptive methods)."""
    dt = study.interval / per_save
    steps = study.intervals * per_save
    Ex = study.intensity_profile(pulses.half_step_times(dt, steps))
    tolerances = {} if method == "rk4" else {"rtol": rtol, "atol": rtol * 1e-2}
    result = study.hamiltonian.propagate(
        psi0, Ex, np.zeros_like(Ex), dt, save_times=study.save_times,
        observables={"cos2": study.cos2}, weights=weights, threads=1, method=method,
        **tolerances)
    return result.expect["cos2"], result


def applications_per_member(study, psi0, weights, method, per_save, rtol):
    """H applications summed over the members: the engine runs the members that share symmetry
    blocks in one call, whose applications each cover its members, and a Result sums the
    calls' counts; each call is therefore run on its own here and counted once per member."""
    groups = SymmetryBlocks(study.H0, study.coupling).groups(psi0) or [(slice(None), None)]
    total = 0
    for members, _ in groups:
        share = weights[members] / weights[members].sum()
        _, result = trelvanic_trace(study, psi0[members], share, method, per_save, rtol)
        total += result.h_applications * len(share)
    return total


def qutip_trace(study, psi0, weights, setup, counter=None):
    """The weighted trace from QuTiP: one SESolver, one run per member.
    setup: (method, rtol, atol, coefficient, layout), rtol None for QuTiP's own tolerances;
    coefficient "spline" (QuTiP's cubic spline of the samples trelvanic reads) or "function" (a
    Python function of the smooth envelope); layout "CSR" (the operators as sparse rows, the
    basis as the rotor orders it) or "DIA" (QuTiP's diagonal storage, the basis ordered by
    (M, J)). counter: a list whose first item counts the evaluations of H (through a Python
    function around the coefficient, so slower)."""
    method, rtol, atol, coefficient, layout = setup
    import qutip

    if layout == "DIA":
        order = study.by_m_then_j()
        psi0 = psi0[:, order]

        def operator(matrix):
            return qutip.Qobj(matrix[order][:, order]).to("Dia")
    else:
        def operator(matrix):
            return qutip.Qobj(matrix).to("CSR")

    if coefficient == "spline":
        dt = study.interval / SAMPLES
        t = pulses.half_step_times(dt, study.intervals * SAMPLES)
        E2 = qutip.coefficient(study.intensity_profile(t), tlist=t)
    else:
        E2 = study.intensity_at

    if counter is not None:
        inner = E2

        def E2(t):
            counter[0] += 1
            return inner(t)

    H = qutip.QobjEvo([operator(study.H0), [operator(-study.coupling), E2]])
    options = {"method": method, "nsteps": 10**8, "progress_bar": "", "store_states": False}
    if rtol is not None:
        options.update(rtol=rtol, atol=atol)
    solver = qutip.SESolver(H, options=options)
    cos2 = operator(study.cos2)
    trace = np.zeros(len(study.save_times))
    for psi, w in zip(psi0, weights, strict=True):
        result = solver.run(qutip.Qobj(psi).to("Dense"), study.save_times, e_ops=[cos2])
        trace += w * np.real(result.expect[0])
    return trace


def scipy_trace(study, psi0, weights, rtol, atol):
    """The weighted trace and the number of right-hand sides from the SciPy script in the
    interaction picture, the field a function of the smooth envelope."""
    return scipy_interaction_trace(study.H0, -study.coupling, study.intensity_at, psi0,
                                   weights, study.save_times, study.cos2, rtol, atol)


def dynamiqs_solver(study):
    """dynamiqs on the (M, J) order, where its DIA layout stores three diagonals."""
    import jax.numpy as jnp

    order = study.by_m_then_j()
    solver = DynamiqsSchrodinger(
        study.H0[order][:, order], -study.coupling[order][:, order],
        lambda t: study.intensity_at(t, jnp.exp), study.cos2[order][:, order],
        study.save_times)
    return lambda psi0, weights, rtol, atol: solver.trace(psi0[:, order], weights, rtol, atol)


def error(trace, reference):
    return float(np.max(np.abs(trace - reference)))


def loosest_tolerance(run, loosest, target=TARGET, tightest=1e-12):
    """The loosest rtol (atol 100 x smaller) on a half-decade ladder from `loosest` whose error
    and that of the next rung down both meet the target: at loose tolerances the error of a
    few steps through the pulse does not fall steadily, and one lucky rung is not a setting.
    Returns (rtol, error), or (None, error at the tightest) when no rung qualifies."""
    rungs = loosest * 10.0 ** (-0.5 * np.arange(int(2 * np.log10(loosest / tightest)) + 1))
    errors = []
    for rung in rungs:
        errors.append(run(rung))
        if len(errors) >= 2 and max(errors[-2:]) <= target:
            return rungs[len(errors) - 2], errors[-2]
    return None, errors[-1]


def finest_steps(run, start, target=TARGET, tries=6):
    """RK4's fewest grid steps per save interval whose error is below target (error ~ dt^4)."""
    best, per_save = None, start
    for _ in range(tries):
        err = run(per_save)
        if err <= target and (best is None or per_save < best[0]):
            best = (per_save, err)
        if 0.2 * target <= err <= target:
            break
        per_save = max(1, math.ceil(per_save * (err / (0.6 * target)) ** 0.25))
    if best is None:
        raise RuntimeError(f"no RK4 step met {target:g}")
    return best


def median_times(calls, repeats):
    """Interleaved repeats: {name: (median wall s, median CPU s)}. Each timed call follows an
    untimed one of the same peer, so that none pays for the memory the one before it left:
    where the kernel backs large arrays with huge pages, a peer that saves its states in large
    arrays otherwise waits for the kernel to compact the memory another peer fragmented."""
    times = harness.median_times(calls, repeats, before=calls)
    return {name: (t.wall, t.cpu) for name, t in times.items()}


def quick(study):
    """Seconds, no QuTiP or dynamiqs: the isotropic start, the alignment, DOP853's dense output
    against RK4 on its own grid with exact field samples, and the interaction-picture method and
    the SciPy script at fixed tolerances within the target."""
    psi0, weights = study.members(4)
    reference, _ = trelvanic_trace(study, psi0, weights, "rk4", QUICK_RK4_STEPS)
    assert abs(reference[0] - 1 / 3) < 1e-12, reference[0]
    assert reference.max() > 0.5, f"the pulse does not align: peak {reference.max()}"
    tight = error(trelvanic_trace(study, psi0, weights, "dop853", SAMPLES, 1e-10)[0], reference)
    trace, result = trelvanic_trace(study, psi0, weights, "dop853_interaction", SAMPLES,
                                    QUICK_RTOL)
    err = error(trace, reference)
    scipy_err = error(scipy_trace(study, psi0, weights, QUICK_SCIPY_RTOL,
                                  1e-2 * QUICK_SCIPY_RTOL)[0], reference)
    print(f"peak <cos^2 theta> {reference.max():.4f}; against RK4 at dt "
          f"{study.interval / QUICK_RK4_STEPS / units.fs * 1000:.0f} as: dop853 at rtol 1e-10 "
          f"{tight:.1e}, dop853_interaction at rtol {QUICK_RTOL:g} {err:.1e} "
          f"({result.steps} steps), the SciPy script at rtol {QUICK_SCIPY_RTOL:g} "
          f"{scipy_err:.1e}")
    assert tight < 1e-8, tight
    assert err < TARGET, err
    assert scipy_err < TARGET, scipy_err


def full(study, repeats, with_qutip, with_dynamiqs):
    psi0, weights = study.psi0, study.weights
    start = time.perf_counter()
    reference, ref_result = trelvanic_trace(study, psi0, weights, "dop853_interaction",
                                            REFERENCE_SAMPLES, REFERENCE_RTOL)
    log(f"reference: {time.perf_counter() - start:.1f} s, {ref_result.steps} steps")
    # The basis is converged when the top levels stay empty.
    top = np.abs(ref_result.final_state[:, study.J > study.jmax - 5]) ** 2
    study.top_population = float(weights @ top.sum(axis=1))
    assert study.top_population < 1e-6, f"J > {study.jmax - 5} holds {study.top_population}"
    check, _ = trelvanic_trace(study, psi0, weights, "rk4", CHECK_RK4_STEPS)
    reference_spread = error(check, reference)
    log(f"reference against RK4: {reference_spread:.1e}")
    assert abs(reference[0] - 1 / 3) < 1e-12 and reference_spread < 1e-2 * TARGET

    rows = {}

    def trelvanic_row(method):
        rtol, err = loosest_tolerance(
            lambda r: error(trelvanic_trace(study, psi0, weights, method, SAMPLES, r)[0],
                            reference), 1e-4)
        if rtol is None:
            raise RuntimeError(f"{method} met the target at no tolerance (error {err:.1e})")
        _, result = trelvanic_trace(study, psi0, weights, method, SAMPLES, rtol)
        rows[method] = {
            "call": lambda: trelvanic_trace(study, psi0, weights, method, SAMPLES, rtol),
            "error": err,
            "applications": applications_per_member(study, psi0, weights, method, SAMPLES, rtol),
            "settings": f"rtol {rtol:.2g}, {result.steps} steps, {result.rejected_steps} rejected"}
        log(method, rows[method]["settings"], f"error {err:.1e}")

    trelvanic_row("dop853_interaction")
    trelvanic_row("dop853")
    per_save, err = finest_steps(
        lambda k: error(trelvanic_trace(study, psi0, weights, "rk4", k)[0], reference), 150)
    rows["rk4"] = {
        "call": lambda: trelvanic_trace(study, psi0, weights, "rk4", per_save),
        "error": err, "applications": 4 * per_save * study.intervals * len(weights),
        "settings": f"dt {study.interval / per_save / units.fs * 1000:.0f} as, "
        f"{per_save * study.intervals} steps"}
    log("rk4", rows["rk4"]["settings"], f"error {err:.1e}")

    versions = {"SciPy": scipy.__version__}

    def scipy_run(rtol, atol):
        trace, evaluations = scipy_trace(study, psi0, weights, rtol, atol)
        return trace, evaluations * len(weights), f"{evaluations} right-hand sides"

    tuned_peer_rows(rows, "SciPy DOP853, interaction picture", scipy_run, reference, 1e-4)

    if with_qutip:
        import qutip

        qutip_rows(study, reference, rows)
        versions["QuTiP"] = qutip.__version__

    if with_dynamiqs:
        import dynamiqs
        import jax

        solve = dynamiqs_solver(study)
        start = time.perf_counter()
        solve(psi0, weights, 1e-6, 1e-6)
        study.dynamiqs_first_call = time.perf_counter() - start
        log(f"dynamiqs: first call (compiles the solve) {study.dynamiqs_first_call:.1f} s")

        def dynamiqs_run(rtol, atol):
            trace, steps = solve(psi0, weights, rtol, atol)
            return trace, None, f"{steps:.0f} steps per member"

        tuned_peer_rows(rows, "dynamiqs Dopri8", dynamiqs_run, reference, 1e-4)
        versions["dynamiqs"] = f"{dynamiqs.__version__} (JAX {jax.__version__})"

    calls = {name: row["call"] for name, row in rows.items() if "call" in row}
    times = median_times(calls, repeats)
    for name, t in times.items():
        rows[name]["wall"], rows[name]["cpu"] = t
    report(study, rows, repeats, reference_spread, versions)


def tuned_peer_rows(rows, name, run, reference, loosest):
    """A peer at the loosest rtol of the ladder that meets the target, with atol = rtol / 100
    and with atol = rtol. run(rtol, atol) -> (trace, H applications summed over the members or
    None where the peer does not count them, a note on the steps)."""
    for ratio in ATOL_RATIOS:
        rtol, err = loosest_tolerance(
            lambda r, a=ratio: error(run(r, a * r)[0], reference), loosest)
        if rtol is None:
            log(f"{name}, atol {ratio:g} rtol: no tolerance met the target ({err:.1e})")
            continue
        atol = ratio * rtol
        _, applications, note = run(rtol, atol)
        rows[(name, ratio)] = {
            "call": lambda r=rtol, a=atol: run(r, a), "name": name, "error": err,
            "applications": applications,
            "settings": f"rtol {rtol:.2g}, atol {atol:.2g}, {note}"}
        log(name, rows[(name, ratio)]["settings"], f"error {err:.1e}")


def qutip_rows(study, reference, rows):
    """QuTiP as it comes (adams at its own tolerances), then every method at the tolerance that
    reaches the target, with atol = rtol / 100 and atol = rtol, on the spline coefficient and
    CSR; the fastest method's setting with the fewer H applications also with the function
    coefficient, and on the DIA layout in the (M, J) order (neither changes a step, only the
    cost of evaluating H). All of them timed."""
    psi0, weights = study.psi0, study.weights

    def add(setup, err):
        method, rtol, atol, coefficient, layout = setup
        count = [0]
        qutip_trace(study, psi0, weights, setup, count)
        tolerances = ("QuTiP's tolerances" if rtol is None else
                      f"rtol {rtol:.2g}, atol {atol:.2g}")
        name = "QuTiP defaults" if rtol is None else f"QuTiP {method}"
        rows[setup] = {"call": lambda: qutip_trace(study, psi0, weights, setup),
                       "name": name, "error": err, "applications": count[0],
                       "settings": f"{tolerances}, {coefficient}, {LAYOUTS[layout]}"}
        log(name, rows[setup]["settings"], f"error {err:.1e}, {count[0]} H applications")

    def run(setup):
        return error(qutip_trace(study, psi0, weights, setup), reference)

    defaults = ("adams", None, None, "spline", "CSR")
    add(defaults, run(defaults))
    tuned = []
    for method in QUTIP_METHODS:
        for atol_ratio in ATOL_RATIOS:
            rtol, err = loosest_tolerance(
                lambda r, m=method, a=atol_ratio: run((m, r, a * r, "spline", "CSR")), 1e-3)
            if rtol is None:
                log(f"QuTiP {method}, atol {atol_ratio:g} rtol: no tolerance met the target "
                    f"({err:.1e})")
                continue
            setup = (method, rtol, atol_ratio * rtol, "spline", "CSR")
            start = time.process_time()
            add(setup, err)
            tuned.append((time.process_time() - start, rows[setup]["applications"], setup))
    # One timing picks the method; the count of H applications, which no load on the machine
    # changes, picks its setting.
    fastest = min(tuned)[2][0]
    method, rtol, atol, _, _ = min((count, setup) for _, count, setup in tuned
                                   if setup[0] == fastest)[1]
    for variant in ((method, rtol, atol, "function", "CSR"), (method, rtol, atol, "spline", "DIA")):
        add(variant, run(variant))


def report(study, rows, repeats, reference_spread, versions):
    print("\n".join(study.describe()))
    print(f"population of J > {study.jmax - 5} after the pulse: {study.top_population:.1e}")
    print(f"trelvanic: {block_layout(SymmetryBlocks(study.H0, study.coupling), study.psi0)}")
    print(f"reference: dop853_interaction at rtol {REFERENCE_RTOL:g}, the field sampled every "
          f"{SAVE_INTERVAL_FS / REFERENCE_SAMPLES / 2:.3f} fs; against RK4 at dt "
          f"{study.interval / CHECK_RK4_STEPS / units.fs * 1000:.0f} as: {reference_spread:.1e}")
    peers = ", ".join(f"{name} {versions.get(name, 'not run')}"
                      for name in ("SciPy", "QuTiP", "dynamiqs"))
    print(f"{harness.machine()}, "
          f"{peers}; one thread on one core, {repeats} interleaved repeats (medians)")
    if "dynamiqs" in versions:
        print(f"dynamiqs timed after compilation: its first call took "
              f"{study.dynamiqs_first_call:.1f} s")
    base = rows["dop853_interaction"]
    print("\n| peer | settings | max error | H applications per member | wall s | CPU s | "
          "wall / IP | CPU / IP |")
    print("|---|---|---|---|---|---|---|---|")
    members = len(study.weights)
    for key, row in rows.items():
        applications = ("–" if row["applications"] is None
                        else f"{row['applications'] / members:.0f}")
        print(f"| {row.get('name', key)} | {row['settings']} | {row['error']:.1e} | "
              f"{applications} | {row['wall']:.3g} | {row['cpu']:.3g} | "
              f"{row['wall'] / base['wall']:.1f}× | {row['cpu'] / base['cpu']:.1f}× |")
    print()
    for peer in ("SciPy", "QuTiP", "dynamiqs"):
        at_target = [row for row in rows.values()
                     if row.get("name", "").startswith(peer) and row["error"] <= TARGET]
        if at_target:
            row = min(at_target, key=lambda row: row["cpu"])
            print(f"Fastest {peer} at the target: {row['name']} ({row['settings']}); "
                  f"dop853_interaction is {row['wall'] / base['wall']:.1f}× faster in wall "
                  f"time, {row['cpu'] / base['cpu']:.1f}× in CPU time.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="4 members, 1 ps after the pulse, no QuTiP or dynamiqs; asserts "
                        "accuracy")
    parser.add_argument("--repeats", type=int, default=3, help="interleaved repeats")
    parser.add_argument("--no-qutip", action="store_true", help="leave QuTiP out")
    parser.add_argument("--no-dynamiqs", action="store_true", help="leave dynamiqs out")
    args = parser.parse_args()
    if args.quick:
        quick(Study(trace_ps=1.0))
        print("checks passed")
        return
    installed = {name: harness.peer_version(module) is not None
                 for name, module in (("QuTiP", "qutip"), ("dynamiqs", "dynamiqs"))}
    for name, present in installed.items():
        if not present:
            log(f"{name} is not installed: left out of the run")
    harness.pin_to_one_core()
    full(Study(), args.repeats, installed["QuTiP"] and not args.no_qutip,
         installed["dynamiqs"] and not args.no_dynamiqs)


if __name__ == "__main__":
    main()
