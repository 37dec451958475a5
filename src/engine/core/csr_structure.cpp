// The cheap structural check both prepared matrices run before copying: everything a pass over
// the rows will index must lie inside the arrays.
#include <string>

#include "core/matrices.hpp"
#include "core/types.hpp"

namespace trelvanic::ensemble {

// The length of indptr can't be checked here: the caller must supply n_rows + 1 readable entries.
// Unsorted or repeated columns within a row pass.
void check_csr_structure(const std::int64_t* indptr, Index n_rows, const std::int32_t* indices,
                         Index nnz) {
    if (indptr[0] != 0) {
        throw std::invalid_argument("indptr[0] must be 0, got " + std::to_string(indptr[0]));
    }
    // Correct ends alone are not enough: {0, 5, 3} with nnz = 3 starts and ends right, yet row 0
    // would read positions 3 and 4. Equal neighbours are an empty row.
    for (Index r = 0; r < n_rows; ++r) {
        if (indptr[r + 1] < indptr[r]) {
            throw std::invalid_argument("indptr must not decrease, but indptr[" +
                                        std::to_string(r + 1) + "] < indptr[" +
                                        std::to_string(r) + "]");
        }
    }
    // With n_rows = 0 this entry is indptr[0], so only nnz = 0 passes.
    if (indptr[n_rows] != nnz) {
        throw std::invalid_argument("indptr[-1] must equal the number of indices (" +
                                    std::to_string(nnz) + "), got " +
                                    std::to_string(indptr[n_rows]));
    }
    // The matrices are square, so n_rows bounds the columns too.
    for (Index k = 0; k < nnz; ++k) {
        if (indices[k] < 0 || indices[k] >= n_rows) {
            throw std::invalid_argument("indices must lie in [0, " + std::to_string(n_rows) +
                                        "), got " + std::to_string(indices[k]) +
                                        " at position " + std::to_string(k));
        }
    }
}

}  // namespace trelvanic::ensemble
