// Shared by the engine's binding files: the pybind11 alias and one registration function per
// subsystem, called from module.cpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace trelvanic::bindings {

// Arrays as the engine takes them: C-contiguous, converted only when the caller passed another
// dtype or layout.
template <class T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

void register_matrices(py::module_& m);
void register_rk4(py::module_& m);
void register_dop853(py::module_& m);
void register_adjoint(py::module_& m);

}  // namespace trelvanic::bindings
