// Varo_TlxConverter: the exported C functions. Each hands over to the job state
// (MainDllMethods); none lets an exception or a failure code cross the boundary.
#include "MainDllMethods.h"

extern "C" {

// The three init functions differ only in the pull mode and in which of the three callback slots
// carries cb; the other two slots are null. Mode and slot must therefore change together.
VARO_TLX_API void InitTlxConverter_Array(const uint16_t *OutputTlxFile, const uint16_t *TempPath, uint8_t CloudType,
                                         uint64_t TotalPointsCount, const TVertexPosD *MinPointD,
                                         const TVertexPosD *MaxPointD, TptrGetPointsAsArrayCallback cb,
                                         TptrProcessCommunicationCallback comm, void *UserData) {
  // The initialiser is positional: after the box corners come the array, array-into and
  // single-point callbacks, then comm and UserData. A reordered field in the job struct would
  // shift the arguments here.
  tlx::InitialiseJob({tlx::TPullMode::Array, OutputTlxFile, TempPath, CloudType, TotalPointsCount, MinPointD,
                      MaxPointD, cb, nullptr, nullptr, comm, UserData});
}

VARO_TLX_API void InitTlxConverter_ArrayInto(const uint16_t *OutputTlxFile, const uint16_t *TempPath, uint8_t CloudType,
                                             uint64_t TotalPointsCount, const TVertexPosD *MinPointD,
                                             const TVertexPosD *MaxPointD, TptrGetPointsAsArrayIntoCallback cb,
                                             TptrProcessCommunicationCallback comm, void *UserData) {
  tlx::InitialiseJob({tlx::TPullMode::ArrayInto, OutputTlxFile, TempPath, CloudType, TotalPointsCount, MinPointD,
                      MaxPointD, nullptr, cb, nullptr, comm, UserData});
}

VARO_TLX_API void InitTlxConverter_Point(const uint16_t *OutputTlxFile, const uint16_t *TempPath, uint8_t CloudType,
                                         uint64_t TotalPointsCount, const TVertexPosD *MinPointD,
                                         const TVertexPosD *MaxPointD, TptrGetSinglePointsCallback cb,
                                         TptrProcessCommunicationCallback comm, void *UserData) {
  tlx::InitialiseJob({tlx::TPullMode::SinglePoints, OutputTlxFile, TempPath, CloudType, TotalPointsCount, MinPointD,
                      MaxPointD, nullptr, nullptr, cb, comm, UserData});
}

// Takes no arguments and returns nothing: the job is the one an init function described before,
// and the outcome is not reported by a return value.
VARO_TLX_API void RunTlxConverter(void) { tlx::RunJob(); }

VARO_TLX_API void DeInitTlxConverter(void) { tlx::DeInitialiseJob(); }

// The pointer is passed on without a copy, so how long the text stays valid is decided by the job
// state.
VARO_TLX_API const char *GetTlxConverterLastError(void) { return tlx::LastJobError(); }

VARO_TLX_API unsigned GetTlxConverterVersionNumber(void) { return VARO_TLX_VERSION_NUMBER; }

} // extern "C"
