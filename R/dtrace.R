# The D-trace estimator of Delta = Theta2 - Theta1 along a decreasing
# lambda path with warm starts, and the information criterion that selects
# a lambda on it.

#' Differential network by the penalised D-trace loss
#'
#' Estimates the difference \eqn{\Delta = \Theta_2 - \Theta_1}{Delta = Theta2 - Theta1}
#' between the precision matrices (inverse covariance matrices) of two groups
#' of the same p variables, along a decreasing path of penalties, and selects a
#' penalty by an information criterion.
#'
#' @section The estimator:
#' With \eqn{S_1, S_2}{S1, S2} the two sample covariance matrices, the estimate at
#' \eqn{\lambda}{lambda} minimises over symmetric \eqn{\Delta}{Delta}
#' \deqn{L(\Delta) + \lambda \|\Delta\|_1, \qquad
#'   L(\Delta) = \frac12 \langle \Delta, S_2 \Delta S_1 \rangle -
#'   \langle S_1 - S_2, \Delta \rangle,}{L(Delta) + lambda ||Delta||_1,
#'   L(Delta) = 1/2 <Delta, S2 Delta S1> - <S1 - S2, Delta>,}
#' where \eqn{\langle A, B\rangle = \sum_{ij} a_{ij} b_{ij}}{<A, B> = sum_ij a_ij b_ij} and
#' \eqn{\|\Delta\|_1}{||Delta||_1} sums the absolute values of all entries, the diagonal
#' included. The gradient of \eqn{L}{L} vanishes at \eqn{\Delta = \Sigma_2^{-1} -
#' \Sigma_1^{-1}}{Delta = Sigma2^-1 - Sigma1^-1} when \eqn{S_k = \Sigma_k}{S_k = Sigma_k}, so no precision matrix is
#' estimated on the way (Zhang and Zou, 2014; Yuan et al., 2017).
#'
#' The compiled solver runs a three-block ADMM on two copies of the loss,
#' \eqn{f_1(\Delta_1) + f_2(\Delta_2) + \lambda_A \|\Delta\|_1}{f1(D1) + f2(D2) + lambdaA ||D||_1}
#' with \eqn{f_1(X) = \frac12\langle X, S_2 X S_1\rangle - \langle S_1 - S_2, X\rangle}{f1(X) = <X, S2 X S1>/2 - <S1 - S2, X>}
#' and \eqn{f_2}{f2} the same with \eqn{S_1}{S1} and \eqn{S_2}{S2} exchanged; both equal
#' \eqn{L}{L} on symmetric matrices, so the solver is run with
#' \eqn{\lambda_A = 2\lambda}{lambdaA = 2 lambda}. Each sweep solves \eqn{S_2 X S_1 + 2\rho X = R}{S2 X S1 + 2 rho X = R}
#' exactly through the eigendecompositions \eqn{S_2 = U\,\mathrm{diag}(d)\,U^\top}{S2 = U diag(d) U'}
#' and \eqn{S_1 = V\,\mathrm{diag}(e)\,V^\top}{S1 = V diag(e) V'}: \eqn{X = U[(U^\top R V) \circ C_1]V^\top}{X = U ((U' R V) * C1) V' (* elementwise)}
#' with \eqn{C_1[i, j] = 1/(d_i e_j + 2\rho)}{C1[i, j] = 1/(d_i e_j + 2 rho)}, and the second subproblem with
#' \eqn{C_2 = C_1^\top}{C2 = C1'}. The path runs from the largest penalty down and each
#' fit starts from the previous estimate (warm start). Both covariance
#' matrices are divided by the mean of their diagonals before solving (the
#' estimate and the penalties are mapped back), so that the ADMM parameter
#' \code{rho} works on the same scale whatever the units of the data.
#'
#' \code{lambda_max = max |S1 - S2|} (over all entries, on the working
#' scale, see below) is the smallest penalty whose estimate is zero: at
#' \eqn{\Delta = 0}{Delta = 0} the gradient of \eqn{L}{L} is \eqn{S_2 - S_1}{S2 - S1}. With
#' \code{penalize.diagonal = FALSE} it is the smallest penalty whose
#' estimate is diagonal.
#'
#' The ADMM stops when the relative changes of both copies and their
#' relative gap fall below \code{eps}, or after 10000 sweeps (a warning
#' says when an estimate is then still far from optimal).
#'
#' The default solver (\code{solver = "cd"}) minimises the same objective
#' by coordinate descent over symmetric pairs \eqn{(i, j), (j, i)}{(i, j), (j, i)}, each
#' move an exact soft-threshold step, along the whole path in one compiled
#' call. It keeps \eqn{S_2\Delta}{S2 Delta} and \eqn{S_1\Delta}{S1 Delta} up to date, whose columns are zero
#' wherever \eqn{\Delta}{Delta} has none, so a move costs \eqn{O(p)}{O(p)} plus the size
#' of the support and the cost of the path follows the size of the estimate
#' rather than \eqn{p^3}{p^3}. (On x86-64 processors with AVX2 and FMA
#' these \eqn{O(p)}{O(p)} sums run four wide, chosen at run time; the results
#' differ from those of the two-wide baseline by rounding only, and the
#' environment variable \code{MAVREK_VECTOR_BASELINE=1}, set before the
#' package is first used, keeps the baseline. From \eqn{p = 500}{p = 500} on,
#' the sweeps go through blocks of 32 columns (16 from
#' \eqn{p = 1500}{p = 1500}) row by row, so that the moves that share a row
#' find the columns they read in the processor's cache: another order of the
#' same coordinates, with the same optima; \code{MAVREK_SWEEP_BLOCK} sets the
#' width for every \eqn{p}{p}, 1 for column by column.) Only entries that pass a strong-rule screen are
#' visited, and at every penalty the full gradient is checked over all
#' entries; entries that violate their optimality condition are added and
#' the sweeps resume, so the screen never changes the result. (The dense
#' products of that check go to the BLAS R uses, except on the reference
#' BLAS, whose products are several times slower than Eigen's: there they
#' go to Eigen's kernels, which differ by rounding only;
#' \code{MAVREK_HOST_BLAS=1} keeps the reference BLAS.) Sweeps stop
#' when the largest violation of the optimality conditions falls below
#' \code{eps} times \eqn{\lambda}{lambda}. Where the estimate becomes dense
#' a coordinate sweep costs more than a dense one, and where both
#' covariance matrices are singular the loss is flat in many directions and
#' coordinate descent can crawl: a penalty whose work exceeds that of about
#' 25 dense ADMM sweeps, or that needs more than 2000 coordinate sweeps,
#' ends the coordinate descent, and the rest of the path is computed by a
#' two-block ADMM started from the last estimate, with its multipliers and
#' parameter carried from one penalty to the next and the same stopping rule
#' (\code{eps} on the optimality conditions); \code{fit$work$method} says
#' which method produced each penalty. Both compiled paths poll for
#' interrupts (Ctrl-C stops them within about a second); the ADMM of
#' \code{solver = "admm"} does so only between penalties. The returned
#' \code{kkt} measures how far each estimate is from optimal: the largest
#' violation of the subgradient conditions \eqn{\nabla L(\hat\Delta)_{ij} =
#' -\lambda\,\mathrm{sign}(\hat\Delta_{ij})}{grad L(Delta.hat)_ij = -lambda sign(Delta.hat_ij)} (nonzero entries) and
#' \eqn{|\nabla L(\hat\Delta)_{ij}| \le \lambda}{|grad L(Delta.hat)_ij| <= lambda} (zero entries), divided
#' by \eqn{\lambda}{lambda}.
#'
#' @section Scale of the variables:
#' One penalty for all entries makes the lasso estimate depend on the units
#' of each variable: a variable measured in small units has large precision
#' entries, which the penalty hardly touches, while the entries of a
#' variable in large units are shrunk to zero. With \code{standardize = TRUE}
#' (the default, as in \pkg{glmnet} and \pkg{huge}) both groups are divided
#' by one common scale, the pooled within-group standard deviations
#' \deqn{s_j = \sqrt{\{(n_1 - 1) S^{(1)}_{jj} + (n_2 - 1) S^{(2)}_{jj}\}/(n_1 + n_2 - 2)},}{s_j = sqrt(((n1 - 1) S1[j, j] + (n2 - 1) S2[j, j]) / (n1 + n2 - 2)),}
#' and the estimator is run on the working-scale covariance matrices
#' \eqn{S_k / (s s^\top)}{S_k / outer(s, s)}. Their difference of precision
#' matrices is \eqn{D\Delta D}{D Delta D} with \eqn{D = \mathrm{diag}(s)}{D = diag(s)}: it
#' has the support of \eqn{\Delta}{Delta}, and the working-scale estimate
#' \eqn{\hat\Delta_w}{Delta_w} is mapped back to the units of the data as
#' \eqn{\hat\Delta = D^{-1}\hat\Delta_w D^{-1}}{Delta = Delta_w / outer(s, s)}.
#' The path, [coef.dtrace()], [predict.dtrace()] and [debias()] report
#' estimates in the units of the data; \code{lambda}, \code{lambda_max} and
#' \code{kkt} stay on the working scale (as in \pkg{glmnet}), so the same
#' penalty means the same thing whatever the units. Rescaling a variable by
#' a constant in both groups then leaves the support, the selection and
#' the z-values of [debias()] unchanged. The scales are returned in
#' \code{scale}. With \code{standardize = FALSE} the data are used as
#' they are (all scales 1): use it when the variables share meaningful
#' units and their variances should weigh in the penalty.
#'
#' Standardising each group by its own standard deviations (correlation
#' matrices) is not offered: it estimates the difference of the precision
#' matrices of the standardised variables, whose support differs from that
#' of \eqn{\Delta}{Delta} whenever a variance differs between the groups.
#'
#' @section The diagonal:
#' By default the penalty applies to every entry, the diagonal included.
#' \code{penalize.diagonal = FALSE} leaves the diagonal unpenalised (as
#' \code{penalize.diagonal} of \pkg{glasso}): the diagonal of the estimate
#' is then not shrunk, which suits analyses where changes in the
#' conditional variances are expected and of interest, or where a shrunk
#' diagonal would bias the off-diagonal entries. Keep the default when the
#' differential network is the target and most variables are expected to
#' keep their conditional variance: it then keeps a sparse diagonal too.
#'
#' @section Selection by an information criterion:
#' The D-trace loss is not a likelihood, so the criterion is built on its
#' estimating equation. Let \eqn{R = \nabla L(\hat\Delta_\lambda) = \frac12(S_1\hat\Delta S_2 +
#' S_2\hat\Delta S_1) - (S_1 - S_2)}{R = grad L(Delta.hat_lambda) = (S1 Delta.hat S2 + S2 Delta.hat S1)/2 - (S1 - S2)} and let
#' \eqn{\sigma^2_{ij} = (s^{(1)2}_{ij} + s^{(1)}_{ii}s^{(1)}_{jj})/n_1 +
#' (s^{(2)2}_{ij} + s^{(2)}_{ii}s^{(2)}_{jj})/n_2}{sigma_ij^2 = (s1_ij^2 + s1_ii s1_jj)/n1 + (s2_ij^2 + s2_ii s2_jj)/n2} be the Gaussian variance of
#' \eqn{(S_1 - S_2)_{ij}}{(S1 - S2)_ij}. Then
#' \deqn{\mathrm{IC}(\lambda) = \sum_{i \le j} R_{ij}^2/\sigma^2_{ij} +
#'   \mathrm{df}_\lambda\,(\log N + 4\gamma\log p),}{IC(lambda) =
#'   sum over i <= j of R_ij^2 / sigma_ij^2 + df (log N + 4 gamma log p),}
#' with \eqn{N = n_1 + n_2}{N = n1 + n2} and \eqn{\mathrm{df}_\lambda}{df_lambda} the number of nonzero
#' entries of \eqn{\hat\Delta_\lambda}{Delta.hat_lambda} on and above the diagonal: a
#' standardised residual sum of squares of the estimating equation plus the
#' penalty of the extended BIC (\eqn{\gamma = 0}{gamma = 0} gives a BIC). It is
#' computed on the working scale; the criterion of an estimate does not
#' change when the variables are rescaled. Cross-validation of the loss
#' is offered by [cv_dtrace()].
#'
#' Which to use (simulations of weak changes, p = 50 close to n = 60, chain,
#' hub and random graphs; bench/selection.R): the criterion with
#' \code{gamma = 0.5} keeps the false discovery proportion low (0.02 to 0.26;
#' \code{gamma = 1} lower still, with less power) and may select nothing when no change
#' stands out (10 to 43 percent of data sets); \code{cv_dtrace(rule = "1se")}
#' finds about one more true edge per data set for one or two more false
#' ones; \code{rule = "min"} and \code{gamma = 0} keep many false edges.
#' Where false edges matter most, stability selection (refitting the path
#' on half-samples) held the proportion below 0.1 at a further loss of power.
#'
#' @param x1,x2 The two groups: data matrices (or data frames of numeric
#'   columns, or matrices of the \pkg{Matrix} package, sparse or dense) with
#'   observations in rows and the same p variables in columns, or, when
#'   \code{n} is given, their p x p covariance matrices.
#' @param n \code{NULL} for data matrices; otherwise the two sample sizes
#'   \code{c(n1, n2)} that go with covariance matrices \code{x1}, \code{x2}.
#' @param lambda Optional vector of penalties (positive, on the working
#'   scale); sorted decreasingly.
#' @param nlambda Number of penalties of the default path.
#' @param lambda.min.ratio Smallest penalty of the default path as a fraction
#'   of \code{lambda_max}, in (0, 1) (1 only with \code{nlambda = 1}); the
#'   path is evenly spaced on the log scale. By
#'   default 0.1 when both groups have more observations than variables
#'   (the default of \pkg{huge}) and 0.25 otherwise. Far below the size of
#'   the differences that sampling alone makes between the two covariance
#'   matrices (on the standardised scale about
#'   \eqn{\sqrt{2\log p\,(1/n_1 + 1/n_2)}}{sqrt(2 log(p) (1/n1 + 1/n2))}),
#'   the estimates fill with noise, are never selected, and cost the most
#'   to compute; with singular covariance matrices the loss is also flat in
#'   some directions. In simulations (chain, hub and random graphs, p = 50
#'   to 100) the information criterion and cross-validation chose penalties
#'   between about 0.2 and 0.9 of \code{lambda_max} (bench/selection.R).
#'   When a selection lands at the end of the path, ask for a longer one.
#' @param standardize \code{TRUE} to fit on the scale of the pooled
#'   within-group standard deviations and report the estimates in the units
#'   of the data (see the section on scale), \code{FALSE} to fit on the data
#'   as they are.
#' @param penalize.diagonal \code{TRUE} to penalise the diagonal of
#'   \eqn{\Delta}{Delta} like the other entries, \code{FALSE} to leave it free.
#' @param rho ADMM penalty parameter, a whole number >= 1 (the solver reads it
#'   as an integer), applied to the rescaled covariance matrices.
#' @param eps Convergence tolerance of the solver: for \code{"cd"} the
#'   largest violation of the optimality conditions relative to
#'   \eqn{\lambda}{lambda}, for \code{"admm"} the relative changes; a number in (0, 1].
#' @param gamma Constant of the extended-BIC penalty of the information
#'   criterion, \code{>= 0}.
#' @param progress Signal progress along the path through \pkg{progressr}
#'   (\code{FALSE}: signal nothing). It is shown only where the user has
#'   asked for it, with \code{progressr::with_progress()} or
#'   \code{progressr::handlers(global = TRUE)}, so a non-interactive
#'   session stays silent by default; see [cv_dtrace()] for an example.
#'   The coordinate-descent solver signals once, at the end of its path.
#' @param solver \code{"cd"} (coordinate descent, the default) or
#'   \code{"admm"} (the ADMM of earlier versions, which penalises the
#'   diagonal); both minimise the same objective.
#' @return An object of class \code{"dtrace"}: a list with \code{lambda}
#'   (decreasing), \code{path} (a p x p x nlambda array of estimates),
#'   \code{df}, \code{ic}, \code{kkt} (one value per penalty),
#'   \code{selected} (indices of the selected penalties, here \code{ic}),
#'   \code{method} (the default selection), \code{lambda_max}, the covariance
#'   matrices \code{S1}, \code{S2} (in the units of the data), the sample
#'   sizes \code{n1}, \code{n2}, \code{scale} (the common scale of the
#'   variables, all ones without standardisation), the data centred at their
#'   column means \code{x1}, \code{x2} (in the units of the data, for the
#'   empirical variance of [debias()]; \code{NULL} when the fit was made from
#'   covariance matrices; they take as much memory as the data), an
#'   environment \code{cache} where [debias()] keeps the precision estimates
#'   it tunes, and the settings. See [coef.dtrace()], [summary.dtrace()], [plot.dtrace()],
#'   [debias()].
#' @references
#' Zhang, T. and Zou, H. (2014). Sparse precision matrix estimation via lasso
#' penalized D-trace loss. \emph{Biometrika}, 101, 103-120.
#'
#' Yuan, H., Xi, R., Chen, C. and Deng, M. (2017). Differential network
#' analysis via lasso penalized D-trace loss. \emph{Biometrika}, 104, 755-770.
#'
#' Chen, J. and Chen, Z. (2008). Extended Bayesian information criteria for
#' model selection with large model spaces. \emph{Biometrika}, 95, 759-771.
#' (The extended-BIC penalty \eqn{\gamma}{gamma} of the information
#' criterion.)
#' @seealso [cv_dtrace()] for cross-validation, [debias()] for confidence
#'   intervals, [sim_diffnet()] for example data.
#' @examples
#' set.seed(1)
#' sim <- sim_diffnet(p = 10, n1 = 200, n2 = 200)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 10)
#' fit
#' round(coef(fit), 2)
#' # the same fit from covariance matrices and sample sizes
#' fit2 <- dtrace(cov(sim$x1), cov(sim$x2), n = c(200, 200), nlambda = 10)
#' all.equal(coef(fit), coef(fit2))
#' @export
dtrace <- function(x1, x2, n = NULL, lambda = NULL, nlambda = 30,
                   lambda.min.ratio = NULL, standardize = TRUE,
                   penalize.diagonal = TRUE, rho = 1, eps = 1e-6,
                   gamma = 0.5, progress = TRUE, solver = c("cd", "admm")) {
  ecall <- sys.call()
  prob <- dtrace_problem(x1, x2, n, lambda, nlambda, lambda.min.ratio,
                         standardize, penalize.diagonal, rho, eps, gamma,
                         progress, solver, call = ecall)
  set <- prob$set
  step <- if (set$progress) {
    progressr::progressor(length(set$lambda), message = "D-trace path")
  }
  icw <- if (set$solver == "cd") {
    ic_weights(prob$w$S1, prob$w$S2, prob$g$n1, prob$g$n2)
  }
  path <- run_path(prob$w$S1, prob$w$S2, set$lambda, set$rho, set$eps, step,
                   set$penalize.diagonal, set$solver, icw)
  dtrace_result(prob, path, match.call())
}

