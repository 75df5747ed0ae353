# Calling the registered routines, and small fixtures shared by the tests.

# .Call a registered routine by its function name.
mv <- function(name, ...) .Call(paste0("_mavrek_", name), ...)

# The condition raised by an expression (NULL when none is raised).
caught <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)

# f() with the environment variable `var` set to each of `values` in turn
# (the list of its results); the variable is restored afterwards, also
# after an error.
under_env <- function(var, values, f) {
  old <- Sys.getenv(var, NA)
  on.exit(if (is.na(old)) Sys.unsetenv(var) else
    do.call(Sys.setenv, stats::setNames(list(old), var)))
  lapply(values, function(v) {
    do.call(Sys.setenv, stats::setNames(list(as.character(v)), var))
    f()
  })
}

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

# A table of refusals. Each case is list(label, quoted call, message) or
# list(quoted call, message), the label then being the deparsed call; an
# optional last element "class" replaces the first class of the condition.
# Every call must raise an error with that message (identical, or contained
# in it with match = "fixed", or matching it as a pattern with "regex") and
# exactly the classes `class`. The calls are evaluated in `env`.
expect_refusals <- function(cases, match = c("exact", "fixed", "regex"),
                            class = c("Rcpp::exception", "C++Error", "error", "condition"),
                            env = parent.frame()) {
  match <- match.arg(match)
  for (cs in cases) {
    if (is.language(cs[[1]])) cs <- c(deparse(cs[[1]], width.cutoff = 500L), cs)
    lab <- cs[[1]]
    cls <- class
    if (length(cs) > 3) cls[1] <- cs[[4]]
    e <- caught(eval(cs[[2]], env))
    testthat::expect_false(is.null(e), label = lab)
    if (is.null(e)) next
    msg <- conditionMessage(e)
    if (match == "exact") testthat::expect_identical(msg, cs[[3]], label = lab)
    else testthat::expect_match(msg, cs[[3]], fixed = match == "fixed", label = lab)
    testthat::expect_identical(class(e), cls, label = paste(lab, "(class)"))
  }
}
