/*
 * Turns epoch seconds into wall-clock text by leaving the zone arithmetic to Python's datetime
 * objects and then writing the digits natively.
 */
#include "modules/runenv/time_stamp.hpp"

#include "bridge/datetime_api.hpp"
#include "bridge/datetime_text.hpp"
#include "bridge/errors.hpp"
#include "bridge/py.hpp"

namespace kmp {

nb::str zone_time_stamp(long long seconds, const char *from_zone, const char *to_zone) {
  const PyDateTime_CAPI &api = datetime_api();
  nb::object zone_info = nb::module_::import_("zoneinfo").attr("ZoneInfo");
  nb::object from = zone_info(from_zone);
  nb::object to = zone_info(to_zone);
  nb::handle datetime_type(reinterpret_cast<PyObject *>(api.DateTimeType));
  nb::object local;
  try {
    nb::object instant = datetime_type.attr("fromtimestamp")(seconds, from);
    local = instant.attr("astimezone")(to);
  } catch (nb::python_error &e) {
    // In astimezone() a local time past year 9999 is an OverflowError; other Python errors pass
    // through unchanged.
    if (!e.matches(PyExc_OverflowError)) throw;
    raise_python(PyExc_ValueError, "the time stamp lies outside the years 1 to 9999");
  }
  // The digits are read from the object as a datetime, so its type must be certain first.
  if (!PyDateTime_Check(local.ptr()))
    raise_python(PyExc_TypeError, "astimezone() did not give a datetime");
  char text[kDateTimeDigits];
  write_datetime_digits(local.ptr(), text);
  return nb::str(text, (std::size_t)kDateTimeDigits);
}

}  // namespace kmp
