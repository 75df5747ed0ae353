# Calling the registered routines, and small fixtures shared by the tests.

# .Call a registered routine by its function name.
mv <- function(name, ...) .Call(paste0("_mavrek_", name), ...)

# The condition raised by an expression (NULL when none is raised).
caught <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)

rand_mat <- function(p, q = p, sym = FALSE) {
  m <- matrix(rnorm(p * q), p, q)
  if (sym) m <- (m + t(m)) / 2
  m
}
