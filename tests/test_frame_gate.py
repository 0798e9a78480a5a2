"""The frame gate (CPython 3.11): frames of code left out run without the profile hook,
and the trace is what the hook alone records. One program, in a process of its own, with
the gate (the default) and with SARV_GATE=0."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from test_monitoring import normalised

pytestmark = pytest.mark.skipif(sys.version_info[:2] != (3, 11), reason="the gate is for CPython 3.11's profile hook")

LIBRARY = textwrap.dedent(
    """
    import ctypes
    import threading

    api = ctypes.pythonapi
    api._PyInterpreterState_GetEvalFrameFunc.restype = ctypes.c_void_p
    api._PyInterpreterState_GetEvalFrameFunc.argtypes = [ctypes.c_void_p]
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    DEFAULT = ctypes.cast(api._PyEval_EvalFrameDefault, ctypes.c_void_p).value


    def gated():
        # (whether the interpreter's frame evaluation function is another than its own)
        return api._PyInterpreterState_GetEvalFrameFunc(api.PyInterpreterState_Get()) != DEFAULT


    def start(fn):
        worker = threading.Thread(target=fn, name="worker")
        worker.start()
        worker.join()


    def each(items, fn):
        return [fn(item) for item in items]


    def make(cls, *args):
        return cls(*args)


    def fails():
        raise KeyError("deep")


    def guarded(fn, arg):
        try:
            return fn(arg)
        except ValueError as exc:
            return repr(exc)


    def drain(iterable):
        return [x for x in iterable]


    def mapped(fn, items):
        for item in items:
            yield fn(item)


    def down(n, fn):
        return fn(n)
    """
)

PROGRAM = textwrap.dedent(
    """
    import json
    import sys

    import skipped_lib
    from sarv import db
    from sarv.profiler import Profiler


    def double(x):
        return x * 2


    def fail(n):
        raise ValueError("boom %d" % n)


    def numbers(n):
        for i in range(n):
            yield double(i)


    def consume(n):
        return sum(numbers(n))


    class Point:
        def __init__(self, x):
            self.x = double(x)


    def recurse(n):
        return n if n == 0 else skipped_lib.down(n - 1, recurse)


    def deep(n):
        return n if n == 0 else deep(n - 1) + 0


    def raises_at_times(i):
        if i % 2:
            raise ValueError(i)
        return i


    def work():
        skipped_lib.each([1, 2], double)
        skipped_lib.make(Point, 3)
        skipped_lib.guarded(fail, 4)  # raised into a handler of code left out
        try:
            skipped_lib.fails()
        except KeyError:
            pass
        for _ in range(4):  # a recorded generator resumed by code left out (past the budget too)
            skipped_lib.drain(numbers(3))
        for _ in range(5):  # generators made and run inside calls left out
            consume(2)
        for _ in skipped_lib.mapped(double, [5, 6]):  # and the other way round
            pass
        recurse(30)
        SEEN.append(skipped_lib.gated())
        skipped_lib.start(lambda: skipped_lib.each([7], double))
        for i in range(6):  # past the budget, raised calls are recorded all the same
            try:
                skipped_lib.down(i, raises_at_times)
            except ValueError:
                pass
        deep(2500)  # past the depth the gate steps aside at
        skipped_lib.each([8], double)


    sys.setrecursionlimit(10000)
    p = Profiler({"threading": True, "call_budget": int(sys.argv[2]), "filters": {"ignore_frames": ["skipped_lib"]}}, db_path=sys.argv[1])
    SEEN = [skipped_lib.gated()]
    p.start()
    work()
    p.stop()
    doc = db.load_trace_document(sys.argv[1], p.trace_id)
    print(json.dumps({"doc": doc, "gated": SEEN}, default=repr))
    """
)


def run(tmp_path, gate, name, budget):
    (tmp_path / "skipped_lib.py").write_text(LIBRARY)
    (tmp_path / "prog.py").write_text(PROGRAM)
    env = dict(os.environ, PYTHONHASHSEED="0", SARV_GATE=gate)
    done = subprocess.run(
        [sys.executable, "prog.py", str(tmp_path / f"{name}.db"), str(budget)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def without_note(doc):
    """The document's records less the note of calls left out; the note's counts per function."""
    note = [r for r in doc["frames_of_interest"] if r.get("type") == "calls_left_out"]
    doc = dict(doc, frames_of_interest=[r for r in doc["frames_of_interest"] if r not in note])
    counts = {(f["qualname"], f["calls"], f["raised"]) for n in note for f in n["functions"]}
    return doc, counts


@pytest.mark.parametrize("budget", [0, 3])
def test_the_gate_records_what_the_profile_hook_alone_records(tmp_path, budget):
    gated = run(tmp_path, "1", "gated", budget)
    hooked = run(tmp_path, "0", "hooked", budget)
    assert gated["gated"] == [False, True] and hooked["gated"] == [False, False]
    doc, counts = without_note(gated["doc"])
    hooked_doc, hooked_counts = without_note(hooked["doc"])
    threads, exceptions = normalised(doc)
    assert (threads, exceptions) == normalised(hooked_doc) and counts == hooked_counts
    main = threads["MainThread"]
    calls = [r["co_name"] for r in main if r["event"] == "call"]
    assert not {"each", "make", "guarded", "drain", "mapped", "down", "fails"} & set(calls)
    if budget == 0:
        assert not counts
        assert calls.count("double") == 2 + 1 + 12 + 10 + 2 + 1 and calls.count("recurse") == 31
        assert calls.count("deep") == 2501 and calls.count("__init__") == 1
    else:
        left_out = {name.rsplit(".", 1)[1]: calls for name, calls, _ in counts}
        assert left_out == dict(left_out, deep=2501 - 3, numbers=9 - 3, consume=5 - 3, recurse=31 - 3)
        assert left_out["double"] == 29 - 3  # (one of them in the worker)
        # the calls that raised past the budget are recorded, not left out
        assert calls.count("raises_at_times") == 3 + 2 and left_out["raises_at_times"] == 1
    assert [json.loads(e)["exception"]["type"] for e in exceptions] == ["ValueError"]
    worker = [r["co_name"] for r in threads["worker"] if r["event"] == "call"]
    assert worker == (["<lambda>", "double"] if budget == 0 else ["<lambda>"])