# The checked problem of a call of dtrace(): the two groups (their
# covariance matrices), the settings, the working scale with the
# covariance matrices on it (`w`) and the penalties of the path. Shared
# with cv_dtrace(), whose arguments in `...` are those of dtrace().
dtrace_problem <- function(x1, x2, n = NULL, lambda = NULL, nlambda = 30,
                           lambda.min.ratio = NULL, standardize = TRUE,
                           penalize.diagonal = TRUE, rho = 1, eps = 1e-6,
                           gamma = 0.5, progress = TRUE,
                           solver = c("cd", "admm"), call) {
  solver <- check_solver(solver, call)
  g <- prepare_groups(x1, x2, n, call)
  if (is.null(lambda.min.ratio)) {
    lambda.min.ratio <- if (min(g$n1, g$n2) > g$p) 0.1 else 0.25
  }
  set <- check_settings(lambda, nlambda, lambda.min.ratio, rho, eps, gamma,
                        progress, call)
  set$standardize <- check_flag(standardize, "standardize", call)
  set$penalize.diagonal <- check_flag(penalize.diagonal, "penalize.diagonal", call)
  set$solver <- solver
  if (!set$penalize.diagonal && solver == "admm") {
    abort("'penalize.diagonal = FALSE' needs solver = \"cd\": the ADMM penalises every entry", call)
  }
  scale <- if (set$standardize) pooled_sd(g) else rep(1, g$p)
  w <- working_cov(g$S1, g$S2, scale)
  if (!set$penalize.diagonal) check_free_diagonal(w$S1, w$S2, call)
  lambda_max <- max_lambda(w$S1, w$S2, set$penalize.diagonal)
  if (is.null(set$lambda)) {
    if (!(lambda_max > 0)) {
      abort("the two covariance matrices are equal: the estimate is zero for every lambda", call)
    }
    set$lambda <- default_lambda(lambda_max, set$nlambda, set$lambda.min.ratio)
  }
  list(g = g, set = set, lambda_max = lambda_max, scale = scale, w = w)
}

