// The prepared Hamiltonian: the three matrices' values on the merged pattern, copied into one
// record per stored position and into row slices for a batch of one.
#include <algorithm>

#include "ensemble/ensemble.hpp"

namespace excitation_trelvane::ensemble {

// Both CSR constructors check the structure first and then copy, so later walks over row_start and
// columns stay inside the arrays and the caller's arrays need not outlive the object.
// PreparedHamiltonian keeps the same values twice, as records in CSR order and as slices padded to
// the longest row of each slice. without_real_diagonal filters the records of a finished object
// and passes the result through the same constructor, so the reduced matrix gets its own check and
// its own slices.
PreparedHamiltonian::PreparedHamiltonian(const std::int64_t* indptr, Index n_rows,
                                         const std::int32_t* indices, const Complex* h0,
                                         const Complex* mux, const Complex* muy, Index nnz)
    : N_(n_rows) {
    // Must come before the copies and the slicing: SlicedMatrices trusts row_start and does no
    // check of its own.
    check_csr_structure(indptr, n_rows, indices, nnz);
    row_start_.assign(indptr, indptr + n_rows + 1);
    columns_.assign(indices, indices + nnz);
    records_.resize(static_cast<std::size_t>(nnz));
    for (Index k = 0; k < nnz; ++k) {
        records_[k] = {h0[k].real(),  h0[k].imag(),  mux[k].real(),
                       mux[k].imag(), muy[k].real(), muy[k].imag()};
    }
    sliced_ = SlicedMatrices(indptr, indices, h0, mux, muy, n_rows);
}

SlicedMatrices::SlicedMatrices(const std::int64_t* row_start, const std::int32_t* columns,
                               const Complex* h0, const Complex* mux, const Complex* muy, Index N) {
    const Index nnz = row_start[N];
    // Part q of entry k: q / 2 picks the matrix and an odd q the imaginary part, so q = 3 is the
    // imaginary part of mux.
    auto part = [&](int q, Index k) {
        const Complex& z = q < 2 ? h0[k] : q < 4 ? mux[k] : muy[k];
        return q % 2 == 0 ? z.real() : z.imag();
    };
    // The parts in use: real-part planes (even parts) first, then imaginary-part planes.
    for (int odd = 0; odd < 2; ++odd) {
        // Each scan stops at the first nonzero. With real h0 and mux and imaginary muy, parts_
        // becomes {0, 2, 5} and real_planes_ is 2.
        for (int q = odd; q < kParts; q += 2) {
            Index k = 0;
            while (k < nnz && part(q, k) == 0.0) ++k;
            if (k < nnz) parts_.push_back(q);
        }
        if (odd == 0) real_planes_ = static_cast<int>(parts_.size());
    }
    const auto planes = static_cast<Index>(parts_.size());

    // Rounded up: N = 10 gives two slices, the second with rows 8 and 9 and six unused lanes.
    const Index slices = (N + kSliceRows - 1) / kSliceRows;
    slice_start_.assign(static_cast<std::size_t>(slices + 1), 0);
    for (Index s = 0; s < slices; ++s) {
        Index width = 0;
        for (Index r = s * kSliceRows; r < std::min(N, (s + 1) * kSliceRows); ++r) {
            width = std::max<Index>(width, row_start[r + 1] - row_start[r]);
        }
        // Running sum of widths: rows of 3, 1 and 5 entries make their slice 5 slots wide.
        slice_start_[s + 1] = slice_start_[s] + width;
    }
    const auto slots = static_cast<std::size_t>(slice_start_[slices]);
    // The zero fill is the padding, since the loop below writes stored entries only; column 0
    // stays a valid index to gather from.
    columns_.assign(slots * kSliceRows, 0);
    values_.assign(slots * static_cast<std::size_t>(planes * kSliceRows), 0.0);
    for (Index s = 0; s < slices; ++s) {
        for (Index lane = 0; lane < kSliceRows && s * kSliceRows + lane < N; ++lane) {
            const Index r = s * kSliceRows + lane;
            for (Index k = row_start[r]; k < row_start[r + 1]; ++k) {
                const Index slot = slice_start_[s] + (k - row_start[r]);
                columns_[slot * kSliceRows + lane] = columns[k];
                for (Index p = 0; p < planes; ++p) {
                    // With 2 planes, slot 3, plane 1, lane 4 lands at (3 * 2 + 1) * 8 + 4 = 60,
                    // its column at 3 * 8 + 4 = 28.
                    values_[(slot * planes + p) * kSliceRows + lane] = part(parts_[p], k);
                }
            }
        }
    }
}

PreparedHamiltonian without_real_diagonal(const PreparedHamiltonian& H,
                                          std::vector<double>& diagonal) {
    const Index N = H.dimension();
    diagonal.assign(static_cast<std::size_t>(N), 0.0);
    std::vector<std::int64_t> indptr{0};
    std::vector<std::int32_t> indices;
    std::vector<Complex> h0, mux, muy;
    indptr.reserve(static_cast<std::size_t>(N + 1));
    for (Index r = 0; r < N; ++r) {
        for (Index k = H.row_start()[r]; k < H.row_start()[r + 1]; ++k) {
            // A copy, so that clearing h0_re leaves H unchanged.
            PreparedHamiltonian::Record v = H.records()[k];
            if (H.columns()[k] == r) {
                diagonal[static_cast<std::size_t>(r)] = v.h0_re;
                v.h0_re = 0.0;
                // Only diagonal entries are dropped; one with a dipole value or an imaginary h0
                // part must stay, and off-diagonal zeros stay too.
                if (v.h0_im == 0.0 && v.mux_re == 0.0 && v.mux_im == 0.0 && v.muy_re == 0.0 &&
                    v.muy_im == 0.0) {
                    continue;
                }
            }
            indices.push_back(H.columns()[k]);
            h0.emplace_back(v.h0_re, v.h0_im);
            mux.emplace_back(v.mux_re, v.mux_im);
            muy.emplace_back(v.muy_re, v.muy_im);
        }
        // Pushed for empty rows as well, which keeps indptr at N + 1 entries.
        indptr.push_back(static_cast<std::int64_t>(indices.size()));
    }
    return PreparedHamiltonian(indptr.data(), N, indices.data(), h0.data(), mux.data(), muy.data(),
                               static_cast<Index>(indices.size()));
}

SparseOperator::SparseOperator(const std::int64_t* indptr, Index n_rows,
                               const std::int32_t* indices, const Complex* data, Index nnz)
    : N_(n_rows) {
    check_csr_structure(indptr, n_rows, indices, nnz);
    row_start_.assign(indptr, indptr + n_rows + 1);
    // Columns keep the caller's order, so re_[k] and im_[k] belong to columns_[k] without sorting.
    columns_.assign(indices, indices + nnz);
    re_.resize(static_cast<std::size_t>(nnz));
    im_.resize(static_cast<std::size_t>(nnz));
    for (Index k = 0; k < nnz; ++k) {
        re_[k] = data[k].real();
        im_[k] = data[k].imag();
    }
}

}  // namespace excitation_trelvane::ensemble
