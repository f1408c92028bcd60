// A host in C++: converts points with colour from a std::vector, handing them
// over one index at a time, and cancels the job when it is told to stop.
//
//   cpp_host OUTPUT.tlx [TEMP_FOLDER] [--cancel-after-intake]
//
// Build: c++ -std=c++17 cpp_host.cpp -lVaro_TlxConverter -lpthread (with the library installed).
#include <Varo_TlxConverter.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace {

// Paths go to the library as NUL-terminated UTF-16 (here: from ASCII or UTF-8).
std::u16string Utf16(const std::string &aText) {
  std::u16string out;
  for (std::size_t k = 0; k < aText.size();) {
    const unsigned char lead = static_cast<unsigned char>(aText[k]);
    const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2
                                    : lead >= 0xC0   ? 1
                                                     : 0;
    char32_t c = lead & (more == 3 ? 0x07 : more == 2 ? 0x0F
                                        : more == 1   ? 0x1F
                                                      : 0x7F);
    for (int m = 0; m < more && ++k < aText.size(); ++m) c = (c << 6) | (static_cast<unsigned char>(aText[k]) & 0x3F);
    ++k;
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

class TCylinderHost {
public:
  explicit TCylinderHost(bool aCancelAfterIntake) : FCancelAfterIntake(aCancelAfterIntake) {
    for (int ring = 0; ring < 400; ++ring)
      for (int step = 0; step < 720; ++step) {
        const double angle = step * 3.14159265358979 / 360.0;
        const float shade = static_cast<float>(ring % 256);
        FPoints.push_back({10.0 * std::cos(angle), 10.0 * std::sin(angle), ring * 0.05, shade, 255.0f - shade, 128.0f});
      }
  }

  // Returns the final code: TLX_CODE_FINISHED or TLX_CODE_CANCELLED.
  int Convert(const std::string &aOutput, const std::string &aTemp) {
    const std::u16string output = Utf16(aOutput), temp = Utf16(aTemp);
    const TVertexPosD minimum{-10.0, -10.0, 0.0}, maximum{10.0, 10.0, 20.0};
    std::future<int> ended = FFinalCode.get_future();
    InitTlxConverter_Point(reinterpret_cast<const uint16_t *>(output.c_str()),
                           reinterpret_cast<const uint16_t *>(temp.c_str()), TLX_CLOUD_POS_COL, FPoints.size(),
                           &minimum, &maximum, &PointAt, &Communicate, this);
    RunTlxConverter();
    const int code = ended.get();
    FError = GetTlxConverterLastError(); // read before the job is freed
    DeInitTlxConverter();
    return code;
  }
  std::size_t Points() const { return FPoints.size(); }
  const std::string &Error() const { return FError; }

private:
  // The pointer must stay valid until the library asks for the next index.
  // Nothing may be thrown out of a callback into the library: an exception
  // would end the job with code 10.
  static const void *PointAt(uint64_t aIndex, void *aUserData) noexcept {
    return &static_cast<TCylinderHost *>(aUserData)->FPoints[aIndex];
  }

  static uint8_t Communicate(uint8_t aAction, float aProgress, void *aUserData) noexcept {
    auto &host = *static_cast<TCylinderHost *>(aUserData);
    switch (aAction) {
    case TLX_CODE_INTAKE_FINISHED: host.FIntakeDone = true; return 1;
    // Writing: any non-zero answer to code 9 cancels. (During intake only the byte 1 does.)
    case TLX_CODE_ASK_CANCEL: return host.FCancelAfterIntake && host.FIntakeDone ? 1 : 0;
    case TLX_CODE_FINISHED:
    case TLX_CODE_CANCELLED: host.FFinalCode.set_value(aAction); return 1;
    default: (void)aProgress; return 1;
    }
  }

  std::vector<TVertexPosColD> FPoints;
  bool FCancelAfterIntake;
  std::atomic<bool> FIntakeDone{false};
  std::promise<int> FFinalCode;
  std::string FError;
};

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.tlx [TEMP_FOLDER] [--cancel-after-intake]\n", argv[0]);
    return 2;
  }
  const std::string temp = argc > 2 && std::string(argv[2]) != "--cancel-after-intake" ? argv[2] : "";
  const bool cancel = std::string(argv[argc - 1]) == "--cancel-after-intake";
  TCylinderHost host(cancel);
  const int code = host.Convert(argv[1], temp);
  if (code == TLX_CODE_FINISHED) {
    std::printf("%s: %zu points written\n", argv[1], host.Points());
    return 0;
  }
  std::printf("cancelled%s%s\n", host.Error().empty() ? "" : ": ", host.Error().c_str());
  return cancel ? 0 : 1;
}
