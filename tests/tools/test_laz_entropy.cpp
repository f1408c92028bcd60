// The LAZ entropy decoder against the tests' own encoder: random streams of bits,
// symbols, raw bits and integers come back as written, and damaged streams are
// noticed without reading outside the bytes or leaving a model's range.
#include "LazTestEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using namespace laztest;

// One coded item of a random stream: which coder, with which model, what value.
struct TOperation {
  // RandomOperations casts a number from 0 to 3 to this type, so the kinds must stay numbered
  // without gaps and its distribution must grow with them.
  enum class TKind { Bit,
                     Symbol,
                     RawBits,
                     Integer } Kind;
  std::size_t Model; // index into the stream's models of that kind
  uint32_t Width;    // raw bits: how many; integers: the context
  // 64 bits wide to hold both a full unsigned 32-bit raw value and a negative integer without a
  // change of sign.
  int64_t Value;
  int32_t Prediction;
};

// In the order of TIntegerDecompressor's constructor. A Range other than 0 decides the values
// instead of Bits, see IntegerRange.
struct TIntegerParameters {
  uint32_t Bits, Contexts, BitsHigh, Range;
};

// The models of one side (encoder or decoder), built alike.
struct TModels {
  // The three bit models match the aRandom() % 3 that picks one in RandomOperations.
  explicit TModels(const std::vector<uint32_t> &aSymbolCounts, const std::vector<TIntegerParameters> &aIntegers)
      : Bits(3) {
    for (uint32_t count : aSymbolCounts)
      Symbols.emplace_back(count);
    for (const TIntegerParameters &p : aIntegers)
      Integers.emplace_back(p.Bits, p.Contexts, p.BitsHigh, p.Range);
  }
  std::vector<TBitModel> Bits;
  std::vector<TSymbolModel> Symbols;
  std::vector<TIntegerDecompressor> Integers;
};

// Operations refer to these by index: the test of long runs relies on entry 7 having 516 symbols.
const std::vector<uint32_t> kSymbolCounts = {2, 3, 16, 17, 64, 128, 256, 516, 2048};
const std::vector<TIntegerParameters> kIntegers = {
    {16, 4, 8, 0}, {32, 2, 8, 0}, {32, 22, 8, 0}, {32, 9, 8, 0}, {8, 1, 8, 0}, {16, 1, 8, 0}, {0, 1, 8, 1000}, {32, 1, 10, 0}};

// The value range of an integer decompressor's output.
std::pair<int64_t, int64_t> IntegerRange(const TIntegerParameters &aParameters) {
  // {0, 1, 8, 1000} gives 0 to 999, {16, 4, 8, 0} gives 0 to 65535, and 32 bits give the whole
  // signed range.
  if (aParameters.Range != 0)
    return {0, aParameters.Range - 1};
  if (aParameters.Bits == 32 || aParameters.Bits == 0)
    return {INT32_MIN, INT32_MAX};
  return {0, (int64_t{1} << aParameters.Bits) - 1};
}

// Values skewed the way point data is: mostly small steps, now and then anything.
std::vector<TOperation> RandomOperations(std::mt19937_64 &aRandom, std::size_t aCount) {
  std::vector<TOperation> operations;
  std::uniform_int_distribution<int> kind(0, 3);
  for (std::size_t i = 0; i < aCount; ++i) {
    // Zeroed, so that the kinds which use no width or prediction carry 0 there.
    TOperation op{};
    op.Kind = static_cast<TOperation::TKind>(kind(aRandom));
    // About one item in 16 is wild. Every draw moves the generator on, so adding or removing one
    // changes all streams that follow from a seed.
    const bool wild = aRandom() % 16 == 0;
    switch (op.Kind) {
    case TOperation::TKind::Bit:
      op.Model = aRandom() % 3;
      // Bit model 0 sees a one only in half of its wild items, about 1 in 32, and so becomes
      // skewed; the other two see even bits.
      op.Value = wild ? static_cast<int64_t>(aRandom() % 2) : static_cast<int64_t>(op.Model == 0 ? 0 : aRandom() % 2);
      break;
    case TOperation::TKind::Symbol: {
      op.Model = aRandom() % kSymbolCounts.size();
      const uint32_t symbols = kSymbolCounts[op.Model];
      // The tame symbols are 0 to 2; the second modulo keeps them inside the model of two symbols,
      // where 2 becomes 0.
      op.Value = wild ? static_cast<int64_t>(aRandom() % symbols) : static_cast<int64_t>(aRandom() % 3 % symbols);
      break;
    }
    case TOperation::TKind::RawBits:
      op.Width = 1 + static_cast<uint32_t>(aRandom() % 32);
      // The mask is built in 64 bits because a width of 32 would shift a 32-bit one out of its
      // type.
      op.Value = static_cast<int64_t>(aRandom() & ((uint64_t{1} << op.Width) - 1));
      break;
    case TOperation::TKind::Integer: {
      op.Model = aRandom() % kIntegers.size();
      const TIntegerParameters &p = kIntegers[op.Model];
      op.Width = static_cast<uint32_t>(aRandom() % p.Contexts);
      const auto [low, high] = IntegerRange(p);
      std::uniform_int_distribution<int64_t> any(low, high);
      // The prediction comes from the same range as the value. CompressInteger folds their
      // difference by the range at most once, so a prediction far outside could not be brought
      // back.
      op.Prediction = static_cast<int32_t>(any(aRandom));
      const int64_t step = static_cast<int64_t>(aRandom() % 41) - 20;
      // Within 20 of the prediction, cut at the ends: prediction 995 and step 10 in the range of
      // 1000 give 999, not 1005. The sum is made in 64 bits, so it cannot overflow near INT32_MAX.
      const int64_t near = std::clamp<int64_t>(op.Prediction + step, low, high);
      op.Value = wild ? any(aRandom) : near;
      break;
    }
    }
    operations.push_back(op);
  }
  return operations;
}

