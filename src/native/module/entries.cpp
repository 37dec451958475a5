/*
 * Turns the arguments of a Python call into checked matrices, fields and a start state, and passes
 * them to a propagator with an interrupt check. The merged-pattern entries work from CSR arrays:
 * they validate them, check the shapes against the fields and psi0, copy the fields and convert
 * the matrices to column-major form. The sparse-loop entries take CSC matrices and check shapes,
 * conversion and field lengths in that order, and the value-array ones then compare the
 * structures. The cached entry also shares the installed pattern cache with earlier calls and
 * rebuilds it when the matrices or the dimension differ.
 */
#include "module/entries.hpp"

#include <omp.h>

#include <array>
#include <memory>
#include <utility>

namespace excitation_trelvane {

namespace {

// The field copies of a merged-pattern propagation.
struct FieldArguments {
    // Owned vectors, because the interrupt check can run Python handlers in mid-propagation, and a
    // handler that writes to the caller's field arrays must not change the steps still to come.
    FieldVector Ex, Ey;
};

// The checks that keep a merged-pattern propagation of matrices of these shapes inside its
// arrays, then the copies of the fields.
FieldArguments checked_fields(const MatrixShape& H0, const MatrixShape& mux,
                              const MatrixShape& muy, const RealArray& Ex, const RealArray& Ey,
                              const ComplexArray& psi0, bool return_traj, int stride) {
    const Eigen::Index ex_length = first_dimension(Ex, "Ex");
    const Eigen::Index ey_length = first_dimension(Ey, "Ey");
    // Has to come before the maps below, which read ex_length and ey_length values straight from
    // the buffers.
    check_reference_preconditions(H0, mux, muy, ex_length, ey_length, psi0.shape(0), return_traj,
                                  stride);
    // The maps are temporaries; initialising the FieldVector members from them is what copies the
    // values.
    return {Eigen::Map<const FieldVector>(Ex.data(), ex_length),
            Eigen::Map<const FieldVector>(Ey.data(), ey_length)};
}

// Takes only the shapes from the matrices, so the entry that assembles its matrices first goes
// through the same checks as those that still hold CSR copies.
FieldArguments checked_fields(const HamiltonianMatrices& m, const RealArray& Ex,
                              const RealArray& Ey, const ComplexArray& psi0, bool return_traj,
                              int stride) {
    return checked_fields(shape_of(m.H0), shape_of(m.mux), shape_of(m.muy), Ex, Ey, psi0,
                          return_traj, stride);
}

// Borrows psi0's buffer without a copy, so the array has to outlive the map. The entries keep
// their reference to it until the propagator has returned.
Eigen::Map<const StateVector> view_of(const ComplexArray& psi0) {
    return Eigen::Map<const StateVector>(psi0.data(), psi0.shape(0));
}

// The common last step of the two entries without a cache. It checks nothing itself: the fields
// must come from checked_fields for these same matrices, psi0, return_traj and stride.
ResultMatrix run_reference(const HamiltonianMatrices& m, const FieldArguments& fields,
                           const ComplexArray& psi0, double dt, bool return_traj, int stride,
                           bool renorm) {
    return propagate_reference(m.H0, m.mux, m.muy, fields.Ex, fields.Ey, view_of(psi0), dt,
                               return_traj, stride, renorm, python_signal_check());
}

}  // namespace

// Raw CSR arrays carry no shape of their own, so the matrices are assembled first and the field
// checks take the shapes from the result.
ResultMatrix trelvane_eigen_direct_csr(
    const ComplexArray& H0_data, const IndexArgument& H0_indices, const IndexArgument& H0_indptr,
    const ComplexArray& mux_data, const IndexArgument& mux_indices, const IndexArgument& mux_indptr,
    const ComplexArray& muy_data, const IndexArgument& muy_indices, const IndexArgument& muy_indptr,
    const RealArray& Ex, const RealArray& Ey, const ComplexArray& psi0, double dt, bool return_traj,
    int stride, bool renorm) {
    // The index arrays were range-checked when the call's arguments were converted, so a 64-bit
    // index such as 4294967299 does not arrive here wrapped to 3.
    const HamiltonianMatrices m =
        assemble_from_csr_arrays({H0_data, H0_indices.array, H0_indptr.array},
                                 {mux_data, mux_indices.array, mux_indptr.array},
                                 {muy_data, muy_indices.array, muy_indptr.array}, psi0);
    const FieldArguments fields = checked_fields(m, Ex, Ey, psi0, return_traj, stride);
    return run_reference(m, fields, psi0, dt, return_traj, stride, renorm);
}

ResultMatrix trelvane_eigen(const py::object& H0, const py::object& mux, const py::object& muy,
                            const RealArray& Ex, const RealArray& Ey, const ComplexArray& psi0,
                            double dt, bool return_traj, int stride, bool renorm) {
    check_csr_arguments(H0, mux, muy, psi0);
    // From here on the call works on its own copies, so later changes to the caller's matrices
    // have no effect on it.
    std::array<CsrArraysCopy, 3> arrays = read_validated_csr_matrices(H0, mux, muy);
    const FieldArguments fields = checked_fields(shape_of(arrays[0]), shape_of(arrays[1]),
                                                 shape_of(arrays[2]), Ex, Ey, psi0, return_traj,
                                                 stride);
    // Gives the copies away, so their shapes must have been read before this line. Coming after
    // the checks, it also spares a rejected call the conversion.
    const HamiltonianMatrices m = to_column_major(std::move(arrays));
    return run_reference(m, fields, psi0, dt, return_traj, stride, renorm);
}

ResultMatrix trelvane_eigen_cached(const py::object& H0, const py::object& mux,
                                   const py::object& muy, const RealArray& Ex, const RealArray& Ey,
                                   const ComplexArray& psi0, double dt, bool return_traj,
                                   int stride, bool renorm) {
    // Every check runs before the cache is touched, so a rejected call leaves it as it was.
    check_csr_arguments(H0, mux, muy, psi0);
    // Holding a reference of its own keeps this cache alive even if a nested call, made by a
    // signal handler during the propagation, installs another one.
    std::shared_ptr<const PatternCache> cache = current_pattern_cache();

    // A matrix whose arrays equal those the cache was built from skips the structure checks and
    // the conversion: they would find and give what they did then. Others are validated, and
    // copied at once, with no interpreter code in between: what reaches the cache is exactly
    // what was validated, even if the caller's arrays change later.
    const py::handle objects[] = {H0, mux, muy};
    std::array<CsrArraysCopy, 3> fresh;
    // Each pointer leads either into the cache or into fresh, so the shape checks below need not
    // know which; those into the cache hold only while the local cache pointer does.
    const CsrArraysCopy* arrays[3];
    bool all_cached = true;
    for (int i = 0; i < 3; ++i) {
        const CsrArrays read = read_csr_matrix(objects[i]);
        // On the first call there is no cache, and all three matrices take the validating path.
        if (cache && same_csr_arrays(cache->arrays(i), read)) {
            arrays[i] = &cache->arrays(i);
            continue;
        }
        validate_csr_arrays(read);
        fresh[static_cast<std::size_t>(i)] = copy_csr_arrays(read);
        arrays[i] = &fresh[static_cast<std::size_t>(i)];
        all_cached = false;
    }
    const FieldArguments fields = checked_fields(shape_of(*arrays[0]), shape_of(*arrays[1]),
                                                 shape_of(*arrays[2]), Ex, Ey, psi0, return_traj,
                                                 stride);

    const auto N = static_cast<int>(psi0.shape(0));
    // A rebuild is due when a matrix is new, when another call has replaced the installed cache
    // meanwhile, or when psi0's length differs. The dimension can be read without a null test:
    // all_cached stays true only if a cache existed and matched all three matrices.
    if (!all_cached || cache != current_pattern_cache() || cache->dimension() != N) {
        for (std::size_t i = 0; i < 3; ++i) {
            // Arrays still living in the cache are copied out before it is released. If only mux
            // changed, fresh[1] is already filled, and fresh[0] and fresh[2] are copied here.
            if (arrays[i] != &fresh[i]) fresh[i] = *arrays[i];
        }
        // Released before the rebuild, so that the old build's storage can go first.
        cache.reset();
        // The conversion has to read fresh before the next statement moves it into the new cache,
        // which keeps it for comparison with later calls.
        const HamiltonianMatrices m{csr_to_column_major(fresh[0]), csr_to_column_major(fresh[1]),
                                    csr_to_column_major(fresh[2])};
        cache = rebuild_pattern_cache(m.H0, m.mux, m.muy, N, std::move(fresh));
    }
    // Runs on the local pointer rather than on whatever is installed by then, so the pattern stays
    // the one these arguments were checked against.
    return cache->propagate(fields.Ex, fields.Ey, view_of(psi0), dt, return_traj, stride, renorm,
                            python_signal_check());
}

namespace {

// Row indices outside [0, N) are rejected where the propagator uses them unchecked; the
// value-array propagators skip such entries themselves but need mux and muy on H0's structure.
// A shape no propagation can have is rejected before any matrix is converted.
HamiltonianMatrices convert_sparse_loop_matrices(const CscArgument& H0, const CscArgument& mux,
                                                 const CscArgument& muy, bool value_array_form) {
    check_sparse_loop_shapes(shape_of(H0.matrix), shape_of(mux.matrix), shape_of(muy.matrix));
    const bool rows_in_range = !value_array_form;
    // A braced list is evaluated left to right, so the matrices are converted in the order H0,
    // mux, muy.
    return {convert_csc_matrix(H0.matrix, "H0", rows_in_range),
            convert_csc_matrix(mux.matrix, "mux", rows_in_range),
            convert_csc_matrix(muy.matrix, "muy", rows_in_range)};
}

}  // namespace

ResultMatrix trelvane_blas_optimized(const CscArgument& H0, const CscArgument& mux,
                                     const CscArgument& muy, const FieldVector& Ex,
                                     const FieldVector& Ey, const StateView& psi0, double dt,
                                     bool return_traj, int stride, bool renorm) {
    // The false asks for the row range check, and mux and muy need not share H0's structure here.
    const HamiltonianMatrices m = convert_sparse_loop_matrices(H0, mux, muy, false);
    check_sparse_loop_preconditions(m.H0, m.mux, m.muy, Ex.size(), Ey.size(), psi0.size(),
                                    FieldGrid::one_per_step, return_traj, stride);
    return propagate_sparse_loop(m.H0, m.mux, m.muy, Ex, Ey, psi0, dt, return_traj, stride, renorm,
                                 python_signal_check());
}

ResultMatrix trelvane_blas_optimized_efficient(const CscArgument& H0, const CscArgument& mux,
                                               const CscArgument& muy, const FieldVector& Ex,
                                               const FieldVector& Ey, const StateView& psi0,
                                               double dt, bool return_traj, int stride,
                                               bool renorm) {
    const HamiltonianMatrices m = convert_sparse_loop_matrices(H0, mux, muy, true);
    check_sparse_loop_preconditions(m.H0, m.mux, m.muy, Ex.size(), Ey.size(), psi0.size(),
                                    FieldGrid::one_per_step, return_traj, stride);
    // Entry j of mux and muy is combined with entry j of H0, so differing structures would mix
    // values of different matrix elements.
    check_shared_structure(m.H0, m.mux, m.muy);
    return propagate_sparse_loop_efficient(m.H0, m.mux, m.muy, Ex, Ey, psi0, dt, return_traj,
                                           stride, renorm, python_signal_check());
}

ResultMatrix trelvane_blas_optimized_safe(const CscArgument& H0, const CscArgument& mux,
                                          const CscArgument& muy, const FieldVector& Ex,
                                          const FieldVector& Ey, const StateView& psi0, double dt,
                                          bool return_traj, int stride, bool renorm) {
    const HamiltonianMatrices m = convert_sparse_loop_matrices(H0, mux, muy, true);
    // The fields hold the start, middle and end of each step, with ends shared between neighbours:
    // 5 samples give (5 - 1) / 2 = 2 steps.
    check_sparse_loop_preconditions(m.H0, m.mux, m.muy, Ex.size(), Ey.size(), psi0.size(),
                                    FieldGrid::half_step, return_traj, stride);
    check_shared_structure(m.H0, m.mux, m.muy);
    return propagate_bounds_checked(m.H0, m.mux, m.muy, Ex, Ey, psi0, dt, return_traj, stride,
                                    renorm, python_signal_check());
}

// An upper bound for the next parallel region, not the number of threads now running.
int get_omp_max_threads() { return omp_get_max_threads(); }

}  // namespace excitation_trelvane
