// The per-stage kernels: Hamiltonian value pass, product -i H x, and the field triples.
#include "propagation/kernels.hpp"

namespace excitation_trelvane {

void update_hamiltonian_values(Complex* out, const Complex* h0_values, const Complex* mux_values,
                               const Complex* muy_values, std::uint64_t nnz, int /*N*/, double ex,
                               double ey) {
    // Real factors scale both parts alike, so the pass runs over 2 * nnz doubles.
    double* o = reinterpret_cast<double*>(out);
    const double* h = reinterpret_cast<const double*>(h0_values);
    const double* mx = reinterpret_cast<const double*>(mux_values);
    const double* my = reinterpret_cast<const double*>(muy_values);
    const std::uint64_t n = 2 * nnz;
    for (std::uint64_t j = 0; j < n; ++j) {
        o[j] = h[j] - ex * mx[j] - ey * my[j];
    }
}

void apply_hamiltonian(const SparseMatrix& H, const StateVector& x, StateVector& y, int /*N*/) {
    y.setZero(H.rows());
    // Column scatter in real arithmetic: -i x[c] is formed once per column, and each entry
    // adds v * (-i x[c]) into y[r] without the complex operator's infinity handling.
    double* yd = reinterpret_cast<double*>(y.data());
    const double* xd = reinterpret_cast<const double*>(x.data());
    const double* v = reinterpret_cast<const double*>(H.valuePtr());
    const int* inner = H.innerIndexPtr();
    const int* outer = H.outerIndexPtr();
    const int* column_counts = H.innerNonZeroPtr();
    for (Eigen::Index c = 0; c < H.outerSize(); ++c) {
        const double pr = xd[2 * c + 1];
        const double pi = -xd[2 * c];
        const Eigen::Index begin = outer[c];
        const Eigen::Index end = column_counts ? begin + column_counts[c] : outer[c + 1];
        for (Eigen::Index k = begin; k < end; ++k) {
            const Eigen::Index r = inner[k];
            const double a = v[2 * k];
            const double b = v[2 * k + 1];
            yd[2 * r] += a * pr - b * pi;
            yd[2 * r + 1] += a * pi + b * pr;
        }
    }
}

FieldTriples make_field_triples(const FieldVector& E) {
    const Eigen::Index count = (E.size() - 1) / 2;
    FieldTriples triples;
    triples.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (Eigen::Index s = 0; s < count; ++s) {
        triples.push_back({E[2 * s], E[2 * s + 1], E[2 * s + 2]});
    }
    return triples;
}

}  // namespace excitation_trelvane