std::vector<uint8_t> Encode(const std::vector<TOperation> &aOperations) {
  // Models adapt with each item coded. Decode therefore builds its own set from the same
  // parameters and walks the items in the same order; a used set would split the interval
  // differently and the values would drift apart.
  TModels models(kSymbolCounts, kIntegers);
  TArithmeticEncoder encoder;
  for (const TOperation &op : aOperations) {
    switch (op.Kind) {
    case TOperation::TKind::Bit:
      encoder.EncodeBit(models.Bits[op.Model], static_cast<uint32_t>(op.Value));
      break;
    case TOperation::TKind::Symbol:
      encoder.EncodeSymbol(models.Symbols[op.Model], static_cast<uint32_t>(op.Value));
      break;
    case TOperation::TKind::RawBits:
      encoder.WriteBits(op.Width, static_cast<uint32_t>(op.Value));
      break;
    case TOperation::TKind::Integer:
      // The returned bucket is not needed here, since the context was drawn beforehand and Decode
      // finds it in the same operation.
      CompressInteger(encoder, models.Integers[op.Model], op.Prediction, static_cast<int32_t>(op.Value), op.Width);
      break;
    }
  }
  return encoder.Finish();
}

// Decodes aOperations' shapes from aBytes; the values decoded, in order.
std::vector<int64_t> Decode(const std::vector<TOperation> &aOperations, std::span<const uint8_t> aBytes,
                            TArithmeticDecoder &aDecoder) {
  TModels models(kSymbolCounts, kIntegers);
  aDecoder.Init(aBytes);
  std::vector<int64_t> values;
  // The loop does not stop at a fault: there is one value for each operation even from a damaged
  // stream, and the caller asks its own aDecoder afterwards for Faulted and Consumed.
  for (const TOperation &op : aOperations) {
    switch (op.Kind) {
    case TOperation::TKind::Bit:
      values.push_back(aDecoder.DecodeBit(models.Bits[op.Model]));
      break;
    case TOperation::TKind::Symbol:
      values.push_back(aDecoder.DecodeSymbol(models.Symbols[op.Model]));
      break;
    case TOperation::TKind::RawBits:
      values.push_back(aDecoder.ReadBits(op.Width));
      break;
    case TOperation::TKind::Integer:
      values.push_back(models.Integers[op.Model].Decompress(aDecoder, op.Prediction, op.Width));
      break;
    }
  }
  return values;
}

// Whether a decoded value is one the operation's coder can produce at all.
bool InItsRange(const TOperation &aOperation, int64_t aValue) {
  switch (aOperation.Kind) {
  case TOperation::TKind::Bit:
    return aValue == 0 || aValue == 1;
  case TOperation::TKind::Symbol:
    return aValue >= 0 && aValue < kSymbolCounts[aOperation.Model];
  case TOperation::TKind::RawBits:
    return aValue >= 0 && aValue < (int64_t{1} << aOperation.Width);
  case TOperation::TKind::Integer: {
    const auto [low, high] = IntegerRange(kIntegers[aOperation.Model]);
    return aValue >= low && aValue <= high;
  }
  }
  return false;
}

