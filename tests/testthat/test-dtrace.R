# The D-trace loss solver (_mavrek_callCdtl) and the BLAS helpers it is built
# on.

# Runs of `a` stopped after a few sweeps, compared bit for bit with the
# plain-R sweeps: with eps between the largest relative changes of sweeps
# k - 1 and k the run stops at sweep k; with eps equal to the largest change
# of sweep k it must not (the test is strict), and any other order of the
# sums behind that change would tip it either way about half the time.
# Returns the number of early stops exercised.
check_early_stops <- function(a, lab) {
  a$eps <- -1
  tr <- ref_dtl(a, budget = 4L)$trace
  rmax <- apply(tr, 1, max)
  stops <- 0
  for (k in 2:3) {
    before <- min(rmax[seq_len(k - 1)])
    if (rmax[k] < before) {
      a$eps <- sqrt(rmax[k] * before)
      ref <- ref_dtl(a)
      expect_identical(ref$sweeps, k)
      expect_identical(run_dtl(a), ref$Delta, label = paste(lab, "stopping at sweep", k))
      stops <- stops + 1
    }
    a$eps <- rmax[k]
    ref <- ref_dtl(a)
    expect_false(ref$sweeps == k)
    expect_identical(run_dtl(a), ref$Delta, label = paste(lab, "eps at the change of sweep", k))
  }
  stops
}

test_that("runs match the plain-R sweeps bit for bit, a few sweeps and to convergence", {
  # the second kind has estimates of norm well above 1 and starts away from
  # 0, so that every norm of the stopping rule counts
  kinds <- data.frame(rho = c(1, 3), scale_y = c(1, 0.1), start = c(0, 2))
  cases <- merge(expand.grid(p = 1:5, lambda = c(0, 0.05, 0.4)), kinds)
  stopped_early <- 0
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    lab <- sprintf("p = %d, lambda = %g, rho = %g", cs$p, cs$lambda, cs$rho)
    a <- dtl_problem(cs$p, rho = cs$rho, lambda = cs$lambda, seed = r,
                     scale_y = cs$scale_y, start = cs$start)
    ref <- ref_dtl(a)
    got <- run_dtl(a)
    expect_identical(got, ref$Delta, label = paste(lab, "to convergence"))
    expect_lt(ref$sweeps, 10000)
    expect_identical(got, t(got), label = lab)
    stopped_early <- stopped_early + check_early_stops(a, lab)
  }
  expect_gt(stopped_early, nrow(cases))  # the early stops were really exercised

  # Larger sides: the pair pass works on tiles of 128 (p = 133 crosses a
  # tile edge, with an odd remainder for the two-lane loops).
  a <- dtl_problem(37, lambda = 0.05, eps = 1e-6, seed = 5)
  ref <- ref_dtl(a)
  expect_identical(run_dtl(a), ref$Delta)
  expect_true(any(ref$Delta == 0))
  for (p in c(37, 133)) {
    a <- dtl_problem(p, lambda = 0.05, seed = 5)
    expect_gt(check_early_stops(a, paste("p =", p)), 0)
  }
})

test_that("the estimate is written in place, into a double argument 2 only", {
  a <- dtl_problem(3)
  ref <- ref_dtl(a)$Delta
  shared <- a$Delta                      # the same object, not a copy
  expect_null(mv("callCdtl", a$Delta0, a$Delta, a$Lambda0, a$G1, a$G2, a$rho,
                 a$C1, a$C2, a$V, a$U, a$eps, a$p, a$lambda))
  expect_identical(a$Delta, ref)
  expect_identical(shared, ref)          # every value sharing the object sees it

  # longer than p^2: only the first p^2 elements are the estimate
  a <- dtl_problem(3); a$Delta <- rep(-7, 12)
  expect_identical(run_dtl(a), c(as.vector(ref), rep(-7, 3)))

  # an integer or logical argument 2 only lends its values to a copy
  for (init in list(matrix(0L, 3, 3), matrix(FALSE, 3, 3))) {
    a <- dtl_problem(3); a$Delta <- init; keep <- fresh(init)
    expect_identical(run_dtl(a), keep)
  }
})

