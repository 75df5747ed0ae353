# Batched de-biasing: the compiled routine against the per-entry reference
# (v-hat columns + the asymptotic-variance routine) and against dense
# Kronecker constructions; the empirical variance, the bootstrap
# and what debias() builds on them.

# A fixture: covariances of two samples, a sparse symmetric estimate with
# some diagonal entries, sparse precision estimates (of S + ridge I),
# centred data.
bt_fixture <- function(p, n1, n2, seed, dense_theta = FALSE, ridge = 0) {
  set.seed(seed)
  x1 <- matrix(rnorm(n1 * p), n1, p)
  x2 <- matrix(rnorm(n2 * p), n2, p) %*% (diag(p) + 0.3 * (abs(row(diag(p)) - col(diag(p))) == 1))
  x1 <- x1 - rep(colMeans(x1), each = n1)
  x2 <- x2 - rep(colMeans(x2), each = n2)
  S1 <- crossprod(x1) / (n1 - 1)
  S2 <- crossprod(x2) / (n2 - 1)
  D <- matrix(0, p, p)
  D[cbind(c(1, 2, p), c(2, 4, p))] <- c(0.4, -0.3, 0.2)
  D <- D + t(D) - diag(diag(D))
  th <- function(S) {
    Th <- solve(S + ridge * diag(p))
    if (!dense_theta) Th[abs(Th) < (if (ridge > 0) 0.05 else 0.15) & row(Th) != col(Th)] <- 0
    (Th + t(Th)) / 2
  }
  list(p = p, n1 = n1, n2 = n2, x1 = x1, x2 = x2, S1 = S1, S2 = S2, D = D,
       Th1 = th(S1), Th2 = th(S2),
       G = 0.5 * (S1 %*% D %*% S2 + S2 %*% D %*% S1) - (S1 - S2))
}

bt_run <- function(f, ent, trunc = 0, data = TRUE, scores = FALSE) {
  mavrek:::call_debias_entries(f$Th1, f$Th2, f$S1, f$S2, f$D, f$G, ent[, 1], ent[, 2],
                               f$n1, f$n2, trunc, if (data) f$x1, if (data) f$x2,
                               scores = scores)
}

# Row a (1-based) of a dense M, truncated as the compiled code truncates:
# on the support set of a (same grid row or column), keep the entries above
# 0.9999 times the (trunc + 1)-th largest absolute value.
bt_truncate <- function(M, p, trunc) {
  if (trunc == 0) return(M)
  for (a in seq_len(nrow(M))) {
    r <- (a - 1) %% p
    c <- (a - 1) %/% p
    s <- which(((seq_len(p * p) - 1) %% p == r) | ((seq_len(p * p) - 1) %/% p == c))
    v <- abs(M[a, s])
    ref <- if (trunc < length(v)) sort(v, decreasing = TRUE)[trunc + 1] else 0
    drop <- s[v <= 0.9999 * ref]
    M[a, drop] <- 0
  }
  M
}

# Both ways of the compiled code are checked: the factored form (no
# truncation, symmetric estimate) and the shared rows of M (otherwise).
test_that("batched values and Gaussian variances equal the per-entry computation", {
  cases <- list(
    list(p = 4, n1 = 30, n2 = 45, trunc = 0, dense = FALSE, seed = 1),
    list(p = 7, n1 = 60, n2 = 40, trunc = 0, dense = TRUE, seed = 2),
    list(p = 7, n1 = 60, n2 = 40, trunc = 2, dense = FALSE, seed = 3),
    list(p = 12, n1 = 80, n2 = 120, trunc = 5, dense = TRUE, seed = 4),
    list(p = 12, n1 = 80, n2 = 120, trunc = 0, dense = FALSE, seed = 5),
    # an estimate that is not exactly symmetric takes the rows of M even
    # without truncation
    list(p = 7, n1 = 50, n2 = 70, trunc = 0, dense = FALSE, seed = 6, asym = TRUE)
  )
  for (cs in cases) {
    f <- bt_fixture(cs$p, cs$n1, cs$n2, cs$seed, cs$dense)
    if (isTRUE(cs$asym)) {
      f$D[1, 3] <- 0.1
      f$G <- 0.5 * (f$S1 %*% f$D %*% f$S2 + f$S2 %*% f$D %*% f$S1) - (f$S1 - f$S2)
    }
    p <- f$p
    # every entry, both triangles, and a repeated one
    ent <- rbind(which(matrix(TRUE, p, p), arr.ind = TRUE), c(2, 1))
    res <- bt_run(f, ent, cs$trunc, data = FALSE)
    expect_null(res$var_emp)
    Vh <- call_v_hats(f$Th1, f$Th2, ent[, 1] + p * (ent[, 2] - 1))
    deb <- f$D[ent] - colSums(Vh * as.vector(f$G))
    scale <- abs(f$D[ent]) + colSums(abs(Vh * as.vector(f$G)))
    vg <- apply(Vh, 2, function(v) {
      call_asym_var(v, f$S1, f$S2, f$D, f$n1, f$n2, cs$trunc)
    }) / (f$n1 + f$n2)
    lab <- sprintf("p = %d, trunc = %d", p, cs$trunc)
    expect_lt(max(abs(res$debiased - deb) / scale), 1e-12, label = lab)
    expect_lt(max(abs(res$var_gauss - vg) / vg), 1e-12, label = lab)
  }
})

# The dense M1, M2 of the fixture (vec grad L ~ M2 vec E2 + M1 vec E1), their
# rows truncated as the compiled code truncates them.
bt_dense_M <- function(f, trunc = 0) {
  p <- f$p
  I <- diag(p)
  M <- function(S, shift) {
    bt_truncate(0.5 * (kronecker(t(f$D %*% S), I) + kronecker(I, S %*% f$D)) +
                  shift * diag(p * p), p, trunc)
  }
  list(M1 = M(f$S2, -1), M2 = M(f$S1, 1))
}

# The contrast of a de-biasing column v in each group, B_k = matrix(M_k' v):
# the observations' terms x' B_k x, their variance (the empirical one) and
# the Gaussian form 2 tr(Bs S Bs S) of the same contrast.
bt_contrast <- function(f, M, v) {
  B1 <- matrix(crossprod(M$M1, v), f$p)
  B2 <- matrix(crossprod(M$M2, v), f$p)
  q1 <- rowSums((f$x1 %*% B1) * f$x1)
  q2 <- rowSums((f$x2 %*% B2) * f$x2)
  gf <- function(B, S) { Bs <- (B + t(B)) / 2; 2 * sum(diag(Bs %*% S %*% Bs %*% S)) }
  list(q1 = q1, q2 = q2, emp = var(q1) / f$n1 + var(q2) / f$n2,
       gauss = gf(B1, f$S1) / f$n1 + gf(B2, f$S2) / f$n2)
}

