# Fuzzing harness for mavrek's registered .Call routines: no argument may
# crash the R session, corrupt memory or change an argument it only reads.
#
#   Rscript fuzz.R --calls 100000 --seed 1          # long run
#   Rscript fuzz.R --calls 3000 --seed 7 --quiet    # short run (the tests)
#   Rscript fuzz.R --replay 7:1234                  # show and make one call
#
# Options: --calls N, --seed S, --batch B (calls per child process),
# --routines a,b,c (default: every registered routine), --lib DIR (library
# holding mavrek), --out DIR (reports and crash files), --timeout SEC (per
# child), --mem-limit-mb MB (virtual memory of a child; 0 = none, the
# default under a sanitizer), --quiet, --inject-crash K (the child kills
# itself at call K: a test of the harness itself).
#
# The parent never calls a routine. It runs the calls in batches, each in
# a child R process, so that a crash (a signal, an abort, a sanitizer
# report) ends the child and not the harness. Call k of a run is a pure
# function of (seed, k): its arguments are drawn after set.seed() on a
# number made of both, so any call can be regenerated alone. The child
# writes k to a log before making call k; when a child dies the last logged
# k is the offending call, which is replayed alone in a fresh child and
# reported, and the rest of the batch runs on in new children.
#
# Each call draws mostly valid arguments for its routine (right kinds,
# consistent sizes) and then spoils one to three of them: another R type,
# wrong lengths and dimensions, NA/NaN/Inf, positions and counts at and
# beyond every boundary, sizes whose square overflows 32 bits (reached
# through dimensions of empty matrices and through integer arguments, so
# every object stays small), strings empty, very long or almost right.
# Every call must return a value of its routine's result kind or raise an
# R error; it must not modify an argument (the solver's output argument
# aside), nor need an allocation that fails (all objects are tiny).

# ---- routine table ---------------------------------------------------------
# Roles of the arguments, in order; the role decides how an argument is
# drawn and spoiled. The result kind is checked on every returned value.

fz_roles <- list(
  callCdtl = c("sv", "sv", "sv", "sv", "sv", "sint", "sv", "sv", "sv", "sv",
               "sdbl", "sint", "sdbl"),
  V_ij = c("mat", "mat", "pos", "pos"),
  V_ij_f0pi = c("mat", "pos", "pos"),
  symmM_ij = c("mat", "mat", "pos", "pos", "dbl"),
  symmMVMt_ij_fast = c("mat", "mat", "mat", "mat", "pos", "pos", "dbl", "cnt"),
  symmMVMt_ij_fast_f0pi = c("mat", "mat", "mat", "pos", "pos", "dbl", "cnt"),
  symmAsymVar_fast = c("vec", "vec", rep("mat", 7), "dbl", "dbl", "flag", "cnt"),
  symmAsymVar_fast_f0pi = c("vec", "vec", rep("mat", 5), "dbl", "dbl", "flag", "cnt"),
  s1LeftM_ij = c("mat", "mat", "pos", "pos", "dbl", "type"),
  s1LeftMVMt_ij_fast = c("mat", "mat", "mat", "mat", "pos", "pos", "dbl", "type", "cnt"),
  s1LeftMVMt_ij_fast_f0pi = c("mat", "mat", "mat", "pos", "pos", "dbl", "type", "cnt"),
  s1LeftAsymVar_fast = c("vec", "vec", rep("mat", 7), "dbl", "dbl", "flag", "cnt"),
  s1LeftAsymVar_fast_f0pi = c("vec", "vec", rep("mat", 5), "dbl", "dbl", "flag", "cnt"),
  s1RightM_ij = c("mat", "mat", "pos", "pos", "dbl", "type"),
  s1RightMVMt_ij_fast = c("mat", "mat", "mat", "mat", "pos", "pos", "dbl", "type", "cnt"),
  s1RightMVMt_ij_fast_f0pi = c("mat", "mat", "mat", "pos", "pos", "dbl", "type", "cnt"),
  s1RightAsymVar_fast = c("vec", "vec", rep("mat", 7), "dbl", "dbl", "flag", "cnt"),
  s1RightAsymVar_fast_f0pi = c("vec", "vec", rep("mat", 5), "dbl", "dbl", "flag", "cnt"),
  kronABx = c("mat", "mat", "vec"),
  kronABBAx = c("mat", "mat", "vec"),
  solveCpp = c("mat", "rhs"),
  eBIC_glasso_AB_cpp = c("mat", "mat", "mat", "mat", "dbl", "dbl"),
  eBIC_glasso_ABcol_cpp = c("vec", "vec", "mat", "mat", "col", "dbl", "dbl"),
  make_v_hats = c("mat", "mat", "type", "idx"),
  cdPathDtl = c("mat", "mat", "lam", "flag", "dbl", "cnt", "wmat", "dbl", "flag"),
  admmPathDtl = c("mat", "mat", "lam", "flag", "dbl", "cnt", "wmat", "wmat", "dbl", "flag",
                  "flag"),
  debias_entries = c(rep("mat", 6), "ent", "ent", "dbl", "dbl", "cnt", "data",
                     "data", "flag"),
  cholPivots = "mat",
  bootMaxima = c("mat", "mat", "vec"),
  bootMaximaT = c("mat", "mat", "cnt"),
  lowRankPrepare = c("mat", "mat", "vec"),
  lowRankPathDtl = c("mat", "mat", "lam", "dbl", "dbl", "vec", "flag", "dbl", "flag"),
  glassoEbicPath = c("wmat", "gdata", "dbl", "dbl", "lam", "flag", "flag", "dbl",
                     "dbl", "dbl", "tick"),
  falseEdgeCounts = c("wmat", "wmat", "data", "data", "vec", "vec", "lam", "ent", "ent", "ent",
                      "vec", "ent"),
  scaledCovPair = c("mat", "mat", "vec", "dbl"),
  covCheck = c("mat", "dbl"),
  denseProduct = c("mat", "mat")
)

fz_result_kind <- function(name) {
  if (name == "callCdtl") "null"
  else if (name %in% c("kronABx", "kronABBAx")) "vector"
  else if (name %in% c("solveCpp", "make_v_hats")) "matrix"
  else if (name == "cdPathDtl") "cdpath"
  else if (name == "admmPathDtl") "admmpath"
  else if (name == "debias_entries") "debias"
  else if (name == "cholPivots") "pivots"
  else if (name %in% c("bootMaxima", "bootMaximaT")) "boot"
  else if (name == "lowRankPrepare") "lrprep"
  else if (name == "lowRankPathDtl") "lrpath"
  else if (name == "glassoEbicPath") "glasso"
  else if (name == "falseEdgeCounts") "fecount"
  else if (name == "scaledCovPair") "scaledpair"
  else if (name == "covCheck") "covcheck"
  else if (name == "denseProduct") "product"
  else "scalar"
}

# ---- small random objects ----------------------------------------------------

fz_pick <- function(x) x[[sample.int(length(x), 1L)]]

# A double matrix with some exact zeros (the sparse paths skip them).
fz_mat <- function(r, c = r) {
  n <- r * c
  x <- rnorm(n) * fz_pick(c(1, 1, 1, 0.01, 100))
  x[runif(n) < 0.3] <- 0
  matrix(x, r, c)
}

fz_spd <- function(p) {
  m <- matrix(rnorm(p * p), p, p)
  s <- crossprod(m) + diag(p)
  s[abs(s) < 0.3 & row(s) != col(s)] <- 0
  s
}

# A matrix as compressed columns of package Matrix (dgCMatrix).
fz_dgc <- function(A) methods::as(Matrix::Matrix(A, sparse = TRUE), "generalMatrix")

# A sparse weight vector of length n with 1..k nonzeros.
fz_sparse <- function(n, k = 3L) {
  x <- numeric(n)
  if (n > 0) {
    nz <- sample.int(n, min(n, sample.int(k, 1L)))
    x[nz] <- rnorm(length(nz))
  }
  x
}

# A side: mostly 1..5; now and then up to 9, so that some objects exceed
# R's small-vector pools (128 bytes) and get a malloc block of their own,
# whose edges a sanitizer watches.
fz_side <- function(hi = 5L, big = 9L) {
  if (runif(1) < 0.2) sample.int(big, 1L) else sample.int(hi, 1L)
}

