import signal

# A suite started in the background inherits an ignored SIGINT; the tests that send it to
# themselves or to their children need Python's own handler.
signal.signal(signal.SIGINT, signal.default_int_handler)
