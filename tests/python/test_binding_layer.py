"""Boundary rules of the binding layer, through a test-only module built next to the package."""
import threading

import pytest

from build_modules import load_test_module
from other_thread import errors_on_another_thread


hooks = load_test_module("_velk_testhooks")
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
    caught = errors_on_another_thread(lambda: b.touch())
    assert len(caught) == 1 and type(caught[0]).__name__ == "PanicException"
    assert str(caught[0]) == "Bound is unsendable, but sent to another thread"
    assert b.touch() == 1


def test_object_of_an_ended_thread_stays_foreign():
    # The C library reuses the ids of ended threads; an object made on a thread that has ended
    # must still be refused on every later thread.
    refused = 0
    for _ in range(200):
        made = []
        maker = threading.Thread(target=lambda: made.append(hooks.Bound()))
        maker.start()
        maker.join()
        caught = []

        def use():
            try:
                made[0].touch()
            except BaseException as e:
                caught.append(e)

        user = threading.Thread(target=use)
        user.start()
        user.join()
        refused += len(caught) == 1 and type(caught[0]).__name__ == "PanicException"
    assert refused == 200
