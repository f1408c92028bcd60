/*
 * Keeps one flag per thread; nested scopes restore the value they found, so an inner scope's end
 * changes nothing.
 */
#include "CallbackScope.h"

namespace tlx {

namespace {
thread_local bool tInsideCallback = false;
} // namespace

bool IsInsideCallback() { return tInsideCallback; }

TCallbackScope::TCallbackScope() : FPrevious(tInsideCallback) { tInsideCallback = true; }
TCallbackScope::~TCallbackScope() { tInsideCallback = FPrevious; }

} // namespace tlx
