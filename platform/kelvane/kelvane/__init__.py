"""Stand-in kelvane host engine."""
