# The compiled routines the R functions build on, each behind one small
# wrapper that fixes its argument order and conversions. These are the
# routines of the workflow; the others of the routine table (entries of M,
# covariances, M V M' entries and asymptotic variances, Kronecker products,
# the solve, the Kronecker-structured extended BIC scores, v-hat columns)
# are the exact low-level API that the tests hold the workflow against,
# reached by .Call by name.

# One run of the ADMM solver for the penalised D-trace loss. The solver
# writes its estimate into the storage of its second argument, so that
# argument is a matrix created here and owned by nobody else; the initial
# multiplier is zero and the initial estimate `D0` is only read.
call_solver <- function(D0, G1, G2, rho, C1, C2, V, U, eps, lam) {
  p <- nrow(G1)
  out <- matrix(0, p, p)
  .Call(`_mavrek_callCdtl`, D0, out, matrix(0, p, p), G1, G2,
        as.integer(rho), C1, C2, V, U, as.double(eps), as.integer(p),
        as.double(lam))
  out
}

# The whole path by coordinate descent over symmetric pairs, in one call:
# S1, S2 symmetric, lambda positive, tol the largest violation of the
# optimality conditions relative to lambda at which the sweeps stop,
# max_sweeps the budget per penalty, icw NULL, the weights of the residual
# sum of the gradient (a p x p matrix) or the sample sizes c(n1, n2) of the
# criterion's weights, computed from S1, S2 entry by entry (no p x p array
# of them), max_work the work (in units of p^3 products) of one
# penalty past which the path ends (0: no limit). Returns the nonzero
# entries on and above the diagonal (i, j, k: row, column, penalty; x) and
# per penalty kkt, resid, sweeps, moves, passes, converged.
call_cd_path <- function(S1, S2, lambda, penalize.diagonal, tol,
                         max_sweeps, icw = NULL, max_work = 0, progress = NULL) {
  .Call(`_mavrek_cdPathDtl`, S1, S2, as.double(lambda),
        isTRUE(penalize.diagonal), as.double(tol), as.integer(max_sweeps), icw,
        as.double(max_work), progress)
}

# The rest of a path by the warm-started two-block ADMM, in one call, for
# the same problem as call_cd_path(): multipliers and rho carried from one
# penalty to the next, rho adapted by residual balancing, stopping on the
# optimality conditions relative to lambda (tol). `start` is NULL or the
# symmetric estimate the path starts from, `rho` the ADMM parameter at the
# first penalty. Returns the nonzero entries on and above the diagonal (i,
# j, k, x) and per penalty kkt, resid, sweeps, passes, converged, rho; with
# `stop_short`, only for the penalties up to the first that exhausts its
# budget (which ends the path).
call_admm_path <- function(S1, S2, lambda, penalize.diagonal, tol,
                           max_sweeps, icw = NULL, start = NULL, rho = 1,
                           stop_short = FALSE, progress = NULL) {
  .Call(`_mavrek_admmPathDtl`, S1, S2, as.double(lambda),
        isTRUE(penalize.diagonal), as.double(tol), as.integer(max_sweeps), icw,
        start, as.double(rho), isTRUE(stop_short), progress)
}

# De-biased values and variances of the entries (rows, cols) (1-based) of
# Delta in one compiled pass: the v-hat columns of (Theta1, Theta2) and the
# rows of M1, M2 stay sparse and the rows are shared by all the entries.
# Returns list(debiased, var_gauss, var_emp, scores): var_gauss is the
# squared standard error of the Gaussian formula (the asymptotic variance
# of symmAsymVar_fast_f0pi divided by N, for each entry); with centred data X1, X2, var_emp is the empirical one and,
# when scores = TRUE, scores the centred, scaled per-observation terms
# ((n1 + n2) x m) of the bootstrap.
call_debias_entries <- function(Theta1, Theta2, S1, S2, Delta, Grad, rows, cols,
                                n1, n2, trunc, X1 = NULL, X2 = NULL,
                                scores = FALSE) {
  .Call(`_mavrek_debias_entries`, Theta1, Theta2, S1, S2, Delta, Grad,
        as.integer(rows), as.integer(cols), as.double(n1), as.double(n2),
        as.integer(trunc), X1, X2, scores)
}

# The diagonal of the Cholesky factor U of a symmetric positive definite A
# (A = U'U, read from the upper triangle as chol() does), or NULL when A is
# not positive definite or not finite (where chol() fails too; the routine
# itself refuses non-finite entries with an error).
call_chol_pivots <- function(A) {
  if (!all(is.finite(A))) return(NULL)
  if (!is.double(A)) storage.mode(A) <- "double"
  .Call(`_mavrek_cholPivots`, A)
}

# For every bootstrap draw (a column of weights E, N x B), the largest
# |sum_k E[k, b] scores[k, j]| / scale[j] over the entries j (columns of
# scores, N x m) whose scale is positive and finite and whose quotient is
# finite; 0 where there is none.
call_boot_maxima <- function(E, scores, scale) {
  .Call(`_mavrek_bootMaxima`, E, scores, as.double(scale))
}

# For every resample (a column of counts E, N x B, group 1's rows first),
# the largest bootstrap-t value |a_bj| / sqrt(v_bj) over the entries j
# (columns of scores, N x m): the resample's change of the linearised entry
# over its own empirical standard error; 0 where there is none.
call_boot_maxima_t <- function(E, scores, n1) {
  .Call(`_mavrek_bootMaximaT`, E, scores, n1)
}

