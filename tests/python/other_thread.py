"""Calls made from a thread other than the one that created the objects they touch."""
import threading


def errors_on_another_thread(*calls):
    """Runs the calls in order on one new thread and returns the exceptions they raised, in order
    (a call that returns adds nothing). The panic exception of a thread-bound object is a
    BaseException, so every exception is caught."""
    caught = []

    def run():
        for call in calls:
            try:
                call()
            except BaseException as e:  # noqa: BLE001
                caught.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return caught
