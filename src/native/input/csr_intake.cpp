// Argument checks and the validated conversion of SciPy CSR matrix objects.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "input/input.hpp"

namespace excitation_trelvane {

namespace {

// The names the intake looks up on every call, as interned strings made on first use and kept
// for the life of the process: a lookup by C string makes and hashes a new string each time,
// a noticeable part of the cost of a call that finds its matrices cached.
struct InternedNames {
    PyObject* data;
    PyObject* indices;
    PyObject* indptr;
    PyObject* shape;
    PyObject* scipy_sparse;
    PyObject* isspmatrix_csr;
};

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;
}

const InternedNames& names() {
    static const InternedNames names{interned("data"),         interned("indices"),
                                     interned("indptr"),       interned("shape"),
                                     interned("scipy.sparse"), interned("isspmatrix_csr")};
    return names;
}

// scipy.sparse, taken from the table of imported modules when it is there (where an import
// looks first); when it is not, or is blocked with None, through the import system.
py::object scipy_sparse() {
    PyObject* module = PyImport_GetModule(names().scipy_sparse);
    if (module != nullptr && module != Py_None) return py::reinterpret_steal<py::object>(module);
    Py_XDECREF(module);
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    return py::module_::import("scipy.sparse");
}

bool has_csr_attributes(py::handle object) {
    // PyObject_HasAttr treats a lookup that raises as absence.
    const InternedNames& n = names();
    return PyObject_HasAttr(object.ptr(), n.data) == 1 &&
           PyObject_HasAttr(object.ptr(), n.indices) == 1 &&
           PyObject_HasAttr(object.ptr(), n.indptr) == 1;
}

void require_csr_attributes(py::handle object, const char* message) {
    if (!has_csr_attributes(object)) throw std::runtime_error(message);
}

void require_one_dimensional(const py::array& psi0) {
    if (psi0.ndim() != 1) throw std::runtime_error("psi0 must be a 1D array");
}

}  // namespace

void check_csr_arguments(py::handle H0, py::handle mux, py::handle muy, const py::array& psi0) {
    require_csr_attributes(H0, "H0 must be a scipy.sparse.csr_matrix");
    require_csr_attributes(mux, "mux must be a scipy.sparse.csr_matrix");
    require_csr_attributes(muy, "muy must be a scipy.sparse.csr_matrix");
    require_one_dimensional(psi0);
}

void check_csr_arguments(py::handle H0, const py::array& psi0) {
    require_csr_attributes(H0, "H0 must be a scipy.sparse.csr_matrix");
    require_one_dimensional(psi0);
}

void check_csr_arguments(py::handle H0) {
    require_csr_attributes(H0, "H0 must be a scipy.sparse.csr_matrix");
}

SparseMatrix csr_to_column_major(int rows, int cols, const std::int32_t* indptr,
                                 const std::int32_t* indices, const Complex* data) {
    // Counting sort by column: walking the rows in order leaves the rows of each column
    // ascending and repeated positions in input order, with one allocation for all entries.
    std::vector<int> outer(static_cast<std::size_t>(cols) + 1, 0);
    for (int i = 0; i < rows; ++i) {
        for (std::int32_t k = indptr[i]; k < indptr[i + 1]; ++k) ++outer[indices[k] + 1];
    }
    for (int c = 0; c < cols; ++c) outer[c + 1] += outer[c];

    SparseMatrix matrix(rows, cols);
    matrix.resizeNonZeros(outer[static_cast<std::size_t>(cols)]);
    std::copy(outer.begin(), outer.end(), matrix.outerIndexPtr());
    std::vector<int> next(outer.begin(), outer.end() - 1);
    for (int i = 0; i < rows; ++i) {
        for (std::int32_t k = indptr[i]; k < indptr[i + 1]; ++k) {
            const int slot = next[indices[k]]++;
            matrix.innerIndexPtr()[slot] = i;
            matrix.valuePtr()[slot] = data[k];
        }
    }
    return matrix;
}

