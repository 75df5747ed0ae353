// R-facing functions for covariance entries, truncated M V M^T entries and asymptotic variances.
#ifndef MAVREK_INTERFACE_API_VARIANCE_H
#define MAVREK_INTERFACE_API_VARIANCE_H

#include <RcppEigen.h>
#include <string>

namespace mavrek {

}  // namespace mavrek

#endif
