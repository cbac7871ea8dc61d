"""The feeder's record layouts against the feed service's, which stores records by position."""

from feedservice.layouts import FIELDS

from kelvane_mod_pro.feeder.feeder import FEED_LAYOUTS


def test_feeder_layouts_are_the_feed_services():
    assert dict(FEED_LAYOUTS) == FIELDS