fz_pos <- function(n) if (n > 0) sample.int(n, 1L) - 1L else 0L

# The progress argument of the path routines: none, or a function of no
# arguments.
fz_progress <- function() if (runif(1) < 0.5) NULL else function() invisible(NULL)

fz_orth <- function(p) qr.Q(qr(matrix(rnorm(p * p), p, p)))

# ---- valid-looking calls -------------------------------------------------------
# Each returns list(args, ctx): ctx holds the sizes the spoilers aim at
# (p: side of the matrices; npos: number of positions; len: vector length).

fz_valid <- list(
  callCdtl = function() {
    p <- sample.int(3L, 1L)
    U <- fz_orth(p); V <- fz_orth(p)
    d <- runif(p, 0.5, 2); e <- runif(p, 0.5, 2)
    rho <- sample.int(3L, 1L)
    C1 <- 1 / (outer(d, e) + 2 * rho)
    G1 <- fz_spd(p); G2 <- fz_spd(p)
    z <- matrix(0, p, p)
    list(args = list(z, z + 0, z + 0, G1, G2, rho, C1, t(C1), V, U,
                     fz_pick(c(1e-4, 1e-6, 1e-3)), p, fz_pick(c(0, 0.1, 0.5))),
         ctx = list(p = p, npos = p * p))
  },
  V_ij = function() {
    p <- fz_side(4L, 5L)
    list(args = list(fz_mat(p), fz_mat(p), fz_pos(4L * p * p), fz_pos(4L * p * p)),
         ctx = list(p = p, npos = 4L * p * p))
  },
  V_ij_f0pi = function() {
    p <- fz_side()
    list(args = list(fz_mat(p), fz_pos(p * p), fz_pos(p * p)),
         ctx = list(p = p, npos = p * p))
  },
  M = function(type) {
    p <- fz_side()
    a <- list(fz_mat(p), fz_mat(p), fz_pos(p * p), fz_pos(p * p), rnorm(1))
    if (type) a <- c(a, fz_pick(c("S1", "S2", "S1", "S2", "S3")))
    list(args = a, ctx = list(p = p, npos = p * p))
  },
  MVMt = function(paired, type) {
    d <- if (paired) fz_side(3L, 4L) else fz_side()
    P <- if (paired) 2L * d else d
    a <- list(fz_mat(d))
    if (paired) a <- c(a, list(fz_mat(d)))
    a <- c(a, list(fz_mat(P), fz_mat(P), fz_pos(P * P), fz_pos(P * P), rnorm(1)))
    if (type) a <- c(a, fz_pick(c("S1", "S2")))
    a <- c(a, list(fz_pick(c(0L, 0L, 1L, 2L, 3L, -1L, 2L * P - 1L, 2L * P))))
    list(args = a, ctx = list(p = P, npos = P * P))
  },
  AsymVar = function(paired) {
    d <- sample.int(if (paired) 2L else 3L, 1L)
    P <- if (paired) 2L * d else d
    n <- P * P
    a <- list(fz_sparse(n), fz_sparse(n), fz_mat(P), fz_mat(P), fz_mat(P))
    a <- c(a, if (paired) list(fz_mat(d), fz_mat(d), fz_mat(d), fz_mat(d))
              else list(fz_mat(d), fz_mat(d)))
    a <- c(a, list(runif(1, 5, 100), runif(1, 5, 100), fz_pick(c(TRUE, FALSE)),
                   fz_pick(c(0L, 1L, 2L, 3L))))
    list(args = a, ctx = list(p = P, npos = n, len = n))
  },
  kron = function() {
    p <- fz_side()
    list(args = list(fz_mat(p), fz_mat(p), fz_sparse(p * p, 4L)),
         ctx = list(p = p, npos = p * p, len = p * p))
  },
  solveCpp = function() {
    n <- fz_side(6L, 9L)
    B <- switch(sample.int(3L, 1L), NULL, fz_mat(n, sample.int(3L, 1L)), rnorm(n))
    list(args = list(fz_spd(n), B), ctx = list(p = n, npos = n))
  },
  eBIC_glasso_AB_cpp = function() {
    p <- fz_side()
    list(args = list(fz_spd(p), fz_spd(p), fz_spd(p), fz_spd(p),
                     runif(1, 5, 200), fz_pick(c(0, 0.5, 1))),
         ctx = list(p = p, npos = p * p))
  },
  eBIC_glasso_ABcol_cpp = function() {
    p <- fz_side()
    list(args = list(fz_sparse(p, 2L), fz_sparse(p, 2L), fz_spd(p), fz_spd(p),
                     sample.int(p * p, 1L), runif(1, 5, 200), 0.5),
         ctx = list(p = p, npos = p * p, len = p))
  },
  cdPathDtl = function() {
    p <- fz_side(4L, 6L)
    S1 <- fz_spd(p); S2 <- fz_spd(p)
    lmax <- max(abs(S1 - S2), 0.1)
    lam <- lmax * sort(runif(sample.int(4L, 1L), 0.05, 1.2), decreasing = TRUE)
    # no residual sums, weights given, or the criterion's weights by the
    # sample sizes
    icw <- switch(sample.int(3L, 1L), NULL, abs(fz_mat(p)), runif(2L, 2, 60))
    list(args = list(S1, S2, lam, fz_pick(c(TRUE, FALSE)), fz_pick(c(1e-6, 1e-3, 0.5)),
                     fz_pick(c(50L, 200L, 1L)), icw, fz_pick(c(0, 0, 1e-3, 5)),
                     fz_progress()),
         ctx = list(p = p, npos = p * p, len = length(lam)))
  },
  admmPathDtl = function() {
    p <- fz_side(4L, 6L)
    S1 <- fz_spd(p); S2 <- fz_spd(p)
    lmax <- max(abs(S1 - S2), 0.1)
    lam <- lmax * sort(runif(sample.int(4L, 1L), 0.05, 1.2), decreasing = TRUE)
    # no residual sums, weights given, or the criterion's weights by the
    # sample sizes
    icw <- switch(sample.int(3L, 1L), NULL, abs(fz_mat(p)), runif(2L, 2, 60))
    start <- if (runif(1) < 0.5) NULL else { m <- fz_mat(p); (m + t(m)) / 2 }
    list(args = list(S1, S2, lam, fz_pick(c(TRUE, FALSE)), fz_pick(c(1e-6, 1e-3, 0.5)),
                     fz_pick(c(50L, 200L, 1L)), icw, start, fz_pick(c(1, 0.01, 50)),
                     fz_pick(c(TRUE, FALSE)), fz_progress()),
         ctx = list(p = p, npos = p * p, len = length(lam)))
  },
  debias_entries = function() {
    p <- fz_side()
    m <- sample(0:5, 1L)
    n <- sample(2:6, 2L, replace = TRUE)
    data <- runif(1) < 0.6
    X <- if (data) lapply(n, function(k) fz_mat(k, p)) else list(NULL, NULL)
    # a symmetric estimate (the rank-two form) or not (the rows of M)
    D <- fz_mat(p)
    if (runif(1) < 0.5) D <- D + t(D)
    Th <- list(fz_spd(p), fz_spd(p))
    # sparse matrices of package Matrix for the estimates, now and then
    sparse <- runif(1) < 0.3
    if (sparse) {
      Th <- lapply(Th, fz_dgc)
      D <- fz_dgc(D)
    }
    S <- list(fz_spd(p), fz_spd(p), fz_mat(p))
    trunc <- fz_pick(c(0L, 0L, 1L, 2L, 2L * p))
    # from the data alone: no covariance matrices, no gradient
    if (data && runif(1) < 0.4) {
      S <- list(NULL, NULL, NULL)
      trunc <- 0L
      if (!sparse) D <- D + t(D)
    }
    list(args = list(Th[[1]], Th[[2]], S[[1]], S[[2]], D, S[[3]],
                     sample.int(p, m, TRUE), sample.int(p, m, TRUE),
                     as.double(n[1]), as.double(n[2]), trunc,
                     X[[1]], X[[2]], data && runif(1) < 0.5),
         ctx = list(p = p, npos = p, len = m, n = n))
  },
  cholPivots = function() {
    p <- fz_side()
    # positive definite, or a symmetric matrix that is not (NULL)
    A <- if (runif(1) < 0.7) fz_spd(p) else { m <- fz_mat(p); m + t(m) }
    list(args = list(A), ctx = list(p = p, npos = p * p))
  },
  bootMaxima = function() {
    N <- fz_side()
    B <- fz_side()
    m <- sample(0:9, 1L)
    S <- fz_mat(N, m)
    if (m > 0 && runif(1) < 0.3) S[sample.int(N * m, 1L)] <- fz_pick(c(NA, NaN, Inf))
    sc <- sqrt(colSums(S^2))
    if (m > 0 && runif(1) < 0.3) sc[sample.int(m, 1L)] <- fz_pick(c(0, NaN, Inf, -1))
    list(args = list(fz_mat(N, B), S, sc), ctx = list(p = N, npos = m, len = m))
  },
  bootMaximaT = function() {
    n1 <- fz_side()
    n2 <- fz_side()
    B <- fz_side()
    m <- sample(0:9, 1L)
    S <- fz_mat(n1 + n2, m)
    if (m > 0 && runif(1) < 0.3) S[sample.int((n1 + n2) * m, 1L)] <- fz_pick(c(NA, NaN, Inf))
    # resample counts, or any finite weights (a variance may then be negative)
    E <- if (runif(1) < 0.7) {
      rbind(stats::rmultinom(B, n1, rep(1, n1)), stats::rmultinom(B, n2, rep(1, n2))) + 0
    } else fz_mat(n1 + n2, B)
    list(args = list(E, S, fz_pick(list(n1, as.integer(n1)))),
         ctx = list(p = n1 + n2, npos = n1 + n2, len = m))
  },
  lowRankPrepare = function() {
    p <- fz_side(4L, 6L)
    n <- sample(1:6, 2L, replace = TRUE)
    list(args = list(fz_mat(n[1], p), fz_mat(n[2], p),
                     if (runif(1) < 0.5) NULL else as.double(n)),
         ctx = list(p = p, npos = p * (p + 1) / 2, len = 2L))
  },
  lowRankPathDtl = function() {
    p <- fz_side(4L, 6L)
    n <- sample(1:6, 2L, replace = TRUE)
    Z1 <- fz_mat(n[1], p); Z2 <- fz_mat(n[2], p)
    lmax <- max(abs(crossprod(Z1) - crossprod(Z2)), 0.1)
    lam <- lmax * sort(runif(sample.int(4L, 1L), 0.05, 1.2), decreasing = TRUE)
    # no weights, packed weights, or the sample sizes (weights in the checks)
    icw <- switch(sample.int(3L, 1L), NULL, runif(p * (p + 1) / 2), as.double(n))
    list(args = list(Z1, Z2, lam, fz_pick(c(1e-6, 1e-3, 0.5)), fz_pick(c(1, 10, 50)),
                     icw, fz_pick(c(TRUE, FALSE)), fz_pick(c(1e9, 2, 3)),
                     fz_progress()),
         ctx = list(p = p, npos = p * (p + 1) / 2, len = length(lam)))
  },
  glassoEbicPath = function() {
    p <- fz_side()
    n <- sample(2:12, 1L)
    x <- fz_mat(n, p)
    x <- x - rep(colMeans(x), each = n)
    x[, colSums(x^2) == 0] <- rnorm(n)   # no constant column
    data <- runif(1) < 0.4
    S <- if (!data) {
      if (runif(1) < 0.5) crossprod(x) / (n - 1) else fz_spd(p)
    }
    nrho <- sample(1:6, 1L)
    f <- exp(seq(0, log(fz_pick(c(0.05, 0.5, 1))), length.out = nrho))
    budget <- function() as.double(fz_pick(c(0, 0, 1, 2, p, 3 * p)))
    tick <- fz_pick(list(NULL, NULL, function(...) NULL, function(amount = 1) amount))
    list(args = list(S, if (data) x, as.double(n), fz_pick(c(0, 0.5, 1)), f,
                     fz_pick(c(TRUE, FALSE)), fz_pick(c(TRUE, FALSE)), budget(),
                     budget(), budget(), tick),
         ctx = list(p = p, npos = p, len = nrho, n = c(n, n)))
  },
  falseEdgeCounts = function() {
    p <- fz_side(4L, 7L)
    n <- sample(2:6, 2L, replace = TRUE)
    # covariance matrices, data or both
    form <- sample.int(3L, 1L)
    X <- lapply(n, function(k) fz_mat(k, p))
    S <- lapply(X, function(x) crossprod(x) / (nrow(x) - 1))
    lam <- sort(runif(sample.int(4L, 1L), 0.05, 2), decreasing = TRUE)
    at <- sample.int(length(lam), sample(0:length(lam), 1L))
    D <- fz_mat(p)
    D[lower.tri(D)] <- 0
    nz <- which(D != 0, arr.ind = TRUE)
    pens <- if (length(at)) rep_len(at, nrow(nz)) else integer(0)
    if (!length(at)) nz <- nz[0, , drop = FALSE]
    list(args = list(if (form != 2L) S[[1]], if (form != 2L) S[[2]],
                     if (form != 1L) X[[1]], if (form != 1L) X[[2]],
                     runif(p, 0.5, 2), as.double(n), lam, as.integer(at),
                     as.integer(nz[, 1]), as.integer(nz[, 2]), D[nz], as.integer(pens)),
         ctx = list(p = p, npos = p, len = nrow(nz), n = n))
  },
  scaledCovPair = function() {
    p <- fz_side()
    list(args = list(fz_mat(p), fz_mat(p), runif(p, 0.5, 2), runif(1, 0.1, 10)),
         ctx = list(p = p, npos = p, len = p))
  },
  covCheck = function() {
    p <- fz_side()
    # a covariance matrix of full or low rank, symmetric or off by a
    # rounding, or any square matrix; the symmetry figures alone or with
    # the factorisation
    S <- switch(sample.int(3L, 1L),
                fz_spd(p),
                { x <- fz_mat(sample(1:4, 1L), p); crossprod(x) },
                fz_mat(p))
    if (runif(1) < 0.3) S[1L] <- S[1L] * (1 + 1e-15)
    tol <- if (runif(1) < 0.3) NULL else fz_pick(c(0, 1e-12, 1e-8, 0.5))
    list(args = list(S, tol), ctx = list(p = p, npos = p * p, len = p))
  },
  denseProduct = function() {
    # any shapes that conform, empty sides included
    k <- fz_side() - (runif(1) < 0.1)
    list(args = list(fz_mat(fz_side() - (runif(1) < 0.1), k), fz_mat(k, fz_side() - (runif(1) < 0.1))),
         ctx = list(p = max(1L, k), npos = k, len = k))
  },
  make_v_hats = function() {
    p <- fz_side()
    idx <- as.numeric(sample.int(p * p, sample(0:4, 1L), replace = TRUE))
    list(args = list(fz_spd(p), fz_spd(p), fz_pick(c("AB", "ABBA/2", "AB", "ABBA/2", "BA")),
                     idx),
         ctx = list(p = p, npos = p * p, len = length(idx)))
  }
)

