# After a failing call the next call behaves as if the failing one had
# never happened: the same results, the same error again, and R's
# random-number state untouched (every call enters and leaves Rcpp's
# random-number scope, which saves and restores that state). Generic over
# the registered routines; valid and failing calls come from the fuzzing
# harness's generators.

fz <- new.env()
sys.source(system.file("fuzz", "fuzz.R", package = "mavrek"), envir = fz)
reg <- fz$fz_registered()

# Make a call; the solver's result is its argument 2 after the call.
make_call <- function(call) {
  args <- call$args
  if (call$name == "callCdtl") args[2] <- list(fz$fz_copy(args[[2]]))  # keeps a NULL
  r <- tryCatch(suppressWarnings(
    do.call(.Call, c(list(reg$info[[call$name]]), args), quote = TRUE)),
    error = function(e) e)
  if (call$name == "callCdtl" && !inherits(r, "error")) args[[2]] else r
}

valid_call <- function(name, seed) {
  set.seed(seed)
  list(name = name, args = fz$fz_valid_call(name)$args)
}

# Up to n failing calls of a routine with distinct error messages (numbers
# aside), drawn by the harness.
failing_calls <- function(name, n = 12L, tries = 150L) {
  seen <- character(0)
  out <- list()
  for (k in seq_len(tries)) {
    call <- fz$fz_make_call(4242, k, name, reg$nparams)
    r <- make_call(call)
    if (!inherits(r, "error")) next
    key <- paste(class(r)[1], fz$fz_template(conditionMessage(r)))
    if (key %in% seen) next
    seen <- c(seen, key)
    out[[length(out) + 1L]] <- call
    if (length(out) == n) break
  }
  out
}

# The failing calls of a routine, built on first use (inside a test) and
# kept for the other tests.
fails_cache <- new.env()
fails_of <- function(name) {
  if (is.null(fails_cache[[name]])) fails_cache[[name]] <- failing_calls(name)
  fails_cache[[name]]
}
set.seed(3)
draws_after_seed3 <- runif(2)

test_that("every routine has failing calls to try", {
  for (f in reg$names) expect_gte(length(fails_of(f)), 3L, label = f)
})

test_that("a failing call changes neither the next result nor its own error", {
  for (f in reg$names) {
    ok <- valid_call(f, 11)
    r0 <- make_call(ok)
    expect_false(inherits(r0, "error"), label = f)
    for (bad in fails_of(f)) {
      set.seed(3)
      seed_before <- .Random.seed
      e1 <- make_call(bad)
      lab <- paste(f, conditionMessage(e1))
      expect_identical(.Random.seed, seed_before, label = lab)
      expect_identical(runif(2), draws_after_seed3, label = lab)
      expect_identical(make_call(ok), r0, label = lab)
      e2 <- make_call(bad)
      expect_identical(conditionMessage(e2), conditionMessage(e1), label = lab)
      expect_identical(class(e2), class(e1), label = lab)
    }
  }
})

test_that("a failing solver call leaves its output argument untouched", {
  skip_if_not("callCdtl" %in% reg$names)
  for (bad in fails_of("callCdtl")) {
    out <- fz$fz_copy(bad$args[[2]])
    bad$args[2] <- list(out)
    before <- fz$fz_copy(out)
    e <- tryCatch(suppressWarnings(do.call(.Call, c(list(reg$info$callCdtl), bad$args),
                                           quote = TRUE)), error = function(e) e)
    expect_s3_class(e, "error")
    expect_identical(out, before, label = conditionMessage(e))
  }
})

test_that("failing calls leak nothing, whatever object an argument is", {
  # Every argument of a valid call replaced in turn by objects of the types
  # that are converted in unusual ways (a symbol becomes NULL with only a
  # warning, a call is evaluated by some coercions); each call is repeated
  # and R's count of used cells must not grow with the repetitions, as it
  # does when an R error escapes the wrapper's protection and leaves
  # objects preserved.
  odd <- list(quote(x), quote(f(x)), new.env(), NULL, list(1, 2), "a", sum,
              matrix("a", 2, 2), data.frame(a = 1))
  used <- function() sum(gc()[, 1])
  grow <- function(calls, rounds) {
    before <- used()
    for (r in seq_len(rounds)) for (bad in calls) make_call(bad)
    used() - before
  }
  for (f in reg$names) {
    ok <- valid_call(f, 11)
    calls <- list()
    for (k in seq_along(ok$args)) for (o in odd) {
      bad <- ok
      bad$args[k] <- list(o)
      calls[[length(calls) + 1L]] <- bad
    }
    grow(calls, 5)   # the first rounds compile the loop and fill R's caches
    expect_lt(grow(calls, 20), 200, label = f)
  }
})
