// R-facing functions for the D-trace solver.
#ifndef MAVREK_INTERFACE_API_DTRACE_H
#define MAVREK_INTERFACE_API_DTRACE_H

#include <RcppEigen.h>
#include <string>

namespace mavrek {

}  // namespace mavrek

#endif