test_that("the empirical variance is the within-group variance of x' B x, B = matrix(M' v)", {
  for (trunc in c(0, 2)) {
    f <- bt_fixture(4, 25, 31, seed = 7)
    p <- f$p
    I <- diag(p)
    M <- bt_dense_M(f, trunc)
    Omega <- 0.5 * (kronecker(f$Th1, f$Th2) + kronecker(f$Th2, f$Th1))
    ent <- which(upper.tri(I, diag = TRUE), arr.ind = TRUE)
    res <- bt_run(f, ent, trunc, scores = TRUE)
    emp <- gauss <- numeric(nrow(ent))
    for (e in seq_len(nrow(ent))) {
      ctr <- bt_contrast(f, M, Omega[, ent[e, 1] + p * (ent[e, 2] - 1)])
      q1 <- ctr$q1
      q2 <- ctr$q2
      emp[e] <- ctr$emp
      gauss[e] <- ctr$gauss
      # the scores: group 1 then group 2, centred, squares summing to the variance
      sc <- res$scores[, e]
      expect_equal(sc, c(q1 - mean(q1), q2 - mean(q2)) /
                     rep(sqrt(c(f$n1 * (f$n1 - 1), f$n2 * (f$n2 - 1))), c(f$n1, f$n2)),
                   tolerance = 1e-10)
    }
    expect_equal(res$var_emp, emp, tolerance = 1e-12)
    expect_equal(res$var_gauss, gauss, tolerance = 1e-12)
  }
})

test_that("the exact inverse de-biases with the columns of the dense inverse Hessian", {
  f <- bt_fixture(5, 23, 30, seed = 11)
  p <- f$p
  I <- diag(p)
  ent <- rbind(which(upper.tri(I, diag = TRUE), arr.ind = TRUE), c(4, 2))
  # the dense construction: H from the covariances the estimates imply,
  # its inverse's columns, and the contrasts M_k' v of the variance
  Sg1 <- solve(f$Th1); Sg2 <- solve(f$Th2)
  Hinv <- solve(0.5 * (kronecker(Sg1, Sg2) + kronecker(Sg2, Sg1)))
  M <- bt_dense_M(f)
  want <- t(sapply(seq_len(nrow(ent)), function(e) {
    v <- Hinv[, ent[e, 1] + p * (ent[e, 2] - 1)]
    ctr <- bt_contrast(f, M, v)
    c(deb = f$D[ent[e, 1], ent[e, 2]] - sum(v * f$G), gauss = ctr$gauss, emp = ctr$emp)
  }))
  basis <- mavrek:::exact_inverse_basis(f$Th1, f$Th2)
  got <- mavrek:::exact_inverse_entries(basis, f$S1, f$S2, f$D, f$G, ent[, 1], ent[, 2],
                                        f$n1, f$n2, f$x1, f$x2, scores = TRUE)
  expect_equal(got$debiased, unname(want[, "deb"]), tolerance = 1e-12)
  expect_equal(got$var_gauss, unname(want[, "gauss"]), tolerance = 1e-12)
  expect_equal(got$var_emp, unname(want[, "emp"]), tolerance = 1e-12)
  expect_equal(colSums(got$scores^2), got$var_emp, tolerance = 1e-12)
  expect_null(mavrek:::exact_inverse_entries(basis, f$S1, f$S2, f$D, f$G, 1, 2,
                                             f$n1, f$n2)$var_emp)
  # with equal precision matrices the Kronecker form is the exact inverse:
  # both ways give the compiled results, scores included
  f$Th2 <- f$Th1
  kron <- bt_run(f, ent, scores = TRUE)
  same <- mavrek:::exact_inverse_entries(mavrek:::exact_inverse_basis(f$Th1, f$Th1),
                                         f$S1, f$S2, f$D, f$G, ent[, 1], ent[, 2],
                                         f$n1, f$n2, f$x1, f$x2, scores = TRUE)
  expect_equal(same$debiased, kron$debiased, tolerance = 1e-12)
  expect_equal(same$var_gauss, kron$var_gauss, tolerance = 1e-10)
  expect_equal(same$var_emp, kron$var_emp, tolerance = 1e-10)
  expect_equal(same$scores, kron$scores, tolerance = 1e-10)
})

test_that("the low-rank exact inverse gives the dense inverse Hessian's columns and variances", {
  for (seed in c(11, 12)) {
    f <- bt_fixture(5, 23, 30, seed = seed, dense_theta = seed == 12)
    p <- f$p
    ent <- rbind(which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE), c(4, 2))
    Sg1 <- solve(f$Th1); Sg2 <- solve(f$Th2)
    Hinv <- solve(0.5 * (kronecker(Sg1, Sg2) + kronecker(Sg2, Sg1)))
    M <- bt_dense_M(f)
    want <- t(sapply(seq_len(nrow(ent)), function(e) {
      v <- Hinv[, ent[e, 1] + p * (ent[e, 2] - 1)]
      ctr <- bt_contrast(f, M, v)
      c(deb = f$D[ent[e, 1], ent[e, 2]] - sum(v * f$G), emp = ctr$emp, ctr$q1, ctr$q2)
    }))
    basis <- mavrek:::lowrank_basis(f$Th1, f$Th2)
    expect_lt(length(basis$mu), p + 1)
    deb <- mavrek:::lowrank_debiased(basis, f$D, f$G, ent[, 1], ent[, 2])
    g <- list(mavrek:::lowrank_group(basis, f$x1, f$D, f$S2, -1),
              mavrek:::lowrank_group(basis, f$x2, f$D, f$S1, 1))
    got <- mavrek:::lowrank_block(ent, basis, g[[1]], g[[2]], scores = TRUE)
    expect_equal(deb, unname(want[, "deb"]), tolerance = 1e-12)
    expect_equal(got$var_emp, unname(want[, "emp"]), tolerance = 1e-12)
    # the scores: each group's terms x' B x centred and scaled, as the
    # compiled batch gives them
    n <- c(f$n1, f$n2)
    q <- want[, -(1:2), drop = FALSE]
    sc <- apply(q, 1, function(r) {
      c(r[1:f$n1] - mean(r[1:f$n1]), r[-(1:f$n1)] - mean(r[-(1:f$n1)])) /
        rep(sqrt(n * (n - 1)), n)
    })
    expect_equal(got$scores, unname(sc), tolerance = 1e-12)
    # a block of a few entries gives the same as the whole call
    part <- mavrek:::lowrank_block(ent[c(3, 7), ], basis, g[[1]], g[[2]])
    expect_equal(part$var_emp, got$var_emp[c(3, 7)], tolerance = 1e-14)
  }
})

