// The cached propagator: the merged pattern and the three value expansions outlive the call and
// are reused while the inputs stay the same.
#include <cstring>

#include "propagation/kernels.hpp"

namespace excitation_trelvane {

namespace {

template <typename T>
bool same_bytes(const T* a, const T* b, Eigen::Index count) {
    return count == 0 || std::memcmp(a, b, static_cast<std::size_t>(count) * sizeof(T)) == 0;
}

// Exact equality of two compressed matrices, bit for bit: equal structure and equal stored
// values in the same order. No tolerance and no hash, so a hit can never take stale values.
bool identical(const SparseMatrix& a, const SparseMatrix& b) {
    if (!a.isCompressed() || !b.isCompressed()) return false;
    if (a.rows() != b.rows() || a.cols() != b.cols() || a.nonZeros() != b.nonZeros()) {
        return false;
    }
    return same_bytes(a.outerIndexPtr(), b.outerIndexPtr(), a.outerSize() + 1) &&
           same_bytes(a.innerIndexPtr(), b.innerIndexPtr(), a.nonZeros()) &&
           same_bytes(a.valuePtr(), b.valuePtr(), a.nonZeros());
}

}  // namespace

ResultMatrix propagate_cached(const SparseMatrix& H0, const SparseMatrix& mux,
                              const SparseMatrix& muy, const FieldVector& Ex, const FieldVector& Ey,
                              const StateView& psi0, double dt, bool return_traj, int stride,
                              bool renorm) {
    // The calls hold the interpreter lock from start to end, so they never overlap here.
    static int cached_dimension = -1;
    static std::uint64_t cached_nnz = 0;
    static SparseMatrix cached_pattern;
    static ValueArray cached_h0_values;
    static ValueArray cached_mux_values;
    static ValueArray cached_muy_values;
    // The matrices the cache was built from: the key of a hit, next to the dimension.
    static SparseMatrix cached_h0;
    static SparseMatrix cached_mux;
    static SparseMatrix cached_muy;

    const int N = static_cast<int>(psi0.size());
    const bool hit = cached_dimension == N && cached_pattern.rows() == N &&
                     cached_pattern.cols() == N && identical(cached_h0, H0) &&
                     identical(cached_mux, mux) && identical(cached_muy, muy);
    if (!hit) {
        // Invalid until the rebuild completes: a rebuild that throws part-way leaves a cache
        // that no later call can take as a hit.
        cached_dimension = -1;
        SparseMatrix pattern = build_merged_pattern(H0, mux, muy, N, N);
        cached_pattern = pattern;
        cached_h0_values = expand_onto_pattern(H0, pattern);
        cached_mux_values = expand_onto_pattern(mux, pattern);
        cached_muy_values = expand_onto_pattern(muy, pattern);
        cached_h0 = H0;
        cached_mux = mux;
        cached_muy = muy;
        cached_nnz = static_cast<std::uint64_t>(pattern.nonZeros());
        cached_dimension = N;
    }
    return propagate_on_pattern(cached_pattern, cached_h0_values.data(), cached_mux_values.data(),
                                cached_muy_values.data(), cached_nnz, Ex, Ey, psi0, dt,
                                return_traj, stride, renorm);
}

}  // namespace excitation_trelvane
