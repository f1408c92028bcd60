// The reading side of the binding: a Tlx file opened through the library's
// public reader, its records read straight into numpy's memory.
#pragma once

#include <pybind11/pybind11.h>

namespace varotlx {

// Defines _native.Reader; its failures raise aError with the reader's text.
void DefineTlxReading(pybind11::module_ &aModule, PyObject *aError);

} // namespace varotlx
