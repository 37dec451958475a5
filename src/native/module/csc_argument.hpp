// The "csc matrix" argument kind: any object scipy.sparse.csc_matrix accepts, turned into a
// csc_matrix when the call's arguments are converted and left unread until the entry has
// validated its arrays (Eigen's own sparse caster maps them unchecked). A sparse matrix of
// another format is structurally checked first, as SciPy's conversion trusts its arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <utility>

#include "input/input.hpp"

namespace excitation_trelvane {

struct CscArgument {
    pybind11::object matrix;  // exactly a scipy.sparse.csc_matrix
};

}  // namespace excitation_trelvane

namespace pybind11::detail {

template <>
struct type_caster<excitation_trelvane::CscArgument> {
    // Signature text as for Eigen::SparseMatrix<std::complex<double>, ColMajor, int>.
    PYBIND11_TYPE_CASTER(excitation_trelvane::CscArgument,
                         const_name("scipy.sparse.csc_matrix[") +
                             npy_format_descriptor<std::complex<double>>::name + const_name("]"));

    bool load(handle source, bool) {
        if (!source) return false;
        const object csc_type = module_::import("scipy.sparse").attr("csc_matrix");
        auto matrix = reinterpret_borrow<object>(source);
        if (!type::handle_of(matrix).is(csc_type)) {
            matrix = excitation_trelvane::checked_sparse_copy(matrix);
            try {
                matrix = csc_type(matrix);
            } catch (const error_already_set&) {
                return false;  // not convertible: the call's argument-mismatch TypeError
            }
        }
        value.matrix = std::move(matrix);
        return true;
    }
};

}  // namespace pybind11::detail