test_that("the low-rank exact inverse's forms for few entries agree with the dense inverse Hessian", {
  # Few entries (r |J| < 2p): the de-biased values come from the columns of
  # their variables and the terms from the data times those columns, not
  # from Q'GQ and the groups' products with Q. Held to the dense inverse
  # Hessian, and the terms to the products with Q (the route many entries
  # take), with the estimate in M sparse, dense and zero.
  f <- bt_fixture(30, 80, 90, seed = 13)
  p <- f$p
  ent <- rbind(c(1, 2), c(2, 1), c(2, 2))
  Sg1 <- solve(f$Th1); Sg2 <- solve(f$Th2)
  H <- 0.5 * (kronecker(Sg1, Sg2) + kronecker(Sg2, Sg1))
  E <- matrix(0, p * p, nrow(ent))
  E[cbind(ent[, 1] + p * (ent[, 2] - 1), seq_len(nrow(ent)))] <- 1
  V <- solve(H, E)
  basis <- mavrek:::lowrank_basis(f$Th1, f$Th2)
  expect_lt(length(basis$mu) * length(unique(c(ent))), 2 * p)
  deb <- mavrek:::lowrank_debiased(basis, f$D, f$G, ent[, 1], ent[, 2])
  expect_equal(deb, f$D[ent] - colSums(V * c(f$G)), tolerance = 1e-12)
  Dd <- f$D
  for (D in list(sparse = Dd, dense = Dd + 0.01 * crossprod(matrix(rnorm(p * p), p)) / p,
                 zero = 0 * Dd)) {
    f$D <- D
    M <- bt_dense_M(f)
    want <- vapply(seq_len(nrow(ent)), function(e) bt_contrast(f, M, V[, e])$emp, 0)
    direct <- list(mavrek:::lowrank_group(basis, f$x1, D, f$S2, -1),
                   mavrek:::lowrank_group(basis, f$x2, D, f$S1, 1))
    withq <- list(mavrek:::lowrank_group(basis, f$x1, D, f$S2, -1, dense = TRUE),
                  mavrek:::lowrank_group(basis, f$x2, D, f$S1, 1, dense = TRUE))
    a <- mavrek:::lowrank_block(ent, basis, direct[[1]], direct[[2]], scores = TRUE)
    b <- mavrek:::lowrank_block(ent, basis, withq[[1]], withq[[2]], scores = TRUE)
    expect_equal(a$var_emp, want, tolerance = 1e-12)
    expect_equal(a$scores, b$scores, tolerance = 1e-12)
  }
})

test_that("the terms of the Cauchy matrix are those of its eigendecomposition", {
  # K_ab = 2 / (lambda_a + lambda_b) from a pivoted Cholesky factorisation
  # and the eigenpairs of its small factor: as many terms as the full
  # eigendecomposition keeps, the same eigenvalues and K to rounding, from
  # nearly equal to widely spread lambda (and a single one)
  set.seed(3)
  for (cs in list(list(p = 1, cond = 1), list(p = 40, cond = 1), list(p = 40, cond = 1.01),
                  list(p = 200, cond = 10), list(p = 200, cond = 1e6))) {
    lam <- exp(runif(cs$p, 0, log(cs$cond)))
    K <- 2 / outer(lam, lam, "+")
    e <- eigen(K, symmetric = TRUE)
    keep <- e$values > 1e-14 * e$values[1]
    got <- mavrek:::cauchy_terms(lam)
    expect_identical(length(got$mu), sum(keep))
    expect_equal(got$mu, e$values[keep], tolerance = 1e-12)
    expect_lt(max(abs(got$U %*% (got$mu * t(got$U)) - K)), 1e-13 * max(K))
  }
})

test_that("the exact inverse's basis from a sparse factor gives the columns of the dense one", {
  # a sparse Theta1 (a chain, and a star whose hub the fill-reducing order
  # puts last) is factored sparse, and a sparse Theta2 solved with its
  # sparse factor; the columns X of entries solve
  # (Sigma1 X Sigma2 + Sigma2 X Sigma1) / 2 = e_i e_j' and equal those from
  # the dense Cholesky factor
  p <- 60
  set.seed(4)
  A <- matrix(rnorm(p * p), p)
  dense2 <- crossprod(A) / p + diag(p)
  chain <- diag(p) + 0.4 * (abs(row(diag(p)) - col(diag(p))) == 1)
  star <- diag(p)
  star[1, -1] <- star[-1, 1] <- 0.1
  for (pair in list(list(chain, dense2), list(star, dense2), list(chain, 2 * diag(p) - 0.3 * chain + 0.3 * diag(p)))) {
    Th1 <- pair[[1]]
    Th2 <- pair[[2]]
    b <- mavrek:::exact_inverse_basis(Th1, Th2)
    L <- t(chol(Th1))
    C <- crossprod(L, solve(Th2) %*% L)
    e <- eigen((C + t(C)) / 2, symmetric = TRUE)
    ref <- list(Q = L %*% e$vectors, K = 2 / outer(e$values, e$values, "+"))
    col_of <- function(bs, i, j) tcrossprod(bs$Q %*% (tcrossprod(bs$Q[i, ], bs$Q[j, ]) * bs$K), bs$Q)
    expect_equal(b$lambda, e$values, tolerance = 1e-12)
    Sg1 <- solve(Th1); Sg2 <- solve(Th2)
    for (ij in list(c(1, 2), c(5, 5), c(60, 17))) {
      X <- col_of(b, ij[1], ij[2])
      expect_equal(X, col_of(ref, ij[1], ij[2]), tolerance = 1e-12)
      Eij <- matrix(0, p, p)
      Eij[ij[1], ij[2]] <- 1
      expect_equal(0.5 * (Sg1 %*% X %*% Sg2 + Sg2 %*% X %*% Sg1), Eij, tolerance = 1e-10)
    }
  }
})

test_that("the compiled dense product is R's product on both kernels, across blocks of columns", {
  # Eigen's product (the reference BLAS's default) and the host's dgemm;
  # empty sides; a product wide enough to be taken in three blocks of
  # columns (32, 32 and 11)
  set.seed(8)
  shapes <- list(c(3, 4, 5), c(0, 3, 2), c(3, 0, 2), c(3, 2, 0), c(1, 1, 1))
  if (!grepl("libasan", Sys.getenv("LD_PRELOAD"))) shapes <- c(shapes, list(c(2900, 2900, 75)))
  mats <- lapply(shapes, function(sh) list(A = matrix(rnorm(sh[1] * sh[2]), sh[1], sh[2]),
                                           B = matrix(rnorm(sh[2] * sh[3]), sh[2], sh[3])))
  under_env("MAVREK_HOST_BLAS", c(0, 1), function() {
    for (m in mats) {
      got <- mavrek:::call_dense_product(m$A, m$B)
      expect_identical(dim(got), c(nrow(m$A), ncol(m$B)))
      expect_equal(got, m$A %*% m$B, tolerance = 1e-13)
    }
  })
  dp <- mavrek:::call_dense_product
  expect_refusals(list(
    list(quote(dp(matrix(1:4, 2), diag(2))), "denseProduct: 'A' must be a matrix of double storage"),
    list(quote(dp(diag(2), c(1, 2))), "denseProduct: 'B' must be a matrix of double storage"),
    list(quote(dp(diag(2), diag(3))), "denseProduct: 'B' must have as many rows as 'A' has columns (2), got 3"),
    list(quote(dp(diag(2), matrix(c(1, Inf, 0, 1), 2))), "denseProduct: 'B' must be finite, got Inf at [2, 1]"),
    list(quote(dp(matrix(0, 46341, 0), matrix(0, 0, 46341))),
         "denseProduct: the product of 'A' (46341 x 0) and 'B' (0 x 46341) would hold 2147488281 entries, more than 2^28")))
})

