// The R-facing boundary for Kronecker products with a sparse vector, the dense solve, extended BIC scores and v-hat columns.
#include "interface/api_tuning.h"
#include "interface/view_r.h"

namespace mavrek {

}  // namespace mavrek
