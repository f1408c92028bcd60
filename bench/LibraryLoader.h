// The exported functions of one build of the shared object, loaded with dlopen:
// the benchmark and the oracle host run a chosen build, not the one they link.
#pragma once

#include <cstdio>
#include <dlfcn.h>
#include <string>

#include "Varo_TlxConverter.h"

namespace tlxbench {

struct TLibrary {
  decltype(&InitTlxConverter_Array) InitArray = nullptr;
  decltype(&InitTlxConverter_Point) InitPoint = nullptr;
  decltype(&RunTlxConverter) Run = nullptr;
  decltype(&DeInitTlxConverter) DeInit = nullptr;
  decltype(&GetTlxConverterLastError) LastError = nullptr;
};

// False (with a message on stderr) when the library or one of its functions is missing.
inline bool LoadLibrary(const std::string &aPath, TLibrary &aLibrary) {
  void *handle = dlopen(aPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", aPath.c_str(), dlerror());
    return false;
  }
  aLibrary.InitArray = reinterpret_cast<decltype(aLibrary.InitArray)>(dlsym(handle, "InitTlxConverter_Array"));
  aLibrary.InitPoint = reinterpret_cast<decltype(aLibrary.InitPoint)>(dlsym(handle, "InitTlxConverter_Point"));
  aLibrary.Run = reinterpret_cast<decltype(aLibrary.Run)>(dlsym(handle, "RunTlxConverter"));
  aLibrary.DeInit = reinterpret_cast<decltype(aLibrary.DeInit)>(dlsym(handle, "DeInitTlxConverter"));
  aLibrary.LastError = reinterpret_cast<decltype(aLibrary.LastError)>(dlsym(handle, "GetTlxConverterLastError"));
  const bool complete = aLibrary.InitArray && aLibrary.InitPoint && aLibrary.Run && aLibrary.DeInit && aLibrary.LastError;
  if (!complete) std::fprintf(stderr, "%s lacks an exported function\n", aPath.c_str());
  return complete;
}

} // namespace tlxbench
