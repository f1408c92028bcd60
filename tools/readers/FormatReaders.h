// The decoders of each format, opened on a file whose format is already known.
#pragma once

#include "InputFile.h"
#include "PointReader.h"

#include <memory>

namespace tlxtool {

std::unique_ptr<TPointReader> OpenLasReader(TInputFile &&aFile, TWorkerPool *aPool = nullptr,
                                            const std::shared_ptr<TLazChunkWorkers> &aLazWorkers = nullptr);
std::unique_ptr<TPointReader> OpenPlyReader(TInputFile &&aFile);
std::unique_ptr<TPointReader> OpenPcdReader(TInputFile &&aFile);
std::unique_ptr<TPointReader> OpenE57Reader(TInputFile &&aFile);

// Text layouts differ by extension only in what a lone number on a line means:
// a PTS file may hold several scans, each after its count line.
enum class TTextFlavour { Xyz,
                          Pts,
                          Csv };
std::unique_ptr<TPointReader> OpenTextReader(TInputFile &&aFile, TTextFlavour aFlavour);

} // namespace tlxtool
