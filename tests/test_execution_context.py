"""The host's execution context and its phase gate."""
import types

import pytest

from kestrix.const import EXC_TYPE, EXECUTION_PHASE as P
from kestrix.execution_context import ExecutionContext
from kestrix.utils.arg_checker import apply_rules, verify_that
from kestrix.utils.exception import EXC_EXT_NAME, KXInvalidArgument


def test_phase_stack():
    assert ExecutionContext.phase() == P.GLOBAL
    with ExecutionContext(P.ON_INIT):
        with ExecutionContext(P.ON_BAR):
            assert ExecutionContext.phase() == P.ON_BAR
        assert ExecutionContext.phase() == P.ON_INIT
    assert ExecutionContext.phase() == P.GLOBAL


@pytest.mark.parametrize("ruled", [False, True])
def test_gate_refuses_before_the_body_as_the_users_error(ruled):
    calls = []

    def body(x, y=2):
        calls.append((x, y))
        return x + y

    # over the argument checker's rules too, where the gate and the rules run
    # as one layer: the phase is still tested first, at every call
    inner = apply_rules(verify_that("x").is_greater_than(0))(body) if ruled else body
    gated = ExecutionContext.enforce_phase(P.ON_BAR, P.SCHEDULED)(inner)
    assert isinstance(gated, types.FunctionType)
    assert gated.__name__ == "body" and gated.__wrapped__ is inner
    with ExecutionContext(P.SCHEDULED):
        assert gated(1, y=3) == 4
        with ExecutionContext(P.ON_INIT):
            with pytest.raises(RuntimeError, match="executing"):
                gated(2)
        if ruled:
            with pytest.raises(KXInvalidArgument):
                gated(0)
    for phase in (P.GLOBAL, P.ON_INIT, P.FINALIZED):
        with ExecutionContext(phase):
            with pytest.raises(RuntimeError) as info:
                gated("not", "checked")
        assert getattr(info.value, EXC_EXT_NAME) == EXC_TYPE.USER_EXC
        assert "body" in str(info.value) and phase.value in str(info.value)
    assert calls == [(1, 3)]
