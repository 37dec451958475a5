// The prepared Hamiltonian: the values of H0 and the couplings on the merged pattern, copied
// into one record per stored position and into row slices for a batch of one.
#include <algorithm>
#include <stdexcept>

#include "core/matrices.hpp"
#include "core/types.hpp"

namespace trelvanic::ensemble {

// Copies matrices that share one CSR pattern into two layouts: records in CSR order that
// interleave every matrix's value at a position, and padded row slices with separate planes for
// real and imaginary parts. The Hamiltonian constructor checks the structure first, because the
// slice builder indexes by the row offsets without checks of its own. without_real_diagonal reads
// the records back, filters them and goes through the same constructor, so its result has both
// layouts on the reduced pattern. SparseOperator holds a single matrix, with its real and
// imaginary parts split.
PreparedHamiltonian::PreparedHamiltonian(const std::int64_t* indptr, Index n_rows,
                                         const std::int32_t* indices, const Complex* h0,
                                         const Complex* couplings, int controls, Index nnz)
    : N_(n_rows), controls_(controls) {
    if (controls < 1) throw std::invalid_argument("a Hamiltonian needs at least one control term");
    check_csr_structure(indptr, n_rows, indices, nnz);
    row_start_.assign(indptr, indptr + n_rows + 1);
    columns_.assign(indices, indices + nnz);
    std::vector<const Complex*> matrices{h0};
    // Matrix 0 is H0 and control k is matrix k + 1; the couplings lie back to back, nnz values
    // each.
    for (int k = 0; k < controls; ++k) matrices.push_back(couplings + k * nnz);
    const Index size = record_size();
    records_.resize(static_cast<std::size_t>(nnz * size));
    for (Index k = 0; k < nnz; ++k) {
        for (std::size_t m = 0; m < matrices.size(); ++m) {
            // Control 1 is matrix 2, so its value sits at offsets 4 and 5 of the record;
            // without_real_diagonal relies on this order.
            records_[k * size + 2 * m] = matrices[m][k].real();
            records_[k * size + 2 * m + 1] = matrices[m][k].imag();
        }
    }
    sliced_ = SlicedMatrices(indptr, indices, matrices.data(), controls + 1, n_rows);
}

SlicedMatrices::SlicedMatrices(const std::int64_t* row_start, const std::int32_t* columns,
                               const Complex* const* matrices, int matrix_count, Index N) {
    const Index nnz = row_start[N];
    auto part = [&](int q, Index k) {
        const Complex& z = matrices[q / 2][k];
        return q % 2 == 0 ? z.real() : z.imag();
    };
    // The parts in use: real-part planes (even parts) first, then imaginary-part planes.
    const int parts = 2 * matrix_count;
    // A part that is zero at every position gets no plane. With a real H0 and one purely imaginary
    // coupling, parts_ is {0, 3}, real_planes_ is 1 and the mask is 9.
    for (int odd = 0; odd < 2; ++odd) {
        for (int q = odd; q < parts; q += 2) {
            Index k = 0;
            while (k < nnz && part(q, k) == 0.0) ++k;
            if (k < nnz) {
                parts_.push_back(q);
                // The mask has bits for parts below 32 only, as a wider shift would be undefined;
                // later parts appear in parts_ alone.
                if (q < 32) part_mask_ |= 1u << q;
            }
        }
        if (odd == 0) real_planes_ = static_cast<int>(parts_.size());
    }
    const auto planes = static_cast<Index>(parts_.size());

    const Index slices = (N + kSliceRows - 1) / kSliceRows;
    slice_start_.assign(static_cast<std::size_t>(slices + 1), 0);
    for (Index s = 0; s < slices; ++s) {
        Index width = 0;
        for (Index r = s * kSliceRows; r < std::min(N, (s + 1) * kSliceRows); ++r) {
            width = std::max<Index>(width, row_start[r + 1] - row_start[r]);
        }
        // Offsets count slots, and a slice has as many slots as its longest row has entries.
        slice_start_[s + 1] = slice_start_[s] + width;
    }
    const auto slots = static_cast<std::size_t>(slice_start_[slices]);
    // Shorter rows and lanes past N keep column 0 and value 0.0, so padding still names a valid
    // column.
    columns_.assign(slots * kSliceRows, 0);
    values_.assign(slots * static_cast<std::size_t>(planes * kSliceRows), 0.0);
    for (Index s = 0; s < slices; ++s) {
        for (Index lane = 0; lane < kSliceRows && s * kSliceRows + lane < N; ++lane) {
            const Index r = s * kSliceRows + lane;
            for (Index k = row_start[r]; k < row_start[r + 1]; ++k) {
                const Index slot = slice_start_[s] + (k - row_start[r]);
                columns_[slot * kSliceRows + lane] = columns[k];
                for (Index p = 0; p < planes; ++p) {
                    values_[(slot * planes + p) * kSliceRows + lane] = part(parts_[p], k);
                }
            }
        }
    }
}

// Moves the real part of H0's diagonal into `diagonal`, which holds 0 for rows that store no
// diagonal entry.
PreparedHamiltonian without_real_diagonal(const PreparedHamiltonian& H,
                                          std::vector<double>& diagonal) {
    const Index N = H.dimension();
    const int K = H.controls();
    const Index size = H.record_size();
    diagonal.assign(static_cast<std::size_t>(N), 0.0);
    std::vector<std::int64_t> indptr{0};
    std::vector<std::int32_t> indices;
    std::vector<Complex> h0;
    std::vector<std::vector<Complex>> couplings(static_cast<std::size_t>(K));
    indptr.reserve(static_cast<std::size_t>(N + 1));
    for (Index r = 0; r < N; ++r) {
        for (Index k = H.row_start()[r]; k < H.row_start()[r + 1]; ++k) {
            const double* v = H.records() + k * size;
            const bool on_diagonal = H.columns()[k] == r;
            if (on_diagonal) {
                diagonal[static_cast<std::size_t>(r)] = v[0];
                // The position goes only if nothing else is stored there: {2, 0, 0, 0} is dropped,
                // while {2, 0, 1, 0} stays with its first value set to 0.
                if (std::all_of(v + 1, v + size, [](double x) { return x == 0.0; })) continue;
            }
            indices.push_back(H.columns()[k]);
            h0.emplace_back(on_diagonal ? 0.0 : v[0], v[1]);
            for (int c = 0; c < K; ++c) couplings[c].emplace_back(v[2 + 2 * c], v[3 + 2 * c]);
        }
        // Pushed even for a row left empty, so that the offsets still number N + 1.
        indptr.push_back(static_cast<std::int64_t>(indices.size()));
    }
    // The constructor finds coupling k at k * nnz, and the new nnz is known only after the scan,
    // hence one vector per control until here.
    std::vector<Complex> stacked;
    stacked.reserve(h0.size() * static_cast<std::size_t>(K));
    for (const std::vector<Complex>& values : couplings) {
        stacked.insert(stacked.end(), values.begin(), values.end());
    }
    return PreparedHamiltonian(indptr.data(), N, indices.data(), h0.data(), stacked.data(), K,
                               static_cast<Index>(indices.size()));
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

}  // namespace trelvanic::ensemble