test_that("a run whose first sweep passes leaves an exact copy of argument 1", {
  a <- dtl_problem(4, eps = 3)           # every relative change is at most 2
  a$Delta0 <- rand_mat(4); a$Delta0[2, 3] <- -0
  a$Delta <- matrix(NaN, 4, 4)
  got <- run_dtl(a)
  expect_identical(got, a$Delta0)
  expect_identical(1 / got[2, 3], -Inf)  # the sign of zero too
  # argument 2 being argument 1 itself is allowed: the copy is a no-op
  a <- dtl_problem(4, eps = 3); a$Delta0 <- rand_mat(4); keep <- fresh(a$Delta0)
  a$Delta <- a$Delta0
  expect_identical(run_dtl(a), keep)
})

test_that("eps <= 0 or NaN never passes, so a run takes exactly 10000 sweeps", {
  # p = 1 with d = e = 0 and lambda = 0: the loss is linear and unbounded
  # below, so the iterates drift and every sweep gives new bits.
  drift <- function(eps) dtl_args(
    Delta0 = matrix(0, 1, 1), Delta = matrix(0, 1, 1), Lambda0 = matrix(0, 1, 1),
    G1 = matrix(1, 1, 1), G2 = matrix(0, 1, 1), rho = 1L, C1 = matrix(0.5, 1, 1),
    C2 = matrix(0.5, 1, 1), V = matrix(1, 1, 1), U = matrix(1, 1, 1), eps = eps,
    p = 1L, lambda = 0)
  ref <- ref_dtl(drift(0))
  expect_identical(ref$sweeps, 10000L)
  expect_false(identical(ref$Delta, ref_dtl(drift(0), budget = 9999L)$Delta))
  for (eps in c(0, -1, NaN)) expect_identical(run_dtl(drift(eps)), ref$Delta, label = paste("eps =", eps))
})

test_that("one sweep thresholds, pairs and symmetrises as stated", {
  # With U = V = I, C1 = 1, C2 = 0, Lambda0 = 0, Delta0 = -2 M and
  # G1 = -(1 + 2 rho) Delta0, sweep 1 averages to exactly M; its relative
  # changes are (2, 1, 1), those of sweep 2 below 1.5, so with eps = 1.5 the
  # run returns the consensus of sweep 1.
  one_sweep <- function(M, lambda, rho) {
    p <- nrow(M); D <- -2 * M; ri <- as.integer(rho)
    a <- dtl_args(Delta0 = D, Delta = matrix(0, p, p), Lambda0 = matrix(0, p, p),
                  G1 = -(1 + 2 * ri) * D, G2 = matrix(0, p, p), rho = rho,
                  C1 = matrix(1, p, p), C2 = matrix(0, p, p), V = diag(p),
                  U = diag(p), eps = 1.5, p = p, lambda = lambda)
    expect_identical(ref_dtl(a)$sweeps, 2L)
    run_dtl(a)
  }
  M <- rbind(c(5, 0.2, 2), c(3, -0.5, -3), c(4, -0.5, 0))
  shrunk <- rbind(c(4, 0, 2), c(0, 0, 0), c(2, 0, 0))
  cases <- list(
    # tau = 1: (1,2) is 0 and (2,1) is 2, (2,3) is -2 and (3,2) is 0: both
    # pairs become 0; (1,3) and (3,1) are 1 and 3 and become 2
    list("lambda = 2", 2, 1, shrunk),
    # rho = 2.9 is used as 2: tau = (4/2)/2 = 1 and G1 = -5 Delta0 as for rho = 2
    list("rho = 2.9, lambda = 4", 4, 2.9, shrunk),
    list("rho = 2L, lambda = 4", 4, 2L, shrunk),
    # tau = 0: every entry passes, zeros stay zero, pairs are averaged
    list("lambda = 0", 0, 1, rbind(c(5, 1.6, 3), c(1.6, -0.5, -1.75), c(3, -1.75, 0))),
    # tau = -1: x in (-1, 1) passes both tests and the second wins: x - 1
    list("lambda = -2", -2, 1, rbind(c(6, 1.6, 4), c(1.6, -1.5, -2.75), c(4, -2.75, -1)))
  )
  for (cs in cases)
    expect_identical(one_sweep(M, cs[[2]], cs[[3]]), cs[[4]], label = cs[[1]])
})

