// The prepared Hamiltonian: the three matrices' values on the merged pattern, copied into one
// record per stored position.
#include "ensemble/ensemble.hpp"

namespace excitation_trelvane::ensemble {

PreparedHamiltonian::PreparedHamiltonian(const std::int64_t* indptr, Index n_rows,
                                         const std::int32_t* indices, const Complex* h0,
                                         const Complex* mux, const Complex* muy, Index nnz)
    : N_(n_rows) {
    check_csr_structure(indptr, n_rows, indices, nnz);
    row_start_.assign(indptr, indptr + n_rows + 1);
    columns_.assign(indices, indices + nnz);
    records_.resize(static_cast<std::size_t>(nnz));
    for (Index k = 0; k < nnz; ++k) {
        records_[k] = {h0[k].real(),  h0[k].imag(),  mux[k].real(),
                       mux[k].imag(), muy[k].real(), muy[k].imag()};
    }
}

SparseOperator::SparseOperator(const std::int64_t* indptr, Index n_rows,
                               const std::int32_t* indices, const Complex* data, Index nnz)
    : N_(n_rows) {
    check_csr_structure(indptr, n_rows, indices, nnz);
    row_start_.assign(indptr, indptr + n_rows + 1);
    columns_.assign(indices, indices + nnz);
    re_.resize(static_cast<std::size_t>(nnz));
    im_.resize(static_cast<std::size_t>(nnz));
    for (Index k = 0; k < nnz; ++k) {
        re_[k] = data[k].real();
        im_[k] = data[k].imag();
    }
}

}  // namespace excitation_trelvane::ensemble