fz_valid_call <- function(name) {
  switch(name,
    callCdtl = fz_valid$callCdtl(),
    V_ij = fz_valid$V_ij(),
    V_ij_f0pi = fz_valid$V_ij_f0pi(),
    symmM_ij = fz_valid$M(FALSE),
    s1LeftM_ij = , s1RightM_ij = fz_valid$M(TRUE),
    symmMVMt_ij_fast = fz_valid$MVMt(TRUE, FALSE),
    symmMVMt_ij_fast_f0pi = fz_valid$MVMt(FALSE, FALSE),
    s1LeftMVMt_ij_fast = , s1RightMVMt_ij_fast = fz_valid$MVMt(TRUE, TRUE),
    s1LeftMVMt_ij_fast_f0pi = , s1RightMVMt_ij_fast_f0pi = fz_valid$MVMt(FALSE, TRUE),
    symmAsymVar_fast = , s1LeftAsymVar_fast = , s1RightAsymVar_fast = fz_valid$AsymVar(TRUE),
    symmAsymVar_fast_f0pi = , s1LeftAsymVar_fast_f0pi = ,
    s1RightAsymVar_fast_f0pi = fz_valid$AsymVar(FALSE),
    kronABx = , kronABBAx = fz_valid$kron(),
    solveCpp = fz_valid$solveCpp(),
    eBIC_glasso_AB_cpp = fz_valid$eBIC_glasso_AB_cpp(),
    eBIC_glasso_ABcol_cpp = fz_valid$eBIC_glasso_ABcol_cpp(),
    make_v_hats = fz_valid$make_v_hats(),
    cdPathDtl = fz_valid$cdPathDtl(),
    admmPathDtl = fz_valid$admmPathDtl(),
    debias_entries = fz_valid$debias_entries(),
    cholPivots = fz_valid$cholPivots(),
    bootMaxima = fz_valid$bootMaxima(),
    lowRankPrepare = fz_valid$lowRankPrepare(),
    lowRankPathDtl = fz_valid$lowRankPathDtl(),
    falseEdgeCounts = fz_valid$falseEdgeCounts(),
    scaledCovPair = fz_valid$scaledCovPair(),
    covCheck = fz_valid$covCheck(),
    denseProduct = fz_valid$denseProduct(),
    bootMaximaT = fz_valid$bootMaximaT(),
    glassoEbicPath = fz_valid$glassoEbicPath(),
    NULL)
}

