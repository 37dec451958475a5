// The int32 index array arguments of the raw-array entry: the binding library's forced-cast
// array, whose values are range-checked first so that a 64-bit index cannot wrap into a valid
// one. The signature text is that of the plain int32 array.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "input/input.hpp"

namespace excitation_trelvane {

struct IndexArgument {
    IndexArray array;
};

}  // namespace excitation_trelvane

namespace pybind11::detail {

template <>
struct type_caster<excitation_trelvane::IndexArgument> {
    PYBIND11_TYPE_CASTER(excitation_trelvane::IndexArgument,
                         handle_type_name<excitation_trelvane::IndexArray>::name);

    bool load(handle source, bool convert) {
        using excitation_trelvane::IndexArray;
        if (!convert && !IndexArray::check_(source)) return false;
        excitation_trelvane::check_index_range(source, "index array value ");
        value.array = IndexArray::ensure(source);
        return static_cast<bool>(value.array);
    }
};

}  // namespace pybind11::detail