# The routine's inputs as a fit at n < p holds them: sparse precision
# estimates and estimate (dgCMatrix), no covariance matrices, no gradient.
bt_sparse <- function(A) methods::as(Matrix::Matrix(A, sparse = TRUE), "generalMatrix")
bt_run_data <- function(f, ent, scores = FALSE) {
  mavrek:::call_debias_entries(bt_sparse(f$Th1), bt_sparse(f$Th2), NULL, NULL, bt_sparse(f$D),
                               NULL, ent[, 1], ent[, 2], f$n1, f$n2, 0L, f$x1, f$x2,
                               scores = scores)
}

test_that("from the data alone the batch gives the covariance route's values, variances and scores", {
  # fewer and more observations than variables, sparse and dense precision
  # estimates: the data route forms no p x p matrix and sums in another
  # order, so the two agree to rounding
  cases <- list(list(p = 12, n1 = 8, n2 = 10, dense = FALSE), list(p = 12, n1 = 8, n2 = 10, dense = TRUE),
                list(p = 30, n1 = 20, n2 = 14, dense = FALSE), list(p = 9, n1 = 40, n2 = 25, dense = TRUE))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    # (regularised precision estimates where S is singular)
    f <- bt_fixture(cs$p, cs$n1, cs$n2, seed = 40 + k, dense_theta = cs$dense,
                    ridge = if (cs$n1 < cs$p) 1 else 0)
    ent <- rbind(which(upper.tri(diag(cs$p), diag = TRUE), arr.ind = TRUE), c(3, 1))
    lab <- sprintf("p = %d, n = %d, %d, dense = %s", cs$p, cs$n1, cs$n2, cs$dense)
    dense <- bt_run(f, ent, scores = TRUE)
    data <- bt_run_data(f, ent, scores = TRUE)
    Vh <- call_v_hats(f$Th1, f$Th2, ent[, 1] + cs$p * (ent[, 2] - 1))
    scale <- abs(f$D[ent]) + colSums(abs(Vh * as.vector(f$G)))
    expect_lt(max(abs(data$debiased - dense$debiased) / scale), 1e-12, label = lab)
    expect_equal(data$var_gauss, dense$var_gauss, tolerance = 1e-12, label = lab)
    expect_equal(data$var_emp, dense$var_emp, tolerance = 1e-12, label = lab)
    expect_equal(data$scores, dense$scores, tolerance = 1e-10, label = lab)
    # sparse inputs on the covariance route: the dense inputs' results
    sp <- mavrek:::call_debias_entries(bt_sparse(f$Th1), bt_sparse(f$Th2), f$S1, f$S2,
                                       bt_sparse(f$D), f$G, ent[, 1], ent[, 2], f$n1, f$n2,
                                       0L, f$x1, f$x2, scores = TRUE)
    expect_identical(sp[1:4], dense[1:4], label = lab)
  }
})

test_that("with dense precision estimates an entry costs the products of its columns' supports", {
  # The v-hat column of (i, j) has up to p^2 nonzeros with dense estimates;
  # summing the contrast over pairs of them cost p^4 per entry, the
  # rank-two form p^2 (36 bilinear forms of two dense columns). The work
  # count of the call per entry, at p and 2p: four times, not sixteen.
  per_entry <- function(p) {
    f <- bt_fixture(p, 3 * p, 3 * p, seed = 9, dense_theta = TRUE)
    ent <- cbind(c(1, 2, 3, p), c(2, 5, 3, p - 1))
    r <- bt_run(f, ent, data = FALSE)
    base <- bt_run(f, ent[1, , drop = FALSE], data = FALSE)
    c(entry = (r$work - base$work) / 3, p2 = p^2)
  }
  a <- per_entry(20)
  b <- per_entry(40)
  ratio <- b[["entry"]] / a[["entry"]]
  expect_gt(ratio, 3)
  expect_lt(ratio, 5)
  expect_lt(a[["entry"]], 100 * a[["p2"]])
  # from the data, an entry's work follows the observations, not p
  f <- bt_fixture(40, 30, 30, seed = 9, dense_theta = TRUE, ridge = 1)
  w <- vapply(c(1, 4), function(m) bt_run_data(f, cbind(1:m, 1:m))$work, 0)
  expect_lt((w[2] - w[1]) / 3, 200 * 60 + 40 * 60 * 4)
})

test_that("on Gaussian data the empirical variance agrees with the Gaussian one", {
  skip_if_sanitized()
  f <- bt_fixture(6, 3000, 3000, seed = 11)
  ent <- which(upper.tri(diag(6), diag = TRUE), arr.ind = TRUE)
  res <- bt_run(f, ent)
  ratio <- res$var_emp / res$var_gauss
  # each ratio has a sampling error of a few percent at n = 3000
  expect_gt(min(ratio), 0.85)
  expect_lt(max(ratio), 1.15)
  expect_lt(abs(mean(ratio) - 1), 0.04)
})

