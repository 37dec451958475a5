// The structure check that lets SciPy convert a sparse matrix of another format to CSC.
#include <string>

#include "input/input.hpp"

namespace excitation_trelvane {

py::object checked_sparse_copy(py::handle matrix) {
    const py::object is_sparse = py::module_::import("scipy.sparse").attr("issparse");
    if (!py::bool_(is_sparse(matrix))) return py::reinterpret_borrow<py::object>(matrix);
    try {
        // The copy's constructor checks what SciPy checks cheaply (array lengths; COO indices
        // against the shape). The compressed formats need the full check of pointers and
        // indices; it may prune and recast the arrays it checks, so it runs on the copy.
        py::object copy = matrix.attr("copy")();
        if (py::hasattr(copy, "check_format")) copy.attr("check_format")(true);
        return copy;
    } catch (const py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        throw py::value_error("sparse matrix argument in " +
                              py::str(matrix.attr("format")).cast<std::string>() +
                              " format with an inconsistent structure: " +
                              py::str(error.value()).cast<std::string>());
    }
}

}  // namespace excitation_trelvane
