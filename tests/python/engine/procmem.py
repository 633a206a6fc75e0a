"""Memory figures of processes for the reliability tests, and running code in a child."""

import os
import pickle
import signal
import time
import traceback


def under_address_sanitizer() -> bool:
    """True when the interpreter runs with the AddressSanitizer runtime loaded: its shadow
    memory and quarantine make resident sizes say nothing about the module's own use."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def status_kib(field: str) -> int:
    """A kB figure of /proc/self/status, such as VmRSS or VmHWM."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def resident_bytes() -> int:
    return status_kib("VmRSS") * 1024


def reset_peak() -> None:
    """Makes VmHWM start again from the current resident size."""
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


class ChildResult:
    """What a forked child returned or raised, and how it ended."""

    def __init__(self, value=None, error=None, signal_number=None):
        self.value = value
        self.error = error  # (type name, message, kind, offset) of an exception
        self.signal_number = signal_number


def run_in_child(function, timeout=120):
    """Runs function() in a forked copy of this process and returns its ChildResult.

    The child shares everything already imported and set up, so it can change its own limits
    or identity (RLIMIT_FSIZE, setuid) without touching the test process.
    """
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report through the pipe, never return into pytest
        os.close(read_end)
        try:
            try:
                outcome = ChildResult(value=function())
            except BaseException as error:  # every outcome goes back to the parent
                outcome = ChildResult(error=(type(error).__name__, str(error),
                                             getattr(error, "kind", None),
                                             getattr(error, "offset", None),
                                             traceback.format_exc()))
            with os.fdopen(write_end, "wb") as pipe:
                pickle.dump(outcome, pipe)
        finally:
            os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + timeout
    while True:  # a child that hangs is killed and fails the test instead of stalling the run
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            raise AssertionError(f"child still running after {timeout} s")
        time.sleep(0.01)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    if os.WIFSIGNALED(status):
        return ChildResult(signal_number=os.WTERMSIG(status))
    return pickle.loads(data)
