// tlx render: a top-down picture of a Tlx file, so a user sees at a glance what
// the conversion made. Each pixel shows the highest point above it.
#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <png.h>

#include "CommandLine.h"
#include "Commands.h"
#include "Progress.h"
#include "SafeOutput.h"
#include "SignalCancel.h"
#include "TlxInput.h"
#include "Utf8.h"

namespace tlxtool {

namespace {

// Where libpng writes, and why it stopped: the system's reason of a failed
// write, or libpng's own message. The handlers take over from libpng's
// defaults, which print "libpng error: Write Error" and lose the reason.
struct TPngSink {
  std::FILE *File;
  int Errno = 0;
  char Message[160] = "";
  std::string Cause() const { return Errno != 0 ? std::strerror(Errno) : std::string("libpng: ") + Message; }
};

void WriteToSink(png_structp aPng, png_bytep aData, png_size_t aLength) {
  auto *sink = static_cast<TPngSink *>(png_get_io_ptr(aPng));
  if (std::fwrite(aData, 1, aLength, sink->File) != aLength) {
    sink->Errno = errno;
    png_error(aPng, "write failed");
  }
}

void FlushSink(png_structp aPng) {
  auto *sink = static_cast<TPngSink *>(png_get_io_ptr(aPng));
  if (std::fflush(sink->File) != 0) {
    sink->Errno = errno;
    png_error(aPng, "flush failed");
  }
}

void OnPngError(png_structp aPng, png_const_charp aMessage) {
  auto *sink = static_cast<TPngSink *>(png_get_error_ptr(aPng));
  std::snprintf(sink->Message, sizeof(sink->Message), "%s", aMessage);
  png_longjmp(aPng, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

constexpr int kDefaultWidth = 1600;
constexpr int kMaxSide = 16384;

enum class TColorMode { Rgb,
                        Intensity,
                        Height,
                        Block };

struct TRgb {
  uint8_t R, G, B;
};

struct TRenderOptions {
  std::string Input, Output;
  TColorMode Mode = TColorMode::Rgb;
  bool Boxes = false;
  bool Quiet = false;
  int Width = kDefaultWidth;
};

class TImage {
public:
  TImage(int aWidth, int aHeight)
      : FWidth(aWidth), FHeight(aHeight), FPixels(static_cast<std::size_t>(aWidth) * aHeight, TRgb{18, 18, 24}),
        FTop(FPixels.size(), -std::numeric_limits<float>::infinity()) {}

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }

  void Plot(int aX, int aY, float aHeight, TRgb aColor) {
    if (aX < 0 || aY < 0 || aX >= FWidth || aY >= FHeight)
      return;
    const std::size_t at = static_cast<std::size_t>(aY) * FWidth + aX;
    if (aHeight < FTop[at])
      return;
    FTop[at] = aHeight;
    FPixels[at] = aColor;
  }

  void Paint(int aX, int aY, TRgb aColor) {
    if (aX < 0 || aY < 0 || aX >= FWidth || aY >= FHeight)
      return;
    FPixels[static_cast<std::size_t>(aY) * FWidth + aX] = aColor;
  }

  void Rectangle(int aX0, int aY0, int aX1, int aY1, TRgb aColor) {
    for (int x = aX0; x <= aX1; ++x) {
      Paint(x, aY0, aColor);
      Paint(x, aY1, aColor);
    }
    for (int y = aY0; y <= aY1; ++y) {
      Paint(aX0, y, aColor);
      Paint(aX1, y, aColor);
    }
  }

  // Writes the image as an 8-bit RGB PNG to aPath; returns an error text that
  // names aName and the cause, or "".
  std::string SavePng(const std::string &aPath, const std::string &aName) const {
    std::FILE *file = std::fopen(aPath.c_str(), "wb");
    if (file == nullptr)
      return "cannot create '" + aName + "': " + std::strerror(errno);
    TPngSink sink{file};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, OnPngError, OnPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
      png_destroy_write_struct(&png, &info);
      std::fclose(file);
      return "libpng could not start";
    }
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      std::fclose(file);
      return "writing '" + aName + "' failed: " + sink.Cause();
    }
    png_set_write_fn(png, &sink, WriteToSink, FlushSink);
    png_set_IHDR(png, info, static_cast<png_uint_32>(FWidth), static_cast<png_uint_32>(FHeight), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < FHeight; ++y)
      png_write_row(png, reinterpret_cast<png_const_bytep>(&FPixels[static_cast<std::size_t>(y) * FWidth]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0)
      return "writing '" + aName + "' failed: " + std::strerror(errno);
    return "";
  }

private:
  int FWidth, FHeight;
  std::vector<TRgb> FPixels;
  std::vector<float> FTop;
};
static_assert(sizeof(TRgb) == 3);

// A pixel column or row; a point or box far outside the picture (a host's
// stray point, a damaged box) stays just outside it instead of overflowing an
// int, so that outlines never run beyond the picture's own size.
int Pixel(double aPosition) {
  if (std::isnan(aPosition))
    return -2;
  return static_cast<int>(std::clamp(aPosition, -2.0, double{kMaxSide} + 2.0));
}

uint8_t Channel(double aValue) {
  return std::isnan(aValue) ? 0 : static_cast<uint8_t>(std::clamp(aValue, 0.0, 255.0) + 0.5);
}

// The page's blue-green-yellow-red ramp for t in [0, 1] (kRampStops in
// web/src/records.js), so that a picture and the page colour heights alike.
// Its lowest colour is a clear blue that stands out from the background.
TRgb Ramp(double aT) {
  static const TRgb kStops[] = {{70, 90, 235}, {40, 150, 240}, {30, 200, 150}, {170, 220, 50}, {250, 150, 30}, {220, 40, 30}};
  const double scaled = (std::isnan(aT) ? 0.0 : std::clamp(aT, 0.0, 1.0)) * 5.0; // a stored NaN draws as the lowest
  const int low = std::min(4, static_cast<int>(scaled));
  const double f = scaled - low;
  const TRgb a = kStops[low], b = kStops[low + 1];
  return {Channel(a.R + f * (b.R - a.R)), Channel(a.G + f * (b.G - a.G)), Channel(a.B + f * (b.B - a.B))};
}

TRgb BlockColor(std::size_t aBlock) {
  uint32_t h = static_cast<uint32_t>(aBlock) * 2654435761u;
  h ^= h >> 15;
  return {static_cast<uint8_t>(80 + (h & 0x7F)), static_cast<uint8_t>(80 + ((h >> 8) & 0x7F)),
          static_cast<uint8_t>(80 + ((h >> 16) & 0x7F))};
}

// The intensity range that colours well: the 2nd to the 98th percentile of a sample.
std::pair<double, double> IntensityRange(const TTlxFile &aReader) {
  std::vector<float> sample;
  const std::size_t blocks = aReader.Blocks().size();
  const std::size_t step = std::max<std::size_t>(1, blocks / 64);
  for (std::size_t k = 0; k < blocks; k += step)
    for (const auto &point : aReader.ReadBlockInHostCoordinates(k))
      if (std::isfinite(point.I))
        sample.push_back(point.I); // NaN would break the sort's order
  if (sample.empty())
    return {0.0, 1.0};
  std::sort(sample.begin(), sample.end());
  const double low = sample[sample.size() * 2 / 100], high = sample[sample.size() * 98 / 100];
  return {low, high > low ? high : low + 1.0};
}

// The picture's size: the width asked for, and the height that keeps the
// cloud's proportions, but never more than the width. A cloud taller than wide
// is drawn narrower in a square picture: a thin one (two points, one above the
// other) would otherwise give a picture thousands of pixels high.
std::pair<int, int> PictureSize(int aWidth, double aExtentX, double aExtentY) {
  const int width = std::clamp(aWidth, 16, kMaxSide);
  // Clamped before the conversion: a cloud flat in X gives a ratio beyond any int.
  const int height = static_cast<int>(std::lround(std::clamp(width * aExtentY / aExtentX, 16.0, static_cast<double>(width))));
  return {width, height};
}

int Render(const TRenderOptions &aOptions, TSafeOutput &aSafe, const TSignalCancel &aCancel) {
  const TTlxFile reader = OpenTlxInput(aOptions.Input);
  // Copied out of the packed record first: std::max binds references, and the
  // record's doubles are not aligned.
  const double storedX = reader.Extent().X, storedY = reader.Extent().Y, storedZ = reader.Extent().Z;
  const TVertexPosD translation = reader.Translation();
  const uint8_t cloudType = reader.CloudType();
  const double extentX = std::max(storedX, 1e-9), extentY = std::max(storedY, 1e-9);
  const auto [width, height] = PictureSize(aOptions.Width, extentX, extentY);
  const double scale = std::min((width - 1) / extentX, (height - 1) / extentY);
  if ((aOptions.Mode == TColorMode::Rgb && cloudType < 2) ||
      (aOptions.Mode == TColorMode::Intensity && cloudType % 2 == 0)) {
    std::fprintf(stderr, "tlx render: %s has no %s; use --color height or block\n", Printable(aOptions.Input).c_str(),
                 aOptions.Mode == TColorMode::Rgb ? "colour" : "intensity");
    return kExitUsage;
  }
  const auto [lowIntensity, highIntensity] =
      aOptions.Mode == TColorMode::Intensity ? IntensityRange(reader) : std::pair<double, double>{0.0, 1.0};
  const double extentZ = std::max(storedZ, 1e-9);
  TImage image(width, height);
  TProgressPrinter printer(stderr, aOptions.Quiet);
  uint64_t drawn = 0;
  printer.Update({"drawing", reader.PointCount() == 0 ? 1.0 : 0.0, 0});
  for (std::size_t k = 0; k < reader.Blocks().size() && !aCancel.Flag().load(); ++k) {
    const TRgb blockColor = BlockColor(k);
    const std::vector<TTlxFile::THostPoint> points = reader.ReadBlockInHostCoordinates(k);
    for (const auto &point : points) {
      // Back to the file's frame for the picture; image rows run from north to south.
      const double x = point.X + translation.X, y = point.Y + translation.Y;
      const double z = point.Z + translation.Z;
      TRgb color = blockColor;
      if (aOptions.Mode == TColorMode::Rgb)
        color = {Channel(point.R), Channel(point.G), Channel(point.B)};
      else if (aOptions.Mode == TColorMode::Intensity)
        color = Ramp((point.I - lowIntensity) / (highIntensity - lowIntensity));
      else if (aOptions.Mode == TColorMode::Height)
        color = Ramp(z / extentZ);
      image.Plot(Pixel(x * scale), height - 1 - Pixel(y * scale), static_cast<float>(z), color);
    }
    drawn += points.size();
    printer.Update({"drawing", static_cast<double>(drawn) / static_cast<double>(reader.PointCount()), drawn});
  }
  printer.Finish();
  if (aOptions.Boxes)
    for (const TTlxBlockInfo &block : reader.Blocks())
      image.Rectangle(Pixel(block.BoxMin.X * scale), height - 1 - Pixel((block.BoxMin.Y + block.BoxSize.Y) * scale),
                      Pixel((block.BoxMin.X + block.BoxSize.X) * scale), height - 1 - Pixel(block.BoxMin.Y * scale),
                      TRgb{255, 255, 255});
  const std::string error = aCancel.Flag().load() ? "" : image.SavePng(aSafe.TempPath(), aOptions.Output);
  if (!error.empty()) {
    std::fprintf(stderr, "tlx render: %s\n", Printable(error).c_str());
    return kExitFailure;
  }
  if (aCancel.Flag().load() || !aSafe.CommitUnlessCancelled(aCancel.Flag())) {
    std::fprintf(stderr, "tlx render: cancelled; no output was written\n");
    return aCancel.ExitStatus();
  }
  std::printf("wrote %s (%d x %d)\n", Printable(aOptions.Output).c_str(), width, height);
  return kExitSuccess;
}

TColorMode ModeNamed(const std::string &aName) {
  if (aName == "intensity")
    return TColorMode::Intensity;
  if (aName == "height")
    return TColorMode::Height;
  if (aName == "block")
    return TColorMode::Block;
  return TColorMode::Rgb;
}

} // namespace

int RunRender(const TArguments &aArguments) {
  TRenderOptions options;
  std::string color;
  TCommandLine line("render", "render FILE -o VIEW.png [OPTIONS]",
                    "Draws a top-down picture of a Tlx file as a PNG: each pixel shows the highest point above it, "
                    "north up.");
  CLI::App &app = line.App();
  line.AddPositional("FILE", options.Input, "The Tlx file to draw.");
  app.add_option("-o,--output", options.Output, "The PNG file to write; its name ends in .png (any case).")
      ->required()
      ->type_name("VIEW.png")
      ->check(NonEmptyName("file"))
      ->check(ExtensionIn({"png"}));
  app.add_option("--color", color,
                 "What the pixels show: rgb the points' colour, intensity a colour ramp over the 2nd to 98th "
                 "percentile of the intensities, height a ramp from the lowest to the highest point, block a "
                 "colour per block. Default: rgb when the file has colour, else height.")
      ->type_name("rgb|intensity|height|block")
      ->check(OneOf({"rgb", "intensity", "height", "block"}));
  app.add_flag("--boxes", options.Boxes, "Outline every block's box in white.");
  app.add_flag("--quiet", options.Quiet, "No progress line; the summary is still printed.");
  app.add_option("--width", options.Width,
                 "The picture's width in pixels, from 16 to " + std::to_string(kMaxSide) + " (default " +
                     std::to_string(kDefaultWidth) + "); the height follows the cloud's proportions, up to the width.")
      ->type_name("N")
      ->transform(WholeNumberIn(16, kMaxSide, "pixels"));
  if (const std::optional<int> status = line.Parse(aArguments))
    return *status;
  const bool colorGiven = !color.empty();
  options.Mode = ModeNamed(color);
  try {
    TSignalCancel cancel; // before the temporary output exists, so that no signal strands it
    TSafeOutput safe({"tlx render", options.Output, TOutputKind::Png, {options.Input}, ""});
    if (!colorGiven) {
      // Without a choice: colour when the file has it, else height.
      const TTlxFile reader = OpenTlxInput(options.Input);
      options.Mode = reader.CloudType() >= 2 ? TColorMode::Rgb : TColorMode::Height;
    }
    return Render(options, safe, cancel);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "tlx render: %s\n", FailureText(error, "a smaller --width needs less").c_str());
    return kExitFailure;
  }
}

} // namespace tlxtool