test_that("the batched routine refuses out-of-contract arguments with a named error", {
  f <- bt_fixture(4, 10, 12, seed = 3)
  bad_dgc <- bt_sparse(f$Th1)
  bad_dgc@i[bad_dgc@p[2] + 1:2] <- bad_dgc@i[bad_dgc@p[2] + 2:1]  # rows out of order
  call <- function(...) {
    a <- list(f$Th1, f$Th2, f$S1, f$S2, f$D, f$G, 1:2, c(2L, 3L), 10, 12, 0L,
              f$x1, f$x2, FALSE)
    mods <- list(...)
    for (k in names(mods)) a[as.integer(k)] <- list(mods[[k]])
    tryCatch({ do.call(.Call, c(list("_mavrek_debias_entries"), a)); "" },
             error = function(e) conditionMessage(e))
  }
  cases <- list(
    list(list(`2` = diag(3)), "'Theta2' must be a 4 x 4 matrix"),
    list(list(`6` = diag(5)), "'Grad' must be a 4 x 4 matrix"),
    list(list(`7` = c(1L, 5L)), "'rows'\\[2\\] = 5 is not an index in 1..4"),
    list(list(`8` = c(0L, 1L)), "'cols'\\[1\\] = 0 is not an index"),
    list(list(`7` = c(1L, NA)), "'rows' holds NA at element 2"),
    list(list(`7` = c(1, 2)), "'rows' must be an integer vector"),
    list(list(`8` = 1L), "'rows' and 'cols' must have the same length"),
    list(list(`9` = -1), "'n1' must be a positive finite sample size"),
    list(list(`10` = Inf), "'n2' must be a positive finite sample size"),
    list(list(`11` = -2L), "'trunc' must be a whole number >= 0"),
    list(list(`12` = NULL), "'X1' and 'X2' must both be data matrices or both NULL"),
    list(list(`13` = f$x2[, 1:3]), "'X2' must be a data matrix with 4 columns"),
    list(list(`12` = f$x1[1:9, ]), "'X1' must have as many rows as its sample size"),
    list(list(`12` = NULL, `13` = NULL, `14` = TRUE), "'scores' needs the data matrices"),
    # the data route: no covariance matrices, no gradient
    list(list(`3` = NULL), "'S1', 'S2' and 'Grad' must all be p x p matrices or all NULL"),
    list(list(`3` = NULL, `4` = NULL, `6` = NULL, `12` = NULL, `13` = NULL),
         "without 'S1', 'S2' and 'Grad' the data matrices 'X1' and 'X2' are needed"),
    list(list(`3` = NULL, `4` = NULL, `6` = NULL, `11` = 2L),
         "'trunc' = 2 needs the covariance matrices 'S1', 'S2' and 'Grad'"),
    list(list(`3` = NULL, `4` = NULL, `6` = NULL, `5` = replace(f$D, 2, 0.7)),
         "'Delta' must be symmetric without 'S1', 'S2' and 'Grad'"),
    list(list(`3` = NULL, `4` = NULL, `6` = NULL, `1` = replace(f$Th1, 6, NaN)),
         "'Theta1' must be finite without 'S1', 'S2' and 'Grad', got NaN at \\[2, 2\\]"),
    list(list(`3` = NULL, `4` = NULL, `6` = NULL, `13` = replace(f$x2, 5, Inf)),
         "'X2' must be finite without 'S1', 'S2' and 'Grad', got Inf at element 5"),
    # sparse matrices of package Matrix
    list(list(`2` = bt_sparse(diag(3))), "'Theta2' must be a 4 x 4 matrix"),
    list(list(`1` = bad_dgc), "'Theta1' is not a valid dgCMatrix: the rows of column 2 must increase")
  )
  for (cs in cases) expect_match(do.call(call, cs[[1]]), cs[[2]])
  expect_identical(call(`7` = integer(0), `8` = integer(0)), "")
  expect_identical(call(`3` = NULL, `4` = NULL, `6` = NULL), "")
})

test_that("the bootstrap maxima are those of the full matrix of sums, whatever the blocks", {
  # the plain computation: all sums at once, non-finite quotients left out
  ref_max <- function(E, S, sc) {
    Z <- abs(crossprod(E, S) / rep(sc, each = ncol(E)))
    Z[!is.finite(Z)] <- 0
    apply(Z, 1, max)
  }
  set.seed(7)
  N <- 23; B <- 40; m <- 150  # m spans three chunks, the last one partial
  E <- matrix(rnorm(N * B), N)
  S <- matrix(rnorm(N * m), N)
  sc <- sqrt(colSums(S^2))
  # entries without a usable scale or with non-finite sums are left out:
  # a zero and a NaN scale, a NaN score, and a zero column with a zero scale
  # (0 / 0)
  sc[c(3, 70)] <- c(0, NaN)
  S[5, 90] <- NaN
  S[, 140] <- 0; sc[140] <- 0
  got <- mv("bootMaxima", E, S, sc)
  expect_equal(got, ref_max(E, S, sc), tolerance = 1e-13)
  # blocks of entries at any offsets give the same maxima, to the bit (the
  # sums of an entry do not depend on where it falls in a call); the BLAS's
  # product as well, for both branches
  cuts <- list(1:37, 38:101, 102:150)
  branches <- under_env("MAVREK_HOST_BLAS", c("0", "1"), function() {
    list(whole = mv("bootMaxima", E, S, sc),
         parts = lapply(cuts, function(j) mv("bootMaxima", E, S[, j, drop = FALSE], sc[j])))
  })
  for (k in 1:2) {
    r <- branches[[k]]
    expect_identical(do.call(pmax, r$parts), r$whole,
                     label = paste("MAVREK_HOST_BLAS", k - 1))
    expect_equal(r$whole, got, tolerance = 1e-13)
  }
  # nothing to take the maximum of: zeros
  expect_identical(mv("bootMaxima", E, S[, 0, drop = FALSE], numeric(0)), numeric(B))
  expect_identical(mv("bootMaxima", E, S[, c(3, 70)], sc[c(3, 70)]), numeric(B))
  expect_identical(mv("bootMaxima", E[, 0, drop = FALSE], S, sc), numeric(0))
  cases <- list(
    list(list(1:4, S, sc), "'E' must be a matrix of double storage"),
    list(list(replace(E, 7, Inf), S, sc), "'E' must be finite, got Inf at element 7"),
    list(list(E, as.vector(S), sc), "'scores' must be a matrix of double storage"),
    list(list(E, S[-1, ], sc), "'scores' must have as many rows as 'E' \\(23\\), got 22"),
    list(list(E, S, sc[-1]), "'scale' must have one value per column of 'scores' \\(150\\), got 149"),
    list(list(E, S, as.integer(sc > 1)), "'scale' must be a double vector")
  )
  for (cs in cases) {
    err <- caught(do.call(mv, c(list("bootMaxima"), cs[[1]])))
    expect_match(conditionMessage(err), paste0("^bootMaxima: ", cs[[2]]))
  }
})

