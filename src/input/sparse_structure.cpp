// The structure check that lets SciPy convert a sparse matrix of another format to CSC.
#include <algorithm>
#include <string>

#include "input/input.hpp"

namespace excitation_trelvane {

namespace {

// SciPy's full check tests the order of the pointers only when entries are stored, yet its
// conversions follow the pointers in any case.
bool pointers_ascend(py::handle matrix) {
    const ForcedArray<std::int64_t> indptr(matrix.attr("indptr"));
    return std::is_sorted(indptr.data(), indptr.data() + indptr.size());
}

}  // namespace

py::object checked_sparse_copy(py::handle matrix) {
    const py::object is_sparse = py::module_::import("scipy.sparse").attr("issparse");
    if (!py::bool_(is_sparse(matrix))) return py::reinterpret_borrow<py::object>(matrix);
    const std::string fault = "sparse matrix argument in " +
                              py::str(matrix.attr("format")).cast<std::string>() +
                              " format with an inconsistent structure: ";
    py::object copy;
    try {
        // The copy's constructor checks what SciPy checks cheaply (array lengths; COO indices
        // against the shape). The compressed formats need the full check of pointers and
        // indices; it may prune and recast the arrays it checks, so it runs on the copy.
        copy = matrix.attr("copy")();
        if (py::hasattr(copy, "check_format")) copy.attr("check_format")(true);
    } catch (const py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        throw py::value_error(fault + py::str(error.value()).cast<std::string>());
    }
    if (py::hasattr(copy, "check_format") && !pointers_ascend(copy)) {
        throw py::value_error(fault + "indptr must be a non-decreasing sequence");
    }
    return copy;
}

}  // namespace excitation_trelvane
