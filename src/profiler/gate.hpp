// The frame gate: on CPython 3.11, frames of code left out run without the profile hook.
#pragma once

namespace sarv {

// Sets the gate as the interpreter's frame evaluation function, after sarv's profile hook
// was set on the calling thread: unless it is already, or another tool's function is.
// SARV_GATE=0 in the environment declines it (and takes it off). It takes itself off once
// no thread has sarv's hook. Does nothing on other versions.
void open_gate();
// Takes the gate off when no thread has sarv's hook any more (each call it would make in
// the meantime is a call not inlined).
void close_gate_if_unused();

}  // namespace sarv
