// First include of every translation unit: pybind11 and the namespace alias.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;
