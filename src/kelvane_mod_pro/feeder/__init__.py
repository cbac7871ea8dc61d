"""Feed production, feed output and log capture."""