test_that("the global test's bootstrap-t resamples within groups and restudentises every draw", {
  set.seed(3)
  E <- mavrek:::resampling_weights(7, 12, 2000)
  expect_true(is.double(E) && identical(dim(E), c(19L, 2000L)))
  # counts: whole numbers, n_g draws in each group, each observation drawn
  # with probability 1 / n_g (variance 1 - 1 / n_g)
  expect_true(all(E == round(E) & E >= 0))
  expect_true(all(colSums(E[1:7, ]) == 7) && all(colSums(E[8:19, ]) == 12))
  expect_equal(apply(E, 1, var), rep(c(6 / 7, 11 / 12), c(7, 12)), tolerance = 0.1)

  # the maxima against the plain computation: per group the weighted sums
  # of the scores and of their squares, the resample's change over its own
  # standard error
  ref_max_t <- function(W, C, n1) {
    g <- list(seq_len(n1), seq(n1 + 1, nrow(C)))
    A <- lapply(g, function(k) crossprod(W[k, , drop = FALSE], C[k, , drop = FALSE]))
    Q <- lapply(g, function(k) crossprod(W[k, , drop = FALSE], C[k, , drop = FALSE]^2))
    tot <- lapply(g, function(k) rep(colSums(C[k, , drop = FALSE]), each = ncol(W)))
    v <- Q[[1]] - A[[1]]^2 / length(g[[1]]) + Q[[2]] - A[[2]]^2 / length(g[[2]])
    Z <- abs(A[[1]] - tot[[1]] + A[[2]] - tot[[2]]) / sqrt(v)
    Z[!is.finite(Z) | !(v > 0)] <- 0
    apply(Z, 1, max)
  }
  n1 <- 9; n2 <- 14; B <- 40; m <- 150  # three chunks of entries, the last partial
  C <- matrix(rnorm((n1 + n2) * m), n1 + n2)
  C <- rbind(scale(C[1:n1, ], scale = FALSE), scale(C[-(1:n1), ], scale = FALSE))
  C[, 140] <- 0       # no variance in any draw: left out
  C[5, 90] <- NaN     # not finite: left out
  W <- mavrek:::resampling_weights(n1, n2, B)
  got <- mv("bootMaximaT", W, C, n1)
  expect_equal(got, ref_max_t(W, C, n1), tolerance = 1e-13)
  # with unit counts (the data themselves) every quotient is 0
  expect_equal(mv("bootMaximaT", matrix(1, n1 + n2, 3), C, n1), rep(0, 3), tolerance = 1e-12)
  # blocks of entries give the maxima of one call, to the bit, on both
  # product branches
  cuts <- list(1:37, 38:101, 102:150)
  branches <- under_env("MAVREK_HOST_BLAS", c("0", "1"), function() {
    list(whole = mv("bootMaximaT", W, C, n1),
         parts = lapply(cuts, function(j) mv("bootMaximaT", W, C[, j, drop = FALSE], n1)))
  })
  for (k in 1:2) {
    expect_identical(do.call(pmax, branches[[k]]$parts), branches[[k]]$whole,
                     label = paste("MAVREK_HOST_BLAS", k - 1))
    expect_equal(branches[[k]]$whole, got, tolerance = 1e-13)
  }
  expect_identical(mv("bootMaximaT", W, C[, 0, drop = FALSE], n1), numeric(B))
  expect_identical(mv("bootMaximaT", W[, 0, drop = FALSE], C, n1), numeric(0))
  cases <- list(
    list(list(1:4, C, n1), "'E' must be a matrix of double storage"),
    list(list(replace(W, 3, NaN), C, n1), "'E' must be finite, got NaN at element 3"),
    list(list(W, C[-1, ], n1), "'scores' must have as many rows as 'E' \\(23\\), got 22"),
    list(list(W, C, c(9, 9)), "'n1' must be a single number"),
    list(list(W, C, "9"), "'n1' must be a single number"),
    list(list(W, C, 23), "'n1' must be a whole number from 1 to 22 \\(the rows of 'E' less one\\), got 23"),
    list(list(W, C, 0L), "'n1' must be a whole number from 1 to 22"),
    list(list(W, C, 2.5), "'n1' must be a whole number from 1 to 22"),
    list(list(W, C, NA_real_), "'n1' must be a whole number from 1 to 22")
  )
  for (cs in cases) {
    err <- caught(do.call(mv, c(list("bootMaximaT"), cs[[1]])))
    expect_match(conditionMessage(err), paste0("^bootMaximaT: ", cs[[2]]))
  }
})

test_that("the default global test refers each |z| to Student's t with Welch's degrees of freedom", {
  # scores of 4 + 6 observations for five entries, whose groups' sums of
  # squares v1, v2 give nu = (v1 + v2)^2 / (v1^2 / 3 + v2^2 / 5)
  scores <- rbind(matrix(c(1, -1, 0, 0), 4, 5), matrix(c(2, -2, 0, 0, 0, 0), 6, 5))
  scores[, 2] <- c(0, 0, 0, 0, 1, -1, 1, -1, 0, 0)   # group 2 alone: nu = 5
  scores[, 3] <- c(1, -1, 1, -1, 1, -1, 1, -1, 0, 0) # v1 = v2 = 4: nu = 64 / (16 / 3 + 16 / 5)
  z <- c(2.5, 2.5, 2.5, 0, 40)
  nu <- c(100 / (4 / 3 + 64 / 5), 5, 64 / (16 / 3 + 16 / 5), 100 / (4 / 3 + 64 / 5),
          100 / (4 / 3 + 64 / 5))
  # the normal quantile of the same two-sided tail probability
  want <- qnorm(pt(z, nu, lower.tail = FALSE), lower.tail = FALSE)
  got <- mavrek:::welch_normal_scale(z, scores, 4)
  expect_equal(got, want, tolerance = 1e-12)
  expect_equal(2 * pnorm(-got[1:3]), 2 * pt(-2.5, nu[1:3]), tolerance = 1e-12)
  expect_identical(got[4], 0)
  expect_true(got[5] > 5 && got[5] < 40)
  # many degrees of freedom: the t law is the normal one, carried in log
  # probabilities where the tail itself underflows (P(|t| > 40) < 1e-300)
  big <- matrix(rep(c(1, -1), 1e5))
  expect_equal(mavrek:::welch_normal_scale(c(3, 40), big, 1e5), c(3, 40), tolerance = 0.005)
})

test_that("the default global test removes the skewness of unequal groups' terms by Hall's transformation", {
  # group 1: 3 observations, group 2: 5; entry 1 has skewed scores, entry 2
  # symmetric ones, entry 3 none in group 2
  scores <- cbind(c(2, -1, -1, 1, 1, 1, -1, -2),
                  c(1, 0, -1, 1, -1, 0, 2, -2),
                  c(1, -1, 0, 0, 0, 0, 0, 0))
  n1 <- 3
  z <- c(3, -2, 1.5)
  # by hand: the skewness pooled over both groups (group 1's sign turned),
  # the groups' shares of the variance, a = G / 3
  std3 <- function(s) sum(s^3) / mean(s^2)^1.5
  gam <- (std3(c(2, -1, -1)) - std3(c(1, 1, 1, -1, -2))) / 8
  v <- c(6, 8)
  lam <- v / sum(v)
  a <- c(gam * (lam[2]^1.5 / sqrt(5) - lam[1]^1.5 / sqrt(3)) / 3, 0,
         0)   # no variance in group 2: no correction
  want <- z + a * z^2 + a^2 * z^3 / 3 + a / 2
  got <- mavrek:::skew_transform(z, scores, n1)
  expect_equal(got, want, tolerance = 1e-12)
  expect_true(a[1] != 0)
  expect_identical(got[2:3], z[2:3])
  # monotone in z (its derivative is (1 + a z)^2), whatever the sign of a
  zz <- seq(-40, 40, by = 0.5)
  for (sg in c(1, -1)) {
    g <- mavrek:::skew_transform(zz, cbind(sg * scores[, 1])[, rep(1, length(zz))], n1)
    expect_true(all(diff(g) > 0))
  }
  # equal groups: the skewness cancels in the difference, z is kept
  expect_identical(mavrek:::skew_transform(z, scores, 4), z)
})

