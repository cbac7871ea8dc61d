"""Host utilities: loggers and the risk calculator."""
