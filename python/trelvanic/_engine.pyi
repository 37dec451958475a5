"""Batched engine of the trelvanic package (internal; use trelvanic.Hamiltonian or
trelvanic.ControlHamiltonian)."""

from collections.abc import Callable, Sequence

import numpy as np
import numpy.typing as npt

_Monitor = Callable[[float], None] | None

class PreparedHamiltonian:
    def __init__(
        self,
        indptr: npt.NDArray[np.int64],
        indices: npt.NDArray[np.int32],
        h0: npt.NDArray[np.complex128],
        couplings: npt.NDArray[np.complex128],
    ) -> None: ...
    @property
    def dimension(self) -> int: ...
    @property
    def controls(self) -> int: ...
    @property
    def nnz(self) -> int: ...

class SparseOperator:
    def __init__(
        self,
        indptr: npt.NDArray[np.int64],
        indices: npt.NDArray[np.int32],
        data: npt.NDArray[np.complex128],
    ) -> None: ...
    @property
    def dimension(self) -> int: ...

_Outputs = tuple[
    npt.NDArray[np.complex128],
    npt.NDArray[np.float64],
    list[npt.NDArray[np.complex128]],
    npt.NDArray[np.complex128] | None,
]

def propagate_rk4(
    hamiltonian: PreparedHamiltonian,
    psi0: npt.NDArray[np.complex128],
    controls: npt.NDArray[np.float64],
    dt: float,
    save_steps: npt.NDArray[np.int64],
    observables: Sequence[SparseOperator],
    store_states: bool,
    threads: int,
    monitor: _Monitor,
    norm_growth_limit: float,
) -> _Outputs: ...
def propagate_dop853(
    hamiltonian: PreparedHamiltonian,
    psi0: npt.NDArray[np.complex128],
    coefficients: npt.NDArray[np.float64],
    knot_spacing: float,
    save_times: npt.NDArray[np.float64],
    t_end: float,
    observables: Sequence[SparseOperator],
    store_states: bool,
    threads: int,
    monitor: _Monitor,
    norm_growth_limit: float,
    rtol: float,
    atol: float,
    interaction_picture: bool = ...,
    max_step: float = ...,
) -> tuple[
    npt.NDArray[np.complex128],
    npt.NDArray[np.float64],
    list[npt.NDArray[np.complex128]],
    npt.NDArray[np.complex128] | None,
    dict[str, int],
]: ...
def spline_pieces(samples: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]: ...
def lane_members() -> int: ...
def rk4_gradient(
    hamiltonian: PreparedHamiltonian,
    psi0: npt.NDArray[np.complex128],
    controls: npt.NDArray[np.float64],
    dt: float,
    save_steps: npt.NDArray[np.int64],
    source: Callable[[int, int, npt.NDArray[np.complex128]], npt.NDArray[np.complex128]],
    threads: int,
    monitor: _Monitor,
    norm_growth_limit: float,
) -> npt.NDArray[np.float64]: ...
def rk4_segment(steps: int) -> int: ...