test_that("rho is read through integer conversion", {
  runs <- lapply(list(2.9, 2L, 2, TRUE + 1, "2"), function(rho) {
    a <- dtl_problem(4, rho = 2, lambda = 0.1); a$rho <- rho; run_dtl(a)
  })
  for (r in runs[-1]) expect_identical(r, runs[[1]])
  a <- dtl_problem(4, rho = 2, lambda = 0.1); a$rho <- 3
  expect_false(identical(run_dtl(a), runs[[1]]))
})

test_that("the converged estimate minimises the penalised D-trace loss", {
  # D-trace: L(D) = <D, S_Y D S_X>/2 - <S_X - S_Y, D> + (lambda/2) |D|_1.
  a <- dtl_problem(6, n = 40, lambda = 0.3, eps = 1e-11, seed = 7)
  D <- run_dtl(a)
  expect_identical(D, t(D))
  expect_true(any(D == 0) && any(D != 0))
  v <- dtl_kkt_gap(D, SX = a$G1, SY = a$G2, lambda = a$lambda)
  expect_lt(v[["nonzero"]], 1e-7)
  expect_lt(v[["zero"]], 1e-7)
  # the same conditions fail for a perturbed estimate: the check has teeth
  expect_gt(max(dtl_kkt_gap(D + 0.01 * diag(6), a$G1, a$G2, a$lambda)), 1e-3)
  # without a penalty the minimiser is Theta_Y - Theta_X
  a <- dtl_problem(6, n = 40, lambda = 0, eps = 1e-12, seed = 7)
  expect_equal(run_dtl(a), solve(a$G2) - solve(a$G1), tolerance = 1e-8)
})

test_that("argument 2 may share storage with the initial values it replaces", {
  base <- run_dtl(dtl_problem(3, lambda = 0.1))
  # Delta0 = Lambda0 = Delta, one zero matrix for all three
  a <- dtl_problem(3, lambda = 0.1); Z <- matrix(0, 3, 3)
  a$Delta0 <- Z; a$Delta <- Z; a$Lambda0 <- Z
  expect_identical(run_dtl(a), base)
  expect_identical(Z, base)
  # Lambda0 = Delta alone, with an initial multiplier that is not zero
  a <- dtl_problem(3, lambda = 0.1); a$Lambda0 <- matrix(0.25, 3, 3)
  sep <- run_dtl(a)
  a <- dtl_problem(3, lambda = 0.1); L <- matrix(0.25, 3, 3)
  a$Lambda0 <- L; a$Delta <- L
  expect_identical(run_dtl(a), sep)
  # eps and lambda read from the head of argument 2
  a <- dtl_problem(3, lambda = 0.1); D <- matrix(0, 3, 3); D[1] <- 0.1
  a$Delta <- D; a$lambda <- D; a$Delta0 <- fresh(D)
  b <- dtl_problem(3, lambda = 0.1); b$Delta0 <- fresh(D)
  expect_identical(run_dtl(a), run_dtl(b))
})

