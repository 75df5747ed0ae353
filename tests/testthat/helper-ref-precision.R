# The graphical-lasso tuning of the precision estimates as the package
# computed it before its compiled tuner: glassoFast along the grid, the
# refits by glassoFast with a prohibitive penalty off the graph, the
# extended BIC through Cholesky factors, and the same early ends of the
# grid. The oracle the compiled tuner (glassoEbicPath) is held to: the same
# choice of penalty and graph, estimates within glassoFast's convergence
# tolerance.

# Graphical-lasso precision estimate of a covariance matrix S from n
# observations. The lasso runs on the correlation matrix
# R = D^-1/2 S D^-1/2 (penalties comparable across variables) over a
# log-spaced grid from the smallest penalty with no edge down to 1/20 of
# it, with warm starts along the grid. Each graph of the grid is refitted
# by maximum likelihood (the unpenalised fit with the other entries held at
# zero) while it has fewer free parameters than observations, since the
# lasso's shrinkage of the entries would otherwise stay in the de-biased
# estimates; the extended BIC of a Gaussian graphical model (ref_ggm_ebic(),
# the criterion of a graph's maximum-likelihood fit) picks one of them.
# Theta = D^-1/2 Theta_R D^-1/2 is scored against S.
#
# Both fits use glassoFast, which solves the same problem as glasso (same
# estimates to the convergence tolerance) faster along the grid
# (bench/precision.R compares them), the refit through ref_glasso_refit().
#
# No estimate can have a likelihood term below that of the unrestricted
# maximum-likelihood fit S^-1: tr(S Theta) - log det Theta >= p + log det S.
# So once a graph's edges alone put the criterion above the best value
# found, n (p + log det S) + E (log n + 4 gamma log p) > best, no graph
# with as many edges or more can win; the graphs grow as the penalty
# falls, so the rest of the grid (the densest graphs, which cost the most
# to fit) is skipped. This bound exists only when S is nonsingular (n > p);
# for the lasso's own estimates, which are the ones scored once no later
# graph is refitted (always when n <= p), ref_lasso_loss_floor() gives another,
# from the shape of the lasso's path between a primal and a dual point
# (ref_raise_lasso_floor()).
ref_tune_glasso <- function(S, n, gamma = 0.5, nrho = 15, refit = TRUE,
                        tick = function(...) NULL, stop_early = TRUE,
                        group = NULL) {
  p <- nrow(S)
  sdv <- sqrt(diag(S))
  R <- S / outer(sdv, sdv)
  diag(R) <- 1
  rmax <- max(abs(R[upper.tri(R)]))
  grid <- if (rmax > 0) rmax * exp(seq(0, log(0.05), length.out = nrho)) else 0
  # tr(S Theta) - log det Theta is that of Theta_R on R plus sum(log S_jj)
  sld <- sum(log(sdv^2))
  rank <- ref_correlation_rank(R, n, sld, refit, stop_early, group)
  fit_min <- rank$fit_min
  full_rank <- rank$full_rank
  floor_lasso <- -Inf
  per_edge <- log(n) + 4 * gamma * log(p)
  best <- prev <- NULL
  w <- wi <- NULL
  upper <- upper.tri(S)
  sds <- outer(sdv, sdv)
  for (k in seq_along(grid)) {
    r <- grid[k]
    if (k == 1L) {
      # At the largest correlation no edge enters: the lasso's solution is
      # the identity (glassoFast returns it exactly), and so is the refit of
      # the empty graph.
      w <- wi <- diag(p)
    } else {
      rho <- matrix(r, p, p)
      diag(rho) <- 0
      gl <- glassoFast::glassoFast(R, rho, start = "warm", w.init = w, wi.init = wi)
      w <- gl$w
      wi <- gl$wi
    }
    ThR <- (wi + t(wi)) / 2
    edges <- ThR != 0 & upper
    ne <- sum(edges)
    # this graph and the denser ones below it are scored as the lasso left
    # them: none of them is refitted
    lasso_rest <- !refit || !full_rank || p + ne >= n
    floor_k <- if (lasso_rest) max(fit_min, floor_lasso) else fit_min
    # Whether refitted or not, this graph's criterion is at least
    # floor_k + ne per_edge: once that exceeds the best value, neither this
    # graph nor the denser ones below it can win.
    if (!is.null(best) && floor_k + ne * per_edge > best$score) {
      tick(amount = length(grid) - k + 1)
      break
    }
    refitted <- refit && full_rank && p + ne < n
    # The refit depends on the graph only: a graph met at the previous
    # penalty has the same fit and score, which cannot beat the best.
    if (refitted && !is.null(prev) && identical(edges, prev)) {
      tick()
      next
    }
    prev <- if (refitted) edges
    if (refitted && ne > 0) ThR <- ref_glasso_refit(R, edges)
    Th <- ThR / sds
    score <- ref_ggm_ebic(Th, S, n, gamma, upper)
    if (is.finite(score) && (is.null(best) || score < best$score)) {
      best <- list(theta = Th, score = score, rho = r)
    } else if (stop_early && lasso_rest && !is.null(best) && k < length(grid) &&
               is.finite(score)) {
      # A graph worse than the best, with the rest of the grid scored
      # unrefitted: a floor of their likelihood terms may end the grid here.
      floor_lasso <- ref_raise_lasso_floor(floor_lasso, fit_min, w, R, grid[length(grid)],
                                       ThR, score, ne, per_edge, n, sld, best$score)
      if (max(fit_min, floor_lasso) + ne * per_edge > best$score) {
        tick(amount = length(grid) - k + 1)
        break
      }
    }
    tick()
  }
  if (is.null(best)) {
    stop("no graphical-lasso estimate has a finite extended BIC; give precision estimates in 'theta'",
         call. = FALSE)
  }
  structure(best$theta, rho = best$rho, ebic = best$score)
}

