# The blocks of entries that debias() sends out, each de-biased in one
# compiled call, and the exact inverse of the loss's Hessian as an
# alternative to its Kronecker approximation.

# The blocks of m entries of a call with N = n1 + n2 observations and
# nboot bootstrap draws (0: no bootstrap): a list of index vectors, and
# `least`, the smallest block, up to which a call runs as one block in the
# calling session. A call has a fixed cost (products of p x p matrices, or
# the rows of M it shares between its entries), and a block sent to a
# worker costs a round trip and the transfer of its inputs, comparable to
# the work of a thousand entries on the Kronecker form. So blocks are
# large: two per worker, at least 1000 entries, and with the bootstrap at
# least 2^32 of its multiply-adds (N nboot per entry), with the scores of a
# block below about 2^22 doubles. A call of one block runs in the calling
# session: sending it would only add the transfer. (Neither choice depends
# on the plan: one block exactly when m is at most the smallest block.)
entry_blocks <- function(m, N, nboot, scored = FALSE) {
  workers <- max(1L, future::nbrOfWorkers())
  boot <- nboot > 0
  # scores (N per entry) are formed for the bootstrap and, with the
  # empirical variance, for Welch's degrees of freedom
  cap <- if (boot || scored) max(1L, floor(2^22 / N)) else Inf
  least <- if (boot) min(max(1000L, ceiling(2^32 / (N * nboot))), cap) else min(1000L, cap)
  size <- min(max(least, ceiling(m / (2L * workers))), cap)
  # as many blocks as that size needs, of equal sizes; more than one, a
  # multiple of the workers, so that each has the same share (future.apply
  # gives each worker one run of consecutive blocks)
  blocks <- list()
  if (m > 0) {
    nblocks <- ceiling(m / size)
    if (nblocks > 1) nblocks <- workers * ceiling(nblocks / workers)
    blocks <- split(seq_len(m), ceiling(seq_len(m) * nblocks / m))
  }
  list(blocks = blocks, least = least)
}

# One block of entries (a two-column matrix) on the working scale: the
# compiled batch, the standard errors of the chosen variance and, with the
# bootstrap's weights E ((n1 + n2) x nboot: the counts of the resamples
# for bootstrap "t", normal multipliers for "welch" and "normal"), the
# largest |z*| of the block for every draw and the block's statistic.
debias_block <- function(block, Th1, Th2, S1, S2, D, G, n1, n2, trunc, X1, X2,
                         E, bootstrap, empirical, basis = NULL, lowrank = NULL) {
  ent <- block$ent
  boot <- !is.null(E)
  # the scores also give the empirical variance's Welch degrees of freedom
  want <- boot || (empirical && !is.null(X1))
  r <- if (!is.null(lowrank)) {
    v <- if (!is.null(lowrank$parts)) lowrank_parts_block(ent, lowrank$parts, scores = want)
         else lowrank_block(ent, lowrank$basis, lowrank$g1, lowrank$g2, scores = want)
    list(debiased = block$deb, var_emp = v$var_emp, scores = v$scores)
  } else if (is.null(basis)) {
    call_debias_entries(Th1, Th2, S1, S2, D, G, ent[, 1], ent[, 2], n1, n2,
                        trunc, X1, X2, scores = want)
  } else {
    exact_inverse_entries(basis, S1, S2, D, G, ent[, 1], ent[, 2], n1, n2,
                          X1, X2, scores = want)
  }
  se <- sqrt(if (empirical) r$var_emp else r$var_gauss)
  df <- if (empirical && !is.null(r$scores)) welch_df(r$scores, n1)
  # Hall's transformation for the skewness of unequal groups' terms
  # (skew_coefficient()), in the global test and, with the empirical
  # variance, in the entries' p-values and intervals
  skew <- if (!is.null(r$scores)) skew_coefficient(r$scores, n1)
  # the empirical over the Gaussian variance, for the fourth-moment
  # diagnostic (fourth_moments())
  ratio <- if (!empirical && !is.null(r$var_emp)) r$var_emp / r$var_gauss
  mx <- zmax <- zeq <- NULL
  if (boot) {
    # Studentised by the scores' own scale (the empirical standard error),
    # whatever the variance of the intervals; the bootstrap-t divides every
    # draw by the scale of its resample, the normal multipliers by that
    # same scale (see global_test()).
    sb <- sqrt(r$var_emp)
    # compiled: the nboot x m sums are formed a chunk of entries at a time
    # (never whole: 160 MB for all entries at p = 200), and on the
    # reference BLAS on Eigen's product, several times faster than its dgemm
    mx <- if (bootstrap == "t") call_boot_maxima_t(E, r$scores, n1)
          else call_boot_maxima(E, r$scores, sb)
    zs <- r$debiased / sb
    z <- abs(zs)
    fin <- is.finite(z)
    zmax <- if (any(fin)) max(z[fin]) else -Inf
    # the statistic the draws are compared with: max |z| itself, or with
    # Student-t margins the largest of the |z| carried to the normal scale,
    # each first freed of the skewness its terms give it where the groups'
    # sizes differ (skew_transform())
    zeq <- if (bootstrap != "welch" || !any(fin)) zmax
           else max(welch_normal_scale(abs(hall_cubic(zs, skew)), r$scores, n1)[fin])
  }
  list(debiased = r$debiased, se = se, df = df, ratio = ratio, max = mx,
       zmax = zmax, zeq = zeq, skew = if (empirical) skew)
}

