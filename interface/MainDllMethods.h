// The one job state of the loaded library, behind the exported functions.
#pragma once

#include <cstdint>

#include "PointCloudTypeDefs.h"

namespace tlx {

enum class TPullMode { Array,
                       ArrayInto,
                       SinglePoints };

// The arguments of an initialisation, as the host passed them.
struct TInitArguments {
  TPullMode Mode;
  const uint16_t *OutputTlxFile;
  const uint16_t *TempPath;
  uint8_t CloudType;
  uint64_t TotalPointsCount;
  const TVertexPosD *MinPointD;
  const TVertexPosD *MaxPointD;
  TptrGetPointsAsArrayCallback ArrayCallback;
  TptrGetPointsAsArrayIntoCallback ArrayIntoCallback;
  TptrGetSinglePointsCallback SinglePointsCallback;
  TptrProcessCommunicationCallback CommunicationCallback;
  void *UserData;
};

// Each returns at once when called from inside a host callback, and lets no
// exception out.
void InitialiseJob(const TInitArguments &aArguments) noexcept;
void RunJob() noexcept;
void DeInitialiseJob() noexcept;
// Readable from anywhere, also from inside a callback.
const char *LastJobError() noexcept;

} // namespace tlx
