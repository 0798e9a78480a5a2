// The frame gate (CPython 3.11): while a thread's profile hook is sarv's, each frame of
// code its profiler leaves out whole runs with the interpreter's tracing switched off, so
// that it costs neither an event nor the unspecialised instructions 3.11 runs while a hook
// is set; every other frame runs with it on, as before. What 3.12+ does by switching off
// the code's events in sys.monitoring.
//
// It is the interpreter's frame evaluation function (PEP 523), set while some thread has
// sarv's hook. Python-to-Python calls are then not inlined: each frame reaches it, and it
// sets the calling thread's tracing flag for the frame and puts the caller's back after.
// One call shape can be inlined all the same, a subscript of an instance whose class
// defines `__getitem__` in Python (BINARY_SUBSCR_GETITEM, where the interpreter specialises
// it): such a frame runs as its caller does, so a recorded `__getitem__` indexed from code
// left out can go unseen.
#include "profiler/gate.hpp"

#include "interp/frames.hpp"
#include "profiler/profiler.hpp"

#include <cstdlib>
#include <cstring>

namespace sarv {

#if defined(SARV_FRAME_INTERNALS) && PY_VERSION_HEX < 0x030C0000
namespace {

constexpr uint8_t TRACED = 255;  // the interpreter's value of the flag with a hook set
// Past this depth of Python frames the gate steps aside for good: each call through it
// takes C stack, where an inlined call takes none.
constexpr int DEEPEST = 2000;
// Frames run through the gate on threads without sarv's hook before it looks whether any
// thread still has that hook (and takes itself off if none does).
constexpr uint32_t IDLE_LOOK = 1u << 12;

uint32_t idle_frames = 0;  // (under the interpreter's lock)

bool sarv_hook_anywhere(PyInterpreterState* interp) {
    for (PyThreadState* ts = PyInterpreterState_ThreadHead(interp); ts != nullptr; ts = PyThreadState_Next(ts)) {
        if (ts->c_profilefunc == profile_callback) {
            return true;
        }
    }
    return false;
}

PyObject* gate_frame(PyThreadState* ts, _PyInterpreterFrame* frame, int throwflag);

void close_gate(PyInterpreterState* interp) {
    if (_PyInterpreterState_GetEvalFrameFunc(interp) == gate_frame) {
        _PyInterpreterState_SetEvalFrameFunc(interp, _PyEval_EvalFrameDefault);
    }
}

// The gate taken off while threads run frames without the hook: their calls would now be
// inlined there, unseen. Each hooked thread's running evaluation gets the hook back at once;
// the others get it as the frames they called return through the gate.
void step_aside(PyInterpreterState* interp) {
    close_gate(interp);
    for (PyThreadState* ts = PyInterpreterState_ThreadHead(interp); ts != nullptr; ts = PyThreadState_Next(ts)) {
        if (ts->c_profilefunc == profile_callback && ts->tracing == 0 && ts->cframe != nullptr) {
            ts->cframe->use_tracing = TRACED;
        }
    }
}

// The return event the hook would have had from a frame run without it: the interpreter's
// own way of calling the hook (the exception of an unwinding frame put aside meanwhile, the
// frame the thread's current one). The frame's result, or null with an exception set.
PyObject* deliver_return(PyThreadState* ts, PyObject* obj, _PyInterpreterFrame* frame, PyObject* result) {
    _PyInterpreterFrame* current = ts->cframe->current_frame;
    ts->cframe->current_frame = frame;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    if (result == nullptr) {
        PyErr_Fetch(&type, &value, &traceback);
    }
    PyFrameObject* frame_object = PyEval_GetFrame();  // (borrowed; made now if it was not)
    int failed = 0;
    if (frame_object != nullptr) {
        PyThreadState_EnterTracing(ts);
        failed = profile_callback(obj, frame_object, PyTrace_RETURN, result);
        PyThreadState_LeaveTracing(ts);
    }
    ts->cframe->current_frame = current;
    if (failed != 0) {
        Py_XDECREF(type);  // (the hook's error takes the place of the frame's outcome)
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        Py_XDECREF(result);
        return nullptr;
    }
    if (result == nullptr) {
        PyErr_Restore(type, value, traceback);
    }
    return result;
}

// (its frame stays on the C stack while the frame it runs does: greenlet copies that stack
// away and back at each switch, redzones and all, which AddressSanitizer would take for
// overflows)
[[gnu::no_sanitize_address]] PyObject* gate_frame(PyThreadState* ts, _PyInterpreterFrame* frame, int throwflag) {
    PyObject* obj = ts->c_profileobj;
    if (ts->c_profilefunc != profile_callback) [[unlikely]] {
        if (++idle_frames >= IDLE_LOOK) {
            idle_frames = 0;
            if (!sarv_hook_anywhere(ts->interp)) {
                close_gate(ts->interp);
            }
        }
        return _PyEval_EvalFrameDefault(ts, frame, throwflag);
    }
    if (ts->tracing != 0 || ts->c_tracefunc != nullptr) {
        // (sarv's own Python, run from the hook; or a tracer, which needs every frame)
        return _PyEval_EvalFrameDefault(ts, frame, throwflag);
    }
    if (ts->recursion_limit - ts->recursion_remaining > DEEPEST) [[unlikely]] {
        step_aside(ts->interp);  // (this frame then runs with the hook, as every frame now)
        return _PyEval_EvalFrameDefault(ts, frame, throwflag);
    }
    PyCodeObject* code = frame->f_code;
    if ((code->co_flags & (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR)) != 0 &&
        _PyInterpreterFrame_LASTI(frame) < 0) {
        // A generator function called: its frame only makes the generator (no event of the
        // hook's either); the generator's first step is its call.
        return _PyEval_EvalFrameDefault(ts, frame, throwflag);
    }
    CodeInfo* info = peek_code_info(code);
    auto activation = reinterpret_cast<uintptr_t>(frame);
    uint8_t want = TRACED;
    // A call the budget leaves out (or one made inside such a call) is counted and timed
    // here, as the hook's quick path would at its call and return: the frame then runs
    // without the hook too.
    SarvProfiler* left_out = nullptr;
    if (leaves_out_whole(obj, info)) {
        want = 0;
    } else if (SarvProfiler* profiler = exact_profiler_of(obj);
               profiler != nullptr && info != nullptr && info->calls.left_out != 0) {
        // (a function none of whose calls the budget left out yet goes the hook's way: it
        // is to be recorded, or its first call left out is the hook's to name)
        bool resuming =
            info->suspends != Suspends::Never && _PyInterpreterFrame_LASTI(frame) > code->_co_firsttraceable;
        if (profiler->leaves_out_quickly(info, activation, true, false, resuming)) {
            want = 0;
            left_out = profiler;
        }
    }
    _PyCFrame* caller = ts->cframe;
    uint8_t was = caller->use_tracing;
    if (want == was && left_out == nullptr) {
        return _PyEval_EvalFrameDefault(ts, frame, throwflag);
    }
    caller->use_tracing = want;  // the frame's evaluation starts with its caller's flag
    PyObject* result = _PyEval_EvalFrameDefault(ts, frame, throwflag);
    // (unless the hook was replaced or taken off meanwhile: the interpreter's flag holds)
    bool hooked = ts->c_profileobj == obj && ts->c_profilefunc == profile_callback && ts->tracing == 0 &&
                  ts->c_tracefunc == nullptr;
    if (left_out != nullptr && hooked &&
        !left_out->leaves_out_quickly(info, activation, false, result == nullptr, false)) {
        result = deliver_return(ts, obj, frame, result);  // (the way the hook takes, not the quick one)
    }
    // Its evaluation leaves its own flag in the caller's: the caller's is put back, unless a
    // recorded call's exception waits to be named (its handler, even in code left out, is
    // then watched until it is, as the hook's quick path does) or the gate is off now (the
    // caller's calls are then inlined, and only the hook sees them).
    if (hooked) {
        bool open = _PyInterpreterState_GetEvalFrameFunc(ts->interp) == gate_frame;
        ts->cframe->use_tracing = open && !detail::words.raises_pending ? was : TRACED;
    }
    return result;
}

}  // namespace

void open_gate() {
    PyInterpreterState* interp = PyThreadState_GetInterpreter(PyThreadState_Get());
    const char* wanted = std::getenv("SARV_GATE");
    if (wanted != nullptr && std::strcmp(wanted, "0") == 0) {
        close_gate(interp);  // (asked at each registration: a test can turn it off)
        return;
    }
    if (_PyInterpreterState_GetEvalFrameFunc(interp) != _PyEval_EvalFrameDefault) {
        return;  // the gate already, or another tool's evaluation function (a debugger's)
    }
    idle_frames = 0;
    _PyInterpreterState_SetEvalFrameFunc(interp, gate_frame);
}

void close_gate_if_unused() {
    PyInterpreterState* interp = PyThreadState_GetInterpreter(PyThreadState_Get());
    if (_PyInterpreterState_GetEvalFrameFunc(interp) == gate_frame && !sarv_hook_anywhere(interp)) {
        close_gate(interp);
    }
}

#else

void open_gate() {}
void close_gate_if_unused() {}

#endif

}  // namespace sarv
