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

PyObject* gate_frame(PyThreadState* ts, _PyInterpreterFrame* frame, int throwflag) {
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
    _PyCFrame* caller = ts->cframe;
    uint8_t was = caller->use_tracing;
    uint8_t want = leaves_out_whole(obj, peek_code_info(frame->f_code)) ? 0 : TRACED;
    if (want == was) {
        return _PyEval_EvalFrameDefault(ts, frame, throwflag);
    }
    if (ts->recursion_limit - ts->recursion_remaining > DEEPEST) [[unlikely]] {
        close_gate(ts->interp);  // (the frames it runs now still put their callers' flag back)
    }
    caller->use_tracing = want;  // the frame's evaluation starts with its caller's flag
    PyObject* result = _PyEval_EvalFrameDefault(ts, frame, throwflag);
    // Its evaluation leaves its own flag in the caller's: the caller's is put back, unless
    // the hook was replaced or taken off meanwhile (the interpreter's flag then holds), or
    // a recorded call's exception waits to be named: its handler, even in code left out,
    // is then watched until it is (as the hook's quick path does).
    if (ts->c_profileobj == obj && ts->c_profilefunc == profile_callback && ts->tracing == 0 &&
        ts->c_tracefunc == nullptr) {
        ts->cframe->use_tracing = detail::words.raises_pending ? TRACED : was;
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

#else

void open_gate() {}

#endif

}  // namespace sarv
