"""Quantum dynamics of laser-driven molecules: batched propagation of dψ/dt = −i·H(t)·ψ."""
