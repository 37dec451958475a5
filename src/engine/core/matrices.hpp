// The matrices a run reads: the Hamiltonian H(t) = H0 + sum_k u_k(t) V_k with K >= 1 control
// terms, prepared once on one merged pattern (with its row-sliced copy for a batch of one), and
// the observables' operators.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.hpp"

namespace trelvanic::ensemble {

// The same matrices in slices of kSliceRows consecutive rows, for a batch of one: slot j of a
// slice holds the j-th stored entry of each of its rows (rows with fewer entries are padded
// with zero values in column 0), so that one vector instruction handles one entry of every row
// of the slice and the state is gathered by column. Of the 2 (1 + K) real parts of the
// matrices (part 2 m: the real part of matrix m, 2 m + 1: its imaginary part; matrix 0 is H0,
// matrix k the coupling V_k) only those stored nonzero somewhere are kept, as planes: first
// those of the real part of H(t), then those of its imaginary part (physical Hamiltonians have
// a real H0 and dipoles that are real or imaginary, so half the parts are usually zero and
// need not be read). Slot j of slice s lies at slot index slice_start[s] + j: its columns at
// [slot * kSliceRows, + kSliceRows), plane p at [(slot * planes + p) * kSliceRows, + kSliceRows).
class SlicedMatrices {
  public:
    static constexpr Index kSliceRows = 8;

    SlicedMatrices() = default;
    // matrices[m][k]: the value of matrix m (0 .. matrix_count - 1) at stored position k.
    SlicedMatrices(const std::int64_t* row_start, const std::int32_t* columns,
                   const Complex* const* matrices, int matrix_count, Index N);

    Index slices() const { return static_cast<Index>(slice_start_.size()) - 1; }
    const Index* slice_start() const { return slice_start_.data(); }
    const std::int32_t* columns() const { return columns_.data(); }
    const double* values() const { return values_.data(); }
    // Planes of the real part, then of the imaginary part, and the part each plane holds.
    int real_planes() const { return real_planes_; }
    int imaginary_planes() const { return static_cast<int>(parts_.size()) - real_planes_; }
    const std::vector<int>& parts() const { return parts_; }
    // The same as a mask: bit q for part q (2 m: real part of matrix m, 2 m + 1: imaginary),
    // for the first 32 parts.
    unsigned part_mask() const { return part_mask_; }

  private:
    std::vector<Index> slice_start_{0};
    std::vector<std::int32_t> columns_;
    std::vector<double> values_;
    std::vector<int> parts_;
    unsigned part_mask_ = 0;
    int real_planes_ = 0;
};

// H0 and the couplings V_1 .. V_K on one canonical CSR pattern (columns sorted and unique in
// each row), kept as one record of the 1 + K values per stored position so that a pass over
// the matrix streams one array. Immutable once built.
class PreparedHamiltonian {
  public:
    // Throws std::invalid_argument when the structure would lead outside the arrays or K < 1.
    // couplings holds K x nnz values: V_k at stored position i at couplings[(k - 1) nnz + i].
    PreparedHamiltonian(const std::int64_t* indptr, Index n_rows, const std::int32_t* indices,
                        const Complex* h0, const Complex* couplings, int controls, Index nnz);

    Index dimension() const { return N_; }
    Index nnz() const { return static_cast<Index>(columns_.size()); }
    // K, the number of control terms.
    int controls() const { return controls_; }
    const std::int64_t* row_start() const { return row_start_.data(); }
    const std::int32_t* columns() const { return columns_.data(); }
    // The record of stored position k at records() + k * record_size(): re, im of H0, then of
    // V_1 .. V_K.
    const double* records() const { return records_.data(); }
    Index record_size() const { return 2 * (Index{1} + controls_); }
    const SlicedMatrices& sliced() const { return sliced_; }

  private:
    Index N_;
    int controls_;
    std::vector<std::int64_t> row_start_;
    std::vector<std::int32_t> columns_;
    std::vector<double> records_;
    SlicedMatrices sliced_;
};

// An N x N operator O in CSR (any column order), for expectation values <psi|O|psi>.
class SparseOperator {
  public:
    // Throws std::invalid_argument when the structure would lead outside the arrays.
    SparseOperator(const std::int64_t* indptr, Index n_rows, const std::int32_t* indices,
                   const Complex* data, Index nnz);

    Index dimension() const { return N_; }
    const std::int64_t* row_start() const { return row_start_.data(); }
    const std::int32_t* columns() const { return columns_.data(); }
    const double* re() const { return re_.data(); }
    const double* im() const { return im_.data(); }

  private:
    Index N_;
    std::vector<std::int64_t> row_start_;
    std::vector<std::int32_t> columns_;
    std::vector<double> re_;
    std::vector<double> im_;
};

// Throws std::invalid_argument unless indptr (n_rows + 1 entries) starts at 0, never decreases
// and ends at nnz, and every index lies in [0, n_rows).
void check_csr_structure(const std::int64_t* indptr, Index n_rows, const std::int32_t* indices,
                         Index nnz);

// H with the real part of H0's diagonal taken out of it, that part written to `diagonal` (N
// values, 0 where H0 stores none). Diagonal positions left all zero leave the pattern.
PreparedHamiltonian without_real_diagonal(const PreparedHamiltonian& H,
                                          std::vector<double>& diagonal);

}  // namespace trelvanic::ensemble
