/*
 * Takes the Python-side arguments of one propagation, turns them into checked Eigen matrices and
 * vectors, and hands them to a propagator. The SciPy CSR and raw-array functions meet in
 * with_checked_fields, which yields a ReferenceArguments; the CSC functions use
 * convert_sparse_loop_matrices and then run the size checks themselves. Conversion has to come
 * first because the size checks take the converted matrices, and the propagator comes last because
 * it relies on what those checks established.
 */
#include "module/entries.hpp"

#include <omp.h>

#include <utility>

namespace excitation_trelvane {

namespace {

// The converted arguments of a merged-pattern propagation.
struct ReferenceArguments {
    HamiltonianMatrices matrices;
    // Owned vectors, so propagation reads the fields from here and not from the caller's arrays;
    // psi0 is left out and travels beside the struct.
    FieldVector Ex, Ey;
};

// The checks that keep a merged-pattern propagation of these matrices inside its arrays, then
// the copies of the fields.
ReferenceArguments with_checked_fields(HamiltonianMatrices matrices, const RealArray& Ex,
                                       const RealArray& Ey, const ComplexArray& psi0,
                                       bool return_traj, int stride) {
    const Eigen::Index ex_length = first_dimension(Ex, "Ex");
    const Eigen::Index ey_length = first_dimension(Ey, "Ey");
    // Has to run before the return below, which moves matrices away. The lengths tested here also
    // size the two maps, so the copies read exactly as many samples as were checked.
    check_reference_preconditions(matrices.H0, matrices.mux, matrices.muy, ex_length, ey_length,
                                  psi0.shape(0), return_traj, stride);
    return {std::move(matrices), Eigen::Map<const FieldVector>(Ex.data(), ex_length),
            Eigen::Map<const FieldVector>(Ey.data(), ey_length)};
}

// The prologue shared by the SciPy-matrix entries: argument checks, conversion of H0, mux and
// muy in that order, then the size checks and the field copies.
ReferenceArguments convert_reference_arguments(const py::object& H0, const py::object& mux,
                                               const py::object& muy, const RealArray& Ex,
                                               const RealArray& Ey, const ComplexArray& psi0,
                                               bool return_traj, int stride) {
    check_csr_arguments(H0, mux, muy, psi0);
    // A braced list is evaluated left to right, which is what fixes the conversion order; as
    // separate function arguments the three calls could run in any order, and a different matrix
    // could fail first.
    return with_checked_fields(
        {convert_csr_matrix(H0), convert_csr_matrix(mux), convert_csr_matrix(muy)}, Ex, Ey, psi0,
        return_traj, stride);
}

// Maps psi0's own buffer without copying it, with the first dimension as the length, so the array
// must outlive the view. The callers here hold psi0 by reference for the whole call.
Eigen::Map<const StateVector> view_of(const ComplexArray& psi0) {
    return Eigen::Map<const StateVector>(psi0.data(), psi0.shape(0));
}

ResultMatrix run_reference(const ReferenceArguments& args, const ComplexArray& psi0, double dt,
                           bool return_traj, int stride, bool renorm) {
    const HamiltonianMatrices& m = args.matrices;
    return propagate_reference(m.H0, m.mux, m.muy, args.Ex, args.Ey, view_of(psi0), dt,
                               return_traj, stride, renorm);
}

}  // namespace

ResultMatrix trelvane_eigen_direct_csr(
    const ComplexArray& H0_data, const IndexArgument& H0_indices, const IndexArgument& H0_indptr,
    const ComplexArray& mux_data, const IndexArgument& mux_indices, const IndexArgument& mux_indptr,
    const ComplexArray& muy_data, const IndexArgument& muy_indices, const IndexArgument& muy_indptr,
    const RealArray& Ex, const RealArray& Ey, const ComplexArray& psi0, double dt, bool return_traj,
    int stride, bool renorm) {
    // The assembly runs while the arguments are evaluated, so an exception from it comes before
    // the field lengths or the stride are looked at. check_csr_arguments has no part here, since
    // plain arrays arrive instead of SciPy objects.
    const ReferenceArguments args = with_checked_fields(
        assemble_from_csr_arrays({H0_data, H0_indices.array, H0_indptr.array},
                                 {mux_data, mux_indices.array, mux_indptr.array},
                                 {muy_data, muy_indices.array, muy_indptr.array}, psi0),
        Ex, Ey, psi0, return_traj, stride);
    return run_reference(args, psi0, dt, return_traj, stride, renorm);
}

ResultMatrix trelvane_eigen(const py::object& H0, const py::object& mux, const py::object& muy,
                            const RealArray& Ex, const RealArray& Ey, const ComplexArray& psi0,
                            double dt, bool return_traj, int stride, bool renorm) {
    const ReferenceArguments args =
        convert_reference_arguments(H0, mux, muy, Ex, Ey, psi0, return_traj, stride);
    return run_reference(args, psi0, dt, return_traj, stride, renorm);
}

// Shares its prologue with trelvane_eigen, so both put their input through the same checks in the
// same order; they differ in the propagator called afterwards.
ResultMatrix trelvane_eigen_cached(const py::object& H0, const py::object& mux,
                                   const py::object& muy, const RealArray& Ex, const RealArray& Ey,
                                   const ComplexArray& psi0, double dt, bool return_traj,
                                   int stride, bool renorm) {
    // Every check runs before the cache is touched, so a rejected call leaves it as it was.
    const ReferenceArguments args =
        convert_reference_arguments(H0, mux, muy, Ex, Ey, psi0, return_traj, stride);
    const HamiltonianMatrices& m = args.matrices;
    return propagate_cached(m.H0, m.mux, m.muy, args.Ex, args.Ey, view_of(psi0), dt, return_traj,
                            stride, renorm);
}

namespace {

// Row indices outside [0, N) are rejected where the propagator uses them unchecked; the
// value-array propagators skip such entries themselves but need mux and muy on H0's structure.
HamiltonianMatrices convert_sparse_loop_matrices(const CscArgument& H0, const CscArgument& mux,
                                                 const CscArgument& muy, bool value_array_form) {
    // trelvane_blas_optimized passes false, which turns the range check on: with 5 rows, a row
    // index of 5 in H0 throws "H0: row index 5 lies outside [0, 5)". With true, the same entry
    // stays in the converted matrix.
    const bool rows_in_range = !value_array_form;
    return {convert_csc_matrix(H0.matrix, "H0", rows_in_range),
            convert_csc_matrix(mux.matrix, "mux", rows_in_range),
            convert_csc_matrix(muy.matrix, "muy", rows_in_range)};
}

}  // namespace

ResultMatrix trelvane_blas_optimized(const CscArgument& H0, const CscArgument& mux,
                                     const CscArgument& muy, const FieldVector& Ex,
                                     const FieldVector& Ey, const StateView& psi0, double dt,
                                     bool return_traj, int stride, bool renorm) {
    const HamiltonianMatrices m = convert_sparse_loop_matrices(H0, mux, muy, false);
    check_sparse_loop_preconditions(m.H0, m.mux, m.muy, Ex.size(), Ey.size(), psi0.size(),
                                    FieldGrid::one_per_step, return_traj, stride);
    return propagate_sparse_loop(m.H0, m.mux, m.muy, Ex, Ey, psi0, dt, return_traj, stride, renorm);
}

ResultMatrix trelvane_blas_optimized_efficient(const CscArgument& H0, const CscArgument& mux,
                                               const CscArgument& muy, const FieldVector& Ex,
                                               const FieldVector& Ey, const StateView& psi0,
                                               double dt, bool return_traj, int stride,
                                               bool renorm) {
    const HamiltonianMatrices m = convert_sparse_loop_matrices(H0, mux, muy, true);
    check_sparse_loop_preconditions(m.H0, m.mux, m.muy, Ex.size(), Ey.size(), psi0.size(),
                                    FieldGrid::one_per_step, return_traj, stride);
    // The conversion has already sorted the rows within each column, so the order in which the
    // caller stored them does not matter here: a column listed as rows 2, 0 in mux and 0, 2 in H0
    // arrives as 0, 2 in both.
    check_shared_structure(m.H0, m.mux, m.muy);
    return propagate_sparse_loop_efficient(m.H0, m.mux, m.muy, Ex, Ey, psi0, dt, return_traj,
                                           stride, renorm);
}

ResultMatrix trelvane_blas_optimized_safe(const CscArgument& H0, const CscArgument& mux,
                                          const CscArgument& muy, const FieldVector& Ex,
                                          const FieldVector& Ey, const StateView& psi0, double dt,
                                          bool return_traj, int stride, bool renorm) {
    const HamiltonianMatrices m = convert_sparse_loop_matrices(H0, mux, muy, true);
    // The other two CSC entries pass one_per_step; the grid named here has to match the way
    // propagate_bounds_checked reads Ex and Ey.
    check_sparse_loop_preconditions(m.H0, m.mux, m.muy, Ex.size(), Ey.size(), psi0.size(),
                                    FieldGrid::half_step, return_traj, stride);
    check_shared_structure(m.H0, m.mux, m.muy);
    return propagate_bounds_checked(m.H0, m.mux, m.muy, Ex, Ey, psi0, dt, return_traj, stride,
                                    renorm);
}

// An upper bound for the next parallel region, not the number of threads running now; it follows
// OMP_NUM_THREADS and omp_set_num_threads.
int get_omp_max_threads() { return omp_get_max_threads(); }

}  // namespace excitation_trelvane
