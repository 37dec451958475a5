"""H(t) = H0 − Ex(t)·mux − Ey(t)·muy: the dipole form of :class:`ControlHamiltonian`."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Literal

from trelvanic import _gradient, _guards, _intake
from trelvanic._control import ControlHamiltonian
from trelvanic._pattern import merge
from trelvanic._result import Result
from trelvanic.methods import Method


class Hamiltonian(ControlHamiltonian):
    """H(t) = H0 − Ex(t)·mux − Ey(t)·muy, validated and prepared once for many propagations.

    The dipole form of :class:`ControlHamiltonian`: it propagates exactly as
    ``ControlHamiltonian(H0, {"Ex": -mux, "Ey": -muy})`` with controls ``{"Ex": Ex, "Ey": Ey}``
    (bit for bit, every method).

    Parameters
    ----------
    H0, mux, muy : sparse matrix/array of any SciPy format, or 2-D array-like, shape (N, N)
        The field-free Hamiltonian and the x and y dipole operators, real or complex, in atomic
        units (or any consistent units: the engine integrates dψ/dt = −i·H(t)·ψ as given).
        Every stored value counts, however small: a problem in SI units gives the same
        dynamics as the same problem scaled.
    hermitian : bool, keyword-only
        Whether the three matrices are meant to be Hermitian (default True). Then a matrix A
        that is not Hermitian to rounding (an entry of A − A† above 1e-13 of A's largest)
        gives a :class:`HermiticityWarning`; pass False when that is intended (absorbing
        potentials, complex dipoles of a non-Hermitian model). Either way the norm guards
        apply only when all three are Hermitian (see ``hermitian`` below).

    Notes
    -----
    The three matrices are checked once (shape, finite values, sound sparse structure) and
    merged onto one sparsity pattern; :meth:`propagate` then does no per-call conversion.
    A Hamiltonian is immutable, safe to share between threads, and picklable (unpickling
    neither repeats the checks nor warns).

    Attributes
    ----------
    dimension : int
        N, the number of basis states.
    nnz : int
        The stored positions of the merged pattern of H0, mux and muy.
    hermitian : bool
        Whether all three matrices are Hermitian (then H(t) is, for real fields, and
        :meth:`propagate` refuses an RK4 step that is unstable at every sample and stops a
        run whose norm grows).

    Warns
    -----
    HermiticityWarning
        When ``hermitian=True`` (the default) and H0, mux or muy is not Hermitian to rounding,
        naming each with ‖A − A†‖_F / ‖A‖_F (Frobenius norms).
    """

    __slots__ = ()
    # The couplings of the field components Ex and Ey are −mux and −muy.
    _COUPLING_SIGN = -1.0

    def __init__(self, H0: Any, mux: Any, muy: Any, *, hermitian: bool = True) -> None:
        expect_hermitian = _intake.flag("hermitian", hermitian)
        h0 = _intake.operator_to_csr("H0", H0)
        n = h0.shape[0]
        matrices = (
            h0,
            _intake.operator_to_csr("mux", mux, n),
            _intake.operator_to_csr("muy", muy, n),
        )
        if expect_hermitian:
            _guards.warn_non_hermitian(list(zip(("H0", "mux", "muy"), matrices, strict=True)))
        self._setup(("Ex", "Ey"), merge(n, matrices))

    def __repr__(self) -> str:
        return f"<trelvanic.Hamiltonian: N={self.dimension}, nnz={self.nnz}>"

    def _digest_prefix(self) -> bytes:
        return b""

    def _controls(self, controls: Mapping[str, Any]) -> list[tuple[str, Any]]:
        """(argument name, samples) of Ex and Ey from a mapping of the two."""
        return [("Ex", controls["Ex"]), ("Ey", controls["Ey"])]

    _SWEEP_ARGUMENTS = ("Ex", "Ey", "dt")

    def _sweep_controls(self, given: dict[str, Any]) -> dict[str, Any]:
        return {"Ex": given["Ex"], "Ey": given["Ey"]}

    # The dipole form takes its two controls as the field components Ex and Ey, in the place
    # of the general form's mapping: code that runs either kind goes through _propagate.
    def propagate(  # type: ignore[override]
        self,
        psi0: Any,
        Ex: Any,
        Ey: Any,
        dt: float,
        *,
        save_every: int | None = None,
        save_times: Any = None,
        observables: Mapping[str, Any] | None = None,
        weights: Any = None,
        store_states: bool = False,
        threads: int | None = None,
        progress: bool = False,
        method: Literal["rk4", "dop853", "dop853_interaction"] | Method = "rk4",
        rtol: float | None = None,
        atol: float | None = None,
        max_step: float | None = None,
    ) -> Result:
        """Propagate one state or a batch of members through the field.

        Integrates dψ/dt = −i·H(t)·ψ with H(t) = H0 − Ex(t)·mux − Ey(t)·muy (ħ = 1; times in
        the units of 1/H, atomic units for a Hamiltonian in hartree).

        The grid: the field is sampled on the half-step grid t_j = j·dt/2, j = 0 … 2·steps, so
        a field of L = 2·steps + 1 samples gives ``steps`` steps of length dt, and step s reads
        samples 2s, 2s+1, 2s+2 (its start, midpoint and end). An even L is refused.

        Symmetry blocks: where no term of H(t) couples some sets of basis states to the rest
        (the connected components of the merged pattern of H0 and the couplings: a z-polarised
        field keeps M, a polarisability term the parity of J too), each member is propagated
        on the blocks its initial state occupies alone, one engine call for the members on the
        same blocks. Everything comes back in the whole basis, zero outside a member's blocks
        as on the whole basis: equal to the whole-basis run to rounding with "rk4"; with the
        adaptive methods the members of each set of blocks take their own steps, so results
        agree to the tolerance. The counters are then totals over these calls, and
        ``threads=None`` chooses for each. One block, or members that occupy every block, run
        on the whole basis as one call.

        Parameters
        ----------
        psi0 : array_like, shape (N,) or (B, N)
            Initial state, or B initial states (complex, each nonzero). A state need not be
            normalised to be propagated (the equation is linear, and ``norm`` reports its
            norm), but a weighted average over members assumes normalised states (see
            ``weights``).
        Ex, Ey : array_like, shape (L,) or (B, L)
            Field components on the half-step grid, real; one field for every member or one
            per member. Each may be batched on its own (the other is broadcast).
        dt : float
            The step, > 0, whose half (the spacing of the field samples) is a normal
            floating-point number: dt ≥ 4.45e-308.
        save_every : int, optional
            Save every k-th grid step in addition to step 0 and the last step (default: only
            those two).
        save_times : array_like, shape (T,), optional
            Instead of ``save_every``: the times to save at, strictly increasing within the
            run [0, steps·dt], in the units of ``dt`` (like QuTiP's ``tlist``; the run itself
            always covers the whole field). The adaptive methods save at any time, reading
            the state from the step's continuous extension; "rk4" saves at grid steps only
            (times k·dt, to rounding), and any other time is refused with the nearest grid
            times in the message.
        observables : mapping of str to (N, N) operator, optional
            ⟨ψ|O|ψ⟩ of each operator at every save point, computed in the engine without
            storing states: float64 for a Hermitian O, complex128 otherwise.
        weights : array_like, shape (B,), optional
            Ensemble weights (finite, ≥ 0, positive sum), e.g. Boltzmann factors; only their
            ratios count, and any finite magnitudes, huge or subnormal, are scaled safely.
            Then ``expect[name]`` is the weighted average Σ w_b ⟨O⟩_b / Σ w_b, shape (T,),
            which is the ensemble average only for normalised states: ⟨O⟩ of a member with
            norm 2 counts 4×, and a :class:`NormalisationWarning` says so.
        store_states : bool
            Keep the state at every save point in ``states``.
        threads : int, optional
            Threads to use; results are bitwise identical for every thread count. The default
            lets the engine choose from the run's work, at most one thread per core of this
            process, so that the run is never slower than on one thread, also on a machine
            whose cores are busy with other work. A number overrides it (at most 2**31 − 1;
            values above the machine's logical CPUs, ``os.cpu_count()``, are lowered to that
            number); more threads than the work can keep busy may run slower than fewer.
            Waiting threads sleep rather than spin (``trelvanic`` sets ``OMP_WAIT_POLICY`` to
            ``PASSIVE`` on import unless it is already set).
        progress : bool
            Show a progress bar (tqdm) of the simulated time reached, in fs, for every
            method (with symmetry blocks, each block's run advances it by its share).
        method : {"rk4", "dop853", "dop853_interaction"} or Method
            "rk4" (default): classic fixed-step RK4 on the grid above. "dop853": the adaptive
            Dormand–Prince 8(5,3) method with error control (``rtol``, ``atol``); it reads the
            field between samples through the not-a-knot cubic spline of the samples, one
            spline per member. The two methods therefore solve slightly different problems when
            the samples are coarse; refining the samples converges both to the smooth-field
            answer. The whole batch (the members on one set of symmetry blocks, see above)
            shares one step-size sequence set by its worst member.
            "dop853_interaction": the same method and error control, each step taken in the
            interaction picture of D, the real part of H0's diagonal: the stages carry
            exp(iDτ)·ψ(t + τ), so the fast phases exp(−iDτ) of the levels are exact instead of
            integrated, and only the couplings (H − D) are left to the integrator. When H0 is
            diagonal or nearly so (levels in their eigenbasis), this reaches the same final
            error with far looser tolerances: 2–11× fewer H applications than "dop853" on the
            rovibrational ladders of the benchmarks, more the wider the levels spread. Results
            are in the Schrödinger picture, as for the other methods.
            The adaptive methods read save points from their continuous extension (DOP853's
            dense output, order 7): the steps are the same whatever the save points, and a
            step that holds save points costs three more products of H (751 save points over
            a pulse cost 1.25× the products of the final-state run in the benchmarks).
            Which to use: "dop853_interaction" for final states and traces of levels in their
            eigenbasis (20–156× faster than RK4 at final-state error 1e-7 in the benchmarks),
            "dop853" when H0 has large off-diagonal parts, "rk4" for results exactly on the
            grid of samples given, fields that are not smooth between samples, or comparisons
            with other fixed-step codes.
            A method may also be given as an object of :mod:`trelvanic.methods`, which
            carries its options: ``Rk4()``, or ``Dop853(interaction_picture=True,
            rtol=1e-10)`` for "dop853_interaction" at that tolerance. Its tolerances are
            then not given again as arguments (that is refused).
        rtol, atol : float, optional
            Relative and absolute tolerances of the adaptive methods (default 1e-8 and
            1e-10); each member's local error is measured against atol + rtol·|ψ| amplitude
            by amplitude. They bound each step's error, not the run's, which is larger.
            Measured against fine-step RK4 on the smooth pulse, for the user guide's thermal CO
            ensemble (121 members, 9736 grid steps), ``examples/demo.py`` (81 members, 15785
            grid steps) and the user guide's N₂ alignment kick: "dop853_interaction" ends within
            5e-9 to 4e-8 of the exact final states at the default rtol and within 1e-7 to
            3e-6 at rtol = 1e-6, its observables as close; "dop853" ends within 1e-7 to 2e-6
            at the default and 2e-6 to 2e-4 at rtol = 1e-6 (observables 4e-6 to 5e-5). A
            run at a lower rtol shows how close a study is. They have no effect with "rk4",
            which warns when one is given.
            Whatever the error says, the adaptive steps never pass over the controls unseen:
            the whole of every control is known before the run, and a step over which
            c(t) = Σ_k |u_k(t)|·‖V_k‖ integrates to more than a tenth of the tolerance
            (rtol, or atol·√N/‖ψ0‖ where that is smaller) is shortened until its stage nodes
            see at least half of that integral (the step times the largest c at a node) and
            the step times that c is at most 1 (‖V_k‖: a bound of the 2-norm,
            √(‖V_k‖₁‖V_k‖∞)). A pulse after a field-free stretch, however short or weak, is
            then sampled like one at the start, and in field-free stretches the steps are
            as long as the error allows.
        max_step : float, optional
            The longest step the adaptive methods may take, > 0, in the units of ``dt``
            (default: no bound, as in SciPy's ``solve_ivp`` and QuTiP's options). It has no
            effect with "rk4", which warns when it is given.

        Returns
        -------
        Result
            ``times`` (T,), ``norm``, ``final_state``, ``states``, ``expect`` and the run's
            counters; member arrays have a leading axis B when anything was batched.

        Raises
        ------
        TypeError, ValueError
            For arguments of the wrong type, shape or value, named in the message: among them
            a psi0 member of norm 0 or whose squared norm overflows (the message names the
            members), a dt below 4.45e-308 or so large that steps·dt overflows, an array
            given as a ``numpy.ma.MaskedArray`` (whose mask would be ignored) and threads
            above 2**31 − 1. For an RK4 step that is unstable at every sample:
            when H is Hermitian and dt times a lower bound on ‖H(t)‖₂ (from ‖H(t)·v‖ for a
            few vectors v fixed when the Hamiltonian was built) exceeds 2√2 at every sample;
            the message gives the largest dt that is stable at every sample. For RK4 also
            when the bound ‖H0‖ + Σ|u_k|·‖V_k‖ exceeds the floating-point range.
        FloatingPointError
            When a member's norm grows during the run (an unstable step), or an RK4 step
            keeps less than a fifth of its square (a stable step keeps a quarter at least),
            naming the step; or when an adaptive method cannot meet the tolerance (step-size
            underflow), or its steps (by max_step or the controls' strength) fall below what
            the time axis resolves.

        Warns
        -----
        StabilityWarning
            When the RK4 step may be unstable at some samples (dt times an upper bound on
            ‖H(t)‖₂ exceeds 2√2 there). After an RK4 run of a Hermitian H, when a member's
            norm fell by more than 1 %: RK4 damps inside its stability region, so the step
            is stable but too coarse for accurate results; the message gives the dt that
            keeps the loss below 1e-6.
        NormalisationWarning
            When ``weights`` and ``observables`` are given and the norm of some member of
            nonzero weight differs from 1 by more than 1e-8 (one warning, naming the
            members): the weighted average assumes normalised states.
        UserWarning
            When ``rtol``, ``atol`` or ``max_step`` is given with method "rk4", where it has
            no effect.
        """
        return self._propagate(
            psi0,
            self._controls({"Ex": Ex, "Ey": Ey}),
            dt,
            save_every=save_every,
            save_times=save_times,
            observables=observables,
            weights=weights,
            store_states=store_states,
            threads=threads,
            progress=progress,
            method=method,
            rtol=rtol,
            atol=atol,
            max_step=max_step,
        )

    def gradient(  # type: ignore[override]
        self,
        psi0: Any,
        Ex: Any,
        Ey: Any,
        dt: float,
        objective: Any,
        *,
        weights: Any = None,
        method: str | Method = "rk4",
        rtol: float | None = None,
        atol: float | None = None,
        max_step: float | None = None,
        threads: int | None = None,
        progress: bool = False,
    ) -> tuple[float, dict[str, Any]]:
        """The objective of the run :meth:`propagate` makes with these arguments and its
        gradient with respect to every field sample, as :meth:`ControlHamiltonian.gradient`
        of the two controls "Ex" and "Ey"; the gradients are named "Ex" and "Ey"."""
        return _gradient.gradient(
            self, psi0, self._controls({"Ex": Ex, "Ey": Ey}), dt, objective,
            weights=weights, method=method, rtol=rtol, atol=atol, max_step=max_step,
            threads=threads, progress=progress,
        )
