// The R-facing boundary for the D-trace solver.
#include "interface/api_dtrace.h"
#include "interface/view_r.h"

namespace mavrek {

}  // namespace mavrek
