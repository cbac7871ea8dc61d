"""The feeder's record layouts against the feed service's, which stores records by position."""

from feedservice.layouts import FIELDS

from kelvane_mod_pro.feeder.feeder import FEED_LAYOUTS


def test_feeder_layouts_are_the_feed_services_in_the_writers_order():
    # The Python side takes the kinds and their fields from the service's table; this holds the
    # mod's own table to it, kind by kind and field by field, in the order the writer visits them.
    assert list(FEED_LAYOUTS.items()) == list(FIELDS.items())
