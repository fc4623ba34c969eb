"""A module executed while its first execution is still running.

importlib.util.module_from_spec + exec_module take no import lock (test tools
and reloaders use them), so a second execution can start while the first is
inside its step in another thread: it waits for the first and takes its
namespace, as `import` would wait on the module's lock. Executed again from
within its own first execution (the same thread), where waiting would never
end, it raises ImportError saying that the first import is still in
progress. Like the module lock's wait, the wait answers Ctrl-C at once with
KeyboardInterrupt, also where the first execution waits in turn for a module
lock that the waiting thread holds; a daemon thread that waits there at exit
lets the program exit. Each case runs in a child interpreter of its own, whose
first execution of the converter is paused inside its step: the step imports
`tempfile` a second time (the first import is among what the module needs,
imported before the step), and builtins.__import__ holds it there."""
import pytest

from daemonutil import exit_with_daemon
from sanitizer import run_child

PAUSED = """
import _imp, builtins, importlib, os, signal, sys, tempfile, threading, time
from reimportutil import from_library_copy, made_anew

name = "vorn_data_access.converter"
how, directory = sys.argv[1:3]
again = {"made anew": lambda: made_anew(name),
         "library copy": lambda: from_library_copy(name, directory)}[how]

real_import = builtins.__import__
first_thread = None
seen = []
inside, go_on = threading.Event(), threading.Event()
done = {}


def in_step():
    '''Runs in the first execution's step.'''
    {in_step}


def pausing_import(module, *args, **kwargs):
    if threading.current_thread() is first_thread and module == "tempfile":
        seen.append(module)
        if len(seen) == 2:
            in_step()
    return real_import(module, *args, **kwargs)


def first():
    done["first"] = importlib.import_module(name)


builtins.__import__ = pausing_import
first_thread = threading.Thread(target=first)
first_thread.start()
{main}
first_thread.join(60)
builtins.__import__ = real_import
assert "first" in done, "the first execution completed"
assert len(seen) == 2, seen
print("ok")
"""

# The second execution, in the main thread, waits while the first is paused,
# and takes the first execution's namespace once it completes.
OTHER_THREAD = PAUSED.replace("{in_step}", """
    inside.set()
    assert go_on.wait(60)
""").replace("{main}", """
assert inside.wait(60)
second = {}
def run_again():
    try:
        second["module"] = again()
    except BaseException as error:
        second["error"] = error
waiting = threading.Thread(target=run_again)
waiting.start()
waiting.join(0.5)
assert waiting.is_alive(), f"the second execution did not wait: {second}"
go_on.set()
waiting.join(60)
first_thread.join(60)
assert "error" not in second, repr(second.get("error"))
module = second["module"]
assert module is not done["first"]
assert module.ZemConverter is done["first"].ZemConverter
assert module.ConvertOptions().qual_options is done["first"].ConvertOptions().qual_options
""")

# The first execution runs the module again from within its own step.
SAME_THREAD = PAUSED.replace("{in_step}", """
    try:
        again()
    except ImportError as error:
        done["error"] = str(error)
    else:
        done["error"] = None
""").replace("{main}", """
first_thread.join(60)
text = done["error"]
assert text == (f"{name}: its first import is still in progress in this thread (the module was executed again "
                "from within it)"), text
# The first execution completed all the same, and the module now executes.
assert again().ZemConverter is done["first"].ZemConverter
""")


@pytest.mark.parametrize("how", ["made anew", "library copy"])
def test_an_execution_during_the_first_waits_for_it_and_takes_its_namespace(how, tmp_path):
    run_child(OTHER_THREAD, how, tmp_path)


def test_an_execution_from_within_the_first_says_it_is_still_in_progress(tmp_path):
    run_child(SAME_THREAD, "made anew", tmp_path)


