// The serial column scatter behind every RK4 stage product that runs on the calling thread:
// y = -i H x with x = psi + c k, for values laid over a compressed column structure.
#pragma once

#include "propagation/hamiltonian_value.hpp"
#include "propagation/propagation.hpp"

namespace excitation_trelvane {

using ValuePair = Eigen::Array2d;

// y += -i H x with x = psi + c k (x = psi when k is null), column by column; y holds the
// structure's row count and is not cleared here. value_at(q) gives the (re, im) pair of the q-th
// stored value. x[col] is formed where its column reads it, so a stage state never makes a pass
// of its own through memory. Each entry adds (a + ib)(-i x[col]) = a (xi, -xr) + b (xr, xi) to
// the (re, im) pair of y[r]: two packed multiplies and adds on Eigen's fixed-size pairs, with no
// complex operator (and its infinity checks) per entry. Multiplying by -i only swaps parts and
// flips a sign, so folding it into x gives exactly the sum that -i applied to H x afterwards
// would give. With skip_rows_outside, an entry whose row lies outside [0, y.size()) is skipped.
// y must not share storage with psi or k.
template <bool skip_rows_outside, typename ValueAt>
void scatter_columns(const SparseMatrix& structure, const ValueAt& value_at, const StateVector& psi,
                     const StateVector* k, double c, StateVector& y) {
    double* __restrict yd = reinterpret_cast<double*>(y.data());
    const double* __restrict p = reinterpret_cast<const double*>(psi.data());
    const double* __restrict kd = k ? reinterpret_cast<const double*>(k->data()) : nullptr;
    const int* __restrict inner = structure.innerIndexPtr();
    const int* __restrict outer = structure.outerIndexPtr();
    const int* __restrict column_counts = structure.innerNonZeroPtr();
    const auto rows = static_cast<unsigned>(y.size());
    for (Eigen::Index col = 0; col < structure.outerSize(); ++col) {
        ValuePair x(p[2 * col], p[2 * col + 1]);
        if (kd) x += c * ValuePair(kd[2 * col], kd[2 * col + 1]);
        const ValuePair minus_i_x(x[1], -x[0]);
        const Eigen::Index begin = outer[col];
        const Eigen::Index end = column_counts ? begin + column_counts[col] : outer[col + 1];
        for (Eigen::Index q = begin; q < end; ++q) {
            // One unsigned compare rejects negative rows and rows from y.size() on.
            const auto r = static_cast<unsigned>(inner[q]);
            if (skip_rows_outside && r >= rows) continue;
            const ValuePair v = value_at(q);
            Eigen::Map<ValuePair> target(yd + 2 * static_cast<Eigen::Index>(r));
            target += v[0] * minus_i_x + v[1] * x;
        }
    }
}

// The stored values of an array laid over the structure.
struct StoredValues {
    const double* __restrict values;
    ValuePair operator()(Eigen::Index q) const {
        return ValuePair(values[2 * q], values[2 * q + 1]);
    }
};

// Hamiltonian values for fields (ex, ey), each formed as the value pass forms it and written to
// `out` as the product uses it: one sweep reads the three value arrays once, instead of a value
// pass followed by a product that reads back what it wrote.
struct FormedValues {
    double* __restrict out;
    const double* __restrict h0;
    const double* __restrict mux;
    const double* __restrict muy;
    double ex;
    double ey;
    ValuePair operator()(Eigen::Index q) const {
        const Eigen::Index re_at = 2 * q;
        const Eigen::Index im_at = 2 * q + 1;
        const double re = hamiltonian_value(h0[re_at], mux[re_at], muy[re_at], ex, ey);
        const double im = hamiltonian_value(h0[im_at], mux[im_at], muy[im_at], ex, ey);
        out[re_at] = re;
        out[im_at] = im;
        return ValuePair(re, im);
    }
};

}  // namespace excitation_trelvane