# De-biasing with the exact inverse of the Hessian the precision estimates
# imply, H = (Sigma1 (x) Sigma2 + Sigma2 (x) Sigma1) / 2 with
# Sigma_k = Theta_k^-1, in place of its Kronecker approximation (exact only
# when Sigma1 = Sigma2). Column d of H^-1, for the entry (i, j), is vec X
# with (Sigma1 X Sigma2 + Sigma2 X Sigma1) / 2 = e_i e_j'. Both matrices
# are diagonal in the basis Q of the generalised eigenproblem
# Sigma2 Q = Sigma1 Q Lambda, Q' Sigma1 Q = I: then Sigma1 = Q^-T Q^-1,
# Sigma2 = Q^-T Lambda Q^-1, and with X = Q Y Q' the equation reads
# (Y Lambda + Lambda Y) / 2 = Q' e_i e_j' Q, so that
#   Y = (q_i q_j') * K,  K_ab = 2 / (lambda_a + lambda_b),
# q_i the i-th row of Q (as a column). With Theta1 = L L', Q = L U where
# U Lambda U' is the eigendecomposition of L' Sigma2 L: no inverse of
# Theta1 is needed. One O(p^3) decomposition per call. Any factor
# Theta1 = L L' serves (L' Sigma1 L = I); where Theta1 is sparse, its
# sparse Cholesky factor with a fill-reducing order (Theta1[v, v] = R'R,
# L = R' with its rows put back in the variables' order) keeps the products
# with L at O(p nnz(L)) instead of 2 p^3 each, while it holds at most a
# tenth of the entries of a dense one (and a sparse Theta2 gives Sigma2 L
# by solves with its sparse factor). Q is the same up to the signs of its
# columns (and a rotation within repeated eigenvalues, where K is
# constant), which leave every column X unchanged.
exact_inverse_basis <- function(Th1, Th2) {
  p <- nrow(Th1)
  L <- NULL
  if (p > 1 && sum(Th1 != 0) <= p^2 / 10) {
    R <- Matrix::chol(Matrix::forceSymmetric(Matrix::Matrix(as.matrix(Th1), sparse = TRUE)),
                      pivot = TRUE)
    if (Matrix::nnzero(R) <= p^2 / 20) L <- Matrix::t(R)[order(attr(R, "pivot")), , drop = FALSE]
  }
  if (is.null(L)) {
    L <- t(chol(as.matrix(Th1)))
    C <- dense_mult(t(L), dense_mult(chol2inv(chol(as.matrix(Th2))), L))
  } else if (sum(Th2 != 0) <= p^2 / 10) {
    # Sigma2 L = Theta2^-1 L by the sparse factor of a sparse Theta2
    T2 <- Matrix::forceSymmetric(Matrix::Matrix(as.matrix(Th2), sparse = TRUE))
    C <- as.matrix(Matrix::crossprod(L, Matrix::solve(T2, as.matrix(L))))
  } else {
    C <- as.matrix(Matrix::crossprod(L, chol2inv(chol(as.matrix(Th2))) %*% L))
  }
  e <- eigen((C + t(C)) / 2, symmetric = TRUE)
  Q <- if (methods::is(L, "Matrix")) as.matrix(L %*% e$vectors) else dense_mult(L, e$vectors)
  list(Q = Q, K = 2 / outer(e$values, e$values, "+"), lambda = e$values)
}

