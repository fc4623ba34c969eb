"""A module executed while its first execution is still running.

importlib.util.module_from_spec + exec_module take no import lock (test tools
and reloaders use them), so a second execution can start while the first is
inside its step in another thread: it waits for the first and takes its
namespace, as `import` would wait on the module's lock. Executed again from
within its own first execution (the same thread), where waiting would never
end, it raises ImportError saying that the first import is still in
progress. Each case runs in a child interpreter of its own, whose first
execution of the converter is paused inside its step: the step imports
`tempfile` a second time (the first import is among what the module needs,
imported before the step), and builtins.__import__ holds it there."""
import pytest

from sanitizer import run_child

PAUSED = """
import builtins, importlib, sys, tempfile, threading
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
