// R-facing functions for Kronecker products with a sparse vector, the dense solve, extended BIC scores and v-hat columns.
#ifndef MAVREK_INTERFACE_API_TUNING_H
#define MAVREK_INTERFACE_API_TUNING_H

#include <RcppEigen.h>
#include <string>

namespace mavrek {

}  // namespace mavrek

#endif