test_that("the scores are minus each observation's influence on the de-biased value, on every route", {
  # the sign Hall's transformation gives the skewness rests on it: an
  # observation scaled up moves the de-biased value against its score
  set.seed(8)
  sim <- sim_diffnet(p = 6, n1 = 90, n2 = 30, nchange = 0)
  ent <- rbind(c(1, 1), c(2, 2), c(1, 2))
  caught <- new.env()
  ns <- asNamespace("mavrek")
  suppressMessages(trace("debias_block", exit = bquote(assign("r", r, envir = .(caught))),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("debias_block", where = ns)))
  fit <- dtrace(sim$x1, sim$x2, nlambda = 6, progress = FALSE)
  routes <- list(kronecker = list(inverse = "kronecker", variance = "empirical", crossfit = FALSE),
                 lowrank = list(inverse = "exact", variance = "empirical", crossfit = FALSE),
                 crossfit = list(inverse = "exact", variance = "empirical", crossfit = 3))
  for (nm in names(routes)) {
    args <- c(list(fit = fit, entries = ent, nboot = 10, progress = FALSE), routes[[nm]])
    d0 <- suppressWarnings(do.call(debias, args))
    U <- caught$r$scores
    for (e in seq_len(nrow(ent))) {
      for (g in 1:2) {
        rows <- if (g == 1) seq_len(90) else 90 + seq_len(30)
        k <- rows[which.max(abs(U[rows, e]))]
        x1 <- sim$x1
        x2 <- sim$x2
        if (g == 1) x1[k, ] <- 1.2 * x1[k, ] else x2[k - 90, ] <- 1.2 * x2[k - 90, ]
        f2 <- dtrace(x1, x2, lambda = fit$lambda, progress = FALSE)
        a2 <- modifyList(args, list(fit = f2, lambda = attr(d0, "lambda"), theta = d0))
        d1 <- suppressWarnings(do.call(debias, a2))
        expect_identical(sign(d1$debiased[e] - d0$debiased[e]), -sign(U[k, e]),
                         info = sprintf("%s, entry %d, group %d", nm, e, g))
      }
    }
  }
})

test_that("debias() adjusts p-values, tests globally and reuses its precision estimates", {
  set.seed(21)
  sim <- sim_diffnet(p = 8, n1 = 150, n2 = 180, nchange = 2, size = 0.6)
  fit <- dtrace(sim$x1, sim$x2, nlambda = 8)
  set.seed(5)
  res <- debias(fit, entries = "all", variance = "gaussian", progress = FALSE)
  # the edges and the diagonal are adjusted as two families
  off <- res$row != res$col
  for (m in c("BH", "holm")) {
    adj <- if (m == "BH") res$p.adj
           else debias(fit, entries = "all", variance = "gaussian", adjust = m, progress = FALSE)$p.adj
    expect_equal(adj[off], p.adjust(res$p.value[off], m))
    expect_equal(adj[!off], p.adjust(res$p.value[!off], m))
  }
  # the precision estimates were tuned once and kept in the fit
  expect_identical(ls(fit$cache), "theta:gamma=0.5:nrho=15")
  again <- debias(fit, entries = "all", variance = "gaussian", theta = res, progress = FALSE)
  expect_identical(again$se, res$se)
  gl <- attr(res, "global")
  expect_identical(gl$entries, 36L)
  expect_true(gl$p.value > 0 && gl$p.value <= 1)
  expect_output(print(res), "Global test of Delta = 0 on the 36 entries: max")
  # (groups of 150 and 180: the margins' skewness is removed first)
  expect_match(gl$method, "^Gaussian multiplier bootstrap of max \\|z\\|, Student-t margins with Welch df after Hall's transformation for skewness \\(1000 draws\\)$")
  # a subset of the rows says that the test covers all the call's entries
  expect_output(print(res[1:3, ]), "on the 36 entries of the call \\(this table holds 3 of them\\)")
  set.seed(5)
  emp <- debias(fit, entries = "all", variance = "empirical", inverse = "kronecker",
                progress = FALSE)
  expect_identical(emp$debiased, res$debiased)
  expect_false(isTRUE(all.equal(emp$se, res$se)))
  # the bootstrap studentises by the empirical standard errors, so the
  # global test is the same whichever variance the intervals use
  expect_equal(gl$statistic, max(abs(emp$debiased / emp$se)))
  expect_identical(attr(emp, "global"), gl)
  # an unambiguous start of the word, as match.arg() takes it
  set.seed(5)
  expect_identical(debias(fit, entries = "all", variance = "emp", inverse = "kron",
                          progress = FALSE)$se, emp$se)
  # normal multipliers and the bootstrap-t on request: the same
  # statistic, other null laws. The default draws the same multipliers as
  # "normal" but refers each |z| to its t law, whose tails are heavier:
  # its p-value is never the smaller
  set.seed(5)
  nrm <- attr(debias(fit, entries = "all", variance = "gaussian", bootstrap = "norm", theta = res,
                     progress = FALSE), "global")
  expect_identical(nrm$statistic, gl$statistic)
  expect_match(nrm$method, "^Gaussian multiplier bootstrap of max \\|z\\| \\(1000 draws\\)$")
  expect_true(nrm$p.value > 0 && nrm$p.value <= gl$p.value)
  set.seed(5)
  bt <- attr(debias(fit, entries = "all", variance = "gaussian", bootstrap = "t", theta = res,
                    progress = FALSE), "global")
  expect_identical(bt$statistic, gl$statistic)
  expect_match(bt$method, "^bootstrap-t of max \\|z\\|, observations resampled within groups \\(1000 draws\\)$")
  expect_true(bt$p.value > 0 && bt$p.value <= 1)
  # the exact inverse of the Hessian: other de-biased values, through the
  # same scales, blocks and tests; with equal precision estimates it is the
  # Kronecker form, so both give the same intervals and global test
  ex <- debias(fit, entries = "all", variance = "gaussian", inverse = "exact", theta = res,
               progress = FALSE)
  expect_identical(attr(ex, "inverse"), "exact")
  expect_output(print(ex), "95% confidence intervals \\(exact inverse Hessian\\)")
  expect_identical(attr(res, "inverse"), "kronecker")
  expect_false(isTRUE(all.equal(ex$debiased, res$debiased)))
  expect_true(all(is.finite(ex$se) & ex$se > 0))
  eq <- rep(attr(res, "theta")[1], 2)
  set.seed(9)
  a <- debias(fit, entries = "all", variance = "gaussian", theta = eq, inverse = "exact",
              progress = FALSE)
  set.seed(9)
  b <- debias(fit, entries = "all", variance = "gaussian", theta = eq, progress = FALSE)
  expect_equal(a[c("debiased", "se", "p.adj")], b[c("debiased", "se", "p.adj")], tolerance = 1e-9)
  expect_equal(attr(a, "global")$p.value, attr(b, "global")$p.value)
  # from covariance matrices: no observations, so no empirical variance and
  # a Bonferroni global test
  cfit <- dtrace(cov(sim$x1), cov(sim$x2), n = c(150, 180), nlambda = 8)
  cres <- debias(cfit, entries = "all", progress = FALSE)
  expect_equal(cres$se, res$se, tolerance = 1e-12)
  expect_equal(attr(cres, "global")$p.value, min(1, 36 * min(cres$p.value)))
  # an entry given twice, or as its mirror image, is one hypothesis: every
  # row is reported, but the adjustment and the global test count it once
  ent <- rbind(c(1, 2), c(3, 3), c(2, 1), c(4, 7), c(1, 2))
  set.seed(5)
  dup <- debias(fit, entries = ent, variance = "gaussian", progress = FALSE)
  set.seed(5)
  one <- debias(fit, entries = ent[c(1, 2, 4), ], variance = "gaussian", progress = FALSE)
  expect_identical(nrow(dup), 5L)
  expect_equal(dup$debiased, one$debiased[c(1, 2, 1, 3, 1)], tolerance = 1e-12)
  expect_equal(dup$p.adj, one$p.adj[c(1, 2, 1, 3, 1)])
  expect_identical(attr(dup, "global")[c("entries", "rows")], list(entries = 3L, rows = 5L))
  expect_equal(attr(dup, "global")$p.value, attr(one, "global")$p.value)
  expect_output(print(dup), "on the 3 entries on 5 rows \\(repeated or mirrored ones counted once\\)")
  expect_output(print(dup[1:2, ]), "on the 3 entries of the call's 5 rows \\(this table holds 2 of them\\)")
  cdup <- debias(cfit, entries = ent, progress = FALSE)
  expect_equal(attr(cdup, "global")$p.value, min(1, 3 * min(cdup$p.value)))
  # where no entry has a p-value the global test has none either (it was 1,
  # with a warning from min() of nothing)
  none <- expect_silent(mavrek:::global_test(list(debiased = c(0.1, 0.2), se = c(NA, NA)),
                                             c(NA_real_, NA_real_), 0))
  expect_identical(none$p.value, NA_real_)
  expect_identical(none$statistic, NA_real_)
  errs <- list(
    list(quote(debias(cfit, variance = "empirical")), "needs the observations"),
    list(quote(debias(fit, variance = "sandwich")), "'variance' must be one of \"auto\", \"gaussian\", \"empirical\", got \"sandwich\""),
    list(quote(debias(fit, adjust = "nope")), "'adjust' must be one of"),
    list(quote(debias(fit, nboot = -1)), "'nboot' must be a whole number"),
    list(quote(debias(fit, bootstrap = "wild")), "'bootstrap' must be one of \"welch\", \"t\", \"normal\", got \"wild\""),
    list(quote(debias(fit, inverse = "dense")), "'inverse' must be one of \"auto\", \"kronecker\", \"exact\", got \"dense\""),
    list(quote(debias(fit, inverse = "exact", trunc = 2)), "'trunc' truncates the rows of M .* with inverse = \"exact\" leave it at 0")
  )
  for (e in errs) {
    err <- tryCatch({ eval(e[[1]]); NULL }, error = function(x) x)
    expect_s3_class(err, "mavrek_error")
    expect_match(conditionMessage(err), e[[2]])
  }
  # fewer observations than variables in a group: the empirical variance
  # is said to be unreliable (a warning naming the sizes), on either
  # group's count; the Gaussian variance is not
  small <- dtrace(sim$x1[1:6, ], sim$x2, nlambda = 3, lambda.min.ratio = 0.5)
  th <- expect_no_warning(debias(small, entries = "all", progress = FALSE))
  expect_warning(debias(small, entries = "all", variance = "empirical", theta = th,
                        progress = FALSE),
                 "fewer observations than variables \\(n1 = 6, n2 = 180, p = 8\\)")
  small2 <- dtrace(sim$x1, sim$x2[1:7, ], nlambda = 3, lambda.min.ratio = 0.5)
  expect_warning(debias(small2, entries = "all", variance = "empirical", theta = th,
                        progress = FALSE),
                 "\\(n1 = 150, n2 = 7, p = 8\\).*variance = \"gaussian\" is the safer choice")
  expect_no_warning(debias(fit, entries = "all", variance = "empirical", theta = res,
                           progress = FALSE))
})

