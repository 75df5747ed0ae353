// The interrupt poll of the long compiled loops of inference and tuning:
// asked every few milliseconds of work whether the run must stop. The
// interface implements it on the host's interrupt flag; nothing here knows
// about R.
#ifndef MAVREK_KERNELS_POLL_H
#define MAVREK_KERNELS_POLL_H

#include <stdexcept>

namespace mavrek {
namespace kern {

// An implementation may not throw.
struct Poll {
    virtual bool interrupted() = 0;
    virtual ~Poll() = default;
};

// Thrown out of a loop whose poll reported an interrupt; the loops own all
// their allocations through containers, so nothing leaks.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Work units (multiply-adds) between two polls: a few milliseconds.
constexpr double poll_every = 4e6;

// The clock of a loop: counts its work (`total`, reported as the work of a
// call) and asks the poll once poll_every units have passed since the last
// time. A null poll is never asked.
class PollClock {
public:
    explicit PollClock(Poll* poll) : poll_(poll) {}

    void tick(double units) {
        total += units;
        since_ += units;
        if (since_ >= poll_every) {
            since_ = 0.0;
            if (poll_ && poll_->interrupted()) throw Interrupted();
        }
    }

    double total = 0.0;

private:
    Poll* poll_;
    double since_ = 0.0;
};

}  // namespace kern
}  // namespace mavrek

#endif