# ---- spoilers ------------------------------------------------------------------

fz_closure <- function(x) x
environment(fz_closure) <- baseenv()

# Objects of every R type, none of them what any argument expects.
fz_junk <- list(
  function(c) NULL, function(c) TRUE, function(c) NA, function(c) 1L,
  function(c) 2.5, function(c) 1 + 2i, function(c) "a", function(c) character(0),
  function(c) list(), function(c) list(1, 2), function(c) as.raw(c(1, 2)),
  function(c) data.frame(a = 1:2, b = c(0.5, 1)), function(c) integer(0),
  function(c) numeric(0), function(c) new.env(), function(c) quote(x),
  function(c) quote(f(x)), function(c) expression(1), function(c) fz_closure,
  function(c) factor("a"), function(c) as.pairlist(list(a = 1)),
  function(c) sum, function(c) globalenv(), function(c) methods::new("externalptr"),
  function(c) structure(list(1), class = "foo"), function(c) 1e308,
  function(c) NA_character_, function(c) Sys.Date()
)

fz_bigsides <- c(46340, 46341, 65536, 1073741824, 2147483647)

# Matrices: wrong sides, shapes, types and values; empty matrices with a
# huge side (p^2 and 2p overflow 32 bits without any storage).
fz_mat_spoil <- list(
  function(c) fz_mat(max(0L, c$p + sample(c(-2L, -1L, 1L, 2L), 1L))),
  function(c) fz_dgc(fz_mat(max(1L, c$p + sample(c(-1L, 0L, 1L), 1L)))),
  function(c) { m <- fz_dgc(fz_spd(c$p)); if (length(m@i) > 1) m@i <- rev(m@i); m },
  function(c) { m <- fz_dgc(fz_spd(c$p)); m@x[1] <- fz_pick(c(NA, NaN, Inf)); m },
  function(c) fz_mat(c$p, c$p + 1L), function(c) fz_mat(c$p + 1L, c$p),
  function(c) fz_mat(1L, sample.int(6L, 1L)), function(c) fz_mat(sample.int(6L, 1L), 1L),
  function(c) matrix(numeric(0), 0, 0),
  function(c) matrix(numeric(0), 0, sample.int(5L, 1L)),
  function(c) matrix(numeric(0), sample.int(5L, 1L), 0),
  function(c) matrix(numeric(0), fz_pick(fz_bigsides), 0),
  function(c) matrix(numeric(0), 0, fz_pick(fz_bigsides)),
  function(c) array(rnorm(2 * c$p^2), c(c$p, c$p, 2)),
  function(c) array(rnorm(c$p^2), c(c$p, c$p, 1)),
  function(c) array(numeric(0), c(fz_pick(fz_bigsides), 0, 2)),
  function(c) rnorm(c$p * c$p), function(c) rnorm(c$p), function(c) rnorm(1),
  function(c) matrix(sample.int(9L, c$p^2, TRUE), c$p),
  function(c) matrix(runif(c$p^2) < 0.5, c$p),
  function(c) matrix(complex(real = rnorm(c$p^2)), c$p),
  function(c) matrix(as.raw(sample.int(255L, c$p^2, TRUE)), c$p),
  function(c) matrix(letters[seq_len(c$p^2) %% 26 + 1], c$p),
  function(c) { m <- fz_mat(c$p); m[sample.int(length(m), 1L)] <-
                  fz_pick(c(NA, NaN, Inf, -Inf, 1e308, -0)); m },
  function(c) matrix(fz_pick(c(NA, NaN, Inf, -Inf)), c$p, c$p),
  function(c) as.data.frame(fz_mat(c$p)),
  function(c) { m <- fz_mat(c$p); dimnames(m) <- list(NULL, letters[seq_len(c$p)]); m },
  function(c) structure(fz_mat(c$p), class = "foo"),
  function(c) fz_mat(c$p + sample.int(3L, 1L)),
  function(c) fz_mat(sample.int(8L, 1L), sample.int(8L, 1L))
)

fz_int_edges <- function(n) {
  c(n - 1, n, n + 1, -1, -n, 2 * n, 4 * n, 4 * n - 1, 46340, 46341, 65536,
    2147483647, -2147483647, 2147483646, 1073741824)
}

# Positions (0-based) on and beyond every edge, and values that are not
# integers at all.
fz_pos_spoil <- list(
  function(c) as.integer(fz_pick(fz_int_edges(c$npos))),
  function(c) as.integer(fz_pick(fz_int_edges(c$npos))),
  function(c) fz_pick(list(NA_integer_, NA_real_, NaN, Inf, -Inf, 1e10, -1e10, 2^31,
                           -2^31, 2.9, -0.5, TRUE, FALSE, as.raw(255), 1 + 0i,
                           c(1L, 2L), integer(0), "1")),
  function(c) as.numeric(c$npos) - 0.5
)

fz_cnt_spoil <- list(
  function(c) fz_pick(list(2147483647L, 2147483646L, -2147483647L, 1073741824L,
                           NA_integer_, NA_real_, NaN, Inf, -Inf, 1e10, 2^31, 2.9,
                           -1L, 0L, TRUE, c(1L, 2L), integer(0), "3")),
  function(c) as.integer(fz_pick(c(2 * c$p - 2, 2 * c$p - 1, 2 * c$p, 4 * c$p, c$npos)))
)

fz_col_spoil <- list(
  function(c) as.integer(fz_pick(c(0, -1, c$npos, c$npos + 1, 2147483647, -2147483647,
                                   46341, 1))),
  function(c) fz_pick(list(NA_integer_, NA_real_, NaN, Inf, 1e10, 2^31, 0.5, TRUE, "1"))
)

fz_dbl_spoil <- list(
  function(c) fz_pick(list(0, -0, -1, 1, NA_real_, NaN, Inf, -Inf, 1e308, -1e308,
                           5e-324, 1e-300, .Machine$double.xmax, TRUE, NA, 1L,
                           NA_integer_, 2i, as.raw(1), c(1, 2), numeric(0), "1"))
)

fz_flag_spoil <- list(
  function(c) fz_pick(list(NA, TRUE, FALSE, 0, 2, NaN, NA_integer_, as.raw(0),
                           0i, c(TRUE, FALSE), logical(0), "TRUE"))
)

fz_type_spoil <- list(
  function(c) fz_pick(list("S1", "S2", "AB", "ABBA/2", "", "s1", "S1 ", " S1", "S3",
                           "ab", "ABBA/2 ", "ABBA", "ABBA/22", "BA", "S", "NA",
                           NA_character_, "\u015e1", "S1\u00e9")),
  function(c) strrep(fz_pick(c("S1", "x", "AB")), fz_pick(c(100, 1e4, 1e6))),
  function(c) fz_pick(list(c("S1", "S2"), character(0), 1, NULL, factor("S1"),
                           as.raw(0x53), TRUE, list("S1")))
)