# With Z1 (n1 x p) and Z2 (n2 x p) the factors of the two covariance
# matrices (A_g = Z_g'Z_g): max |A1 - A2| and, for sizes = c(n1, n2), the
# weights of the criterion's residual sum on the entries (i, j), i <= j,
# packed column by column (NULL for sizes = NULL). One pass, never forming
# a p x p matrix.
call_lowrank_prepare <- function(Z1, Z2, sizes = NULL) {
  .Call(`_mavrek_lowRankPrepare`, Z1, Z2, if (!is.null(sizes)) as.double(sizes))
}

# The path from the factors (the problem of call_cd_path() with S_g =
# Z_g'Z_g, every entry penalised) at penalties lambda: tol as for
# call_cd_path(), work_checks the budget of one penalty's moves in full
# checks, icw NULL, the packed weights of call_lowrank_prepare() or its
# two sample sizes (the same weights, computed in each check from the
# data), stop_at_failure whether a penalty whose budget runs out ends the path,
# max_vars the most variables of the working set, progress NULL or a
# function called after every penalty. Returns i, j, k,
# x and per penalty kkt, resid, sweeps, moves, passes, vars (the variables
# of the working set), status (0 converged, 1 budget, 2 no finite minimum)
# and converged.
call_lowrank_path <- function(Z1, Z2, lambda, tol, work_checks, icw = NULL,
                              progress = NULL, stop_at_failure = TRUE,
                              max_vars = 1e9) {
  .Call(`_mavrek_lowRankPathDtl`, Z1, Z2, as.double(lambda), as.double(tol),
        as.double(work_checks), icw, isTRUE(stop_at_failure),
        as.double(max_vars), progress)
}

# The graphical-lasso precision estimate of a group of n observations from
# its sample covariance matrix S or its centred data X (the other NULL),
# tuned by the extended BIC (constant gamma) over the grid rmax * factors,
# rmax the largest absolute correlation: with `refit`, each graph refitted
# by maximum likelihood while p + E < n; with `stop_early`, the grid left
# once no denser graph can win, while every component has at most
# exact_max variables, and beyond after `rises` points in a row without
# improvement; no component of more than block_max variables is solved
# (0: no budget). `tick` is NULL or a function, called after each grid
# point (and with amount = k for the k points left when the grid ends
# early). Returns the entries on and above the diagonal (i, j, x), rho,
# ebic, found, collinear, end (0 last point, 1 exact end, 2 rises, 3
# budget), exact_from and the grid visited.
call_glasso_ebic_path <- function(S, X, n, gamma, factors, refit, stop_early,
                                  exact_max, block_max, rises, tick = NULL) {
  .Call(`_mavrek_glassoEbicPath`, S, X, as.double(n), as.double(gamma),
        as.double(factors), refit, stop_early, as.double(exact_max),
        as.double(block_max), as.double(rises), tick)
}

# The estimated number of false edges F(lambda) = sum_{i<j} 2 Phi(-lambda /
# t_ij) of a path (R/select.R), by tiles of pairs, never forming a p x p
# matrix: S1, S2 the covariance matrices in the data's units (or NULL, then
# from the data), X1, X2 the centred data in the data's units (or NULL: no
# heavy-tail factors), `scale` the working scale, sizes c(n1, n2), lambda
# the penalties; `at` the penalties at whose estimates (entries i <= j on
# the working scale: rows, cols, vals, pens) the variances are taken.
# Returns list(zero: the counts at Delta = 0 at every penalty, at: the
# counts at the estimates of `at`).
call_false_edges <- function(S1, S2, X1, X2, scale, sizes, lambda,
                             at = integer(0), rows = integer(0),
                             cols = integer(0), vals = numeric(0),
                             pens = integer(0)) {
  .Call(`_mavrek_falseEdgeCounts`, S1, S2, X1, X2, as.double(scale),
        as.double(sizes), as.double(lambda), as.integer(at), as.integer(rows),
        as.integer(cols), as.double(vals), as.integer(pens))
}

# The covariance matrices S1, S2 (the data's units) on the solvers' scale:
# list(A1, A2, diff) with A_g = ((S_g / outer(scale, scale)) / s + t(.)) / 2
# and diff = max |S1 - S2| on the working scale, bit for bit those of the R
# expressions, in one pass and without their p x p temporaries.
call_scaled_pair <- function(S1, S2, scale, s) {
  .Call(`_mavrek_scaledCovPair`, S1, S2, as.double(scale), as.double(s))
}

# The checks of a square covariance matrix S (double, finite): asym, the
# largest |S - t(S)|; top, the largest |S|; exact, whether S == t(S)
# everywhere; and, for a number tol, the pivoted Cholesky factorisation of
# (S + t(S)) / 2 stopped at pivots <= tol (as chol(pivot = TRUE, tol =
# tol)): rank, and the largest |entry| (worst) and smallest diagonal entry
# (low) of the Schur complement of the pivoted part (0 at full rank; NA
# without tol). One p x p working copy, never a copy of S.
call_cov_check <- function(S, tol = NULL) {
  .Call(`_mavrek_covCheck`, S, if (!is.null(tol)) as.double(tol))
}

# A %*% B of finite double matrices, on Eigen's blocked product where R's
# BLAS is the reference one and on the host's dgemm otherwise, a block of
# columns at a time (an interrupt stops it between blocks).
call_dense_product <- function(A, B) {
  .Call(`_mavrek_denseProduct`, A, B)
}