# Ctrl-C while the main thread waits for the first execution. The signal
# goes to the process, or to the first execution's thread (the main thread's
# wait is then not interrupted, yet answers all the same).
INTERRUPT = """
# Ctrl-C raises KeyboardInterrupt, also where the child was started with
# SIGINT ignored (a background job of a shell script, as CI runs the tests).
signal.signal(signal.SIGINT, signal.default_int_handler)


def executing_the_module(thread):
    # Whether `thread` is in the extension module's execution.
    frame = sys._current_frames().get(thread.ident)
    return (frame is not None and frame.f_code.co_name == "_call_with_frames_removed"
            and frame.f_locals.get("f") is _imp.exec_dynamic)


sent = []
def interrupt(target, waiter):
    while not executing_the_module(waiter):
        time.sleep(0.005)
    time.sleep(0.1)
    sent.append(time.monotonic())
    if target == "process":
        os.kill(os.getpid(), signal.SIGINT)
    else:
        signal.pthread_kill(first_thread.ident, signal.SIGINT)


def answer_to_ctrl_c(run):
    # The time from Ctrl-C to KeyboardInterrupt out of run().
    threading.Thread(target=interrupt, args=(sys.argv[3], threading.current_thread())).start()
    try:
        run()
    except KeyboardInterrupt:
        return time.monotonic() - sent[0]
    raise AssertionError("no KeyboardInterrupt")
"""

# The first execution is paused for 4 s.
WAITING = PAUSED.replace("{in_step}", """
    inside.set()
    go_on.wait(4)
""").replace("{main}", INTERRUPT + """
assert inside.wait(60)
answer = answer_to_ctrl_c(again)
go_on.set()
assert answer < 1, f"KeyboardInterrupt came {answer:.2f} s after Ctrl-C"
first_thread.join(60)
# The first execution completed, and the module now executes.
assert made_anew(name).ZemConverter is done["first"].ZemConverter
""")

# The main thread, importing `holds_lock`, executes the module at the top
# level of it; the first execution's step imports `holds_lock` too, and waits
# for the main thread's module lock.
HOLDS_LOCK = """
import __main__
__main__.in_holds_lock()
"""
DEADLOCK = PAUSED.replace("{in_step}", """
    inside.set()
    assert go_on.wait(60)
    import holds_lock
""").replace("{main}", INTERRUPT + """
sys.path.insert(0, directory)
def in_holds_lock():
    if threading.current_thread() is not first_thread:
        go_on.set()
        again()

assert inside.wait(60)
answer = answer_to_ctrl_c(lambda: __import__("holds_lock"))
assert answer < 1, f"KeyboardInterrupt came {answer:.2f} s after Ctrl-C"
first_thread.join(60)
assert made_anew(name).ZemConverter is done["first"].ZemConverter
""")


@pytest.mark.parametrize("how, target", [("made anew", "process"), ("library copy", "process"),
                                         ("made anew", "another thread")])
def test_ctrl_c_during_the_wait_raises_keyboard_interrupt_at_once(how, target, tmp_path):
    run_child(WAITING, how, tmp_path, target, timeout=60)


def test_ctrl_c_ends_a_wait_that_the_first_execution_waits_for(tmp_path):
    (tmp_path / "holds_lock.py").write_text(HOLDS_LOCK)
    run_child(DEADLOCK, "made anew", tmp_path, "process", timeout=20)


# A daemon thread waits for a first execution that a daemon thread runs,
# spinning in its step, when the program exits.
WAITING_AT_EXIT = """
import builtins, importlib, tempfile
from reimportutil import made_anew

name = "vorn_data_access.converter"
real_import = builtins.__import__
first_thread = None
seen = []
in_step = threading.Event()


def pausing_import(module, *args, **kwargs):
    if threading.current_thread() is first_thread and module == "tempfile":
        seen.append(module)
        if len(seen) == 2:
            in_step.set()
            spin()
    return real_import(module, *args, **kwargs)


builtins.__import__ = pausing_import


def work():
    global first_thread
    first_thread = threading.Thread(target=importlib.import_module, args=(name,), daemon=True)
    first_thread.start()
    in_step.wait()
    made_anew(name)
"""


def test_an_exit_while_a_daemon_thread_waits_for_the_first_execution():
    exit_with_daemon(WAITING_AT_EXIT, runs=4, delay=0.2)
