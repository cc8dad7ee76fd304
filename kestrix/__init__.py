"""kestrix: the computational core of an event-driven trading-strategy engine.

The system modules are C++ extension modules built into this package tree
(see README.md); the plain Python modules here stand in for the host.
"""
