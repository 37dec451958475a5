// Checks that keep the single matrix-vector products inside their vectors.
#include <string>

#include "input/input.hpp"

namespace excitation_trelvane {

// Compares vector lengths with matrix shapes ahead of a single product and raises ValueError on a
// mismatch. The two checks are independent: the first demands a square matrix, the second accepts
// a rectangular one.
void check_minus_i_product_arguments(const MatrixShape& H0, Eigen::Index psi0_length) {
    if (H0.rows != H0.cols) {
        throw py::value_error("H0 must be square, but has shape (" + std::to_string(H0.rows) +
                              ", " + std::to_string(H0.cols) + ")");
    }
    if (psi0_length != H0.rows) {
        throw py::value_error("psi0 has " + std::to_string(psi0_length) +
                              " amplitudes, but H0 has " + std::to_string(H0.rows) +
                              " rows; len(psi0) must equal the rows of H0");
    }
}

// Only the columns matter: a 2 x 3 H0 takes an x of 3 elements, and its rows are not tested.
void check_product_arguments(const MatrixShape& H0, Eigen::Index x_length) {
    if (x_length != H0.cols) {
        throw py::value_error("x has " + std::to_string(x_length) + " elements, but H0 has " +
                              std::to_string(H0.cols) +
                              " columns; len(x) must equal the columns of H0");
    }
}

}  // namespace excitation_trelvane
