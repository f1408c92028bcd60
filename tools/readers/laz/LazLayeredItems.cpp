// The layered items of LAS 1.4 records (compressor 3) by type and version.
#include "LazItems.h"

namespace tlxtool::laz {

namespace {

struct TLayeredFactory {
  uint16_t Type;
  uint16_t Version;
  std::unique_ptr<TLayeredItem> (*Make)(uint16_t aSize);
};

// Each decoder of a layered item is registered here.
constexpr TLayeredFactory kLayeredFactories[] = {
    {0, 0, nullptr}, // placeholder: no layered item yet
};

} // namespace

std::unique_ptr<TLayeredItem> MakeLayeredItem(const TLazItem &aItem) {
  for (const TLayeredFactory &factory : kLayeredFactories)
    if (factory.Make != nullptr && factory.Type == aItem.Type && factory.Version == aItem.Version)
      return factory.Make(aItem.Size);
  return nullptr;
}

} // namespace tlxtool::laz
