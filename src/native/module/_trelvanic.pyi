"""Sparse matrix RK4 propagator for excitation dynamics.

Every propagator integrates dpsi/dt = -i H(t) psi and returns a complex128 array of shape
(rows, N) in Fortran order. The propagators differ in the sign of the field term, the field
grid and the trajectory layout; see the README's conventions table.
"""

from typing import Any, SupportsFloat, SupportsIndex, TypeAlias, final

import numpy as np
from numpy.typing import ArrayLike, NDArray

# A scipy.sparse.csr_matrix (checked by the call; other formats are refused).
_CsrMatrix: TypeAlias = Any
# Anything scipy.sparse.csc_matrix accepts: a sparse matrix of any format or a dense 2-D array.
_CscConvertible: TypeAlias = Any
_Float: TypeAlias = SupportsFloat | SupportsIndex
# Integers and objects with __index__; the module refuses floats where it wants an int.
_Int: TypeAlias = SupportsIndex
_States: TypeAlias = NDArray[np.complex128]

@final
class PerformanceMetrics:
    """Timing counters; no entry creates one and Python cannot construct it."""

    @property
    def matrix_update_time(self) -> float: ...
    @property
    def rk4_step_time(self) -> float: ...
    @property
    def matrix_updates(self) -> int: ...
    @property
    def rk4_steps(self) -> int: ...

@final
class BenchmarkResult:
    """One timed implementation of benchmark_implementations."""

    @property
    def implementation(self) -> str:
        """Label of the timed implementation ("Eigen" for trelvane_eigen)"""

    @property
    def average_time(self) -> float:
        """Mean wall-clock seconds of one propagation; NaN when none was run"""

    @property
    def eigen_ratio(self) -> float:
        """Standing relative to the reference implementation (1.0 for itself)"""

def trelvane_eigen_direct_csr(
    H0_data: ArrayLike,
    H0_indices: ArrayLike,
    H0_indptr: ArrayLike,
    mux_data: ArrayLike,
    mux_indices: ArrayLike,
    mux_indptr: ArrayLike,
    muy_data: ArrayLike,
    muy_indices: ArrayLike,
    muy_indptr: ArrayLike,
    Ex: ArrayLike,
    Ey: ArrayLike,
    psi0: ArrayLike,
    dt: _Float,
    return_traj: bool,
    stride: _Int,
    renorm: bool,
) -> _States:
    """Optimized RK4 implementation with direct CSR format processing"""

def trelvane_blas_optimized(
    H0: _CscConvertible,
    mux: _CscConvertible,
    muy: _CscConvertible,
    Ex: ArrayLike,
    Ey: ArrayLike,
    psi0: ArrayLike,
    dt: _Float,
    return_traj: bool = False,
    stride: _Int = 1,
    renorm: bool = False,
) -> _States:
    """BLAS最適化版のRK4実装（8192次元問題対応）"""

def trelvane_blas_optimized_efficient(
    H0: _CscConvertible,
    mux: _CscConvertible,
    muy: _CscConvertible,
    Ex: ArrayLike,
    Ey: ArrayLike,
    psi0: ArrayLike,
    dt: _Float,
    return_traj: bool = False,
    stride: _Int = 1,
    renorm: bool = False,
) -> _States:
    """より効率的なBLAS最適化版のRK4実装（メモリ割り当て最小化）"""

def trelvane_blas_optimized_safe(
    H0: _CscConvertible,
    mux: _CscConvertible,
    muy: _CscConvertible,
    Ex: ArrayLike,
    Ey: ArrayLike,
    psi0: ArrayLike,
    dt: _Float,
    return_traj: bool = False,
    stride: _Int = 1,
    renorm: bool = False,
) -> _States:
    """安全なBLAS最適化版のRK4実装（セグメンテーション違反対策済み）"""

def trelvane_eigen(
    H0: _CsrMatrix,
    mux: _CsrMatrix,
    muy: _CsrMatrix,
    Ex: ArrayLike,
    Ey: ArrayLike,
    psi0: ArrayLike,
    dt: _Float,
    return_traj: bool,
    stride: _Int,
    renorm: bool,
) -> _States: ...
def trelvane_eigen_cached(
    H0: _CsrMatrix,
    mux: _CsrMatrix,
    muy: _CsrMatrix,
    Ex: ArrayLike,
    Ey: ArrayLike,
    psi0: ArrayLike,
    dt: _Float,
    return_traj: bool,
    stride: _Int,
    renorm: bool = False,
) -> _States:
    """パターン構築・データ展開のキャッシュ化を行う高速版RK4実装"""

def get_omp_max_threads() -> int:
    """Get the maximum number of OpenMP threads"""

def test_blas_sparse_multiply(H0: _CsrMatrix, psi0: ArrayLike) -> NDArray[np.complex128]:
    """BLAS最適化版のスパース行列-ベクトル積テスト関数"""

def benchmark_implementations(
    H0: _CsrMatrix,
    mux: _CsrMatrix,
    muy: _CsrMatrix,
    Ex: ArrayLike,
    Ey: ArrayLike,
    psi0: ArrayLike,
    dt: _Float,
    num_steps: _Int,
    return_traj: bool,
    stride: _Int,
    renorm: bool,
) -> list[BenchmarkResult]: ...
def test_basic_sparse_multiply(H0: _CsrMatrix, x: ArrayLike) -> NDArray[np.complex128]:
    """基本的なスパース行列-ベクトル積のテスト"""
