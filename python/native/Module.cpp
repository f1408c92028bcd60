// varo_tlx._native: the binding of the library for Python. The public face
// (argument checks, documentation, types) is the package's __init__.py; this
// part runs the conversions with the interpreter's lock released, taking it
// only to call back into Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "Conversions.h"
#include "ParallelDecode.h"
#include "PointRows.h"
#include "Progress.h"
#include "PythonErrors.h"
#include "TlxReading.h"

namespace py = pybind11;

namespace varotlx {

namespace {

PyObject *gError = nullptr;     // varo_tlx.Error
PyObject *gCancelled = nullptr; // varo_tlx.Cancelled, an Error

[[noreturn]] void Raise(PyObject *aType, const std::string &aText) { RaisePython(aType, aText); }

// The library runs one job per process: a second one, from another thread, a
// callback or a signal handler, is refused before anything is made.
std::atomic<bool> gJobRunning{false};

class TLibraryClaim {
public:
  TLibraryClaim() {
    bool idle = false;
    if (!gJobRunning.compare_exchange_strong(idle, true))
      Raise(gError, "another conversion is running in this process; the library runs one job at a time, so wait "
                    "for it to end (or convert in another process)");
  }
  ~TLibraryClaim() { gJobRunning.store(false); }
  TLibraryClaim(const TLibraryClaim &) = delete;
  TLibraryClaim &operator=(const TLibraryClaim &) = delete;
};

// How often the waiting Python thread looks for a signal (Ctrl-C): Python runs
// its signal handlers only on the main thread, between its own instructions.
constexpr std::chrono::milliseconds kSignalLook{50};

// Runs aWork on a thread of its own while the calling thread waits without the
// interpreter's lock. A signal whose handler raises (KeyboardInterrupt) calls
// aInterrupt, still under the lock, so that the cancellation is in force before
// any other Python code runs; the work then ends early and the handler's
// exception is raised once it has. The work's own exception comes first.
template <typename TWork>
void RunInterruptibly(TWork &&aWork, const std::function<void()> &aInterrupt) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::exception_ptr failure;
  std::optional<py::error_already_set> signal;
  {
    py::gil_scoped_release unlocked;
    std::thread worker([&] {
      try {
        aWork();
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    while (!done.wait_for(lock, kSignalLook, [&] { return finished; })) {
      lock.unlock();
      {
        py::gil_scoped_acquire locked;
        if (!signal && PyErr_CheckSignals() != 0) {
          signal.emplace(); // takes the pending exception
          aInterrupt();
        }
      }
      lock.lock();
    }
    lock.unlock();
    worker.join();
  }
  if (failure) std::rethrow_exception(failure);
  if (signal) throw *signal;
}

// The progress callable, called on the library's threads under the
// interpreter's lock. False cancels; an exception cancels and is raised by the
// conversion afterwards.
class TPythonProgress {
public:
  TPythonProgress(py::object aCallable, std::atomic<bool> &aCancel) : FCallable(std::move(aCallable)), FCancel(aCancel) {}
  ~TPythonProgress() {
    py::gil_scoped_acquire locked;
    FCallable = py::object();
  }

  TProgressSink Sink() {
    if (FCallable.is_none()) return {};
    return [this](const char *aPhase, double aFraction) { Call(aPhase, aFraction); };
  }
  bool CancelledByCallback() const { return FCancelledByCallback; }
  // The callable's exception, under the interpreter's lock.
  void RaiseItsError() {
    if (FError) std::rethrow_exception(std::exchange(FError, nullptr));
  }

private:
  void Call(const char *aPhase, double aFraction) {
    py::gil_scoped_acquire locked;
    if (FCancel.load()) return; // nothing more to tell once cancelled
    try {
      if (FCallable(aPhase, aFraction).ptr() == Py_False) {
        FCancelledByCallback = true;
        FCancel.store(true);
      }
    } catch (py::error_already_set &) {
      FError = std::current_exception();
      FCancel.store(true);
    }
  }

  py::object FCallable;
  std::atomic<bool> &FCancel;
  std::atomic<bool> FCancelledByCallback{false};
  std::exception_ptr FError;
};

// The job that a cancellation from outside (a signal) has to wake.
class TRunningJob {
public:
  void Set(TArrayJob *aJob) {
    std::lock_guard<std::mutex> lock(FMutex);
    FJob = aJob;
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FJob != nullptr) FJob->Wake();
  }

private:
  std::mutex FMutex;
  TArrayJob *FJob = nullptr;
};

std::string PathArgument(const py::bytes &aPath) { return std::string(aPath); }

// ------------------------------------------------------------ numpy rows

template <typename T>
bool IsArrayOf(const py::array &aArray) { return py::isinstance<py::array_t<T>>(aArray); }

TColourType ColourTypeOf(const py::array &aRgb) {
  if (IsArrayOf<uint8_t>(aRgb)) return TColourType::UInt8;
  if (IsArrayOf<uint16_t>(aRgb)) return TColourType::UInt16;
  if (IsArrayOf<float>(aRgb)) return TColourType::Float32;
  if (IsArrayOf<double>(aRgb)) return TColourType::Float64;
  throw py::type_error("rgb must hold uint8, uint16, float32 or float64 values");
}

void RequireShape(const py::array &aArray, const char *aName, py::ssize_t aRows, py::ssize_t aColumns) {
  const bool matrix = aColumns > 0;
  if (aArray.ndim() != (matrix ? 2 : 1) || aArray.shape(0) != aRows || (matrix && aArray.shape(1) != aColumns))
    throw py::value_error(std::string(aName) + " has the wrong shape");
}

// The rows of the arrays, which the caller keeps alive. Checked here as well
// as in the package, since nothing else stands between a pointer and memory.
TPointRows RowsOf(const py::array &aXyz, const py::object &aIntensity, const py::object &aRgb, double aRgbScale) {
  if (!IsArrayOf<double>(aXyz)) throw py::type_error("xyz must be a float64 array");
  TPointRows rows;
  rows.Rows = static_cast<std::size_t>(aXyz.ndim() == 2 ? aXyz.shape(0) : 0);
  RequireShape(aXyz, "xyz", static_cast<py::ssize_t>(rows.Rows), 3);
  rows.Xyz = static_cast<const char *>(aXyz.data());
  rows.XyzRow = aXyz.strides(0), rows.XyzColumn = aXyz.strides(1);
  if (!aIntensity.is_none()) {
    const auto intensity = py::reinterpret_borrow<py::array>(aIntensity);
    if (!IsArrayOf<float>(intensity)) throw py::type_error("intensity must be a float32 array");
    RequireShape(intensity, "intensity", static_cast<py::ssize_t>(rows.Rows), 0);
    rows.Intensity = static_cast<const char *>(intensity.data());
    rows.IntensityRow = intensity.strides(0);
  }
  if (!aRgb.is_none()) {
    const auto rgb = py::reinterpret_borrow<py::array>(aRgb);
    RequireShape(rgb, "rgb", static_cast<py::ssize_t>(rows.Rows), 3);
    rows.RgbType = ColourTypeOf(rgb);
    rows.Rgb = static_cast<const char *>(rgb.data());
    rows.RgbRow = rgb.strides(0), rows.RgbColumn = rgb.strides(1);
    rows.RgbScale = aRgbScale;
  }
  return rows;
}

py::array RequireArray(const py::object &aObject) {
  if (!py::isinstance<py::array>(aObject)) throw py::type_error("a numpy array was expected");
  return py::reinterpret_borrow<py::array>(aObject);
}

// The rows of one set of arrays, handed over at once.
class TArraysFeed final : public TRowFeed {
public:
  explicit TArraysFeed(const TPointRows &aRows) : FRows(aRows) {}
  bool Next(TPointRows &aRows) override {
    if (FDone) return false;
    FDone = true;
    aRows = FRows;
    return true;
  }

private:
  TPointRows FRows;
  bool FDone = false;
};

// Chunks from a Python iterator of (xyz, intensity, rgb, rgb_scale) tuples,
// each taken under the interpreter's lock and held until it is encoded.
class TIteratorFeed final : public TRowFeed {
public:
  explicit TIteratorFeed(py::object aIterator) : FIterator(std::move(aIterator)) {}
  ~TIteratorFeed() override {
    py::gil_scoped_acquire locked;
    FChunk = py::object();
    FIterator = py::object();
  }
  bool Next(TPointRows &aRows) override {
    py::gil_scoped_acquire locked;
    PyObject *item = PyIter_Next(FIterator.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    FChunk = py::reinterpret_steal<py::tuple>(item);
    const py::tuple chunk = FChunk;
    aRows = RowsOf(RequireArray(chunk[0]), chunk[1], chunk[2], chunk[3].cast<double>());
    return true;
  }
  void Release() override {
    py::gil_scoped_acquire locked;
    FChunk = py::object();
  }

private:
  py::object FIterator;
  py::object FChunk;
};

// ------------------------------------------------------------ results

py::dict ResultOf(const TConversionOutcome &aOutcome) {
  py::dict result;
  result["points"] = aOutcome.Stored;
  result["delivered"] = aOutcome.Delivered;
  result["blocks"] = aOutcome.Blocks;
  result["seconds"] = aOutcome.Seconds;
  result["durable_seconds"] = aOutcome.DurableSeconds;
  result["cloud_type"] = aOutcome.CloudType;
  result["skipped"] = aOutcome.Skipped;
  result["warnings"] = aOutcome.Warnings;
  result["format"] = aOutcome.Format;
  result["colour_scaling"] = aOutcome.ColourScaling;
  return result;
}

// Runs a conversion on the worker thread and turns its outcome into the
// package's terms: a result, Cancelled, Error, or the exception of a callback
// or a signal.
template <typename TConversion>
py::dict RunConversion(const py::object &aProgress, TConversion &&aConversion) {
  const TLibraryClaim claim;
  std::atomic<bool> cancel{false};
  TRunningJob running;
  TPythonProgress progress(aProgress, cancel);
  TConversionOutcome outcome;
  std::optional<std::string> failure;
  RunInterruptibly(
      [&] {
        try {
          outcome = aConversion(cancel, progress.Sink(), running);
        } catch (const TConversionError &error) {
          failure = error.what();
        } catch (const TFeedError &error) {
          failure = error.what();
        }
      },
      [&] {
        cancel.store(true);
        running.Wake();
      });
  progress.RaiseItsError();
  if (failure) Raise(gError, *failure);
  if (outcome.Cancelled)
    Raise(gCancelled, progress.CancelledByCallback()
                          ? "the progress callback cancelled the conversion; no output was written"
                          : "the conversion was cancelled; no output was written");
  return ResultOf(outcome);
}

TRowsSetup RowsSetupOf(const py::bytes &aOutput, const py::object &aTemp, uint8_t aCloudType, uint64_t aTotal,
                       const std::array<double, 3> &aMin, const std::array<double, 3> &aMax, std::size_t aBatch) {
  TRowsSetup setup;
  setup.Output = PathArgument(aOutput);
  setup.TempFolder = aTemp.is_none() ? std::string() : PathArgument(aTemp.cast<py::bytes>());
  setup.CloudType = aCloudType;
  setup.Total = aTotal;
  setup.Min = {aMin[0], aMin[1], aMin[2]};
  setup.Max = {aMax[0], aMax[1], aMax[2]};
  setup.Batch = aBatch;
  return setup;
}

py::dict ConvertArrays(const py::bytes &aOutput, const py::object &aTemp, uint8_t aCloudType,
                       const std::array<double, 3> &aMin, const std::array<double, 3> &aMax, std::size_t aBatch,
                       const py::array &aXyz, const py::object &aIntensity, const py::object &aRgb, double aRgbScale,
                       const py::object &aProgress) {
  const TPointRows rows = RowsOf(aXyz, aIntensity, aRgb, aRgbScale);
  const TRowsSetup setup = RowsSetupOf(aOutput, aTemp, aCloudType, rows.Rows, aMin, aMax, aBatch);
  return RunConversion(aProgress, [&](const std::atomic<bool> &aCancel, const TProgressSink &aSink, TRunningJob &aJob) {
    tlxtool::TWorkerPool pool(tlxtool::TWorkerPool::DefaultThreads());
    TArraysFeed feed(rows);
    return ConvertRows(setup, feed, &pool, aCancel, aSink, [&](TArrayJob *aRunning) { aJob.Set(aRunning); });
  });
}

py::dict ConvertChunks(const py::bytes &aOutput, const py::object &aTemp, uint8_t aCloudType, uint64_t aTotal,
                       const std::array<double, 3> &aMin, const std::array<double, 3> &aMax, std::size_t aBatch,
                       const py::object &aChunks, const py::object &aProgress) {
  const TRowsSetup setup = RowsSetupOf(aOutput, aTemp, aCloudType, aTotal, aMin, aMax, aBatch);
  TIteratorFeed feed(py::reinterpret_steal<py::object>(PyObject_GetIter(aChunks.ptr())));
  return RunConversion(aProgress, [&](const std::atomic<bool> &aCancel, const TProgressSink &aSink, TRunningJob &aJob) {
    tlxtool::TWorkerPool pool(tlxtool::TWorkerPool::DefaultThreads());
    return ConvertRows(setup, feed, &pool, aCancel, aSink, [&](TArrayJob *aRunning) { aJob.Set(aRunning); });
  });
}

py::dict ConvertFilesTo(const std::vector<py::bytes> &aInputs, const py::bytes &aOutput, const py::object &aTemp,
                        int aCloudType, std::size_t aBatch, bool aSinglePoints, const py::object &aProgress) {
  TFilesSetup setup;
  for (const py::bytes &input : aInputs) setup.Inputs.push_back(PathArgument(input));
  setup.Output = PathArgument(aOutput);
  setup.TempFolder = aTemp.is_none() ? std::string() : PathArgument(aTemp.cast<py::bytes>());
  setup.CloudType = aCloudType;
  setup.Batch = aBatch;
  setup.SinglePoints = aSinglePoints;
  return RunConversion(aProgress, [&](const std::atomic<bool> &aCancel, const TProgressSink &aSink, TRunningJob &) {
    return ConvertFiles(setup, aCancel, aSink);
  });
}

// Bounds of the finite rows and the largest colour value, on a pool.
py::tuple Survey(const py::array &aXyz, const py::object &aRgb) {
  const TPointRows rows = RowsOf(aXyz, py::none(), aRgb, 1.0);
  TRowSurvey survey;
  {
    py::gil_scoped_release unlocked;
    tlxtool::TWorkerPool pool(tlxtool::TWorkerPool::DefaultThreads());
    survey = SurveyRows(rows, &pool);
  }
  return py::make_tuple(survey.FiniteRows, py::make_tuple(survey.Min[0], survey.Min[1], survey.Min[2]),
                        py::make_tuple(survey.Max[0], survey.Max[1], survey.Max[2]), survey.LargestColour);
}

double ColourScale(const py::array &aRgb, double aLargest) { return ToolColourScale(ColourTypeOf(aRgb), aLargest); }

// aCall's result; its TConversionError raised as varo_tlx.Error (under the
// interpreter's lock, which the caller holds).
template <typename TCall>
auto AsModuleError(TCall &&aCall) {
  try {
    return aCall();
  } catch (const TConversionError &error) {
    Raise(gError, error.what());
  }
}

// (declared, low, high) of a point file; see BoxOfFile.
py::tuple FileBox(const py::bytes &aPath) {
  const std::string path = PathArgument(aPath);
  const TFileBox box = AsModuleError([&] {
    py::gil_scoped_release unlocked;
    return BoxOfFile(path);
  });
  return py::make_tuple(box.Declared, py::make_tuple(box.Low[0], box.Low[1], box.Low[2]),
                        py::make_tuple(box.High[0], box.High[1], box.High[2]));
}

std::vector<py::bytes> ExpandPaths(const std::vector<py::bytes> &aPaths) {
  std::vector<std::string> paths;
  for (const py::bytes &path : aPaths) paths.push_back(PathArgument(path));
  std::vector<py::bytes> files;
  for (const std::string &file : AsModuleError([&] { return ExpandInputs(paths); })) files.emplace_back(file);
  return files;
}

// The tool's progress lines on standard error, for the package's command line.
void DefineProgressPrinter(py::module_ &aModule) {
  py::class_<tlxtool::TProgressPrinter>(aModule, "ProgressPrinter")
      .def(py::init([](bool aQuiet) { return std::make_unique<tlxtool::TProgressPrinter>(stderr, aQuiet); }))
      .def("update",
           [](tlxtool::TProgressPrinter &aPrinter, const std::string &aPhase, double aFraction, uint64_t aPoints,
              uint64_t aBytes, uint64_t aTotalBytes) {
             aPrinter.Update({aPhase.c_str(), aFraction, aPoints, aBytes, aTotalBytes});
           })
      .def("finish", &tlxtool::TProgressPrinter::Finish);
}

} // namespace

} // namespace varotlx

PYBIND11_MODULE(_native, aModule) {
  using namespace varotlx;
  aModule.doc() = "The binding of Varo_TlxConverter; use the package varo_tlx.";
  gError = PyErr_NewExceptionWithDoc("varo_tlx.Error",
                                     "A conversion or a Tlx file failed; the text says why (the library's, a "
                                     "reader's or the output's reason).",
                                     PyExc_RuntimeError, nullptr);
  gCancelled = PyErr_NewExceptionWithDoc("varo_tlx.Cancelled",
                                         "The conversion was cancelled (its progress callback returned False); "
                                         "nothing was written and an older output is kept.",
                                         gError, nullptr);
  aModule.add_object("Error", py::handle(gError));
  aModule.add_object("Cancelled", py::handle(gCancelled));
  aModule.def("convert_arrays", &ConvertArrays);
  aModule.def("convert_chunks", &ConvertChunks);
  aModule.def("convert_files", &ConvertFilesTo);
  aModule.def("survey", &Survey);
  aModule.def("colour_scale", &ColourScale);
  aModule.def("file_box", &FileBox);
  aModule.def("expand_inputs", &ExpandPaths);
  DefineProgressPrinter(aModule);
  aModule.attr("library_version") = GetTlxConverterVersionNumber();
  DefineTlxReading(aModule, gError);
}
