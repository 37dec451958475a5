// The single sparse matrix-vector products: the row-compressed -i H x kernel and the sparse
// library's H x, each behind its test entry.
#include <cmath>

#include "diagnostics/diagnostics.hpp"

namespace excitation_trelvane {

namespace {

using RowMajorMatrix = Eigen::SparseMatrix<Complex, Eigen::RowMajor, int>;

// acc += a * b with each real product fused into its addition.
inline void multiply_add(Complex& acc, const Complex& a, const Complex& b) {
    double re = acc.real();
    double im = acc.imag();
    re = std::fma(a.real(), b.real(), re);
    re = std::fma(-a.imag(), b.imag(), re);
    im = std::fma(a.real(), b.imag(), im);
    im = std::fma(a.imag(), b.real(), im);
    acc = Complex(re, im);
}

}  // namespace

void sparse_multiply_minus_i(const Complex* values, const std::int32_t* column_indices,
                             const std::int32_t* row_pointers, const StateVector& x,
                             StateVector& y, int n) {
    y.setZero();
    const auto add_entry = [&](int i, std::int32_t k) {
        const std::int32_t c = column_indices[k];
        if (c >= 0 && c < n) multiply_add(y[i], values[k], x[c]);
    };
    for (int i = 0; i < n; ++i) {
        const std::int32_t begin = row_pointers[i];
        const std::int32_t end = row_pointers[i + 1];
        // The count mod 4 leading entries first, so the rest runs in whole groups of four.
        const std::int32_t grouped = begin + (end - begin) % 4;
        for (std::int32_t k = begin; k < grouped; ++k) add_entry(i, k);
        for (std::int32_t k = grouped; k < end; k += 4) {
            add_entry(i, k);
            add_entry(i, k + 1);
            add_entry(i, k + 2);
            add_entry(i, k + 3);
        }
    }
    // -i (a + bi) = b - ai: swapping the parts is exact, where a complex product by (0, -1)
    // would turn an infinite part into NaN. Two elements per pass fill one 256-bit vector.
    const Eigen::Index size = y.size();
    Eigen::Index j = 0;
    for (; j + 1 < size; j += 2) {
        y[j] = Complex(y[j].imag(), -y[j].real());
        y[j + 1] = Complex(y[j + 1].imag(), -y[j + 1].real());
    }
    if (j < size) y[j] = Complex(y[j].imag(), -y[j].real());
}

StateVector test_blas_sparse_multiply(const py::object& H0, const ComplexArray& psi0) {
    check_csr_arguments(H0, psi0);
    const CsrArrays arrays = read_csr_matrix(H0);
    validate_csr_arrays(arrays);
    const Eigen::Index dim = psi0.shape(0);
    check_minus_i_product_arguments({arrays.rows, arrays.cols}, dim);
    const SparseMatrix H = csr_to_column_major(arrays);
    // A row-major copy holds every stored entry of H, repeated positions included, grouped by
    // row: exactly the arrays the row kernel streams.
    const RowMajorMatrix rows = H;
    const StateVector x = Eigen::Map<const StateVector>(psi0.data(), dim);
    StateVector y = StateVector::Zero(dim);
    sparse_multiply_minus_i(rows.valuePtr(), rows.innerIndexPtr(), rows.outerIndexPtr(), x, y,
                            static_cast<int>(rows.rows()));
    return y;
}

StateVector test_basic_sparse_multiply(const py::object& H0, const StateView& x) {
    check_csr_arguments(H0);
    const CsrArrays arrays = read_csr_matrix(H0);
    validate_csr_arrays(arrays);
    check_product_arguments({arrays.rows, arrays.cols}, x.size());
    const SparseMatrix H = csr_to_column_major(arrays);
    return H * x;
}

}  // namespace excitation_trelvane
