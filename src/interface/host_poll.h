// The interrupt poll of the compiled loops on the host's interrupt flag.
#ifndef MAVREK_INTERFACE_HOST_POLL_H
#define MAVREK_INTERFACE_HOST_POLL_H

#include <Rinternals.h>
#include "kernels/poll.h"

namespace mavrek {

// R's interrupt flag, read inside R_ToplevelExec so that a pending
// interrupt cannot jump over the destructors of the compiled loop; the
// loop then throws kern::Interrupted, and the routine's wrapper raises
// R's interrupt condition once it has returned.
struct HostPoll : kern::Poll {
    static void check(void*) { R_CheckUserInterrupt(); }
    bool interrupted() override { return R_ToplevelExec(check, nullptr) == FALSE; }
};

}  // namespace mavrek

#endif