test_that("inputs outside the contract are refused before anything is written", {
  good <- function() { a <- dtl_problem(2); a$Delta <- matrix(7, 2, 2); a }
  with <- function(...) { a <- good(); m <- list(...); a[names(m)] <- m; a }
  short <- function(name) { a <- good(); a[[name]] <- a[[name]][1:3]; a }
  cases <- list(
    list("p = 0", with(p = 0L), "callCdtl: 'p' (argument 12) must be a positive integer, got 0"),
    list("p < 0", with(p = -2), "callCdtl: 'p' (argument 12) must be a positive integer, got -2"),
    list("p NA", with(p = NA), "callCdtl: 'p' (argument 12) must be a positive integer, got NA"),
    list("p empty", with(p = integer(0)),
         "callCdtl: 'p' (argument 12) must have at least one element, got none"),
    list("p^2 too large", with(p = 46341L),
         "callCdtl: 'p' (argument 12) = 46341 is too large: p^2 must fit in a 32-bit integer (p <= 46340)"),
    list("p larger than the matrices", with(p = 3L),
         "callCdtl: 'Delta0' (argument 1) must have at least p^2 = 9 elements, got 4"),
    list("rho = 0", with(rho = 0L),
         "callCdtl: 'rho' (argument 6) must be at least 1 after conversion to integer (the fraction is dropped), got 0"),
    list("rho = 0.9", with(rho = 0.9),
         "callCdtl: 'rho' (argument 6) must be at least 1 after conversion to integer (the fraction is dropped), got 0"),
    list("rho < 0", with(rho = -3),
         "callCdtl: 'rho' (argument 6) must be at least 1 after conversion to integer (the fraction is dropped), got -3"),
    list("rho NA", with(rho = NA_real_),
         "callCdtl: 'rho' (argument 6) must be at least 1 after conversion to integer, got NA"),
    list("rho empty", with(rho = numeric(0)),
         "callCdtl: 'rho' (argument 6) must have at least one element, got none"),
    list("eps empty", with(eps = numeric(0)),
         "callCdtl: 'eps' (argument 11) must have at least one element, got none"),
    list("lambda NULL", with(lambda = NULL),
         "callCdtl: 'lambda' (argument 13) must have at least one element, got none")
  )
  for (nm in c("Delta0", "Delta", "Lambda0", "G1", "G2", "C1", "C2", "V", "U")) {
    k <- match(nm, names(good()))
    cases[[length(cases) + 1]] <- list(
      paste(nm, "short"), short(nm),
      sprintf("callCdtl: '%s' (argument %d) must have at least p^2 = 4 elements, got 3", nm, k))
  }
  for (nm in c("G1", "G2", "C1", "C2", "V", "U")) {
    a <- good(); a$Delta <- fresh(a[[nm]]); a[[nm]] <- a$Delta
    k <- match(nm, names(a))
    cases[[length(cases) + 1]] <- list(
      paste("Delta shared with", nm), a,
      sprintf("callCdtl: 'Delta' (argument 2) shares its storage with '%s' (argument %d), which every sweep reads while the estimate is written into argument 2; pass a separate copy", nm, k))
  }
  for (cs in cases) {
    a <- cs[[2]]
    before <- fresh(a$Delta)
    e <- caught(run_dtl(a))
    expect_s3_class(e, "Rcpp::exception")
    expect_identical(conditionMessage(e), cs[[3]], label = cs[[1]])
    expect_identical(a$Delta, before, label = paste(cs[[1]], "(argument 2 untouched)"))
  }

  # the host's own conversion error, and the routine works normally after it
  a <- good(); a$G1 <- sum
  e <- caught(run_dtl(a))
  expect_match(conditionMessage(e), "cannot coerce type 'builtin' to vector of type 'double'")
  expect_identical(a$Delta, matrix(7, 2, 2))
  a <- good()
  expect_identical(run_dtl(a), ref_dtl(a)$Delta)

  # the host converts a symbol to NULL with only a warning: refused with a
  # message (reading its length raised an R error outside the wrapper's
  # protection, which leaked the converted arguments at every call)
  for (nm in c("G1", "rho", "p")) {
    a <- good(); a[[nm]] <- quote(x)
    k <- match(nm, names(a))
    e <- caught(suppressWarnings(do.call(mv, c(list("callCdtl"), unname(a)), quote = TRUE)))
    expect_s3_class(e, "Rcpp::exception")
    expect_identical(conditionMessage(e), sprintf(
      "callCdtl: '%s' (argument %d) could not be converted to %s vector", nm, k,
      if (nm == "G1") "a double" else "an integer"))
    expect_identical(a$Delta, matrix(7, 2, 2))
  }
})