TEST(LazEntropyTest, RandomStreamsDecodeAsWrittenAndUseEveryByte) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 random(seed);
    const auto operations = RandomOperations(random, 20000);
    const auto bytes = Encode(operations);
    TArithmeticDecoder decoder;
    const auto values = Decode(operations, bytes, decoder);
    // Checked first, as the loop below indexes both vectors by the same position.
    ASSERT_EQ(values.size(), operations.size());
    for (std::size_t i = 0; i < operations.size(); ++i)
      ASSERT_EQ(values[i], operations[i].Value) << "seed " << seed << ", operation " << i;
    EXPECT_FALSE(decoder.Faulted()) << "seed " << seed;
    // Each byte the encoder shifts out is matched by one the decoder shifts in, and Finish's four
    // bytes by the four the decoder holds ahead. A count that differs means the two sides
    // renormalized differently.
    EXPECT_EQ(decoder.Consumed(), bytes.size()) << "seed " << seed;
  }
}

TEST(LazEntropyTest, SkewedBitsAndLongRunsOfOneSymbolAdaptAndRescale) {
  // Long runs drive the counts past their rescaling limits and the
  // probabilities to their extremes.
  std::vector<TOperation> operations;
  for (int i = 0; i < 200000; ++i)
    operations.push_back({TOperation::TKind::Bit, 0, 0, i % 5000 == 0 ? 1 : 0, 0});
  // 515 is the last symbol of model 7, so its rare appearances also take EncodeSymbol's branch for
  // the rounding slack.
  for (int i = 0; i < 200000; ++i)
    operations.push_back({TOperation::TKind::Symbol, 7, 0, i % 7000 == 0 ? 515 : 3, 0});
  const auto bytes = Encode(operations);
  TArithmeticDecoder decoder;
  const auto values = Decode(operations, bytes, decoder);
  for (std::size_t i = 0; i < operations.size(); ++i)
    ASSERT_EQ(values[i], operations[i].Value) << "operation " << i;
  EXPECT_FALSE(decoder.Faulted());
  // 4000 bytes for 400,000 items are 0.08 bits per item, which only models that have adapted can
  // reach.
  EXPECT_LT(bytes.size(), 4000u) << "runs this predictable compress to almost nothing";
}

TEST(LazEntropyTest, ExtremeIntegerCorrectorsComeBack) {
  // The corrector buckets at both ends: 0 and 1 (bucket 0), the largest
  // magnitudes (bucket 31 and the minimum, bucket 32), and the wrap of 32 bits.
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {0, 0}, {0, 1}, {0, -1}, {INT32_MIN, INT32_MAX}, {INT32_MAX, INT32_MIN}, {0, INT32_MIN}, {-5, INT32_MAX}, {1 << 30, -(1 << 30)}, {123456, -98765432}};
  // Traced through CompressInteger: 0 to -1 has magnitude 1 and bucket 1; INT32_MIN to INT32_MAX
  // wraps to -1 and lands there too; -5 to INT32_MAX wraps to -2147483644, bucket 31; 1 << 30 to
  // its negative is the minimum, bucket 32, which has no further bits.
  TIntegerDecompressor encoderModels(32, 1);
  TArithmeticEncoder encoder;
  for (const auto &[prediction, value] : cases)
    CompressInteger(encoder, encoderModels, prediction, value);
  const auto bytes = encoder.Finish();
  TIntegerDecompressor decoderModels(32, 1);
  TArithmeticDecoder decoder;
  decoder.Init(bytes);
  for (const auto &[prediction, value] : cases)
    EXPECT_EQ(decoderModels.Decompress(decoder, prediction), value) << prediction << " -> " << value;
  EXPECT_FALSE(decoder.Faulted());
}

TEST(LazEntropyTest, ResetModelsDecodeAStreamAgain) {
  std::mt19937_64 random(99);
  TIntegerDecompressor models(32, 2);
  TArithmeticEncoder encoder;
  std::vector<int32_t> values;
  for (int i = 0; i < 1000; ++i) {
    values.push_back(static_cast<int32_t>(random() % 1000) - 500);
    CompressInteger(encoder, models, 0, values.back(), static_cast<uint32_t>(i % 2));
  }
  const auto bytes = encoder.Finish();
  TIntegerDecompressor decoding(32, 2);
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass resets models not yet used, the second those adapted by 1000 values; both
    // must then start just as the encoder's did. Without the reset the second pass would begin
    // with the counts left by the first.
    decoding.Reset();
    TArithmeticDecoder decoder;
    decoder.Init(bytes);
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(decoding.Decompress(decoder, 0, static_cast<uint32_t>(i % 2)), values[i]) << "pass " << pass;
  }
}

