// The registry's card list as the boards' installer leaves it: the maker's
// key named under Software\Lumora, and a name for each board of the default
// set, under its device ID. Written to the 64-bit view, where a 64-bit
// installer writes.
#include "platform/posix/WinSim.h"

namespace {

[[maybe_unused]] const bool kDefaultCardList = [] {
  using winsim::RegistryView;
  winsim::SetRegistryText(RegistryView::Bits64, u"Software\\Lumora", u"Company", u"Lumora");
  winsim::SetRegistryText(RegistryView::Bits64, u"Software\\Lumora\\Cardlist", u"1100", u"AIO-1100 16-bit analog I/O");
  winsim::SetRegistryText(RegistryView::Bits64, u"Software\\Lumora\\Cardlist", u"805A", u"AIO-805A 32-bit analog I/O");
  return true;
}();

}  // namespace