# Whether the correlation matrix R of n observations is of full rank, so
# that the graphs can be refitted, and `fit_min`, the floor
# n (p + log det S) of the criterion's likelihood term (-Inf when there is
# none, or with stop_early = FALSE); `sld` is sum(log S_jj).
# The refit of a graph is the maximum-likelihood estimate on it, which
# exists when R is positive definite. Where R is singular or nearly so
# (collinear variables: a column repeated, or the sum of others) the
# refit of a graph joining them runs off to infinity, so the graphs are
# then scored as the lasso leaves them (its penalty keeps them finite).
# The squares of the factor's pivots are the variables' conditional
# variances given the ones before them, on the scale of R: one below 1e-8
# is taken for collinearity.
ref_correlation_rank <- function(R, n, sld, refit, stop_early, group) {
  p <- nrow(R)
  fit_min <- -Inf
  full_rank <- FALSE
  if (n > p) {
    piv <- mavrek:::call_chol_pivots(R)
    if (!is.null(piv)) {
      full_rank <- min(piv)^2 > 1e-8
      if (stop_early) fit_min <- n * (p + 2 * sum(log(piv)) + sld)
    }
    if (!full_rank && refit) {
      warning(sprintf("the sample covariance matrix%s is singular or nearly so although it has more observations than variables (collinear variables); its precision estimate is the graphical lasso's without the refit, and intervals for entries of the collinear variables are not reliable",
                      if (is.null(group)) "" else sprintf(" of group %d", group)),
              call. = FALSE)
    }
  }
  list(full_rank = full_rank, fit_min = fit_min)
}

# The maximum-likelihood fit on the correlation matrix R of the graph
# `edges` (its entries above the diagonal), zero elsewhere: the graphical
# lasso with a penalty matrix that is 0 on the graph's edges and the
# diagonal and prohibitive (1e4, against correlations of at most 1)
# elsewhere keeps those entries exactly zero, which is the zero-constrained
# maximum-likelihood fit, and is much faster than glasso's own 'zero'
# argument.
ref_glasso_refit <- function(R, edges) {
  p <- nrow(R)
  free <- edges | t(edges)
  diag(free) <- TRUE
  pen <- matrix(1e4, p, p)
  pen[free] <- 0
  ml <- glassoFast::glassoFast(R, pen)
  ThR <- (ml$wi + t(ml$wi)) / 2
  ThR[!free] <- 0
  ThR
}

