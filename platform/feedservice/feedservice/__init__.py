"""Stand-in feed service."""