# Vectors: wrong lengths, non-finite and huge entries, other types,
# nonzeros placed beyond the positions of the matrices.
fz_vec_spoil <- list(
  function(c) fz_sparse(max(0L, c$len + sample(c(-1L, 1L, 2L), 1L))),
  function(c) numeric(0),
  function(c) fz_sparse(sample.int(60L, 1L), 5L),
  function(c) { x <- numeric(max(c$len, 1L) + sample.int(40L, 1L)); x[length(x)] <- 1; x },
  function(c) numeric(c$len),
  function(c) { x <- fz_sparse(c$len); if (length(x)) x[sample.int(length(x), 1L)] <-
                  fz_pick(c(NA, NaN, Inf, -Inf, 1e308, -0)); x },
  function(c) rep(fz_pick(c(NA, NaN, Inf, 1e308)), c$len),
  function(c) as.integer(fz_sparse(c$len) != 0),
  function(c) fz_sparse(c$len) != 0,
  function(c) complex(real = fz_sparse(c$len)),
  function(c) as.raw(fz_sparse(c$len) != 0),
  function(c) as.character(fz_sparse(c$len)),
  function(c) as.list(fz_sparse(c$len)),
  function(c) matrix(fz_sparse(c$len), 1),
  function(c) array(fz_sparse(2L * c$len), c(c$len, 1, 2)),
  function(c) rnorm(c$len),
  function(c) rep(1, 5000)
)

# 1-based positions of make_v_hats.
fz_idx_spoil <- list(
  function(c) fz_pick(list(0, -1, c$npos + 1, c$npos + 0.5, NaN, NA, Inf, -Inf, 1e10,
                           -1e10, 2^31, 2^31 + 1, -2^31, 2.9, 0.5, 0.1, 1e300, -0.5,
                           2147483647, 2147483648)),
  function(c) c(1, fz_pick(c(0, NaN, c$npos + 1, -5, 1e9))),
  function(c) as.numeric(sample.int(max(c$npos, 1L), 200L, TRUE)),
  function(c) 1L, function(c) TRUE, function(c) numeric(0), function(c) rep(1, 1000)
)

# 1-based entry indices of debias_entries (rows, cols).
fz_ent_spoil <- list(
  function(c) c(sample.int(c$p, 1L), fz_pick(list(0L, -1L, c$p + 1L, NA_integer_, 2147483647L,
                                                    -2147483647L))),
  function(c) fz_pick(list(integer(0), 1L, as.double(sample.int(c$p, 2L, TRUE)), 1.5, NA,
                           TRUE, "1", factor("1"), list(1L), rep(1L, 5000L))),
  function(c) sample.int(c$p, c$len + 1L, TRUE)
)

# Centred data matrices: wrong widths and heights, other types, NULL,
# non-finite values, a count different from the sample size.
fz_data_spoil <- list(
  function(c) NULL,
  function(c) fz_mat(sample.int(6L, 1L), c$p + fz_pick(c(-1L, 1L))),
  function(c) fz_mat(fz_pick(c(0L, 1L, 7L, 40L)), c$p),
  function(c) matrix(numeric(0), 0, c$p),
  function(c) matrix(numeric(0), fz_pick(fz_bigsides), 0),
  function(c) rnorm(c$p * 3L),
  function(c) { m <- fz_mat(c$n[1], c$p); m[1] <- fz_pick(c(NA, NaN, Inf)); m },
  function(c) matrix(1L, c$n[1], c$p)
)

fz_rhs_spoil <- list(
  function(c) fz_mat(c$p + 1L, 1L), function(c) rnorm(c$p + 1L),
  function(c) matrix(numeric(0), c$p, 0), function(c) matrix(numeric(0), 0, 0),
  function(c) fz_mat(c$p, 0L), function(c) matrix(1L, c$p, 1L),
  function(c) fz_mat(c$p, 40L), function(c) rep(NaN, c$p),
  function(c) matrix(numeric(0), fz_pick(fz_bigsides), 0)
)

# The solver reads its matrices as vectors of at least p^2 doubles and its
# scalars as first elements.
fz_sv_spoil <- list(
  function(c) rnorm(max(0L, c$npos - 1L)), function(c) numeric(0),
  function(c) matrix(1L, c$p, c$p), function(c) rep(NaN, c$npos),
  function(c) rep(Inf, c$npos), function(c) fz_mat(c$p + 1L),
  function(c) as.character(rnorm(c$npos)), function(c) as.list(rnorm(c$npos)),
  function(c) c(TRUE, FALSE)[seq_len(c$npos) %% 2 + 1],
  function(c) complex(real = rnorm(c$npos))
)

fz_sint_spoil <- list(
  function(c) fz_pick(list(0L, -1L, NA_integer_, NA_real_, NaN, 46341L, 65536L,
                           2147483647L, -2147483647L, 1e10, 2.9, 0.5, integer(0),
                           c$p + 1L, c$p + 2L, 100L, "2", TRUE, NULL, list(2L)))
)

fz_sdbl_spoil <- list(
  function(c) fz_pick(list(0, -1, NaN, NA_real_, Inf, -Inf, 1e308, -1e-300, numeric(0),
                           "1e-4", NULL, TRUE, 1L, list(0.1)))
)

# Penalties of the path: none, zero, negative, non-finite, other types.
fz_lam_spoil <- list(
  function(c) fz_pick(list(numeric(0), 0, -1, c(1, 0), c(0.5, NaN), NA_real_, Inf,
                           c(1, -Inf), 1L, TRUE, "0.1", list(0.1), 5e-324, 1e308,
                           matrix(0.1, 2, 2), rep(0.1, 200))),
  function(c) rev(seq(0.01, 1, length.out = 5))
)

# Weights of the residual sum: NULL is valid, so spoil towards the rest;
# the paths also take two sample sizes there, so sizes out of range too.
fz_wmat_spoil <- c(fz_mat_spoil, list(
  function(c) NULL,
  function(c) fz_pick(list(c(0, 5), c(-1, 5), c(NaN, 5), c(5, Inf), c(5, NA_real_),
                           c(5, 5, 5), c(5L, 5L)))))

# Data of the graphical-lasso tuning (given in place of a covariance
# matrix): the data spoilers, a column of zeros, and data for another p.
fz_gdata_spoil <- c(fz_data_spoil, list(
  function(c) { m <- fz_mat(c$n[1], c$p); m[, 1] <- 0; m },
  function(c) fz_mat(c$n[1] + 1L, c$p + 1L)
))

# Progress functions: not functions, and functions that fail or take no
# argument (their errors end the tuning with an R error).
fz_tick_spoil <- list(
  function(c) fz_pick(list(1, "tick", TRUE, list(1), quote(f), sum)),
  function(c) function(...) stop("a failing progress handler"),
  function(c) function() NULL
)

fz_spoilers <- list(lam = fz_lam_spoil, wmat = fz_wmat_spoil, mat = fz_mat_spoil, pos = fz_pos_spoil, cnt = fz_cnt_spoil,
                    col = fz_col_spoil, dbl = fz_dbl_spoil, flag = fz_flag_spoil,
                    type = fz_type_spoil, vec = fz_vec_spoil, idx = fz_idx_spoil,
                    rhs = fz_rhs_spoil, ent = fz_ent_spoil, data = fz_data_spoil, sv = fz_sv_spoil, sint = fz_sint_spoil,
                    sdbl = fz_sdbl_spoil, gdata = fz_gdata_spoil, tick = fz_tick_spoil)

fz_spoil <- function(role, ctx) {
  pool <- if (runif(1) < 0.2 || is.null(fz_spoilers[[role]])) fz_junk
          else fz_spoilers[[role]]
  fz_pick(pool)(ctx)
}

# ---- one call ---------------------------------------------------------------------

fz_call_seed <- function(seed, k) as.integer((seed * 1000003 + k) %% 2147483647)