# The groups of a problem on its working scale: the data and covariance
# matrices divided by the scale, for the fits of cross-validation.
working_groups <- function(prob) {
  g <- prob$g
  s <- unname(prob$scale)
  if (!is.null(g$x1)) {
    g$x1 <- sweep(g$x1, 2L, s, "/")
    g$x2 <- sweep(g$x2, 2L, s, "/")
  }
  g$S1 <- prob$w$S1
  g$S2 <- prob$w$S2
  g
}

# The fit object of a problem of dtrace_problem() and its working-scale
# path, with a warning when the solver stopped short of the optimum.
dtrace_result <- function(prob, path, call) {
  out <- new_dtrace(prob$g, prob$set, path, prob$lambda_max, call, prob$scale,
                    prob$w)
  bad <- which(out$kkt > 0.01)
  if (length(bad)) {
    warning(sprintf("the solver stopped short of the optimum at %d of %d penalties (down to lambda = %.3g; largest relative violation of the optimality conditions %.2g): raise the smallest penalty ('lambda.min.ratio' or 'lambda') or try another 'rho'",
                    length(bad), length(out$lambda), min(out$lambda[bad]), max(out$kkt[bad])),
            call. = FALSE)
  }
  out
}

# The common scale of both groups: the pooled within-group standard
# deviations sqrt(((n1 - 1) s1_jj + (n2 - 1) s2_jj) / (n1 + n2 - 2)). One
# scale for both groups keeps the support: with D = diag(scale), the
# working-scale difference is D Delta D.
pooled_sd <- function(g) {
  sqrt(((g$n1 - 1) * diag(g$S1) + (g$n2 - 1) * diag(g$S2)) / (g$n1 + g$n2 - 2))
}

