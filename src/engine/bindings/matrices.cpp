// Bindings of the prepared Hamiltonian and of the observables' sparse operators.
#include <complex>
#include <cstdint>
#include <limits>
#include <string>

#include "bindings/bindings.hpp"
#include "core/matrices.hpp"
#include "core/types.hpp"

namespace trelvanic::bindings {

namespace {

using ensemble::Complex;
using ensemble::Index;

// Checks that each array is one-dimensional and that indptr has at least one entry and every
// value array matches indices in length.
template <class... Values>
void check_csr_arrays(const CArray<std::int64_t>& indptr, const CArray<std::int32_t>& indices,
                      const Values&... values) {
    // The row count is taken as indptr.size() - 1, so an empty array would give N = -1. A single
    // entry is accepted and means N = 0.
    if (indptr.ndim() != 1 || indptr.size() < 1) {
        throw py::value_error("indptr must be a one-dimensional array of N + 1 >= 1 entries");
    }
    if (indices.ndim() != 1) throw py::value_error("indices must be one-dimensional");
    // The constructors get bare pointers and one common length, indices.size(), so a shorter value
    // array would be read past its end: with 5 indices and 4 values, the fifth read is outside.
    // The braced list needs at least one value array to compile.
    for (const CArray<Complex>* v : {&values...}) {
        if (v->ndim() != 1 || v->size() != indices.size()) {
            throw py::value_error("every value array must be one-dimensional with " +
                                  std::to_string(indices.size()) + " entries, as indices");
        }
    }
}

}  // namespace

void register_matrices(py::module_& m) {
    py::class_<ensemble::PreparedHamiltonian>(m, "PreparedHamiltonian", R"doc(
H(t) = H0 + sum_k u_k(t) V_k on one merged CSR pattern, prepared for the batched propagators.

indptr: int64 (N + 1,), indices: int32 (nnz,), h0: complex128 (nnz,), couplings: complex128
(K, nnz) with K >= 1: the canonical CSR structure shared by the matrices and each matrix's
values on it. Immutable.
)doc")
        .def(py::init([](const CArray<std::int64_t>& indptr, const CArray<std::int32_t>& indices,
                         const CArray<Complex>& h0, const CArray<Complex>& couplings) {
                 // Only h0 goes through the shared check; couplings has a leading control axis and
                 // is tested separately below.
                 check_csr_arrays(indptr, indices, h0);
                 // The dimension test comes first because shape(1) of a one-dimensional array
                 // would raise an index error instead of this message.
                 if (couplings.ndim() != 2 || couplings.shape(0) < 1 ||
                     couplings.shape(1) != indices.size()) {
                     throw py::value_error("couplings must have shape (K, " +
                                           std::to_string(indices.size()) +
                                           ") with K >= 1, as indices");
                 }
                 // Keeps the cast to int below from overflowing, and leaves room for four times
                 // the count to fit in an int as well.
                 if (couplings.shape(0) > std::numeric_limits<int>::max() / 4) {
                     throw py::value_error("too many control terms");
                 }
                 // An indptr of [0, 2, 3] has three entries and describes N = 2 rows. Since
                 // couplings is C-contiguous, the values of control k start at k * nnz behind the
                 // one pointer passed here.
                 return ensemble::PreparedHamiltonian(
                     indptr.data(), indptr.size() - 1, indices.data(), h0.data(),
                     couplings.data(), static_cast<int>(couplings.shape(0)), indices.size());
             }),
             py::arg("indptr"), py::arg("indices"), py::arg("h0"), py::arg("couplings"))
        .def_property_readonly("dimension", &ensemble::PreparedHamiltonian::dimension,
                               "N, the number of rows and columns")
        .def_property_readonly("controls", &ensemble::PreparedHamiltonian::controls,
                               "K, the number of control terms")
        .def_property_readonly("nnz", &ensemble::PreparedHamiltonian::nnz,
                               "stored positions of the merged pattern");

    // Registered as a class of its own so that the propagate bindings can recognise each
    // observable by type and then compare its dimension with that of the states.
    py::class_<ensemble::SparseOperator>(m, "SparseOperator", R"doc(
An N x N operator in CSR form whose expectation values the propagators record.

indptr: int64 (N + 1,), indices: int32 (nnz,), data: complex128 (nnz,). Immutable.
)doc")
        .def(py::init([](const CArray<std::int64_t>& indptr, const CArray<std::int32_t>& indices,
                         const CArray<Complex>& data) {
                 // The same check as for the Hamiltonian, here with data as the one value array,
                 // so that indices.size() holds for both pointers passed next.
                 check_csr_arrays(indptr, indices, data);
                 return ensemble::SparseOperator(indptr.data(), indptr.size() - 1, indices.data(),
                                                 data.data(), indices.size());
             }),
             py::arg("indptr"), py::arg("indices"), py::arg("data"))
        .def_property_readonly("dimension", &ensemble::SparseOperator::dimension,
                               "N, the number of rows and columns");
}

}  // namespace trelvanic::bindings