# Call k of the run with this seed, over these routines: its routine, its
# arguments and which of them were spoiled. nparams: routine -> arg count.
fz_make_call <- function(seed, k, routines, nparams) {
  set.seed(fz_call_seed(seed, k))
  name <- routines[[sample.int(length(routines), 1L)]]
  n <- nparams[[name]]
  roles <- fz_roles[[name]]
  if (is.null(roles) || length(roles) != n) {
    # No generator fits the registered routine: pure junk of the right count.
    args <- lapply(seq_len(n), function(i) fz_pick(fz_junk)(list(p = 2L, npos = 4L, len = 4L)))
    return(list(name = name, args = args, spoiled = seq_len(n)))
  }
  v <- fz_valid_call(name)
  args <- v$args
  ctx <- v$ctx
  if (is.null(ctx$len)) ctx$len <- ctx$npos
  nspoil <- sample(0:3, 1L, prob = c(0.12, 0.6, 0.2, 0.08))
  spoiled <- sort(sample.int(n, min(n, nspoil)))
  for (i in spoiled) {
    x <- fz_spoil(roles[i], ctx)
    args[i] <- list(x)          # keeps a NULL in place
  }
  # The solver's output argument may be its initial estimate itself.
  alias <- name == "callCdtl" && runif(1) < 0.05
  list(name = name, args = args, spoiled = spoiled, alias = alias)
}

# ---- checking one call --------------------------------------------------------------

fz_copy <- function(x) {
  if (is.environment(x) || is.function(x) || typeof(x) == "externalptr") x
  else unserialize(serialize(x, NULL))
}

fz_result_ok <- function(kind, r, args) {
  switch(kind,
    null = is.null(r),
    scalar = is.double(r) && length(r) == 1L && is.null(attributes(r)),
    vector = is.double(r) && is.null(attributes(r)),
    pivots = is.null(r) || (is.double(r) && is.null(attributes(r)) && all(r > 0) &&
                            length(r) == NROW(args[[1]])),
    boot = is.double(r) && is.null(attributes(r)) && length(r) == NCOL(args[[1]]) &&
      all(is.finite(r) & r >= 0),
    matrix = is.double(r) && is.matrix(r) && length(dim(r)) == 2L,
    cdpath = is.list(r) && identical(names(r), c("i", "j", "k", "x", "kkt", "resid",
                                                 "sweeps", "moves", "passes", "work",
                                                 "converged")),
    admmpath = is.list(r) && identical(names(r), c("i", "j", "k", "x", "kkt", "resid",
                                                   "sweeps", "passes", "converged", "rho")) &&
      all(r$i <= r$j) &&
      # every penalty, or with stop_short (argument 10) those up to the
      # first one flagged, which ends the path
      (if (isTRUE(args[[10]]) && length(r$kkt) < length(args[[3]])) {
        length(r$kkt) >= 1L && !r$converged[length(r$kkt)] &&
          all(r$converged[-length(r$kkt)])
      } else length(r$kkt) == length(args[[3]])),
    lrprep = is.list(r) && identical(names(r), c("lambda_max", "icw")) &&
      is.double(r$lambda_max) && length(r$lambda_max) == 1L && r$lambda_max >= 0 &&
      (is.null(r$icw) || (is.double(r$icw) && all(r$icw >= 0))),
    lrpath = is.list(r) && identical(names(r), c("i", "j", "k", "x", "kkt", "resid",
                                                 "sweeps", "moves", "passes", "vars",
                                                 "status", "converged")) &&
      all(r$i <= r$j) && length(r$kkt) >= 1L && length(r$kkt) <= length(args[[3]]) &&
      all(r$status %in% 0:2),
    scaledpair = is.list(r) && identical(names(r), c("A1", "A2", "diff")) &&
      is.matrix(r$A1) && is.matrix(r$A2) && identical(dim(r$A1), dim(args[[1]])) &&
      identical(dim(r$A2), dim(args[[1]])) && isSymmetric(unname(r$A1), tol = 0) &&
      isSymmetric(unname(r$A2), tol = 0) && length(r$diff) == 1L && r$diff >= 0,
    # R's product to rounding, where the sums of absolute products do not
    # overflow (beyond, the order of the sums decides between Inf and NaN)
    product = is.double(r) && is.matrix(r) &&
      identical(dim(r), c(NROW(args[[1]]), NCOL(args[[2]]))) && {
        bound <- abs(args[[1]]) %*% abs(args[[2]])
        ok <- is.finite(bound)
        all(abs(r[ok] - (args[[1]] %*% args[[2]])[ok]) <= 1e-10 * (1 + bound[ok]))
      },
    covcheck = is.list(r) && identical(names(r), c("asym", "top", "exact", "rank", "worst", "low")) &&
      all(vapply(r, length, 1L) == 1L) && is.logical(r$exact) && !is.na(r$exact) &&
      r$asym >= 0 && r$top >= r$asym / 2 &&
      (if (is.null(args[[2]])) is.na(r$rank) else
        r$rank >= 0 && r$rank <= NROW(args[[1]]) && r$worst >= 0),
    fecount = is.list(r) && identical(names(r), c("zero", "at")) && is.double(r$zero) &&
      is.double(r$at) && length(r$zero) == length(args[[7]]) &&
      length(r$at) == length(args[[8]]) && all(r$zero >= 0) && all(r$at >= 0),
    glasso = is.list(r) && identical(names(r), c("i", "j", "x", "rho", "ebic", "found",
                                                 "collinear", "end", "exact_from", "grid")) &&
      length(r$i) == length(r$j) && length(r$x) == length(r$i) && all(r$i <= r$j) &&
      is.double(r$x) && r$end %in% 0:3 && is.list(r$grid) &&
      length(unique(lengths(r$grid))) == 1L,
    debias = is.list(r) && identical(names(r), c("debiased", "var_gauss", "var_emp", "scores", "work")) &&
      is.double(r$work) && length(r$work) == 1L && r$work >= 0 &&
      is.double(r$debiased) && is.double(r$var_gauss) &&
      length(r$var_gauss) == length(r$debiased) &&
      (is.null(r$var_emp) || (is.double(r$var_emp) && length(r$var_emp) == length(r$debiased))) &&
      (is.null(r$scores) || (is.double(r$scores) && is.matrix(r$scores) &&
                             ncol(r$scores) == length(r$debiased))))
}

fz_template <- function(msg) {
  # numbers, but not the digits of names such as s1LeftM_ij or p^2
  msg <- gsub("(?<![A-Za-z_^0-9])-?[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?", "N", msg, perl = TRUE)
  substr(msg, 1L, 300L)
}

# Make one call: returns list(status = "ok" | "error" | "violation",
# cls, msg, what, secs). Arguments the routine only reads must come back
# unchanged; the solver writes argument 2 (and 1 when they are one object).
fz_run_call <- function(call, fn) {
  args <- call$args
  writes <- integer(0)
  if (call$name == "callCdtl") {
    # The solver writes into argument 2: give it a fresh object, never a
    # constant of this file; aliased with argument 1 when the call says so.
    args[2] <- list(fz_copy(args[[2]]))  # [2] <- list(): keeps a NULL
    writes <- 2L
    if (isTRUE(call$alias)) { args[1] <- args[2]; writes <- 1:2 }
  }
  snap <- lapply(args, fz_copy)
  nwarn <- 0L
  t0 <- proc.time()[[3]]
  out <- tryCatch(
    withCallingHandlers(
      list(status = "ok", value = do.call(.Call, c(list(fn), args), quote = TRUE)),
      warning = function(w) { nwarn <<- nwarn + 1L; invokeRestart("muffleWarning") }),
    error = function(e) list(status = "error", cls = class(e)[1L],
                             msg = conditionMessage(e),
                             chain = paste(tail(class(e), 3L), collapse = "/")))
  out$secs <- proc.time()[[3]] - t0
  out$nwarn <- nwarn
  what <- character(0)
  if (out$status == "ok" && !fz_result_ok(fz_result_kind(call$name), out$value, args))
    what <- c(what, sprintf("result of the wrong kind: %s of length %d%s",
                            typeof(out$value), length(out$value),
                            if (is.null(attributes(out$value))) ""
                            else paste0(" with attributes ",
                                        paste(names(attributes(out$value)), collapse = ","))))
  if (out$status == "ok" && call$name %in% c("kronABx", "kronABBAx") &&
      is.double(out$value) && length(out$value) != length(args[[3]]))
    what <- c(what, "result length differs from the length of 'x'")
  if (out$status == "error" && grepl("bad_alloc|cannot allocate|unknown reason",
                                     paste(out$cls, out$msg)))
    what <- c(what, sprintf("allocation failure or unknown exception: %s", out$msg))
  if (out$status == "error" && grepl("Incorrect number of arguments", out$msg, fixed = TRUE))
    what <- c(what, sprintf("the harness made a call with the wrong argument count: %s", out$msg))
  for (i in setdiff(seq_along(args), writes))
    if (!identical(args[[i]], snap[[i]]))
      what <- c(what, sprintf("argument %d was modified", i))
  if (length(what)) {
    out$status <- "violation"
    out$what <- paste(what, collapse = "; ")
  }
  out$value <- NULL
  out
}