test_that("de-biasing on a working scale gives the same results in the data's units", {
  set.seed(5)
  sim <- sim_diffnet(p = 6, n1 = 120, n2 = 100, nchange = 2)
  fit <- dtrace(sim$x1, sim$x2, nlambda = 6)
  th <- list(solve(cov(sim$x1)), solve(cov(sim$x2)))
  ref <- debias(fit, entries = "all", theta = th, progress = FALSE)
  refe <- debias(fit, entries = "all", theta = th, variance = "empirical", progress = FALSE)
  # the one-step correction and both variances are equivariant under
  # rescaling the variables, so a scale carried by the fit changes nothing
  fit$scale <- c(0.5, 2, 1, 3, 0.7, 1.3)
  sc <- debias(fit, entries = "all", theta = th, progress = FALSE)
  sce <- debias(fit, entries = "all", theta = th, variance = "empirical", progress = FALSE)
  expect_equal(sc$debiased, ref$debiased, tolerance = 1e-10)
  expect_equal(sc$se, ref$se, tolerance = 1e-10)
  expect_equal(sce$se, refe$se, tolerance = 1e-10)
})

test_that("de-biasing and the bootstrap maxima stop within about a second of SIGINT", {
  skip_if_sanitized()
  # all 11,325 entries at p = 150 with dense precision estimates (several
  # seconds), the bootstrap maxima of 20,000 entries and 600 observations;
  # after each, the session computes a small batch as before the signal
  setup <- quote({
    set.seed(2)
    p <- 150
    x1 <- matrix(rnorm(200 * p), 200); x1 <- x1 - rep(colMeans(x1), each = 200)
    x2 <- matrix(rnorm(220 * p), 220); x2 <- x2 - rep(colMeans(x2), each = 220)
    S1 <- crossprod(x1) / 199; S2 <- crossprod(x2) / 219
    D <- matrix(0, p, p); D[cbind(1:3, 2:4)] <- 0.3; D <- D + t(D)
    G <- 0.5 * (S1 %*% D %*% S2 + S2 %*% D %*% S1) - (S1 - S2)
    Th1 <- solve(S1 + 0.1 * diag(p)); Th2 <- solve(S2 + 0.1 * diag(p))
    all <- which(upper.tri(D, diag = TRUE), arr.ind = TRUE)
    batch <- function(ent) mavrek:::call_debias_entries(Th1, Th2, S1, S2, D, G, ent[, 1], ent[, 2],
                                                        200, 220, 0L, x1, x2)
    before <- batch(all[1:20, ])
    E <- matrix(rnorm(600 * 4000), 600)
    W <- mavrek:::resampling_weights(300, 300, 4000)
    sc <- matrix(rnorm(600 * 20000), 600)
  })
  again <- quote(after <- batch(all[1:20, ]))
  check <- quote(identical(before, after))
  longs <- list(batch = quote(batch(all)),
                normal = quote(mavrek:::call_boot_maxima(E, sc, sqrt(colSums(sc^2)))),
                t = quote(mavrek:::call_boot_maxima_t(W, sc, 300)))
  for (k in names(longs)) {
    res <- interrupt_child(setup, longs[[k]], again, check, after = 1)
    expect_interrupted(res, limit = 2, label = k)
    expect_true(isTRUE(res$checked), label = paste(k, "unchanged"))
  }
})
