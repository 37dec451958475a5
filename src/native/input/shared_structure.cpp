// The shared-structure check of the two value-array propagators, which read mux and muy value
// by value on H0's structure.
#include <algorithm>
#include <string>
#include <utility>

#include "input/input.hpp"

namespace excitation_trelvane {

namespace {

// Eigen's compressed arrays are compared, counts first, so b's row indices are never read past
// their end. Both matrices must have equally many columns, as b's column pointers are read to a's
// length.
bool same_structure(const SparseMatrix& a, const SparseMatrix& b) {
    const Eigen::Index nnz = a.nonZeros();
    return nnz == b.nonZeros() &&
           std::equal(a.outerIndexPtr(), a.outerIndexPtr() + a.outerSize() + 1,
                      b.outerIndexPtr()) &&
           std::equal(a.innerIndexPtr(), a.innerIndexPtr() + nnz, b.innerIndexPtr());
}

}  // namespace

// Values play no part, only stored positions in storage order: if a column of H0 stores rows 0 and
// 2 and mux stores row 0 alone, mux fails until it holds an explicit zero at row 2.
void check_shared_structure(const SparseMatrix& H0, const SparseMatrix& mux,
                            const SparseMatrix& muy) {
    const std::pair<const char*, const SparseMatrix*> couplings[] = {{"mux", &mux}, {"muy", &muy}};
    for (const auto& [name, M] : couplings) {
        if (!same_structure(H0, *M)) {
            throw py::value_error(
                std::string(name) +
                " does not store its entries at the positions H0 stores; this propagator reads "
                "mux and muy value by value on H0's structure. Put H0, mux and muy on one common "
                "pattern, e.g. build all three from the same indices and indptr, storing explicit "
                "zeros where a matrix has no entry");
        }
    }
}

}  // namespace excitation_trelvane
