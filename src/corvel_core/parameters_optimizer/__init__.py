"""Hyper-parameter search over a whole pipeline."""