# ---- child: one batch ---------------------------------------------------------------

fz_registered <- function() {
  reg <- getDLLRegisteredRoutines("mavrek")$.Call
  nm <- sub("^_mavrek_", "", vapply(reg, function(r) r$name, ""))
  np <- vapply(reg, function(r) as.integer(r$numParameters), 0L)
  list(names = nm, nparams = stats::setNames(as.list(np), nm), info = stats::setNames(reg, nm))
}

fz_child <- function(o) {
  if (nzchar(o$lib)) .libPaths(c(o$lib, .libPaths()))
  suppressPackageStartupMessages(loadNamespace("mavrek"))
  reg <- fz_registered()
  routines <- strsplit(o$routines, ",", fixed = TRUE)[[1]]
  log <- file(o$log, open = "w")
  stats <- list(calls = 0L, warnings = 0L)
  per <- list()
  msgs <- new.env(hash = TRUE)      # template -> c(count, class, example)
  raw <- new.env(hash = TRUE)       # distinct raw messages
  violations <- list()
  slow <- list()
  for (k in seq.int(o$from, o$to)) {
    call <- fz_make_call(o$seed, k, routines, reg$nparams)
    writeLines(sprintf("%d %s", k, call$name), log)
    flush(log)
    # A deliberate crash at call k, to test the harness itself.
    if (k == o$inject_crash) tools::pskill(Sys.getpid(), 11L)  # SIGSEGV
    r <- fz_run_call(call, reg$info[[call$name]])
    stats$calls <- stats$calls + 1L
    stats$warnings <- stats$warnings + r$nwarn
    pr <- per[[call$name]]
    if (is.null(pr)) pr <- c(calls = 0, ok = 0, error = 0, violation = 0, max_secs = 0)
    pr["calls"] <- pr["calls"] + 1
    pr[r$status] <- pr[r$status] + 1
    pr["max_secs"] <- max(pr["max_secs"], r$secs)
    per[[call$name]] <- pr
    if (!is.null(r$msg)) {
      key <- paste(r$cls, fz_template(r$msg), sep = "\r")
      old <- msgs[[key]]
      msgs[[key]] <- if (is.null(old)) list(n = 1L, example = r$msg, chain = r$chain,
                                            routines = call$name)
                     else { old$n <- old$n + 1L
                            old$routines <- union(old$routines, call$name); old }
      raw[[paste(r$cls, r$msg)]] <- TRUE
    }
    if (r$status == "violation")
      violations[[length(violations) + 1L]] <- list(k = k, name = call$name, what = r$what)
    if (r$secs > 2)
      slow[[length(slow) + 1L]] <- list(k = k, name = call$name, secs = r$secs)
  }
  writeLines("done", log)
  close(log)
  res <- list(stats = stats, per = per, msgs = as.list(msgs), raw = ls(raw, all.names = TRUE),
              violations = violations, slow = slow)
  saveRDS(res, o$result)
  invisible(res)
}

# ---- parent ---------------------------------------------------------------------------

fz_opts <- function(argv) {
  o <- list(calls = 2000, seed = 1, batch = 1000, routines = "", lib = "", out = "",
            timeout = 900, mem_limit_mb = NA, quiet = FALSE, child = FALSE, replay = "",
            from = 1, to = 0, log = "", result = "", inject_crash = 0)
  i <- 1L
  while (i <= length(argv)) {
    a <- argv[[i]]
    key <- gsub("-", "_", sub("^--", "", a))
    if (key %in% c("quiet", "child")) { o[[key]] <- TRUE; i <- i + 1L; next }
    if (!key %in% names(o) || i == length(argv)) stop("unknown or incomplete option: ", a)
    val <- argv[[i + 1L]]
    o[[key]] <- if (is.numeric(o[[key]]) || key == "mem_limit_mb") as.numeric(val) else val
    i <- i + 2L
  }
  if (is.na(o$mem_limit_mb))
    o$mem_limit_mb <- if (grepl("asan", Sys.getenv("LD_PRELOAD"))) 0 else 8192
  o
}

fz_self <- function() {
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) normalizePath(sub("^--file=", "", f[[1]]))
  else system.file("fuzz", "fuzz.R", package = "mavrek")
}

# Run one child over calls from..to; returns its exit status.
fz_spawn <- function(o, from, to, log, result, errfile) {
  rscript <- file.path(R.home("bin"), "Rscript")
  args <- c("--vanilla", shQuote(fz_self()), "--child", "--seed", o$seed, "--from", from,
            "--to", to, "--routines", shQuote(o$routines), "--lib", shQuote(o$lib),
            "--log", shQuote(log), "--result", shQuote(result),
            "--inject-crash", o$inject_crash)
  cmd <- paste(shQuote(rscript), paste(args, collapse = " "))
  if (o$mem_limit_mb > 0)
    cmd <- sprintf("ulimit -v %d; exec %s", as.integer(o$mem_limit_mb * 1024), cmd)
  unlink(c(log, result))
  st <- suppressWarnings(system2("/bin/sh", c("-c", shQuote(cmd)), stdout = errfile,
                                 stderr = errfile, timeout = o$timeout))
  if (is.null(st)) st <- 0L
  st
}

# The start and the end of a crashed child's output (a sanitizer report
# comes first, R's traceback last).
fz_tail <- function(f) {
  l <- if (file.exists(f)) readLines(f, warn = FALSE) else character(0)
  if (length(l) > 60L) l <- c(head(l, 40L), "  [...]", tail(l, 20L))
  paste(l, collapse = "\n")
}

fz_last_logged <- function(log) {
  if (!file.exists(log)) return(NULL)
  l <- readLines(log, warn = FALSE)
  l <- l[l != "done"]
  if (!length(l)) return(NULL)
  as.integer(strsplit(l[[length(l)]], " ", fixed = TRUE)[[1]][1])
}

fz_describe <- function(call, width = 120L) {
  d <- vapply(call$args, function(a) {
    s <- paste(deparse(a, width.cutoff = 60L, nlines = 3L), collapse = " ")
    if (nchar(s) > width) paste0(substr(s, 1L, width), " ...") else s
  }, "")
  paste0(".Call(\"_mavrek_", call$name, "\",\n    ", paste(d, collapse = ",\n    "), ")")
}