# The covariance matrices on the working scale, S_k / outer(scale, scale).
working_cov <- function(S1, S2, scale) {
  ss <- outer(unname(scale), unname(scale))
  list(S1 = unname(S1) / ss, S2 = unname(S2) / ss)
}

# The smallest penalty whose estimate has no nonzero penalised entry. With
# every entry penalised that is max |S1 - S2| (the gradient at zero). With
# the diagonal left free, the estimate at that penalty is the best diagonal
# Delta = diag(d): the loss restricted to it is
# 1/2 d' (S1 o S2) d - d' diag(S1 - S2), minimised at
# d = (S1 o S2)^-1 diag(S1 - S2) (S1 o S2 is positive definite when both
# diagonals are positive), and the penalty is the largest off-diagonal
# entry of the gradient there.
max_lambda <- function(S1, S2, penalize.diagonal = TRUE) {
  if (penalize.diagonal) return(max(abs(S1 - S2)))
  G <- dtrace_grad(S1, S2, diag(free_diagonal(S1, S2), nrow(S1)))
  diag(G) <- 0
  max(abs(G))
}

# S1 o S2 (elementwise product) scaled to unit diagonal, H = C (S1 o S2) C
# with C = diag(sc): the matrix of the loss along an unpenalised diagonal,
# on a scale where variables in very different units (standardize = FALSE)
# do not make it look singular.
hadamard_unit <- function(S1, S2) {
  H <- S1 * S2
  sc <- 1 / sqrt(diag(H))
  list(H = H * outer(sc, sc), sc = sc)
}

