// Raising a Python exception with a text of the library, a reader or the
// system. Such a text may quote a file name that is not valid UTF-8; its bytes
// are kept as Python keeps undecodable file names (surrogateescape).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace varotlx {

[[noreturn]] inline void RaisePython(PyObject *aType, const std::string &aText) {
  PyObject *text = PyUnicode_DecodeUTF8(aText.data(), static_cast<Py_ssize_t>(aText.size()), "surrogateescape");
  if (text != nullptr) {
    PyErr_SetObject(aType, text);
    Py_DECREF(text);
  }
  throw pybind11::error_already_set();
}

} // namespace varotlx
