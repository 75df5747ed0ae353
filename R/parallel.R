# The loops that may run in parallel (folds of cross-validation, blocks of
# de-biased entries, replications of simulations) all go through
# par_lapply(): future.apply under whatever future::plan() the user has set
# (sequential by default), with future's parallel-safe random-number
# streams so that results do not depend on the plan.
par_lapply <- function(X, FUN, ..., seed = TRUE) {
  future.apply::future_lapply(X, FUN, ..., future.seed = seed)
}