# The de-biased values, variances and scores of the entries (rows, cols)
# with the exact inverse (exact_inverse_basis()), as call_debias_entries()
# gives them with the Kronecker approximation: the same formulas on the
# dense p x p matrix X_d of each entry's column instead of a sparse one.
# The corrections of all entries at once: <X_d, G> = q_i' (K * Q'GQ) q_j,
# the (i, j) entry of Q (K * Q'GQ) Q'. Per entry (O(p^3), dense products
# on the BLAS), with S1 D, S2 D formed once:
#   B2 = (X S1 D + D S1 X) / 2 + X,  B1 = (X S2 D + D S2 X) / 2 - X
# (vec B_k = M_k' vec X), the Gaussian variance sum_k 2 tr(Bs S_k Bs S_k) / n_k
# (Bs the symmetric part of B_k) and, with the centred data, the sample
# variances of x' B_k x over each group's observations, divided by n_k;
# the scores are those terms centred and divided by sqrt(n_k (n_k - 1)).
exact_inverse_entries <- function(basis, S1, S2, D, G, rows, cols, n1, n2,
                                  X1 = NULL, X2 = NULL, scores = FALSE) {
  Q <- basis$Q
  K <- basis$K
  m <- length(rows)
  corr <- tcrossprod(Q %*% (K * crossprod(Q, G %*% Q)), Q)
  S1D <- S1 %*% D
  S2D <- S2 %*% D
  emp <- !is.null(X1) && !is.null(X2)
  vg <- numeric(m)
  ve <- if (emp) numeric(m)
  sc <- if (emp && scores) matrix(0, n1 + n2, m)
  gauss <- function(B, S) {
    BS <- ((B + t(B)) / 2) %*% S
    2 * sum(BS * t(BS))
  }
  c1 <- sqrt(n1 * (n1 - 1))
  c2 <- sqrt(n2 * (n2 - 1))
  for (k in seq_len(m)) {
    X <- tcrossprod(Q %*% (tcrossprod(Q[rows[k], ], Q[cols[k], ]) * K), Q)
    B2 <- (X %*% S1D + crossprod(S1D, X)) / 2 + X
    B1 <- (X %*% S2D + crossprod(S2D, X)) / 2 - X
    vg[k] <- gauss(B1, S1) / n1 + gauss(B2, S2) / n2
    if (emp) {
      q1 <- rowSums((X1 %*% B1) * X1)
      q2 <- rowSums((X2 %*% B2) * X2)
      q1 <- (q1 - mean(q1)) / c1
      q2 <- (q2 - mean(q2)) / c2
      ve[k] <- sum(q1^2) + sum(q2^2)
      if (scores) sc[, k] <- c(q1, q2)
    }
  }
  list(debiased = D[cbind(rows, cols)] - corr[cbind(rows, cols)],
       var_gauss = vg, var_emp = ve, scores = sc)
}
