// The pool watch's board: a shared memory file of one kernel process (a memfd that its pool
// workers open through /proc) with one 64-bit word per pending run of that process. The kernel
// gives each run a slot of its own, from the run's submission until the run has left the watch,
// so no run can lose its slot to later ones; the pool worker that takes the run's job writes
// into the slot that it holds the run, and again once the job has its result; the kernel marks
// in the note that it follows that worker (it holds the worker's process object, whose exit
// code it can then read whenever the worker ends). One word, so that a reader never sees half a
// note: the run's token (its low kTokenBits), the worker's pid, whether the kernel follows the
// worker and whether the job has its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvel::pool_board {

// Runs pending at once in one process. The file is sparse: pages are used as slots are.
constexpr std::size_t kSlots = std::size_t{1} << 20;
constexpr std::size_t kBytes = kSlots * sizeof(std::uint64_t);

// Linux never hands out a pid of 2^22 or more (PID_MAX_LIMIT on 64-bit systems).
constexpr unsigned kPidBits = 22;
constexpr unsigned kFlagBits = 2;
constexpr unsigned kTokenBits = 64 - kPidBits - kFlagBits;
constexpr std::uint64_t kTokenMask = (std::uint64_t{1} << kTokenBits) - 1;
constexpr std::uint64_t kPidMask = (std::uint64_t{1} << kPidBits) - 1;
constexpr std::uint64_t kDone = 1u;
constexpr std::uint64_t kFollowed = 2u;

// What a worker notes: it holds the run `token` (since it took its job), or the job has its
// result (`done`). Tokens start at 1, so an untouched slot (zero) names no run.
inline std::uint64_t note(std::uint64_t token, long pid, bool done) {
    return ((token & kTokenMask) << (kPidBits + kFlagBits)) |
           ((static_cast<std::uint64_t>(pid) & kPidMask) << kFlagBits) | (done ? kDone : 0u);
}

// A note as read back for the run `token`: pid 0 when the slot names another run.
struct Holder {
    long pid = 0;
    bool done = false;
    bool followed = false;
};

inline Holder read(const std::uint64_t* board, std::size_t slot, std::uint64_t token) {
    const std::uint64_t word = __atomic_load_n(board + slot, __ATOMIC_ACQUIRE);
    if ((word >> (kPidBits + kFlagBits)) != (token & kTokenMask)) return {};
    return Holder{static_cast<long>((word >> kFlagBits) & kPidMask), (word & kDone) != 0,
                  (word & kFollowed) != 0};
}

inline void write(std::uint64_t* board, std::size_t slot, std::uint64_t word) {
    __atomic_store_n(board + slot, word, __ATOMIC_RELEASE);
}

// A queued run's slot holds zero until a worker takes the run or the kernel gives it up. Both
// claim the slot from zero, so only one of them does: the worker by its first note, the kernel
// by the note of no worker with the result flag set (`abandoned`). A worker that cannot claim
// the slot must not run the job: the kernel has ended the run, or the slot is another run's.
inline bool claim(std::uint64_t* board, std::size_t slot, std::uint64_t word) {
    std::uint64_t expected = 0;
    return __atomic_compare_exchange_n(board + slot, &expected, word, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

inline std::uint64_t abandoned(std::uint64_t token) { return note(token, 0, true); }

// The kernel follows the worker `pid` that holds the run `token`: marked in the note, unless
// the note has changed meanwhile (the job has its result).
inline void mark_followed(std::uint64_t* board, std::size_t slot, std::uint64_t token, long pid) {
    std::uint64_t expected = note(token, pid, false);
    __atomic_compare_exchange_n(board + slot, &expected, expected | kFollowed, false,
                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Where the process `pid` keeps its file descriptors: the board and the doorbell are opened by
// their paths there.
inline std::string fd_dir(long pid) { return "/proc/" + std::to_string(pid) + "/fd/"; }

// Whether `path` (a board's) is a file of the process `pid` itself: there, a job that carries
// a note is not being taken by a worker (a pool's terminate unpickles the jobs left in its queue
// in the process that queued them).
inline bool own_file(const std::string& path, long pid) { return path.rfind(fd_dir(pid), 0) == 0; }

}  // namespace corvel::pool_board