CsrArrays read_csr_matrix(py::handle object) {
    const InternedNames& n = names();
    const py::object is_csr = scipy_sparse().attr(n.isspmatrix_csr);
    if (!py::bool_(is_csr(object))) {
        throw py::type_error("matrix must be scipy.sparse.csr_matrix");
    }
    ComplexArray data(object.attr(n.data));
    IndexArray indices = convert_index_array(object.attr(n.indices), "invalid column index: ");
    IndexArray indptr = convert_index_array(object.attr(n.indptr), "invalid indptr values: ");
    const py::tuple shape(object.attr(n.shape));
    const int rows = shape[0].cast<int>();
    const int cols = shape[1].cast<int>();
    return {std::move(data), std::move(indices), std::move(indptr), rows, cols};
}

void validate_csr_arrays(const CsrArrays& arrays) {
    const auto& [data, indices, indptr, rows, cols] = arrays;
    if (rows < 1 || cols < 1) throw py::value_error("matrix dimensions must be positive");
    if (indptr.size() != static_cast<py::ssize_t>(rows) + 1) {
        throw py::value_error("indptr size must be rows + 1");
    }
    // Bounds-tested access: an indptr of more than one dimension fails here.
    if (indptr.at(indptr.size() - 1) != data.size()) {
        throw py::value_error("inconsistent CSR structure: indptr[-1] != data.size");
    }
    if (indices.size() != data.size()) {
        throw py::value_error("inconsistent CSR structure: indices.size != data.size");
    }

    // Row by row, pointers first and then the row's column indices: the first fault found is
    // the one an entry-by-entry fill would meet.
    const std::int32_t* p = indptr.data();
    const std::int32_t* idx = indices.data();
    const py::ssize_t size = data.size();
    for (int i = 0; i < rows; ++i) {
        const std::int32_t a = p[i];
        const std::int32_t b = p[i + 1];
        if (a < 0 || b < a || b > size) throw py::value_error("invalid indptr values");
        for (std::int32_t k = a; k < b; ++k) {
            if (idx[k] < 0 || idx[k] >= cols) throw py::value_error("invalid column index");
        }
    }
}

SparseMatrix csr_to_column_major(const CsrArrays& arrays) {
    return csr_to_column_major(arrays.rows, arrays.cols, arrays.indptr.data(),
                               arrays.indices.data(), arrays.data.data());
}

namespace {

template <typename T>
std::vector<T> copy_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
    return std::vector<T>(array.data(), array.data() + array.size());
}

template <typename T>
bool same_elements(const std::vector<T>& copy,
                   const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
    return static_cast<py::ssize_t>(copy.size()) == array.size() &&
           (copy.empty() || std::memcmp(copy.data(), array.data(), copy.size() * sizeof(T)) == 0);
}

}  // namespace

CsrArraysCopy copy_csr_arrays(const CsrArrays& arrays) {
    return {arrays.rows, arrays.cols, copy_of(arrays.data), copy_of(arrays.indices),
            copy_of(arrays.indptr)};
}

bool same_csr_arrays(const CsrArraysCopy& copy, const CsrArrays& arrays) {
    // Bytes, not values: no tolerance, and -0.0 differs from 0.0, so equal arrays convert to
    // exactly what the copy converts to.
    return copy.rows == arrays.rows && copy.cols == arrays.cols && arrays.indptr.ndim() == 1 &&
           same_elements(copy.indptr, arrays.indptr) &&
           same_elements(copy.indices, arrays.indices) && same_elements(copy.data, arrays.data);
}

SparseMatrix csr_to_column_major(const CsrArraysCopy& arrays) {
    return csr_to_column_major(arrays.rows, arrays.cols, arrays.indptr.data(),
                               arrays.indices.data(), arrays.data.data());
}

std::array<CsrArraysCopy, 3> read_validated_csr_matrices(py::handle H0, py::handle mux,
                                                         py::handle muy) {
    std::array<CsrArraysCopy, 3> copies;
    const py::handle objects[] = {H0, mux, muy};
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const CsrArrays arrays = read_csr_matrix(objects[i]);
        validate_csr_arrays(arrays);
        copies[i] = copy_csr_arrays(arrays);
    }
    return copies;
}

HamiltonianMatrices to_column_major(std::array<CsrArraysCopy, 3> arrays) {
    const auto build = [](CsrArraysCopy& copy) {
        SparseMatrix matrix = csr_to_column_major(copy);
        copy = CsrArraysCopy();
        return matrix;
    };
    // Braced initialisation runs in order: H0, mux, muy.
    return {build(arrays[0]), build(arrays[1]), build(arrays[2])};
}

}  // namespace excitation_trelvane
