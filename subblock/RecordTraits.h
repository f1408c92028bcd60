// What every container needs to know of the records: the single-precision
// record of the file that each host record becomes, and the chunk size that
// bounds chunks, blocks and undivided boxes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PointCloudTypeDefs.h"

namespace tlx {

constexpr uint32_t kChunkSize = 1250000;          // records per chunk, block and division threshold
constexpr std::size_t kFirstChunkCapacity = 1000; // first reservation of a chunk list

template <typename T>
struct TRecordTraits;
template <>
struct TRecordTraits<TVertexPosD> { using TSingle = TVertexPosS; };
template <>
struct TRecordTraits<TVertexPosIntD> { using TSingle = TVertexPosIntS; };
template <>
struct TRecordTraits<TVertexPosColD> { using TSingle = TVertexPosColS; };
template <>
struct TRecordTraits<TVertexPosIntColD> { using TSingle = TVertexPosIntColS; };

} // namespace tlx
