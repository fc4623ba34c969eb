// The conversion runner's own logic, without the operating system: the
// states of one run, the reader of the program's output protocol, and the
// runner's fixed texts and limits. The binding starts the program, reads its
// output and removes files through the interpreter's services, and asks this
// code what each step means.
//
// Errors: none of its own. RunState never throws; ProtocolReader and
// progress_text can only fail with std::bad_alloc.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn::convert {

// The state of one conversion run. The thread that starts and cancels a run
// and the worker that carries it out both change it; each transition is one
// step under the state's own lock, which is never held while anything else
// runs.
//
//   running     converting, not cancelled     (made by the start)
//   cancelling  not converting, cancelled     (cancel while running)
//   ended       neither                       (the run's clean-up, a failed
//                                              start, or the cancellation
//                                              reported)
class RunState {
public:
    bool converting() const {
        std::lock_guard lock(mutex_);
        return state_ == State::running;
    }
    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return state_ == State::cancelling;
    }
    // Cancels a running run. Returns false, changing nothing, when the run is
    // no longer converting (its clean-up has begun, or it was cancelled).
    bool cancel() {
        std::lock_guard lock(mutex_);
        if (state_ != State::running) return false;
        state_ = State::cancelling;
        return true;
    }
    // The run's clean-up has begun, its start failed, or it was never
    // handed to a worker: it is no longer converting, and a cancel that comes
    // later does nothing. A cancelled run stays cancelled.
    void stop_converting() {
        std::lock_guard lock(mutex_);
        if (state_ == State::running) state_ = State::ended;
    }
    // True once, for a run that was cancelled: the run then reports the
    // cancellation instead of its outcome, and is ended.
    bool take_cancelled() {
        std::lock_guard lock(mutex_);
        if (state_ != State::cancelling) return false;
        state_ = State::ended;
        return true;
    }

private:
    enum class State { running, cancelling, ended };
    mutable std::mutex mutex_;
    State state_ = State::running;
};

// What a line of the program's output is for.
struct LineUse {
    bool progress = false;  // a progress value: report it
    bool result = false;    // a result line: collect it
};

// The output protocol (version 1). Marker lines switch two independent
// states, progress and result; every other line is a data line, reported as
// a progress value while progress is on and collected while result is on.
// A marker is recognised by the beginning of its line; whatever follows it
// on the line is ignored. A start marker while its state is on, or an end
// marker while it is off, changes nothing.
class ProtocolReader {
public:
    // Takes one non-empty line, as read (valid UTF-8, line end included).
    // A marker line changes the states and is used for nothing.
    LineUse take(std::string_view line);

private:
    bool progress_ = false;
    bool result_ = false;
};

// The text of a progress line that is converted to a number: the line with
// every "\r\n" removed (other white space stays; the number conversion
// allows it around the number).
std::string progress_text(std::string_view line);

// A destination left by an interrupted run is removed in at most this many
// attempts, with this pause after each attempt that fails.
inline constexpr int removal_attempts = 100;
inline constexpr double removal_pause_seconds = 0.1;

// Fixed texts of ZemConverterException.
inline constexpr const char *windows_only = "ZemConverter works only on Windows.";
inline constexpr const char *already_converting = "Already converting.";
inline constexpr const char *cancelled = "Cancelled.";
inline constexpr const char *interrupted_prefix = "Command interrupted. ";
inline constexpr const char *download_page = "https://vorn-sdk.example.org/download";
// The program could not be found: this text followed by the download page.
inline constexpr const char *program_missing_prefix =
    "The application for Zem conversion, zemc.exe, did not function properly. Please reinstall the Vorn SDK. ";
std::string program_missing_message();

}  // namespace vorn::convert
