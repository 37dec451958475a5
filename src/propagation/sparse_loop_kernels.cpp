// Loops shared by the sparse-loop propagators.
#include "propagation/sparse_loop_kernels.hpp"

#include <cmath>

namespace excitation_trelvane {

Eigen::Index sampled_rows(int count, bool return_traj, int stride) {
    if (!return_traj) return 1;
    // 64-bit, so that count + stride - 1 cannot overflow for a huge stride.
    return (static_cast<Eigen::Index>(count) + stride - 1) / stride;
}

void apply_on_structure(const SparseMatrix& structure, const Complex* values, const StateVector& x,
                        StateVector& y) {
    y.setZero();
    // Real arithmetic: GCC's complex multiply checks for infinities on every entry.
    double* yd = reinterpret_cast<double*>(y.data());
    const double* xd = reinterpret_cast<const double*>(x.data());
    const double* v = reinterpret_cast<const double*>(values);
    const int* outer = structure.outerIndexPtr();
    const int* inner = structure.innerIndexPtr();
    const auto n = static_cast<unsigned>(y.size());
    for (Eigen::Index c = 0; c < structure.outerSize(); ++c) {
        const double p = xd[2 * c];
        const double q = xd[2 * c + 1];
        for (int k = outer[c]; k < outer[c + 1]; ++k) {
            // One unsigned compare rejects negative rows and rows from N on.
            const unsigned r = static_cast<unsigned>(inner[k]);
            if (r >= n) continue;
            const double a = v[2 * k];
            const double b = v[2 * k + 1];
            yd[2 * r] += a * p - b * q;
            yd[2 * r + 1] += a * q + b * p;
        }
    }
    // -i (u + iv) = v - iu, once per amplitude rather than once per entry.
    for (Eigen::Index j = 0; j < y.size(); ++j) {
        const double u = yd[2 * j];
        yd[2 * j] = yd[2 * j + 1];
        yd[2 * j + 1] = -u;
    }
}

void advance_state(StateVector& psi, const StateVector& k1, const StateVector& k2,
                   const StateVector& k3, const StateVector& k4, double w) {
    // Floating-point addition is not associative, so regrouping these terms can change the last
    // bits of the result.
    psi += w * ((k1 + 2.0 * k3) + (2.0 * k2 + k4));
}

void normalise_if_positive(StateVector& psi) {
    if (psi.size() == 0) return;
    const double q = psi.squaredNorm();
    // A NaN q fails this comparison as well.
    if (q > 0) psi /= std::sqrt(q);
}

}  // namespace excitation_trelvane
