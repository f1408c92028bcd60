/*
 * Derives a job's file names from the output path and the temporary folder, and looks for a reason
 * why one of them cannot be used. CheckJobFileNames builds the stem first, then the buffer names
 * from that stem, and passes each name to CheckOne. The first reason found ends the check, so the
 * caller learns of one problem at a time.
 */
#include "JobFiles.h"

#include <unistd.h>

#include "CommonUtilities.h"
#include "FileKind.h"

namespace tlx {

namespace {

constexpr const char *kBufferFileExtension = ".tlxbuf";
constexpr long kCommonNameMax = 255; // when the file system does not say

std::string Quoted(const std::string &aPath) { return "'" + aPath + "'"; }

std::string FileNameOf(const std::string &aPath) { return aPath.substr(ExtractFilePath(aPath).size()); }

long LongestNameIn(const std::string &aFolder) {
  // pathconf gives -1 both on an error, such as a missing folder, and where there is no fixed
  // limit; either way kCommonNameMax applies.
  const long most = ::pathconf(aFolder.empty() ? "." : aFolder.c_str(), _PC_NAME_MAX);
  return most > 0 ? most : kCommonNameMax;
}

std::optional<std::string> CheckOne(const std::string &aRole, const std::string &aPath) {
  // An empty kind means that nothing at the path forbids replacing it.
  if (const std::string kind = SpecialFileAt(aPath); !kind.empty())
    return "the " + aRole + " " + Quoted(aPath) + " is " + kind + "; only a regular file is replaced";
  const std::size_t length = FileNameOf(aPath).size();
  const long most = LongestNameIn(ExtractFilePath(aPath));
  // The limit itself still passes. With a limit of 255, a base name of 246 bytes just fits, since
  // "_8.tlxbuf" adds 9.
  if (length > static_cast<std::size_t>(most))
    return "the " + aRole + " " + Quoted(aPath) + " has a name of " + std::to_string(length) +
           " bytes, longer than the " + std::to_string(most) +
           " its file system allows (buffer files add up to 9 bytes to the output file's base name; shorten it)";
  return std::nullopt;
}

} // namespace

std::string TempFileStem(const std::string &aTempPath, const std::string &aOutputFile) {
  return IncludeTrailingPathDelimiter(aTempPath) + GetFileNameWithoutExtention(aOutputFile, true) +
         kBufferFileExtension;
}

std::string FirstLevelBufferFile(const std::string &aStem, int aOctant) {
  // The stem's own extension is dropped before the number is added: /tmp/B.tlxbuf with octant 3
  // gives /tmp/B_3.tlxbuf.
  return IncludeTrailingPathDelimiter(ExtractFilePath(aStem)) + GetFileNameWithoutExtention(aStem, true) + "_" +
         std::to_string(aOctant) + kBufferFileExtension;
}

std::optional<std::string> CheckJobFileNames(const std::string &aOutputFile, const std::string &aTempPath) {
  if (auto reason = CheckOne("output file", aOutputFile)) return reason;
  const std::string stem = TempFileStem(aTempPath, aOutputFile);
  if (auto reason = CheckOne("temporary file name", stem)) return reason;
  for (int octant = 1; octant <= kFirstLevelBoxes; ++octant)
    if (auto reason = CheckOne("buffer file name", FirstLevelBufferFile(stem, octant))) return reason;
  return std::nullopt;
}

} // namespace tlx
