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

# Large cross-checks (big p, long paths) test the mathematics, not memory
# safety, and take many times longer under the sanitizers' instrumented
# build: that run covers the same code through the smaller cases.
skip_if_sanitized <- function() {
  testthat::skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD")),
                    "large case: covered by the small ones under the sanitizers")
}
