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

class RunRecord:
    @property
    def final_state(self) -> npt.NDArray[np.complex128]: ...
    @property
    def norms(self) -> npt.NDArray[np.float64]: ...
    @property
    def expect(self) -> list[npt.NDArray[np.complex128]]: ...
    @property
    def states(self) -> npt.NDArray[np.complex128] | None: ...
    @property
    def steps(self) -> int: ...
    @property
    def rejected_steps(self) -> int: ...
    @property
    def h_applications(self) -> int: ...
    @property
    def threads(self) -> int: ...

class NormOutOfBounds(FloatingPointError):
    member: int
    time: float
    norm: float
    initial_norm: float
    bound: float

class StepSizeUnderflow(FloatingPointError):
    member: int
    time: float
    step: float
    rtol: float
    atol: float
    step_limited: bool

def propagate_rk4(
    hamiltonian: PreparedHamiltonian,
    psi0: npt.NDArray[np.complex128],
    fields: npt.NDArray[np.float64],
    *,
    dt: float,
    save_steps: npt.NDArray[np.int64],
    observables: Sequence[SparseOperator] = ...,
    store_states: bool = ...,
    threads: int | None = ...,
    monitor: _Monitor = ...,
    norm_bound: float = ...,
) -> RunRecord: ...
def propagate_dop853(
    hamiltonian: PreparedHamiltonian,
    psi0: npt.NDArray[np.complex128],
    samples: npt.NDArray[np.float64],
    *,
    sample_spacing: float,
    save_times: npt.NDArray[np.float64],
    t_end: float,
    observables: Sequence[SparseOperator] = ...,
    store_states: bool = ...,
    threads: int | None = ...,
    monitor: _Monitor = ...,
    norm_bound: float = ...,
    rtol: float,
    atol: float,
    interaction_picture: bool = ...,
    max_step: float = ...,
) -> RunRecord: ...
def spline_pieces(samples: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]: ...
def propagate_dop853_pieces(
    hamiltonian: PreparedHamiltonian,
    psi0: npt.NDArray[np.complex128],
    pieces: npt.NDArray[np.float64],
    *,
    sample_spacing: float,
    save_times: npt.NDArray[np.float64],
    t_end: float,
    observables: Sequence[SparseOperator] = ...,
    store_states: bool = ...,
    threads: int | None = ...,
    monitor: _Monitor = ...,
    norm_bound: float = ...,
    rtol: float,
    atol: float,
    interaction_picture: bool = ...,
    max_step: float = ...,
) -> RunRecord: ...
def rk4_gradient(
    hamiltonian: PreparedHamiltonian,
    psi0: npt.NDArray[np.complex128],
    controls: npt.NDArray[np.float64],
    *,
    dt: float,
    save_steps: npt.NDArray[np.int64],
    source: Callable[[int, int, npt.NDArray[np.complex128]], npt.NDArray[np.complex128]],
    threads: int | None = ...,
    monitor: _Monitor = ...,
    norm_bound: float = ...,
) -> npt.NDArray[np.float64]: ...
def rk4_segment(steps: int) -> int: ...
