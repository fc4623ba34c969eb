"""Read access to Vorn LC/MS data files."""
