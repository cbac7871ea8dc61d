// The feeder's interned names, made once at module initialisation.
#include "modules/feeder/feeder_names.hpp"

namespace kmp::feeder {

Interned interned;

void Interned::init() {
  intern();
  zero = kmp::keep_for_process(checked(PyLong_FromLong(0)));
  enum_type = kmp::keep_for_process(nb::module_::import_("enum").attr("Enum"));
  trade_fields.intern();
  risk_fields.intern();
  portfolio_fields.intern();
  position_fields.intern();
  account_fields.intern();
}

}  // namespace kmp::feeder