# The floor of the likelihood terms of the graphs left on the grid when
# they are scored unrefitted, raised from the current point: its
# covariance estimate w (the lasso's dual point on R), its precision
# estimate ThR with its criterion `score` and `ne` edges, against the best
# criterion `best`; rho_min is the last penalty of the grid, `fit_min` the
# floor of ref_correlation_rank(), `sld` as there.
ref_raise_lasso_floor <- function(floor_lasso, fit_min, w, R, rho_min, ThR, score, ne,
                              per_edge, n, sld, best) {
  p <- nrow(R)
  # First the floor from this point's dual solution alone (one
  # factorisation; it is at most n sld, by Hadamard's inequality, so it
  # is formed only where it could beat fit_min and stop the grid).
  if (n * sld > fit_min && n * sld + ne * per_edge > best) {
    floor_lasso <- max(floor_lasso, n * (ref_lasso_loss_floor(w, R, rho_min) + sld))
  }
  # Then, where that fails, the far tighter one from this point's
  # solution as well. It costs up to two factorisations of p x p
  # matrices, about what a lasso fit costs while its graph is sparse; it
  # is tried once the graphs have more than 2p edges, where the fits left
  # on the grid cost several times more than the first ones. The floor is
  # at most this graph's own loss, so the caller's test (a score above the
  # best) lets it through only where it could stop the grid.
  if (max(fit_min, floor_lasso) + ne * per_edge <= best && ne > 2 * p) {
    loss_k <- (score - ne * per_edge) / n - sld
    off_k <- sum(abs(ThR)) - sum(abs(diag(ThR)))
    target <- (best - ne * per_edge) / n - sld
    floor_lasso <- max(floor_lasso,
                       n * (ref_lasso_loss_floor(w, R, rho_min,
                                             primal = c(loss_k, off_k),
                                             target = target) + sld))
  }
  floor_lasso
}

# A lower bound on tr(R Theta) - log det Theta over the graphical-lasso
# estimates of the correlation matrix R at every penalty rho >= rho_min
# (off-diagonal penalty, diagonal free), from a dual feasible point.
# At the lasso's solution Theta^-1 = R + rho Gamma, Gamma the signs of the
# off-diagonal entries (in [-1, 1] where they are 0, 0 on the diagonal), so
#   tr(R Theta) = p - rho ||Theta||_off,   ||Theta||_off <= p / rho,
# since tr(R Theta) >= 0. And for any W with unit diagonal, |W_ij - R_ij| <=
# rho off the diagonal and W positive definite (feasible for the lasso's
# dual), the penalised objective is at least p + log det W (as tr(W Theta)
# - log det Theta >= p + log det W for every Theta). Together:
#   tr(R Theta_rho) - log det Theta_rho = objective - rho ||Theta_rho||_off
#                                       >= log det W,
# for every W feasible at rho, hence for every W feasible at rho_min <= rho.
# Such a W is built from a point's covariance estimate w (feasible at its
# own, larger penalty) by shrinking it towards R: W = s w + (1 - s) R with
# s = rho_min / max_off |w - R|, exactly feasible whatever the accuracy of
# w, and positive definite as w is. -Inf when its factor fails.
#
# Given a primal point as well (`primal`: the loss tr(R Theta) - log det
# Theta of some positive definite Theta and its ||Theta||_off), a far
# tighter bound, from the shape of the path. The lasso's optimal value
#   F(rho) = min_Theta tr(R Theta) - log det Theta + rho ||Theta||_off
# is a minimum of functions affine in rho, hence concave, with slope
# F'(rho) = ||Theta_rho||_off, and the loss of its solution is
# L(rho) = F(rho) - rho F'(rho), whose derivative -rho F''(rho) >= 0: the
# loss falls with the penalty, so L(rho_min) bounds L at every rho >= rho_min.
# Concavity gives, for 0 < r < rho_min,
#   F'(rho_min) <= (F(rho_min) - F(r)) / (rho_min - r),
#   L(rho_min) >= (rho_min F(r) - r F(rho_min)) / (rho_min - r),
# into which go an upper bound of F(rho_min) (the primal point's objective
# at rho_min) and a lower bound of F(r) (p + log det W for the W above,
# feasible at r). Two r are tried (the better one is most often near
# 0.7 rho_min at the end of a grid, lower before), the second only when the
# first bound does not exceed `target`.
ref_lasso_loss_floor <- function(w, R, rho_min, primal = NULL, target = Inf) {
  w <- (w + t(w)) / 2
  gap <- abs(w - R)
  diag(gap) <- 0
  dev <- max(gap)
  feasible_logdet <- function(r) {
    s <- if (dev > r) r / dev else 1
    W <- s * w + (1 - s) * R
    diag(W) <- 1
    ld <- mavrek:::dense_logdet(W)
    if (is.na(ld)) -Inf else ld
  }
  if (is.null(primal)) return(feasible_logdet(rho_min))
  p <- nrow(R)
  upper <- primal[[1]] + rho_min * primal[[2]]
  if (!is.finite(upper)) return(-Inf)
  best <- -Inf
  for (f in c(0.7, 0.45)) {
    r <- f * rho_min
    best <- max(best, (rho_min * (p + feasible_logdet(r)) - r * upper) / (rho_min - r))
    if (best > target) break
  }
  best
}

