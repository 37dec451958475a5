// The structure check that lets SciPy convert a sparse matrix of another format to CSC, and the
// shape of a sparse matrix object.
#include <algorithm>
#include <string>
#include <vector>

#include "input/input.hpp"

namespace excitation_trelvane {

namespace {

using namespace pybind11::literals;

// SciPy's full check tests the order of the pointers only when entries are stored, yet its
// conversions follow the pointers in any case.
bool pointers_ascend(py::handle matrix) {
    const ForcedArray<std::int64_t> indptr(matrix.attr("indptr"));
    return std::is_sorted(indptr.data(), indptr.data() + indptr.size());
}

// A LIL matrix in CSR form, assembled here: SciPy's own conversion writes the row lists into
// arrays sized from other fields (the row count, the lengths of the index lists), so lists that
// disagree with them make it write outside those arrays. Here the lists must agree before they
// are copied; the indices they hold are checked afterwards, as those of any CSR matrix.
py::object csr_from_lil(py::handle lil) {
    const MatrixShape shape = shape_of(lil);
    const py::object row_indices = lil.attr("rows");
    const py::object row_values = lil.attr("data");
    const auto rows = static_cast<std::size_t>(shape.rows);
    if (py::len(row_indices) != rows || py::len(row_values) != rows) {
        throw py::value_error("rows and data hold " + std::to_string(py::len(row_indices)) +
                              " and " + std::to_string(py::len(row_values)) +
                              " lists, but the matrix has " + std::to_string(rows) + " rows");
    }
    py::list indices;
    py::list values;
    std::vector<std::int64_t> indptr{0};
    indptr.reserve(rows + 1);
    for (std::size_t i = 0; i < rows; ++i) {
        const py::object columns = row_indices[py::int_(i)];
        const py::object entries = row_values[py::int_(i)];
        if (py::len(columns) != py::len(entries)) {
            throw py::value_error("row " + std::to_string(i) + " holds " +
                                  std::to_string(py::len(columns)) + " column indices but " +
                                  std::to_string(py::len(entries)) + " values");
        }
        indices.attr("extend")(columns);
        values.attr("extend")(entries);
        indptr.push_back(static_cast<std::int64_t>(py::len(indices)));
    }
    const py::module_ numpy = py::module_::import("numpy");
    const py::object data = numpy.attr("asarray")(values, "dtype"_a = lil.attr("dtype"));
    const py::object columns = numpy.attr("asarray")(indices, "dtype"_a = "int64");
    const py::object pointers = py::array_t<std::int64_t>(
        static_cast<py::ssize_t>(indptr.size()), indptr.data());
    return py::module_::import("scipy.sparse")
        .attr("csr_matrix")(py::make_tuple(data, columns, pointers), "shape"_a = lil.attr("shape"));
}

}  // namespace

py::object checked_sparse_copy(py::handle matrix) {
    const py::object is_sparse = py::module_::import("scipy.sparse").attr("issparse");
    if (!py::bool_(is_sparse(matrix))) return py::reinterpret_borrow<py::object>(matrix);
    const std::string format = py::str(matrix.attr("format")).cast<std::string>();
    const std::string fault = "sparse matrix argument in " + format +
                              " format with an inconsistent structure: ";
    py::object copy;
    try {
        // The copy's constructor checks what SciPy checks cheaply (array lengths; COO indices
        // against the shape). The compressed formats need the full check of pointers and
        // indices; it may prune and recast the arrays it checks, so it runs on the copy. LIL
        // and DOK copies are not checked at all: LIL is assembled into CSR here, DOK goes to
        // CSR through COO, whose constructor checks the indices.
        if (format == "lil") {
            copy = csr_from_lil(matrix);
        } else if (format == "dok") {
            copy = matrix.attr("tocsr")();
        } else {
            copy = matrix.attr("copy")();
        }
        if (py::hasattr(copy, "check_format")) copy.attr("check_format")(true);
    } catch (const py::value_error& error) {
        throw py::value_error(fault + error.what());
    } catch (const py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        throw py::value_error(fault + py::str(error.value()).cast<std::string>());
    }
    if (py::hasattr(copy, "check_format") && !pointers_ascend(copy)) {
        throw py::value_error(fault + "indptr must be a non-decreasing sequence");
    }
    return copy;
}

MatrixShape shape_of(py::handle matrix) {
    const py::tuple shape(matrix.attr("shape"));
    return {shape[0].cast<Eigen::Index>(), shape[1].cast<Eigen::Index>()};
}

}  // namespace excitation_trelvane