TEST(LazEntropyTest, TruncatedStreamsFaultAndStayInRange) {
  std::mt19937_64 random(7);
  const auto operations = RandomOperations(random, 5000);
  const auto bytes = Encode(operations);
  // 0, 1 and 3 bytes are fewer than the four the decoder starts from; the last case lacks a single
  // byte, which must be noticed as well because a whole stream is used to its end.
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
    // A copy of its own rather than a view into bytes, so that a read past the cut leaves the
    // allocation and a memory checker can see it.
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    TArithmeticDecoder decoder;
    const auto values = Decode(operations, cut, decoder);
    EXPECT_TRUE(decoder.Faulted()) << "kept " << keep << " of " << bytes.size();
    EXPECT_EQ(decoder.Consumed(), keep);
    for (std::size_t i = 0; i < operations.size(); ++i)
      ASSERT_TRUE(InItsRange(operations[i], values[i])) << "kept " << keep << ", operation " << i;
  }
}

TEST(LazEntropyTest, GarbageDecodesInsideEveryModel) {
  // Bytes no encoder wrote, the top value included: every result stays within
  // its coder's range, and the decoder reads no byte past the span.
  std::mt19937_64 random(3);
  // Only kind, model, width and prediction of these matter here; the values drawn are compared
  // with nothing. The raw bits alone would take some 10,000 bytes, so the 3000 given run out on
  // the way.
  const auto operations = RandomOperations(random, 20000);
  for (int trial = 0; trial < 8; ++trial) {
    std::vector<uint8_t> garbage(3000);
    for (uint8_t &byte : garbage)
      byte = trial == 0 ? 0xFF : static_cast<uint8_t>(random());
    TArithmeticDecoder decoder;
    const auto values = Decode(operations, garbage, decoder);
    for (std::size_t i = 0; i < operations.size(); ++i)
      ASSERT_TRUE(InItsRange(operations[i], values[i])) << "trial " << trial << ", operation " << i;
    EXPECT_LE(decoder.Consumed(), garbage.size());
    // Only the first trial has to fault at all costs; of random bytes just the ranges and the byte
    // count are claimed.
    if (trial == 0)
      EXPECT_TRUE(decoder.Faulted()) << "a stream that starts at the top value is no encoder's";
  }
}

TEST(LazEntropyTest, RawBitsBeyondTheirWidthAreNoEncoders) {
  // A value at the top of the range, which the rounding of the length leaves
  // over when it is split into 2^bits parts: no encoder writes it.
  const std::vector<uint8_t> top = {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0};
  // 19 bits is the widest piece WriteBits codes at once, and 32 are split in two. For 8 bits the
  // length 0xFFFFFFFF becomes 0xFFFFFF, and 0xFFFFFFFE divided by that is 256, one past the
  // largest value 255.
  for (uint32_t bits : {1u, 8u, 16u, 19u, 32u}) {
    TArithmeticDecoder decoder;
    decoder.Init(top);
    // The start must pass, or the fault found below would not be ReadBits' doing.
    ASSERT_FALSE(decoder.Faulted());
    const uint32_t value = decoder.ReadBits(bits);
    // 32 bits are left out because any uint32_t fits them and 1u << 32 is undefined.
    if (bits < 32)
      EXPECT_LT(value, 1u << bits);
    EXPECT_TRUE(decoder.Faulted()) << bits << " bits";
  }
}

TEST(LazEntropyTest, ModelParametersOutsideTheirLimitsAreRefused) {
  EXPECT_THROW(TSymbolModel(1), std::invalid_argument);
  EXPECT_THROW(TSymbolModel(TSymbolModel::kMaxSymbols + 1), std::invalid_argument);
  EXPECT_THROW(TIntegerDecompressor(16, 0), std::invalid_argument);
  EXPECT_THROW(TIntegerDecompressor(33, 1), std::invalid_argument);
  EXPECT_THROW(TIntegerDecompressor(32, 1, 12), std::invalid_argument);
  // The largest size itself is accepted, so the refusal of one symbol more above marks the exact
  // limit.
  EXPECT_NO_THROW(TSymbolModel(TSymbolModel::kMaxSymbols));
}

} // namespace
