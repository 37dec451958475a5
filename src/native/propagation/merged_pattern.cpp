// The merged pattern and the expansion of each matrix's values onto it.
#include <omp.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "shared/fork_safety.hpp"
#include "propagation/kernels.hpp"
#include "propagation/loop_plan.hpp"

namespace excitation_trelvane {

namespace {

// Storage range [begin, end) of column c, for compressed and uncompressed matrices alike.
std::pair<Eigen::Index, Eigen::Index> column_range(const SparseMatrix& M, Eigen::Index c) {
    const Eigen::Index begin = M.outerIndexPtr()[c];
    const Eigen::Index end =
        M.isCompressed() ? M.outerIndexPtr()[c + 1] : begin + M.innerNonZeroPtr()[c];
    return {begin, end};
}

double squared_modulus(const Complex& v) { return v.real() * v.real() + v.imag() * v.imag(); }

// Each lookup is a binary search, so the expansion pays for a region from fewer entries per
// thread than the value pass does. A forked child runs it serially.
LoopPlan plan_expansion(std::uint64_t nnz) {
    if (trelvanic::in_forked_child()) return {};
    const int T = omp_get_max_threads();
    const auto above = [&](int shift) { return exceeds_per_thread(nnz, T, shift); };
    if (above(16)) return {LoopSchedule::dynamic, chunk_size(nnz, 128, T, 1024)};
    if (above(15)) return {LoopSchedule::dynamic, chunk_size(nnz, 64, T, 512)};
    if (above(14)) return {LoopSchedule::dynamic, chunk_size(nnz, 32, T, 256)};
    if (above(13)) return {LoopSchedule::dynamic, chunk_size(nnz, 16, T, 128)};
    if (above(12)) return {LoopSchedule::static_blocks, 1};
    if (above(11)) return {LoopSchedule::static_chunked, chunk_size(nnz, 8, T, 1)};
    return {};
}

}  // namespace

SparseMatrix build_merged_pattern(const SparseMatrix& H0, const SparseMatrix& mux,
                                  const SparseMatrix& muy, Eigen::Index rows, Eigen::Index cols) {
    // Column by column: collect the above-threshold rows of the three matrices, then sort and
    // deduplicate them. This yields the compressed structure directly, without insertions.
    std::vector<int> outer(static_cast<std::size_t>(cols) + 1, 0);
    std::vector<int> inner;
    inner.reserve(static_cast<std::size_t>(H0.nonZeros()));
    std::vector<int> column_rows;
    for (Eigen::Index c = 0; c < cols; ++c) {
        column_rows.clear();
        for (const SparseMatrix* M : {&H0, &mux, &muy}) {
            if (c >= M->outerSize()) continue;
            const auto [begin, end] = column_range(*M, c);
            for (Eigen::Index k = begin; k < end; ++k) {
                const int r = M->innerIndexPtr()[k];
                if (r >= 0 && r < rows && squared_modulus(M->valuePtr()[k]) > kPatternThreshold) {
                    column_rows.push_back(r);
                }
            }
        }
        std::sort(column_rows.begin(), column_rows.end());
        column_rows.erase(std::unique(column_rows.begin(), column_rows.end()), column_rows.end());
        inner.insert(inner.end(), column_rows.begin(), column_rows.end());
        if (inner.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            throw std::length_error(
                "the merged pattern of H0, mux and muy would hold more than 2**31 - 1 entries, "
                "beyond its 32-bit indices");
        }
        outer[static_cast<std::size_t>(c) + 1] = static_cast<int>(inner.size());
    }

    SparseMatrix pattern(rows, cols);
    pattern.resizeNonZeros(static_cast<Eigen::Index>(inner.size()));
    std::copy(outer.begin(), outer.end(), pattern.outerIndexPtr());
    std::copy(inner.begin(), inner.end(), pattern.innerIndexPtr());
    std::fill_n(pattern.valuePtr(), inner.size(), Complex(1.0, 0.0));
    return pattern;
}

ValueArray expand_onto_pattern(const SparseMatrix& M, const SparseMatrix& pattern) {
    const auto nnz = static_cast<std::size_t>(pattern.nonZeros());
    ValueArray values(nnz, Complex(0.0, 0.0));

    // The pattern's positions in storage order, as two parallel index arrays.
    std::vector<int> position_row(nnz);
    std::vector<int> position_col(nnz);
    for (Eigen::Index c = 0; c < pattern.outerSize(); ++c) {
        const auto [begin, end] = column_range(pattern, c);
        for (Eigen::Index k = begin; k < end; ++k) {
            position_row[static_cast<std::size_t>(k)] = pattern.innerIndexPtr()[k];
            position_col[static_cast<std::size_t>(k)] = static_cast<int>(c);
        }
    }

    // Rows ascend within each column of M, so a binary search finds the first entry at the
    // position; entries stored more than once there are summed, as the matrix means.
    const int* m_inner = M.innerIndexPtr();
    const Complex* m_values = M.valuePtr();
    Complex* out = values.data();
    const int* rows = position_row.data();
    const int* cols = position_col.data();
    run_planned_loop(static_cast<std::int64_t>(nnz), plan_expansion(nnz), [&](std::int64_t k) {
        const int c = cols[k];
        if (c >= M.outerSize()) return;
        const auto [begin, end] = column_range(M, c);
        const int* first = std::lower_bound(m_inner + begin, m_inner + end, rows[k]);
        Complex sum(0.0, 0.0);
        for (const int* it = first; it != m_inner + end && *it == rows[k]; ++it) {
            sum += m_values[it - m_inner];
        }
        out[k] = sum;
    });
    return values;
}

}  // namespace excitation_trelvane