fz_parent <- function(o) {
  t_start <- proc.time()[[3]]
  if (!nzchar(o$lib)) {
    if (!nzchar(system.file(package = "mavrek"))) stop("mavrek is not installed; give --lib")
    o$lib <- dirname(system.file(package = "mavrek"))
  }
  o$lib <- normalizePath(o$lib)
  .libPaths(c(o$lib, .libPaths()))
  suppressPackageStartupMessages(loadNamespace("mavrek"))
  reg <- fz_registered()
  routines <- if (nzchar(o$routines)) strsplit(o$routines, ",", fixed = TRUE)[[1]] else reg$names
  unknown <- setdiff(routines, reg$names)
  if (length(unknown)) stop("not registered: ", paste(unknown, collapse = ", "))
  o$routines <- paste(routines, collapse = ",")
  if (!nzchar(o$out)) o$out <- tempfile("mavrek-fuzz-")
  dir.create(o$out, showWarnings = FALSE, recursive = TRUE)
  Sys.unsetenv("R_TESTS")   # set by R CMD check; the children must not source it
  say <- function(...) if (!o$quiet) cat(..., "\n", sep = "")

  say(sprintf("mavrek fuzz: seed %s, %s calls, %s per child, %d routines, output in %s",
              o$seed, format(o$calls, big.mark = ",", scientific = FALSE), o$batch, length(routines), o$out))
  queue <- list()
  s <- 1
  while (s <= o$calls) { queue[[length(queue) + 1L]] <- c(s, min(o$calls, s + o$batch - 1)); s <- s + o$batch }
  results <- list(); crashes <- list(); failures <- character(0)
  nchild <- 0L
  while (length(queue)) {
    rg <- queue[[1]]; queue <- queue[-1]
    nchild <- nchild + 1L
    log <- file.path(o$out, sprintf("batch-%d.log", nchild))
    result <- file.path(o$out, sprintf("batch-%d.rds", nchild))
    errf <- file.path(o$out, sprintf("batch-%d.out", nchild))
    st <- fz_spawn(o, rg[1], rg[2], log, result, errf)
    if (st == 0 && file.exists(result)) {
      results[[length(results) + 1L]] <- readRDS(result)
      unlink(c(log, result, errf))
      say(sprintf("  calls %d..%d: ok", rg[1], rg[2]))
      next
    }
    k <- fz_last_logged(log)
    if (is.null(k)) {
      failures <- c(failures, sprintf("child for calls %d..%d failed before its first call (status %d):\n%s",
                                      rg[1], rg[2], st, paste(tail(readLines(errf, warn = FALSE), 30L), collapse = "\n")))
      break
    }
    call <- fz_make_call(o$seed, k, routines, reg$nparams)
    saveRDS(call, file.path(o$out, sprintf("crash-%d.rds", k)))
    # Does the call crash on its own, in a fresh process?
    st1 <- fz_spawn(o, k, k, paste0(log, ".alone"), paste0(result, ".alone"), paste0(errf, ".alone"))
    alone <- !(st1 == 0 && file.exists(paste0(result, ".alone")))
    kind <- if (st == 124) "hang (timeout)" else sprintf("exit status %d", st)
    crashes[[length(crashes) + 1L]] <- list(
      k = k, name = call$name, kind = kind, alone = alone,
      text = fz_describe(call),
      stderr = fz_tail(errf))
    say(sprintf("  calls %d..%d: CRASH at call %d (%s, %s)%s", rg[1], rg[2], k, call$name, kind,
                if (alone) "" else "; does not crash alone"))
    if (k > rg[1]) queue <- c(list(c(rg[1], k - 1)), queue)
    if (k < rg[2]) queue <- c(queue, list(c(k + 1, rg[2])))
  }
  rep <- fz_merge(results, crashes, failures, routines, o, proc.time()[[3]] - t_start)
  saveRDS(rep, file.path(o$out, "report.rds"))
  txt <- fz_format(rep, o)
  writeLines(txt, file.path(o$out, "report.txt"))
  cat(txt, sep = "\n")
  invisible(rep)
}

fz_merge <- function(results, crashes, failures, routines, o, secs) {
  calls <- sum(vapply(results, function(r) r$stats$calls, 0)) + length(crashes)
  warnings <- sum(vapply(results, function(r) r$stats$warnings, 0))
  per <- list()
  msgs <- list()
  raw <- character(0)
  violations <- list(); slow <- list()
  for (r in results) {
    for (nm in names(r$per)) per[[nm]] <- if (is.null(per[[nm]])) r$per[[nm]] else {
      x <- per[[nm]] + r$per[[nm]]; x["max_secs"] <- max(per[[nm]]["max_secs"], r$per[[nm]]["max_secs"]); x }
    for (key in names(r$msgs)) {
      m <- r$msgs[[key]]
      msgs[[key]] <- if (is.null(msgs[[key]])) m else {
        old <- msgs[[key]]; old$n <- old$n + m$n; old$routines <- union(old$routines, m$routines); old }
    }
    raw <- union(raw, r$raw)
    violations <- c(violations, r$violations)
    slow <- c(slow, r$slow)
  }
  list(seed = o$seed, calls = calls, warnings = warnings, per = per, msgs = msgs,
       distinct_messages = length(raw), crashes = crashes, violations = violations,
       slow = slow, failures = failures, routines = routines, secs = secs,
       ok = !length(crashes) && !length(violations) && !length(failures))
}

fz_format <- function(rep, o) {
  out <- character(0)
  add <- function(...) out <<- c(out, sprintf(...))
  add("")
  add("%-26s %8s %8s %8s %6s %8s", "routine", "calls", "returned", "errors", "viol.", "max ms")
  for (nm in rep$routines) {
    x <- rep$per[[nm]]
    if (is.null(x)) x <- c(calls = 0, ok = 0, error = 0, violation = 0, max_secs = 0)
    add("%-26s %8d %8d %8d %6d %8.1f", nm, as.integer(x["calls"]), as.integer(x["ok"]),
        as.integer(x["error"]), as.integer(x["violation"]), 1000 * x[["max_secs"]])
  }
  not_reg <- setdiff(names(fz_roles), rep$routines)
  if (length(not_reg)) add("not registered (not fuzzed): %s", paste(not_reg, collapse = ", "))
  add("")
  keys <- names(rep$msgs)
  n <- vapply(rep$msgs, function(m) m$n, 0L)
  keys <- keys[order(-n)]
  add("errors by message: %d distinct messages, %d templates (numbers shown as N)",
      rep$distinct_messages, length(keys))
  for (key in keys) {
    m <- rep$msgs[[key]]
    parts <- strsplit(key, "\r", fixed = TRUE)[[1]]
    rts <- m$routines
    add("%8d  %-22s %s  [%s%s]", m$n, parts[1], parts[2],
        paste(head(rts, 3L), collapse = ", "), if (length(rts) > 3L) sprintf(", +%d", length(rts) - 3L) else "")
  }
  add("")
  if (length(rep$slow)) {
    add("calls slower than 2 s: %d", length(rep$slow))
    for (s in head(rep$slow, 10L)) add("  call %d %s: %.1f s", s$k, s$name, s$secs)
  }
  for (v in rep$violations) add("VIOLATION at call %d (%s): %s\n  replay: Rscript %s --replay %s:%d --routines %s",
                                v$k, v$name, v$what, fz_self(), o$seed, v$k, o$routines)
  for (cr in rep$crashes) {
    add("CRASH at call %d (%s, %s; %s):", cr$k, cr$name, cr$kind,
        if (cr$alone) "crashes alone too" else "does not crash alone")
    add("%s", cr$text)
    add("  replay: Rscript %s --replay %s:%d --routines %s", fz_self(), o$seed, cr$k, o$routines)
    add("  child output (tail):\n%s", cr$stderr)
  }
  for (f in rep$failures) add("HARNESS FAILURE: %s", f)
  add("calls: %d  warnings: %d  distinct error messages: %d  violations: %d  crashes: %d  time: %.1f s",
      as.integer(rep$calls), as.integer(rep$warnings), rep$distinct_messages,
      length(rep$violations), length(rep$crashes), rep$secs)
  out
}

# Regenerate call SEED:K, print it, and make it in this process.
fz_replay <- function(o) {
  sk <- as.numeric(strsplit(o$replay, ":", fixed = TRUE)[[1]])
  if (nzchar(o$lib)) .libPaths(c(o$lib, .libPaths()))
  suppressPackageStartupMessages(loadNamespace("mavrek"))
  reg <- fz_registered()
  routines <- if (nzchar(o$routines)) strsplit(o$routines, ",", fixed = TRUE)[[1]] else reg$names
  call <- fz_make_call(sk[1], sk[2], routines, reg$nparams)
  cat(fz_describe(call, 400L), "\n", sep = "")
  r <- fz_run_call(call, reg$info[[call$name]])
  str(r)
  invisible(r)
}

fz_main <- function(argv) {
  o <- fz_opts(argv)
  if (o$child) {
    ok <- tryCatch({ fz_child(o); TRUE }, error = function(e) {
      cat("harness error in child:", conditionMessage(e), "\n", file = stderr()); FALSE })
    quit(save = "no", status = if (ok) 0L else 3L)
  }
  if (nzchar(o$replay)) { fz_replay(o); return(invisible()) }
  rep <- fz_parent(o)
  quit(save = "no", status = if (rep$ok) 0L else 1L)
}

if (sys.nframe() == 0L) fz_main(commandArgs(trailingOnly = TRUE))
