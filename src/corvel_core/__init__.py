"""Kernel-side core of the Corvel notebook pipeline product."""
