"""Time per member-step of ControlHamiltonian against Hamiltonian, and of four control terms
against two, on the |v, J, M> ladder of workloads.py (N = 2 (Jmax + 1)^2).

- "dipole": ``Hamiltonian(H0, mux, muy)`` with the fields Ex, Ey of a circularly polarised
  pulse;
- "K=2": ``ControlHamiltonian(H0, {"Ex": -mux, "Ey": -muy})`` with the same fields (the same
  H(t), which the engine propagates bit for bit alike);
- "K=4": two more terms on the same merged pattern (five value planes against three): a second
  colour along -(0.3 mux + 0.2 muy) and a diagonal term driven by the intensity Ex² + Ey².

Layouts: RK4 with B members of one field (psi0 batched), RK4 with a field per member, RK4 for
a single member, and DOP853 (rtol 1e-8) with a field per member. Per member-step: seconds /
(steps · B), steps being the accepted steps of the adaptive method. One thread; medians of
interleaved repeats; ratios are of the same run. The members start from the workload's warm
superposition of all basis states, so every run propagates the whole basis (all four symmetry
blocks of the ladder).

    python benchmarks/bench_controls.py [--quick] [--repeats R]
"""

import argparse

import harness
import numpy as np
import scipy.sparse as sp
from workloads import SymmetryBlocks, block_layout, calibrate_step, rovibrational

import trelvanic

B = 16


def problems(w, rng):
    """The three Hamiltonians and their controls (name → (L,) samples of one pulse), the step
    calibrated as for the RK4 benchmarks (final-state error about 1e-7 over the window)."""
    dipole = trelvanic.Hamiltonian(w.H0, w.mux, w.muy)
    calibrate_step(w, lambda Ex, Ey, dt: dipole.propagate(w.psi0, Ex, Ey, dt).final_state)
    Ex, Ey = w.half_step_fields()
    stark = sp.diags(rng.uniform(-1.0, 1.0, w.dimension) * 1e-3)
    colour = -(0.3 * w.mux + 0.2 * w.muy)
    return {
        "dipole": (dipole, (Ex, Ey)),
        "K=2": (trelvanic.ControlHamiltonian(w.H0, {"Ex": -w.mux, "Ey": -w.muy}),
                {"Ex": Ex, "Ey": Ey}),
        "K=4": (trelvanic.ControlHamiltonian(
            w.H0, {"Ex": -w.mux, "Ey": -w.muy, "colour": colour, "intensity": stark}),
            {"Ex": Ex, "Ey": Ey, "colour": 0.5 * Ex, "intensity": Ex**2 + Ey**2}),
    }


def layout_arguments(w, layout, controls):
    """psi0 and the controls of a layout: scale one control per member where fields are own."""
    scale = np.linspace(0.5, 1.5, B)[:, None]
    first = next(iter(controls)) if isinstance(controls, dict) else 0
    if layout == "rk4, one field":
        psi0 = np.repeat(w.psi0[None], B, axis=0)
    elif layout == "rk4, single member":
        psi0 = w.psi0
    else:
        psi0 = w.psi0
        if isinstance(controls, dict):
            controls = {k: (scale * u if k == first else u) for k, u in controls.items()}
        else:
            controls = (scale * controls[0], controls[1])
    return psi0, controls


LAYOUTS = ["rk4, one field", "rk4, field per member", "rk4, single member",
           "dop853, field per member"]


def run(H, psi0, controls, dt, method):
    options = dict(method="dop853", rtol=1e-8) if method == "dop853" else {}
    if isinstance(controls, dict):
        return H.propagate(psi0, controls, dt, threads=1, **options)
    return H.propagate(psi0, *controls, dt, threads=1, **options)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small ladders, one repeat")
    parser.add_argument("--repeats", type=int, default=None)
    args = parser.parse_args()
    repeats = args.repeats or (1 if args.quick else 5)
    sizes = [(7, 20), (15, 10)] if args.quick else [(31, 200), (63, 60)]
    rng = np.random.default_rng(2027)
    print(f"# {harness.machine()}; µs per member-step, one thread, medians of {repeats} "
          "interleaved repeats")
    print("N | layout | dipole | K=2 | K=4 | K=2 / dipole | K=4 / K=2")
    for Jmax, steps in sizes:
        w = rovibrational(Jmax, steps, rng)
        forms = problems(w, rng)
        print(f"# N={w.dimension}: {block_layout(SymmetryBlocks(w.H0, w.mux, w.muy), w.psi0)}")
        for layout in LAYOUTS:
            method = layout.split(",")[0]
            members = 1 if layout == "rk4, single member" else B
            calls = {}
            for name, (H, controls) in forms.items():
                psi0, args_controls = layout_arguments(w, layout, controls)
                calls[name] = (H, psi0, args_controls)
            # Warm-up, and the steps each form takes (the same for every form with RK4).
            taken = {name: run(*c, w.dt, method).steps for name, c in calls.items()}
            times = harness.median_times(
                {name: lambda c=c, dt=w.dt, method=method: run(*c, dt, method)
                 for name, c in calls.items()}, repeats)
            us = {n: t.wall * 1e6 / (taken[n] * members) for n, t in times.items()}
            print(f"{w.dimension} | {layout} | {us['dipole']:.3g} | {us['K=2']:.3g} | "
                  f"{us['K=4']:.3g} | {us['K=2'] / us['dipole']:.3f} | "
                  f"{us['K=4'] / us['K=2']:.3f}", flush=True)


if __name__ == "__main__":
    main()
