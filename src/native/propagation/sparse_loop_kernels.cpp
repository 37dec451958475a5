// Loops shared by the sparse-loop propagators.
#include "propagation/sparse_loop_kernels.hpp"

#include <cmath>

#include "propagation/column_product.hpp"

namespace excitation_trelvane {

// Counts the steps s = 0, stride, 2 * stride and so on below count: 7 steps with stride 3 give (7
// + 2) / 3 = 3 rows, for s = 0, 3 and 6.
Eigen::Index sampled_rows(int count, bool return_traj, int stride) {
    if (!return_traj) return 1;
    // 64-bit, so that count + stride - 1 cannot overflow for a huge stride.
    return (static_cast<Eigen::Index>(count) + stride - 1) / stride;
}

void apply_on_structure(const SparseMatrix& structure, const Complex* values,
                        const StateVector& psi, const StateVector* k, double c, StateVector& y) {
    // The scatter adds into y, so values left from the previous step must be cleared first.
    y.setZero();
    scatter_columns<true>(structure, StoredValues{reinterpret_cast<const double*>(values)}, psi, k,
                          c, y);
}

void advance_state(StateVector& psi, const StateVector& k1, const StateVector& k2,
                   const StateVector& k3, const StateVector& k4, double w) {
    psi += w * ((k1 + 2.0 * k3) + (2.0 * k2 + k4));
}

void normalise_if_positive(StateVector& psi) {
    if (psi.size() == 0) return;
    const double q = psi.squaredNorm();
    // q is the squared norm, hence the root: q = 4 divides by 2.
    if (q > 0) psi /= std::sqrt(q);
}

}  // namespace excitation_trelvane
