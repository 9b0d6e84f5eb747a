"""Boundary rules of the binding layer, through a test-only module built next to the package."""
import glob
import importlib.util
import os
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def _candidates():
    # The build tree that produced the package under test, else the tree pip builds in.
    import velk._velk_core as core

    pkg = os.path.dirname(os.path.abspath(core.__file__))
    tree = os.path.dirname(os.path.dirname(pkg))
    yield from glob.glob(os.path.join(tree, "testhooks", "_velk_testhooks*.so"))
    root = os.path.join(HERE, "..", "..", "build")
    yield from sorted(glob.glob(os.path.join(root, "cp3*", "testhooks", "_velk_testhooks*.so")), key=os.path.getmtime, reverse=True)


def _load_hooks():
    for path in _candidates():
        spec = importlib.util.spec_from_file_location("_velk_testhooks", path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        return mod
    return None


hooks = _load_hooks()
pytestmark = pytest.mark.skipif(hooks is None, reason="test hooks module not built (configure with -DVELK_BUILD_TESTS=ON)")


def test_panic_becomes_base_exception():
    with pytest.raises(BaseException) as err:
        hooks.panic("invariant broken")
    assert not isinstance(err.value, Exception)
    assert type(err.value).__name__ == "PanicException"
    assert str(err.value) == "invariant broken"


def test_foreign_exceptions_never_escape():
    with pytest.raises(BaseException, match="plain C\\+\\+ exception"):
        hooks.std_exception()
    with pytest.raises(MemoryError):
        hooks.bad_alloc()


def test_borrow_flags():
    b = hooks.Bound()
    assert b.touch() == 1
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.call_exclusive(b.touch)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.call_exclusive(lambda: b.touches)
    assert b.call_shared(lambda: b.touches) == 1  # shared borrows stack
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.call_shared(b.touch)
    assert b.touch() == 2  # flags are released after errors


def test_thread_bound_objects_refuse_other_threads():
    b = hooks.Bound()
    caught = []

    def other():
        try:
            b.touch()
        except BaseException as e:  # the panic exception is a BaseException
            caught.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(caught) == 1 and type(caught[0]).__name__ == "PanicException"
    assert str(caught[0]) == "Bound is unsendable, but sent to another thread"
    assert b.touch() == 1
