// Structured warnings of the data store. The library installs no sink, so by default they are
// dropped; a host or a test that wants them installs one.
#ifndef ZIRM_DATA_INTERNAL_DIAGNOSTICS_H_
#define ZIRM_DATA_INTERNAL_DIAGNOSTICS_H_

#include <string_view>

namespace zirm::data {

// One event at level warn: its target, its message and one named field shown as text. The views
// live only for the call to the sink.
struct Warning {
  std::string_view target;
  std::string_view message;
  std::string_view field;
  std::string_view value;
};

using WarningSink = void (*)(const Warning&);

// Installs `sink` (nullptr: drop every warning, the default). May be called from any thread; the
// sink itself is called on the thread that warns and must be thread-safe.
void set_warning_sink(WarningSink sink);
void warn(const Warning& w);

}  // namespace zirm::data

#endif  // ZIRM_DATA_INTERNAL_DIAGNOSTICS_H_