# With the diagonal unpenalised, the estimate at and above lambda_max: the
# diagonal d that zeroes the diagonal of the gradient, (S1 o S2) d =
# diag(S1 - S2), solved on the unit-diagonal scale of hadamard_unit().
free_diagonal <- function(S1, S2) {
  h <- hadamard_unit(S1, S2)
  h$sc * solve(h$H, h$sc * (diag(S1) - diag(S2)))
}

# With the diagonal unpenalised, coordinate descent reaches the diagonal
# estimate of the penalties at and above lambda_max only to its tolerance,
# and there the entry whose gradient is at lambda_max is on the edge of
# entering: a residue of the size of the tolerance could stay in it and
# count as an edge. Those penalties (the first ones of a decreasing path)
# get the exact estimate instead, with its optimality violation computed
# and its residual sum left to ic_path(). r is call_cd_path()'s result for
# A1, A2 and penalties lam (all on its scale), of which the first `done`
# were solved.
exact_free_start <- function(r, A1, A2, lam, done) {
  # (lambda_max is max(off), as in max_lambda(): one solve and one product)
  d <- free_diagonal(A1, A2)
  G <- dtrace_grad(A1, A2, diag(d, nrow(A1)))
  off <- abs(G)
  diag(off) <- 0
  lead <- which(lam[seq_len(done)] >= max(off) * (1 - 1e-12))
  if (!length(lead)) return(r)
  gd <- max(abs(diag(G)))
  drop <- r$k %in% lead
  nz <- which(d != 0)
  r$i <- c(r$i[!drop], rep(nz, length(lead)))
  r$j <- c(r$j[!drop], rep(nz, length(lead)))
  r$x <- c(r$x[!drop], rep(d[nz], length(lead)))
  r$k <- c(r$k[!drop], rep(lead, each = length(nz)))
  for (k in lead) r$kkt[k] <- max(gd, max(off) - lam[k]) / lam[k]
  if (!is.null(r$resid)) r$resid[lead] <- NA_real_
  r
}

