// The R-facing boundary for covariance entries, truncated M V M^T entries and asymptotic variances.
#include "interface/api_variance.h"
#include "interface/view_r.h"

namespace mavrek {

}  // namespace mavrek
