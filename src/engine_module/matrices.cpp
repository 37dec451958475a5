// Bindings of the prepared Hamiltonian and of the observables' sparse operators.
#include <complex>
#include <cstdint>
#include <string>

#include "engine_module/bindings.hpp"
#include "ensemble/ensemble.hpp"

namespace excitation_trelvane::engine_bindings {

namespace {

using ensemble::Complex;
using ensemble::Index;

// Checks that each array is one-dimensional and that indptr has at least one entry and every
// value array matches indices in length.
template <class... Values>
void check_csr_arrays(const CArray<std::int64_t>& indptr, const CArray<std::int32_t>& indices,
                      const Values&... values) {
    // At least one entry is needed because the constructors pass indptr.size() - 1 as the
    // dimension: 4 entries mean N = 3, a single entry means N = 0, and an empty array would give
    // -1.
    if (indptr.ndim() != 1 || indptr.size() < 1) {
        throw py::value_error("indptr must be a one-dimensional array of N + 1 >= 1 entries");
    }
    if (indices.ndim() != 1) throw py::value_error("indices must be one-dimensional");
    // Expands the pack into a list of pointers, so the arrays are visited without copying their
    // handles. The list needs at least one value array, and each must be a CArray<Complex>.
    for (const CArray<Complex>* v : {&values...}) {
        // Equal lengths let a single count, indices.size(), describe the indices and all value
        // arrays when they are handed on as bare pointers.
        if (v->ndim() != 1 || v->size() != indices.size()) {
            throw py::value_error("every value array must be one-dimensional with " +
                                  std::to_string(indices.size()) + " entries, as indices");
        }
    }
}

}  // namespace

// Called before the propagators are registered, so that pybind11 already knows these classes when
// it writes the signatures of functions taking them; otherwise the raw C++ type names would appear
// in the help text.
void register_matrices(py::module_& m) {
    py::class_<ensemble::PreparedHamiltonian>(m, "PreparedHamiltonian", R"doc(
H0, mux and muy on one merged CSR pattern, prepared for the batched propagators.

indptr: int64 (N + 1,), indices: int32 (nnz,), h0, mux, muy: complex128 (nnz,): the canonical
CSR structure shared by the three matrices and each matrix's values on it. Immutable.
)doc")
        .def(py::init([](const CArray<std::int64_t>& indptr, const CArray<std::int32_t>& indices,
                         const CArray<Complex>& h0, const CArray<Complex>& mux,
                         const CArray<Complex>& muy) {
                 // Runs before any pointer is taken, since the engine's constructor receives no
                 // array lengths beyond the two counts passed to it.
                 check_csr_arrays(indptr, indices, h0, mux, muy);
                 return ensemble::PreparedHamiltonian(indptr.data(), indptr.size() - 1,
                                                      indices.data(), h0.data(), mux.data(),
                                                      muy.data(), indices.size());
             }),
             py::arg("indptr"), py::arg("indices"), py::arg("h0"), py::arg("mux"),
             py::arg("muy"))
        .def_property_readonly("dimension", &ensemble::PreparedHamiltonian::dimension,
                               "N, the number of rows and columns")
        .def_property_readonly("nnz", &ensemble::PreparedHamiltonian::nnz,
                               "stored positions of the merged pattern");

    // observable_operators recognises list items by this registered class, so plain SciPy matrices
    // in an observables list are refused with a TypeError and have to be wrapped first.
    py::class_<ensemble::SparseOperator>(m, "SparseOperator", R"doc(
An N x N operator in CSR form whose expectation values the propagators record.

indptr: int64 (N + 1,), indices: int32 (nnz,), data: complex128 (nnz,). Immutable.
)doc")
        .def(py::init([](const CArray<std::int64_t>& indptr, const CArray<std::int32_t>& indices,
                         const CArray<Complex>& data) {
                 // The same check with a single value array: data must be as long as indices.
                 check_csr_arrays(indptr, indices, data);
                 return ensemble::SparseOperator(indptr.data(), indptr.size() - 1, indices.data(),
                                                 data.data(), indices.size());
             }),
             py::arg("indptr"), py::arg("indices"), py::arg("data"))
        .def_property_readonly("dimension", &ensemble::SparseOperator::dimension,
                               "N, the number of rows and columns");
}

}  // namespace excitation_trelvane::engine_bindings