test_that("the BLAS helpers and vosk_dtl are exported for native code, not registered for R", {
  skip_on_os("windows")
  reg <- vapply(getDLLRegisteredRoutines("mavrek")$.Call, `[[`, "", "name")
  expect_true("_mavrek_callCdtl" %in% reg)
  for (s in c("vosk_dtl", "matrixTransport", "matvecmult", "matmatmult")) {
    expect_false(s %in% reg)
    expect_error(getNativeSymbolInfo(s, "mavrek"), label = s)
  }

  # A small native library that looks the entry points up by name.
  dir <- tempfile("probe"); dir.create(dir)
  file.copy(test_path("native", "dtrace_probe.c"), dir)
  owd <- setwd(dir); on.exit(setwd(owd), add = TRUE)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "dtrace_probe.c", "-ldl"), stdout = TRUE, stderr = TRUE))
  so <- file.path(dir, paste0("dtrace_probe", .Platform$dynlib.ext))
  if (!file.exists(so)) skip(paste("cannot build the native probe:", paste(out, collapse = "\n")))
  dll <- dyn.load(so); on.exit(dyn.unload(so), add = TRUE)
  lib <- getLoadedDLLs()[["mavrek"]][["path"]]
  probe <- function(f, ...) .Call(getNativeSymbolInfo(f, dll), lib, ...)

  for (s in c("vosk_dtl", "matrixTransport", "matvecmult", "matmatmult"))
    expect_true(probe("probe_has", s), label = s)
  expect_false(probe("probe_has", "callCdtl"))

  # matrixTransport: destination = source^T, n <= 0 writes nothing
  expect_identical(probe("probe_transport", c(1, 2, 3, 4), rep(NaN, 4), 2L), c(1, 3, 2, 4))
  expect_identical(probe("probe_transport", 5, NaN, 1L), 5)
  expect_identical(probe("probe_transport", 5, -1, 0L), -1)
  expect_identical(probe("probe_transport", 5, -1, -3L), -1)
  X <- rand_mat(5)
  expect_identical(probe("probe_transport", X, matrix(0, 5, 5), 5L), t(X))

  # matmatmult: m = 2, k = 3, n = 4; the old content of C is never read
  A <- rand_mat(2, 3); B <- rand_mat(3, 4)
  got <- probe("probe_matmat", A, B, 2L, 3L, 4L, matrix(NaN, 2, 4))
  expect_equal(got, A %*% B, tolerance = 1e-15)
  expect_identical(got, local({ op <- options(matprod = "blas"); on.exit(options(op)); A %*% B }))

  # matvecmult: m = 3, n = 2 writes exactly 3 elements of y
  A <- rand_mat(3, 2); x <- rnorm(2)
  got <- probe("probe_matvec", A, x, 3L, 2L, c(NaN, NaN, NaN, 9, 9))
  expect_equal(got[1:3], as.vector(A %*% x), tolerance = 1e-15)
  expect_identical(got[4:5], c(9, 9))

  # vosk_dtl itself: the same estimate in place, the same refusals
  a <- dtl_problem(3, lambda = 0.1)
  expect_null(probe("probe_dtl", unname(a)))
  expect_identical(a$Delta, ref_dtl(a)$Delta)
  a <- dtl_problem(3); a$Delta <- matrix(7, 3, 3); a$U <- a$U[1:8]
  expect_error(probe("probe_dtl", unname(a)),
               "vosk_dtl: 'U' (argument 10) must have at least p^2 = 9 elements, got 8", fixed = TRUE)
  expect_identical(a$Delta, matrix(7, 3, 3))
})
