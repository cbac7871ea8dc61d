#include "bridge/gil.hpp"

#include <unistd.h>

namespace kmp {

bool interpreter_exiting() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void park_thread_forever() noexcept {
  for (;;) pause();
}

bool GilRelease::pending_signal_raised() {
  return with_gil([] {
    // Signal handlers run on the main thread only; elsewhere this returns 0 at once.
    return PyErr_CheckSignals() != 0;
  });
}

}  // namespace kmp
