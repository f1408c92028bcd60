// The layered items of LAS 1.4 records (compressor 3) by type and version.
#include "LazItems.h"
#include "LazLayered.h"

namespace tlxtool::laz {

namespace {

struct TLayeredFactory {
  uint16_t Type;
  uint16_t Version;
  std::unique_ptr<TLayeredItem> (*Make)(uint16_t aSize);
};

// Each decoder of a layered item is registered here.
constexpr TLayeredFactory kLayeredFactories[] = {
    {kItemPoint14, 3, MakePoint14Item},
    {kItemRgb14, 3, MakeRgb14Item},
    {kItemRgbNir14, 3, MakeRgbNir14Item},
    {kItemByte14, 3, MakeByte14Item},
};

} // namespace

std::unique_ptr<TLayeredItem> MakeLayeredItem(const TLazItem &aItem) {
  for (const TLayeredFactory &factory : kLayeredFactories)
    if (factory.Make != nullptr && factory.Type == aItem.Type && factory.Version == aItem.Version)
      return factory.Make(aItem.Size);
  return nullptr;
}

} // namespace tlxtool::laz
