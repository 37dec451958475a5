// Diagnostics: the timing benchmark of the reference propagator with its printed table, and
// the single sparse matrix-vector products exposed for testing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input/input.hpp"

namespace excitation_trelvane {

// One timed implementation: its label, the mean wall-clock seconds of one propagation (NaN
// when nothing ran) and its time relative to the reference.
struct BenchmarkResult {
    std::string implementation;
    double average_time = 0.0;
    double unset_fields[4] = {};  // four further 8-byte fields the benchmark leaves at zero
    double eigen_ratio = 0.0;
};

// Times num_steps runs of the reference propagator on the caller's problem, prints the result
// table to standard output and returns one record per timed implementation.
std::vector<BenchmarkResult> benchmark_implementations(
    const py::object& H0, const py::object& mux, const py::object& muy, const RealArray& Ex,
    const RealArray& Ey, const ComplexArray& psi0, double dt, int num_steps, bool return_traj,
    int stride, bool renorm);

// -i H0 psi0 through the hand-written row-compressed kernel.
StateVector test_blas_sparse_multiply(const py::object& H0, const ComplexArray& psi0);

// H0 x through the sparse library's own product.
StateVector test_basic_sparse_multiply(const py::object& H0, const StateView& x);

// y = -i A x for the n-row matrix A given by row-compressed arrays (row_pointers holds n + 1
// entries). Every element of y is written, also beyond n; entries whose column lies outside
// [0, n) contribute nothing, so x is read at indices below n only.
void sparse_multiply_minus_i(const Complex* values, const std::int32_t* column_indices,
                             const std::int32_t* row_pointers, const StateVector& x,
                             StateVector& y, int n);

}  // namespace excitation_trelvane
