// The serial column scatter behind every RK4 stage product that runs on the calling thread:
// y = -i H x with x = psi + c k, for values laid over a compressed column structure.
#pragma once

#include "propagation/propagation.hpp"

namespace excitation_trelvane {

// y += -i H x with x = psi + c k (x = psi when k is null), column by column; y holds the
// structure's row count and is not cleared here. x[col] is formed where its column reads it,
// so a stage state never makes a pass of its own through memory. Each entry adds
// (a + ib)(-i x[col]) = a (xi, -xr) + b (xr, xi) to the (re, im) pair of y[r]: two packed
// multiplies and adds on Eigen's fixed-size pairs, with no complex operator (and its infinity
// checks) per entry. Multiplying by -i only swaps parts and flips a sign, so folding it into
// x gives exactly the sum that -i applied to H x afterwards would give. With
// skip_rows_outside, an entry whose row lies outside [0, y.size()) is skipped. y must not
// share storage with psi or k.
template <bool skip_rows_outside>
void scatter_columns(const SparseMatrix& structure, const Complex* values, const StateVector& psi,
                     const StateVector* k, double c, StateVector& y) {
    using Pair = Eigen::Array2d;
    double* __restrict yd = reinterpret_cast<double*>(y.data());
    const double* __restrict p = reinterpret_cast<const double*>(psi.data());
    const double* __restrict kd = k ? reinterpret_cast<const double*>(k->data()) : nullptr;
    const double* __restrict v = reinterpret_cast<const double*>(values);
    const int* __restrict inner = structure.innerIndexPtr();
    const int* __restrict outer = structure.outerIndexPtr();
    const int* __restrict column_counts = structure.innerNonZeroPtr();
    const auto rows = static_cast<unsigned>(y.size());
    for (Eigen::Index col = 0; col < structure.outerSize(); ++col) {
        Pair x(p[2 * col], p[2 * col + 1]);
        if (kd) x += c * Pair(kd[2 * col], kd[2 * col + 1]);
        const Pair minus_i_x(x[1], -x[0]);
        const Eigen::Index begin = outer[col];
        const Eigen::Index end = column_counts ? begin + column_counts[col] : outer[col + 1];
        for (Eigen::Index q = begin; q < end; ++q) {
            // One unsigned compare rejects negative rows and rows from y.size() on.
            const auto r = static_cast<unsigned>(inner[q]);
            if (skip_rows_outside && r >= rows) continue;
            Eigen::Map<Pair> target(yd + 2 * static_cast<Eigen::Index>(r));
            target += v[2 * q] * minus_i_x + v[2 * q + 1] * x;
        }
    }
}

}  // namespace excitation_trelvane