# fit_path() with the diagonal penalised or not, by either solver.
run_path <- function(S1, S2, lambda, rho, eps, step = NULL,
                     penalize.diagonal = TRUE, solver = "cd", icw = NULL,
                     stop_short = FALSE) {
  fit_path(S1, S2, lambda, rho, eps, step, solver = solver,
           penalize.diagonal = penalize.diagonal, icw = icw,
           stop_short = stop_short)
}

check_settings <- function(lambda, nlambda, lambda.min.ratio, rho, eps,
                           gamma, progress, call) {
  if (!is.null(lambda)) lambda <- check_lambda(lambda, call)
  check_scalar(nlambda, "nlambda", call, lower = 1, whole = TRUE)
  check_scalar(lambda.min.ratio, "lambda.min.ratio", call, lower = 0,
               upper = 1, open_lower = TRUE)
  if (is.null(lambda) && nlambda > 1 && lambda.min.ratio >= 1) {
    abort("'lambda.min.ratio' must be below 1 for a path of several penalties (nlambda > 1): at 1 every penalty would be lambda_max", call)
  }
  check_scalar(rho, "rho", call, lower = 1, upper = .Machine$integer.max,
               whole = TRUE, what = "a whole number >= 1 (the solver reads it as an integer)")
  check_scalar(eps, "eps", call, lower = 0, upper = 1, open_lower = TRUE,
               what = "a number > 0 and at most 1 (a relative tolerance)")
  check_scalar(gamma, "gamma", call, lower = 0)
  check_flag(progress, "progress", call)
  list(lambda = lambda, nlambda = as.integer(nlambda),
       lambda.min.ratio = lambda.min.ratio, rho = as.integer(rho), eps = eps,
       gamma = gamma, progress = progress)
}

default_lambda <- function(lambda_max, nlambda, ratio) {
  if (nlambda == 1L) return(lambda_max)
  exp(seq(log(lambda_max), log(lambda_max * ratio), length.out = nlambda))
}

# The path of estimates for covariance matrices S1, S2 and decreasing
# penalties `lambda`, by either solver. The covariances are divided by
# s = mean(diag(S1 + S2)) / 2: the problem with S_k / s and penalty
# lambda / s has the solution s * Delta, so the estimate is mapped back by
# dividing by s. Returns list(path, kkt, resid, work, solver): `path` a list
# of sparse p x p matrices (one per penalty, in the data's units), `kkt` the
# largest violation of the optimality conditions relative to lambda (NULL
# when the caller is to compute it), `resid` the residual sums of the
# information criterion for weights `icw` (NULL when not computed), `work`
# a table of the solver's work per penalty. `step`, when given, is called
# after each penalty (a progressr progressor). `handoff` is the work of
# coordinate descent at one penalty past which the rest of the path goes to
# the warm-started ADMM. With `stop_short`, the path ends at the first
# penalty at which the ADMM exhausts its budget (that penalty included,
# with its violation): `path` may then be shorter than `lambda`.
fit_path <- function(S1, S2, lambda, rho, eps, step = NULL,
                     solver = "cd", penalize.diagonal = TRUE, icw = NULL,
                     start = NULL, handoff = cd_handoff_work,
                     stop_short = FALSE) {
  p <- nrow(S1)
  s <- (mean(diag(S1)) + mean(diag(S2))) / 2
  A1 <- unname(S1) / s
  A2 <- unname(S2) / s
  # the compiled path reads both triangles: make them equal bit for bit
  A1 <- (A1 + t(A1)) / 2
  A2 <- (A2 + t(A2)) / 2
  if (solver == "cd") {
    icw_w <- if (!is.null(icw)) icw * s^2
    r <- call_cd_path(A1, A2, lambda / s, penalize.diagonal, eps,
                      cd_sweep_budget, icw_w, handoff)
    if (!all(is.finite(r$x))) {
      stop("the solver returned non-finite values", call. = FALSE)
    }
    done <- sum(r$converged)
    if (!isTRUE(penalize.diagonal)) r <- exact_free_start(r, A1, A2, lambda / s, done)
    out <- path_result(r, done, s, p, lambda, icw, "cd", rho = NA_real_)
    if (!is.null(step)) step(amount = done)
    if (done == length(lambda)) return(out)
    # Coordinate descent stopped early: its budget ran out (it crawls where
    # the loss is flat along many directions: both covariance matrices
    # singular, dense estimates) or its work at one penalty exceeded that
    # of a few dozen ADMM sweeps (the estimate has become dense). The rest
    # of the path goes to the warm-started ADMM, started from the last
    # estimate of coordinate descent, with the same stopping rule.
    rest <- seq.int(done + 1, length(lambda))
    D0 <- NULL
    if (done > 0) {
      at <- r$k == done
      D0 <- as.matrix(sym_sparse(r$i[at], r$j[at], r$x[at], p))
    }
    a <- call_admm_path(A1, A2, lambda[rest] / s, penalize.diagonal, eps,
                        admm_sweep_budget, icw_w, D0, rho, stop_short)
    if (!all(is.finite(a$x))) {
      stop("the solver returned non-finite values", call. = FALSE)
    }
    reached <- length(a$kkt)
    a$moves <- rep(NA_real_, reached)
    ad <- path_result(a, reached, s, p, lambda[rest], icw, "admm", rho = a$rho)
    if (!is.null(step)) step(amount = length(rest))
    out$path <- c(out$path, ad$path)
    out$kkt <- c(out$kkt, ad$kkt)
    out$resid <- c(out$resid, ad$resid)
    out$work <- rbind(out$work, ad$work)
    rownames(out$work) <- NULL
    return(out)
  }
  if (!isTRUE(penalize.diagonal)) {
    stop("solver = \"admm\" penalises the diagonal; use solver = \"cd\"",
         call. = FALSE)
  }
  e2 <- eigen(A2, symmetric = TRUE)
  e1 <- eigen(A1, symmetric = TRUE)
  U <- e2$vectors
  V <- e1$vectors
  C1 <- 1 / (outer(e2$values, e1$values) + 2 * rho)
  C2 <- t(C1)
  nl <- length(lambda)
  path <- vector("list", nl)
  # At and above max |S1 - S2| the estimate is exactly zero (the gradient
  # at zero is S2 - S1): no solve, and no residue of the iterations left
  # to count as an entry. A penalty a rounding below it (lambda_max
  # computed on another scale) counts as at it, as in the ADMM path.
  lmax <- max(abs(A1 - A2)) * (1 - 1e-12)
  D <- if (is.null(start)) matrix(0, p, p) else as.matrix(start) * s
  for (k in seq_len(nl)) {
    if (lambda[k] / s >= lmax) {
      D <- matrix(0, p, p)
    } else {
      D <- call_solver(D, A1, A2, rho, C1, C2, V, U, eps, 2 * lambda[k] / s)
    }
    if (!all(is.finite(D))) {
      stop(sprintf("the solver returned non-finite values at lambda = %g", lambda[k]),
           call. = FALSE)
    }
    nz <- which(D != 0 & row(D) <= col(D), arr.ind = TRUE)
    path[[k]] <- sym_sparse(nz[, 1], nz[, 2], D[nz] / s, p)
    if (!is.null(step)) step()
  }
  list(path = path, kkt = NULL, resid = NULL, work = NULL, solver = "admm")
}

