// A strict reader of JSON documents (RFC 8259): what the tool reads of JSON
// that others may have written or edited, such as a catalog of tiles. Nesting
// is bounded, so that no document exhausts the stack.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tlxtool {

struct TJson {
  enum class TKind { Null,
                     Bool,
                     Number,
                     String,
                     Array,
                     Object } Kind = TKind::Null;
  bool Bool = false;
  double Number = 0;
  std::string Text; // UTF-8
  std::vector<TJson> Items;
  std::map<std::string, TJson> Members;
  // The member aKey of an object; throws std::runtime_error when there is none.
  const TJson &operator[](const std::string &aKey) const;
  bool Has(const std::string &aKey) const { return Kind == TKind::Object && Members.count(aKey) != 0; }
};

constexpr int kMaxJsonDepth = 64;

// Throws std::runtime_error naming the fault and its offset: a syntax error, a
// member given twice, a string that is not UTF-8 once unescaped, nesting deeper
// than kMaxJsonDepth.
TJson ParseJson(const std::string &aText);

} // namespace tlxtool