# Extended BIC of a Gaussian graphical model with precision Theta and
# sample covariance S of n observations, the criterion of tune_glasso():
#   n (tr(S Theta) - log det Theta) + E (log n + 4 gamma log p),
# E the edges of Theta; Inf when Theta is not positive definite. Not the
# compiled Kronecker-structured scores (eBIC_glasso_AB_cpp and its column
# score), which score estimates Theta_A (x) Theta_B of p^2 x p^2 matrices:
# with identity second factors and the constant gamma / 2 the first gives
# p times this value (the tests check that), but it pays two eigendecompositions where this one
# takes one Cholesky factorisation: a sparse one (CHOLMOD, fill-reducing
# order) while the graph has at most 10 edges per variable, the dense one
# beyond, where fill-in would take the sparse factor's advantage away.
# (The mask of the entries above the diagonal may be given, so that a loop
# over many estimates of one size forms it once.)
ref_ggm_ebic <- function(Theta, S, n, gamma, upper = upper.tri(Theta)) {
  p <- nrow(S)
  if (!all(is.finite(Theta))) return(Inf)
  nz <- Theta != 0 & upper
  E <- sum(nz)
  ld <- if (E <= 10 * p) ref_sparse_logdet(Theta, nz) else mavrek:::dense_logdet(Theta)
  if (is.na(ld)) return(Inf)
  n * (sum(S * Theta) - ld) + E * (log(n) + 4 * gamma * log(p))
}

# log det of a sparse symmetric matrix through its sparse Cholesky factor
# A = P' L L' P: 2 log det L; NA when the matrix is not positive definite
# (CHOLMOD signals that with a warning and a partial factor). Only the
# factorisation's warnings mean that, so only they are caught. The factor
# is given the diagonal and the nonzero entries above it (the mask nz).
ref_sparse_logdet <- function(A, nz = A != 0 & upper.tri(A)) {
  p <- nrow(A)
  k <- which(nz) - 1L
  d <- seq_len(p)
  A <- Matrix::sparseMatrix(i = c(d, k %% p + 1L), j = c(d, k %/% p + 1L),
                            x = c(diag(A), A[k + 1L]), dims = dim(A),
                            symmetric = TRUE)
  L <- tryCatch(Matrix::Cholesky(A, LDL = FALSE, super = FALSE),
                warning = function(w) NULL, error = function(e) NULL)
  if (is.null(L)) return(NA_real_)
  2 * as.numeric(Matrix::determinant(L, logarithm = TRUE, sqrt = TRUE)$modulus)
}