# Budget of coordinate sweeps per penalty of the compiled path.
cd_sweep_budget <- 2000L

# Work of coordinate descent at one penalty (products, in units of p^3)
# past which the rest of the path goes to the warm-started ADMM, whose
# penalties cost about 4 p^3 per sweep and a few dozen sweeps (measured:
# bench/handoff.R).
cd_handoff_work <- 100

# Budget of sweeps per penalty of the warm-started ADMM path.
admm_sweep_budget <- 2000L

# The fit_path() result of the first `done` penalties of a compiled path
# `r` (working scale s; `lambda` its penalties), for `method`.
path_result <- function(r, done, s, p, lambda, icw, method, rho) {
  at <- split(seq_along(r$k), factor(r$k, levels = seq_along(lambda)))
  path <- lapply(at[seq_len(done)], function(t) {
    sym_sparse(r$i[t], r$j[t], r$x[t] / s, p)
  })
  names(path) <- NULL
  keep <- seq_len(done)
  list(path = path, kkt = r$kkt[keep],
       resid = if (!is.null(icw)) r$resid[keep],
       work = data.frame(method = rep(method, done), sweeps = r$sweeps[keep],
                         moves = r$moves[keep], passes = r$passes[keep],
                         rho = rep_len(rho, done), stringsAsFactors = FALSE),
       solver = "cd")
}

# A symmetric sparse p x p matrix (both triangles stored) from its entries
# (i, j, x) on and above the diagonal.
sym_sparse <- function(i, j, x, p) {
  off <- i != j
  Matrix::sparseMatrix(i = c(i, j[off]), j = c(j, i[off]), x = c(x, x[off]),
                       dims = c(p, p))
}

# The path of estimates (in the units of the data, p x p x length(lambda))
# for covariance matrices S1, S2 with the settings and the scale of `fit`:
# exact refits at new penalties. The working scale is the fit's, so that the
# penalties mean the same as on the fit's path.
refit_path <- function(fit, S1, S2, lambda = fit$lambda, call = NULL) {
  scale <- fit_scale(fit)
  w <- working_cov(S1, S2, scale)
  path <- run_path(w$S1, w$S2, lambda, fit$rho, fit$eps, NULL,
                   !isFALSE(fit$penalize.diagonal),
                   if (is.null(fit$solver)) "admm" else fit$solver)$path
  to_data_units(path, scale)
}

# A working-scale path (a list of sparse matrices) in the units of the
# data: each estimate divided by outer(scale, scale), entry by entry as
# x / (s_i s_j), so that a symmetric estimate stays symmetric bit for bit.
to_data_units <- function(path, scale) {
  scale <- unname(as.double(scale))
  lapply(path, function(D) {
    j <- rep(seq_len(ncol(D)), diff(D@p))
    D@x <- D@x / (scale[D@i + 1L] * scale[j])
    D
  })
}

# Gradient of the D-trace loss at a symmetric Delta:
# 1/2 (S1 Delta S2 + S2 Delta S1) - (S1 - S2).
# A selected estimate is sparse: with R the variables whose row (and, by
# symmetry, column) of Delta has a nonzero, S1 Delta S2 = S1[, R]
# Delta[R, R] S2[R, ], which costs p^2 |R| + p |R|^2 flops instead of the
# 4 p^3 of two dense products (at p = 1000 and a few hundred entries,
# seconds on the reference BLAS).
dtrace_grad <- function(S1, S2, D) {
  p <- nrow(S1)
  R <- which(Matrix::colSums(D != 0) > 0)
  A <- if (length(R) <= p / 2) {
    S1[, R, drop = FALSE] %*% (as.matrix(D[R, R, drop = FALSE]) %*% S2[R, , drop = FALSE])
  } else {
    S1 %*% as.matrix(D) %*% S2
  }
  0.5 * (A + t(A)) - (S1 - S2)
}

# Largest violation of the subgradient conditions, relative to lambda. An
# unpenalised diagonal has the condition gradient = 0 there.
kkt_violation <- function(S1, S2, D, lambda, penalize.diagonal = TRUE) {
  D <- as.matrix(D)
  R <- dtrace_grad(S1, S2, D)
  pen <- matrix(lambda, nrow(D), ncol(D))
  if (!penalize.diagonal) diag(pen) <- 0
  nz <- D != 0
  v <- c(abs(R[nz] + pen[nz] * sign(D[nz])), pmax(abs(R[!nz]) - pen[!nz], 0))
  max(v) / lambda
}

# Weights of the residual sum of the information criterion: 1 / sigma^2_ij
# on and above the diagonal where sigma^2_ij > 0, else 0.
ic_weights <- function(S1, S2, n1, n2) {
  sig2 <- (S1^2 + outer(diag(S1), diag(S1))) / n1 +
    (S2^2 + outer(diag(S2), diag(S2))) / n2
  keep <- upper.tri(S1, diag = TRUE) & sig2 > 0
  w <- matrix(0, nrow(S1), ncol(S1))
  w[keep] <- 1 / sig2[keep]
  w
}

# The information criterion of dtrace() for every estimate of a path (a
# list of sparse matrices); `resid`, when given, holds the residual sums
# already computed by the solver.
ic_path <- function(S1, S2, n1, n2, path, gamma, resid = NULL) {
  p <- nrow(S1)
  pen <- log(n1 + n2) + 4 * gamma * log(p)
  nl <- length(path)
  df <- vapply(path, function(D) {
    as.numeric(sum(Matrix::triu(D) != 0))
  }, 0)
  if (is.null(resid)) resid <- rep(NA_real_, nl)
  if (anyNA(resid)) w <- ic_weights(S1, S2, n1, n2)
  for (k in which(is.na(resid))) {
    R <- dtrace_grad(S1, S2, as.matrix(path[[k]]))
    resid[k] <- sum(w * R^2)
  }
  list(ic = resid + df * pen, df = df)
}

# The fit from the working-scale path (a result of fit_path()): the optimality check and the
# information criterion are computed on the working scale (the criterion is
# the same on any scale: rescaling the variables by D maps R to D R D and
# sigma_ij to d_i d_j sigma_ij), and the path is stored in the units of the
# data, Delta = Delta_w / outer(scale, scale).
new_dtrace <- function(g, set, path, lambda_max, call, scale = rep(1, g$p),
                       w = working_cov(g$S1, g$S2, scale)) {
  lambda <- set$lambda
  pd <- if (is.null(set$penalize.diagonal)) TRUE else set$penalize.diagonal
  fit <- path
  path <- fit$path
  kkt <- fit$kkt
  if (is.null(kkt)) kkt <- rep(NA_real_, length(lambda))
  for (k in which(is.na(kkt))) {
    kkt[k] <- kkt_violation(w$S1, w$S2, path[[k]], lambda[k], pd)
  }
  ic <- ic_path(w$S1, w$S2, g$n1, g$n2, path, set$gamma, fit$resid)
  path <- to_data_units(path, scale)
  scale <- as.double(scale)
  if (!is.null(g$vars)) {
    path <- lapply(path, function(D) {
      dimnames(D) <- list(g$vars, g$vars)
      D
    })
    names(scale) <- g$vars
  }
  structure(list(
    lambda = lambda, path = path, df = ic$df, ic = ic$ic, kkt = kkt,
    selected = c(ic = which.min(ic$ic)), method = "ic",
    lambda_max = lambda_max, S1 = g$S1, S2 = g$S2, n1 = g$n1, n2 = g$n2,
    p = g$p, vars = g$vars, scale = scale,
    standardize = isTRUE(set$standardize), penalize.diagonal = pd,
    gamma = set$gamma, rho = set$rho, eps = set$eps,
    solver = fit$solver, work = fit$work,
    x1 = centred(g$x1), x2 = centred(g$x2), cache = new.env(parent = emptyenv()),
    call = call), class = "dtrace")
}

# The data of a group centred at its column means (no dimnames), kept with a
# fit for the empirical variance of debias(); NULL for covariance input.
centred <- function(x) {
  if (is.null(x)) return(NULL)
  x <- unname(x)
  x - rep(colMeans(x), each = nrow(x))
}

# The sample covariance matrix (divisor n - 1) of the rows of x, as
# stats::cov() gives it (to rounding), from the centred data by a symmetric
# rank-n update on the BLAS: cov() sums the products in scalar loops, which
# at the sizes of gene-expression data take longer than the path itself
# (p = 1000, n = 2000: 2.6 s per group against 1.0 s on the reference BLAS).
sample_cov <- function(x) {
  S <- crossprod(centred(x)) / (nrow(x) - 1)
  if (!is.null(colnames(x))) dimnames(S) <- list(colnames(x), colnames(x))
  S
}
