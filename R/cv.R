# K-fold cross-validation of the D-trace loss along the lambda path.

#' Cross-validated D-trace path
#'
#' Fits [dtrace()] on the full data and selects the penalty by K-fold
#' cross-validation of the D-trace loss on held-out folds.
#'
#' Each group is split at random into \code{nfolds} folds of nearly equal
#' size (fold k of the first group is paired with fold k of the second).
#' For fold k the path is fitted, with the penalties of the full-data path,
#' on the covariance matrices \eqn{S_1^{(-k)}, S_2^{(-k)}}{S1(-k), S2(-k)} of the other folds,
#' and each estimate is scored on the held-out fold by the loss
#' \deqn{L_k(\Delta) = \frac12\langle \Delta, S_2^{(k)} \Delta S_1^{(k)}\rangle -
#'   \langle S_1^{(k)} - S_2^{(k)}, \Delta\rangle,}{L_k(Delta) = 1/2 <Delta,
#'   S2k Delta S1k> - <S1k - S2k, Delta>,}
#' with \eqn{S_1^{(k)}, S_2^{(k)}}{S1(k), S2(k)} the covariance matrices of the held-out
#' observations. The expected loss is smallest at the true difference, since
#' the loss is an unbiased estimate of a quadratic minimised by
#' \eqn{\Sigma_2^{-1} - \Sigma_1^{-1}}{Sigma2^-1 - Sigma1^-1}. The curve \code{cvm} is the mean of
#' the fold losses and \code{cvsd} its standard error; \code{lambda.min}
#' minimises \code{cvm} and \code{lambda.1se} is the largest penalty whose
#' \code{cvm} is within one standard error of that minimum. A penalty at
#' which some fold's held-out loss is not finite is left out of the
#' selection (its \code{cvm} is \code{NA}) with a warning naming the fold.
#' A fold whose fit stops short of the optimum at some penalty (as
#' [dtrace()] warns for the full data) is named in a warning too. A fold's
#' path ends at the first penalty at which its solver exhausts its budget
#' (with fewer observations than variables the denser penalties would each
#' take the whole budget in vain): the penalties it does not reach have no
#' held-out loss (\code{NA} in \code{cvloss}) and are left out of the
#' selection.
#' With fewer observations than variables the fits take the route of
#' [dtrace()] that never forms the p x p covariance matrices (every entry
#' penalised, the default solver): the full data when
#' \code{n1 + n2 <= p}, as [dtrace()] fits them (its default path ends,
#' as there, before a penalty without a finite minimum or over its
#' budget, and the folds are fitted at the penalties it keeps), and each
#' fold whose training observations number at most p from their centred
#' data. The held-out loss is then computed from the held-out observations
#' \eqn{Y_g}{Y_g} (centred at their own means) as
#' \eqn{\langle \Delta, S_2^{(k)} \Delta S_1^{(k)}\rangle = \|Y_2 \Delta Y_1^\top\|_F^2 / ((m_1 - 1)(m_2 - 1))}{<Delta, S2k Delta S1k> = ||Y2 Delta Y1'||_F^2 / ((m1 - 1)(m2 - 1))}
#' and \eqn{\langle S_1^{(k)} - S_2^{(k)}, \Delta\rangle}{<S1k - S2k, Delta>} over the nonzero entries of
#' the estimate, with \eqn{m_g}{m_g} the held-out observations of group g.
#' The estimates and losses are those of the covariance matrices, to the
#' solvers' tolerance; the memory follows \eqn{(n_1 + n_2) p}{(n1 + n2) p}
#' and the size of the estimates. A fold's penalty at which its loss has
#' no finite minimum (as can happen with few training observations of many
#' variables) has no estimate: it and the fold's smaller penalties have no
#' held-out loss and are left out of the selection, with the warning below.
#' \code{options(mavrek.lowrank = FALSE)} keeps the covariance matrices
#' (the dense route) throughout.
#' A variable that is constant in the training observations of a fold
#' (as can happen with a rare binary variable) makes the loss unbounded
#' below there, as it would in the full data: that is an error naming the
#' fold and the variable.
#'
#' @section Parallel computing:
#' The \code{nfolds + 1} path fits (the full data and each fold) run
#' through \pkg{future.apply} under the plan the user has set with
#' \code{future::plan()}; sequentially, in the calling R session, unless a
#' plan says otherwise. The folds are drawn in the calling session, so the
#' result is the same under every plan for the same \code{set.seed()}.
#' Each fit receives what it needs, in the smaller form (a fold on the
#' low-rank route always receives the data and the folds; the full data on
#' that route are fitted in the calling session): the full-data fit
#' the two covariance matrices (16 p^2 bytes) and returns the path (8 p^2
#' bytes per penalty); a fold the training and held-out covariance matrices
#' of both groups (32 p^2 bytes, 1.3 MB at p = 200), or, when the data are
#' the smaller load (\eqn{(n_1 + n_2)}{(n1 + n2)} times the number of
#' workers at most \eqn{4 p K}{4 p K} for \eqn{K}{K} folds, as with fewer
#' observations than variables), the data and the folds, once per worker,
#' from which the worker forms its folds' matrices (0.92 MB per worker at
#' p = 200 with 300 observations per group); a fold returns one loss per
#' penalty. A fold's fit usually costs more than the full data's (fewer
#' observations make the end of the path denser, and it evaluates its
#' held-out loss at every penalty; about twice the time at p = 200), and
#' the fits go out in one run per worker, so the workers are evenly busy
#' when each gets about as many folds: 5 folds on 2 workers give one of
#' them 3 folds and the other 2 folds and the full data, and 4 or 6 folds
#' balance them better.
#' \preformatted{
#' library(future)
#' options(socketOptions = "no-delay")    # before plan(): see below
#' plan(multisession, workers = 2)        # background R sessions here
#' cvfit <- cv_dtrace(x1, x2)
#' plan(cluster, workers = c("n1", "n2")) # R sessions on other machines
#' cvfit <- cv_dtrace(x1, x2)
#' plan(future.batchtools::batchtools_slurm)  # jobs of a batch scheduler
#' cvfit <- cv_dtrace(x1, x2)
#' plan(sequential)                       # back to the calling session
#' }
#' On other machines mavrek must be installed where their R finds it.
#' The calling session reaches multisession and cluster workers through
#' sockets whose end R opens with the Nagle algorithm on unless
#' \code{options(socketOptions = "no-delay")} was set before the plan: each
#' message then waits about 40 ms for the worker's delayed acknowledgement.
#' See [mavrek-package] for the choices of plan.
#'
#' @section Progress:
#' Progress is signalled through \pkg{progressr}, one step per penalty of
#' each of the \code{nfolds + 1} path fits, also from parallel workers.
#' The user chooses whether and how it is shown:
#' \code{progressr::with_progress(cv_dtrace(x1, x2))} or
#' \code{progressr::handlers(global = TRUE)} once per session, and
#' \code{progressr::handlers("txtprogressbar")} (or any other handler) for
#' its look. Without either, nothing is shown, as in a script run by
#' \code{Rscript}.
#'
#' @inheritParams dtrace
#' @param x1,x2 Data matrices of the two groups (observations in rows, the
#'   same variables in columns); cross-validation needs the observations.
#'   Or one data set \code{x1} (a matrix, data frame or
#'   \code{SummarizedExperiment}) split by \code{group}, as in [dtrace()];
#'   missing values as \code{use} says, \code{"all.obs"} or
#'   \code{"complete.obs"} (the folds need complete observations).
#' @param nfolds Number of folds, at least 2; each group needs at least
#'   \code{2 * nfolds} observations. Taken from \code{foldid} when that is
#'   given.
#' @param foldid Optional fixed folds, numbered 1, 2, ..., as in
#'   \pkg{glmnet}: a list of two vectors giving the fold of each observation
#'   of \code{x1} and of \code{x2}, or one vector over the rows of
#'   \code{rbind(x1, x2)} (the \code{n1} observations of \code{x1} first).
#'   Fold k of the first group is paired with fold k of the second; every
#'   fold must hold out at least 2 observations of each group. By default the folds are drawn at random.
#'   With \code{group}, one vector gives the folds of the rows of \code{x1}
#'   (or of the samples of a \code{SummarizedExperiment}) in their order.
#'   With \code{use = "complete.obs"} the folds are given for all the
#'   observations, and those of the observations left out go with them.
#' @param progress Signal progress through \pkg{progressr} (see the
#'   section Progress); \code{FALSE} signals nothing.
#' @param rule Which penalty \code{coef()} and [debias()] use by default:
#'   \code{"1se"} (\code{lambda.1se}, the default: the largest penalty
#'   whose held-out loss is within one standard error of the minimum) or
#'   \code{"min"} (\code{lambda.min}, the minimum). The minimum predicts
#'   the held-out loss best but keeps many false edges; the
#'   one-standard-error rule keeps fewer. For a network the fit's
#'   \code{"fdr"} selection (\code{coef(fit, s = "fdr")}) is the one that
#'   estimates its false edges; see [dtrace()], section \emph{Selection of
#'   the penalty}.
#' @param ... Further arguments of [dtrace()]: \code{nlambda},
#'   \code{lambda.min.ratio}, \code{standardize}, \code{penalize.diagonal},
#'   \code{rho}, \code{eps}, \code{gamma}, \code{solver}, \code{fdr}; any
#'   other is an error. The folds are fitted on the
#'   working scale of the full data, so that the penalties mean the same on
#'   every fold.
#' @param n Not used: cross-validation splits the observations, so
#'   covariance matrices with their sample sizes cannot be cross-validated
#'   (giving \code{n} is an error; use [dtrace()] and its information
#'   criterion for them).
#' @return An object of class \code{c("cv_dtrace", "dtrace")}: the full-data
#'   fit of [dtrace()] with the cross-validation curve \code{cvm},
#'   \code{cvsd}, the fold losses \code{cvloss} (folds x penalties), the
#'   folds \code{foldid} (a list of two vectors), the work of the folds'
#'   paths \code{cvwork} (one row per fold: its method, the penalties it
#'   solved and its sums of sweeps, coordinate moves and full checks of the
#'   optimality conditions), \code{lambda.min}, \code{lambda.1se}, and \code{selected} holding the
#'   indices chosen by the estimated false discovery rate (\code{fdr}), the
#'   information criterion (\code{ic}) and cross-validation (\code{cv});
#'   \code{method} is \code{"cv"}.
#' @examples
#' set.seed(2)
#' sim <- sim_diffnet(p = 8, n1 = 150, n2 = 150)
#' cvfit <- cv_dtrace(sim$x1, sim$x2, nfolds = 3, nlambda = 8)
#' cvfit
#' cvfit$lambda.min
#' plot(cvfit, type = "cv")
#' # fixed folds: the same fit again
#' cv2 <- cv_dtrace(sim$x1, sim$x2, foldid = cvfit$foldid, nlambda = 8)
#' all.equal(cv2$cvm, cvfit$cvm)
#' \donttest{
#' # folds on two background R sessions, with a progress bar
#' future::plan(future::multisession, workers = 2)
#' cv3 <- progressr::with_progress(
#'   cv_dtrace(sim$x1, sim$x2, foldid = cvfit$foldid, nlambda = 8))
#' all.equal(cv3$cvm, cvfit$cvm)
#' future::plan(future::sequential)
#' }
#' @export
cv_dtrace <- function(x1, x2, nfolds = 5, foldid = NULL, lambda = NULL,
                      rule = "1se", progress = TRUE, ..., n = NULL,
                      group = NULL, use = c("all.obs", "complete.obs", "pairwise.complete.obs"),
                      assay = NULL) {
  ecall <- sys.call()
  # (`n` is a formal argument so that n = c(n1, n2) is not taken, by partial
  # matching, for `nfolds`)
  if (!is.null(n)) {
    abort("cross-validation splits the observations: 'x1' and 'x2' must be data matrices, not covariance matrices with sample sizes 'n'; for those use dtrace(S1, S2, n = c(n1, n2)) and its information criterion", ecall)
  }
  inp <- split_input(x1, if (!missing(x2)) x2, missing(x2), NULL, group, assay, ecall)
  use <- check_choice(use, use_choices, "use", ecall)
  if (use == "pairwise.complete.obs") {
    abort("cross-validation splits the observations and scores each fold on its own held-out observations, which needs complete observations: use = \"complete.obs\", or dtrace(..., use = \"pairwise.complete.obs\") and its information criterion", ecall)
  }
  # folds given over the rows of the one data set of a split: to the groups
  if (!is.null(inp$labels) && !is.null(foldid) && !is.list(foldid)) {
    foldid <- split_foldid(foldid, inp$index, ecall)
  }
  if (use == "complete.obs" && !is.null(foldid)) {
    foldid <- complete_foldid(foldid, inp$x1, inp$x2)
  }
  check_cv_dots(list(...), ecall)
  rule <- check_choice(rule, c("min", "1se"), "rule", ecall)
  check_flag(progress, "progress", ecall)
  if (is.null(foldid) || !missing(nfolds)) {
    check_scalar(nfolds, "nfolds", ecall, lower = 2, whole = TRUE)
  }
  prob <- dtrace_problem(inp$x1, inp$x2, NULL, lambda = lambda, ..., progress = FALSE,
                         call = ecall, use = use, labels = inp$labels,
                         lowrank = TRUE)
  g <- prob$g
  set <- prob$set
  folds <- cv_folds(nfolds, foldid, missing(nfolds), g, ecall)
  nfolds <- folds$nfolds
  work <- cv_tasks(cv_groups(prob), folds, ecall, set$penalize.diagonal,
                   solver = set$solver)
  tasks <- work$tasks
  full <- NULL
  if (!is.null(prob$lr)) {
    # The full data on the low-rank route, as dtrace() fits them, in the
    # calling session: the criterion's weights (half a p x p matrix) stay
    # here, and the folds are fitted at the penalties this path keeps (the
    # default path ends before a penalty without a finite minimum or over
    # its budget).
    cut <- cv_lowrank_full(prob, progress)
    prob$set$lambda <- set$lambda <- cut$lambda
    prob$lr <- NULL
    full <- cut$path
  } else if (set$solver == "cd") {
    # (the criterion's weights of the fit on all the data, computed by the
    # compiled path from its covariances and the sample sizes)
    tasks[[1]]$icw <- c(g$n1, g$n2)
  }
  nl <- length(set$lambda)
  # The fits go out in future.apply's default chunks, one run of
  # consecutive fits per worker. One future per fit would let a worker take
  # the next fit as soon as it is free, but each future costs the calling
  # session a round trip, a sizeable part of a fit at the sizes where
  # parallel work pays, and those round trips cost more than the unequal
  # chunks (NEWS has the comparison). A fit's inputs are four p x p
  # matrices, or its fold's number and the data (see cv_tasks()).
  res <- par_lapply(tasks, "cv_task_fit", lambda = set$lambda, rho = set$rho,
                    eps = set$eps, penalize.diagonal = set$penalize.diagonal,
                    solver = set$solver, data = work$data,
                    inner = TRUE, total = length(tasks) * nl,
                    progress = progress, label = "cross-validation")
  if (is.null(full)) {
    full <- res[[1]]$path
    res <- res[-1]
  }
  fit <- dtrace_result(prob, full, match.call())
  lambda <- fit$lambda
  fold_warning(lapply(res, `[[`, "kkt"), lambda)
  loss <- matrix(unlist(lapply(res, `[[`, "loss")), nfolds, nl,
                 byrow = TRUE)
  curve <- cv_curve(loss, lambda, ecall)
  fit$cvm <- curve$cvm
  fit$cvsd <- curve$cvsd
  fit$cvloss <- loss
  fit$cvwork <- do.call(rbind, lapply(seq_along(res), function(k) {
    cbind(data.frame(fold = k), res[[k]]$work)
  }))
  fit$nfolds <- nfolds
  fit$foldid <- list(folds$f1, folds$f2)
  fit$lambda.min <- lambda[curve$imin]
  fit$lambda.1se <- lambda[curve$i1se]
  fit$rule <- rule
  fit$selected <- c(fit$selected,
                    cv = if (rule == "min") curve$imin else curve$i1se)
  fit$method <- "cv"
  class(fit) <- c("cv_dtrace", "dtrace")
  fit
}

# The cross-validation curve of the fold losses `loss` (folds x penalties):
# its mean cvm, standard error cvsd and the indices of lambda.min and
# lambda.1se. A held-out loss that is not finite (an estimate that
# overflowed) says nothing about its penalty: that penalty is left out of
# the selection (cvm NA) and the fold named in a warning, rather than the
# loss averaged in.
cv_curve <- function(loss, lambda, call) {
  nfolds <- nrow(loss)
  cvm <- colMeans(loss)
  cvsd <- apply(loss, 2, stats::sd) / sqrt(nfolds)
  # NA (not NaN): a penalty a fold's path did not reach, named already by
  # fold_warning(); left out of the selection without another warning
  unreached <- is.na(loss) & !is.nan(loss)
  gone <- colSums(unreached) > 0
  cvm[gone] <- NA
  cvsd[gone] <- NA
  if (all(gone)) {
    abort("no penalty was reached by the fits of every fold; raise the smallest penalty ('lambda.min.ratio' or 'lambda') or use fewer folds", call)
  }
  bad <- !is.finite(loss) & !unreached
  if (any(bad)) {
    out <- colSums(bad) > 0 | gone
    cvm[out] <- NA
    cvsd[out] <- NA
    where <- vapply(which(rowSums(bad) > 0), function(k) {
      sprintf("fold %d at %d penalt%s (lambda = %s)", k, sum(bad[k, ]),
              if (sum(bad[k, ]) == 1) "y" else "ies",
              paste(format(lambda[bad[k, ]], digits = 4), collapse = ", "))
    }, "")
    if (all(out)) {
      abort(sprintf("the held-out loss is not finite at every penalty: %s",
                    paste(where, collapse = "; ")), call)
    }
    warning(sprintf("the held-out loss is not finite in %s; these penalties are left out of the selection",
                    paste(where, collapse = "; ")), call. = FALSE)
  }
  imin <- which.min(cvm)
  i1se <- min(which(cvm <= cvm[imin] + cvsd[imin]))
  list(cvm = cvm, cvsd = cvsd, imin = imin, i1se = i1se)
}

# The folds of the two groups: list(f1, f2, nfolds), f_k giving the fold
# (1..nfolds) of each observation of group k. Random folds of nearly equal
# size, or the folds of `foldid`: a list of two vectors (one per group) or
# one vector over the rows of rbind(x1, x2).
cv_folds <- function(nfolds, foldid, nfolds_default, g, call) {
  n <- c(g$n1, g$n2)
  if (is.null(foldid)) {
    for (k in 1:2) {
      if (n[k] < 2 * nfolds) {
        abort(sprintf("'x%d' has %d observations: %d-fold cross-validation needs at least %d per group",
                      k, n[k], nfolds, 2 * nfolds), call)
      }
    }
    f1 <- sample(rep_len(seq_len(nfolds), n[1]))
    f2 <- sample(rep_len(seq_len(nfolds), n[2]))
    return(list(f1 = f1, f2 = f2, nfolds = as.integer(nfolds)))
  }
  shape <- sprintf("'foldid' must be a list of two vectors of fold numbers (one per observation of 'x1' and of 'x2') or one vector over the %g rows of rbind(x1, x2)",
                   n[1] + n[2])
  if (is.list(foldid)) {
    if (length(foldid) != 2L) abort(sprintf("%s, got %s", shape, describe(foldid)), call)
    f <- foldid
  } else {
    if (length(foldid) != n[1] + n[2]) abort(sprintf("%s, got %s", shape, describe_value(foldid)), call)
    f <- list(foldid[seq_len(n[1])], foldid[n[1] + seq_len(n[2])])
  }
  for (k in 1:2) {
    fk <- f[[k]]
    if (!is.numeric(fk) || length(fk) != n[k] || any(!is.finite(fk)) ||
        any(fk != round(fk)) || any(fk < 1)) {
      bad <- if (is.numeric(fk)) {
        b <- !is.finite(fk) | fk != round(fk) | fk < 1
        b[is.na(b)] <- TRUE
        fk[b]
      }
      abort(sprintf("%s; the folds of 'x%d' must be %g whole numbers >= 1, got %s",
                    shape, k, n[k],
                    if (is.numeric(fk) && length(fk) == n[k])
                      describe_value(utils::head(unique(bad), 5))
                    else describe_value(fk)), call)
    }
  }
  K <- max(f[[1]], f[[2]])
  if (!nfolds_default && nfolds != K) {
    abort(sprintf("'nfolds' is %g but 'foldid' numbers %d folds: give one of them", nfolds, K), call)
  }
  if (K < 2) abort(sprintf("'foldid' must give at least 2 folds, got %g", K), call)
  for (k in seq_len(K)) {
    for (j in 1:2) {
      held <- sum(f[[j]] == k)
      # (with every fold holding out 2, each trains on 2 or more)
      if (held < 2) {
        abort(sprintf("fold %d holds out %d of the %g observations of group %d: every fold needs at least 2 held-out observations in each group",
                      k, held, n[j], j), call)
      }
    }
  }
  list(f1 = as.integer(f[[1]]), f2 = as.integer(f[[2]]), nfolds = as.integer(K))
}

# What each path fit of cross-validation needs: the full data's covariance
# matrices for the full-data path (element 1; none when the full data take
# the low-rank route, fitted by cv_lowrank_full()), and for fold k the
# covariance matrices of the training observations (outside fold k) and of
# the held-out ones (element k + 1), at a cost of about (n1 + n2) p^2 flops
# per fold, far below the fits. Where they are computed decides what goes
# to the workers: four p x p matrices per fold (32 p^2 bytes: 1.3 MB at
# p = 200), or the data and the folds, (n1 + n2) p doubles, once to every
# worker, which then forms its folds' matrices itself. The data are sent
# when they are the smaller load, (n1 + n2) * workers <= 4 p K (at p = 200
# with 300 observations per group and two workers, 1 MB instead of 3.2 MB
# per worker, and the covariances formed on both workers at once); the
# folds then carry only their number, and cv_task_fit() forms their
# matrices from `data` (fold_covariances()). Either way the same function
# forms them from the same rows, so the result does not depend on the
# plan. A fold whose training observations dtrace() would fit on the
# low-rank route (lowrank_route(): every entry penalised, the default
# solver, no more training observations than variables) is fitted there
# from the data, which are then always sent: it needs no p x p matrix
# (cv_lowrank_fold()). A variable constant in a training fold makes the
# loss unbounded below, as in the full data: an error names the fold and
# the variable, before anything is sent.
cv_tasks <- function(g, folds, call, penalize.diagonal = TRUE,
                     workers = max(1L, future::nbrOfWorkers()), solver = "cd") {
  S1 <- unname(g$S1)
  S2 <- unname(g$S2)
  K <- folds$nfolds
  p <- ncol(g$x1)
  data <- list(x1 = unname(g$x1), x2 = unname(g$x2), f1 = folds$f1, f2 = folds$f2)
  # the variances of the whole groups on the working scale
  full <- if (!is.null(S1)) list(diag(S1), diag(S2)) else list(g$dw1, g$dw2)
  lowrank <- logical(K)
  for (k in seq_len(K)) {
    train <- lapply(1:2, function(j) data[[j]][data[[j + 2]] != k, , drop = FALSE])
    lowrank[k] <- lowrank_route(train[[1]], train[[2]], NULL, penalize.diagonal, solver)
    for (j in 1:2) {
      v <- colSums(centred(train[[j]])^2) / (nrow(train[[j]]) - 1)
      check_training_variance(v, full[[j]], k, j, g$vars, call)
    }
  }
  send_data <- any(lowrank) || (penalize.diagonal &&
    (nrow(data$x1) + nrow(data$x2)) * workers <= 4 * p * K)
  fold_tasks <- lapply(seq_len(K), function(k) {
    if (lowrank[k]) return(list(fold = k, lowrank = TRUE))
    task <- if (send_data) list(fold = k) else fold_covariances(data, k)
    if (!penalize.diagonal) {
      check_free_diagonal(task$S1, task$S2, call,
                          sprintf("fold %d (the observations outside it): ", k))
    }
    task
  })
  list(tasks = c(if (!is.null(S1)) list(list(S1 = S1, S2 = S2, fold = 0L)), fold_tasks),
       data = if (send_data) data)
}

# The groups of a problem of dtrace_problem() on its working scale, for
# cv_tasks(): working_groups(), and where the full data take the low-rank
# route (no covariance matrices formed) the data divided by the scale and
# the variances on the working scale (dw1, dw2).
cv_groups <- function(prob) {
  g <- prob$g
  if (!is.null(g$S1)) return(working_groups(prob))
  s <- unname(prob$scale)
  g$x1 <- sweep(g$x1, 2L, s, "/")
  g$x2 <- sweep(g$x2, 2L, s, "/")
  g$dw1 <- unname(g$d1) / (s * s)
  g$dw2 <- unname(g$d2) / (s * s)
  g
}

# The training (S) and held-out (T) covariance matrices of fold k, from the
# data and folds of cv_tasks().
fold_covariances <- function(data, k) {
  S <- T <- vector("list", 2)
  for (j in 1:2) {
    x <- data[[j]]
    f <- data[[j + 2]]
    S[[j]] <- unname(sample_cov(x[f != k, , drop = FALSE]))
    T[[j]] <- unname(sample_cov(x[f == k, , drop = FALSE]))
  }
  list(S1 = S[[1]], S2 = S[[2]], T1 = T[[1]], T2 = T[[2]], fold = k)
}

# A variable is constant in the training observations of fold k, group j,
# when its variance there is below 1e-10 of its variance in the whole group.
check_training_variance <- function(v, full, k, j, vars, call) {
  const <- which(!(v > 1e-10 * full))
  if (length(const)) {
    lab <- if (!is.null(vars)) vars[const] else const
    abort(sprintf("fold %d: variable(s) %s constant in the training data of group %d (the observations outside the fold), which makes the loss unbounded below; choose other folds ('foldid') or remove the variable(s)",
                  k, paste(utils::head(lab, 5), collapse = ", "), j), call)
  }
}

# One path fit of cross-validation, run on a worker: the path itself for the
# full data (fold 0), the held-out losses along the path for a fold. A
# fold's path ends at the first penalty at which the solver exhausts its
# budget: its estimates there and beyond would not be the fold's (with
# fewer observations than variables the denser penalties can each take the
# whole budget in vain, most of the fold's work); the losses of the
# penalties not reached are NA.
cv_task_fit <- function(task, lambda, rho, eps, step,
                        penalize.diagonal = TRUE, solver = "cd", data = NULL) {
  if (isTRUE(task$lowrank)) return(cv_lowrank_fold(task$fold, data, lambda, eps, step))
  if (task$fold > 0L && is.null(task$S1)) task <- fold_covariances(data, task$fold)
  path <- tryCatch(run_path(task$S1, task$S2, lambda, rho, eps, step,
                            penalize.diagonal, solver, task$icw,
                            stop_short = task$fold > 0L),
                   error = function(e) {
                     stop(if (task$fold > 0) sprintf("fold %d: ", task$fold),
                          conditionMessage(e), call. = FALSE)
                   })
  if (task$fold == 0L) return(list(path = path))
  # the optimality of each fold's estimate (relative to lambda), as for the
  # full data: the compiled path reports it, the plain ADMM does not
  reached <- seq_along(path$path)
  kkt <- path$kkt
  if (is.null(kkt)) {
    kkt <- vapply(reached, function(j) {
      kkt_violation(task$S1, task$S2, path$path[[j]], lambda[j], penalize.diagonal)
    }, 0)
  }
  # (the loss is the same for T / c and D c: with c the held-out
  # covariances' unit, a power of four, their products neither overflow
  # nor vanish in large or small units)
  c0 <- work_unit(task$T1, task$T2)
  loss <- rep(NA_real_, length(lambda))
  loss[reached] <- vapply(reached, function(j) {
    dtrace_loss(task$T1 / c0, task$T2 / c0, path$path[[j]] * c0)
  }, 0)
  list(loss = loss, kkt = c(kkt, rep(NA_real_, length(lambda) - length(reached))),
       work = fold_work(path$work))
}

# The full-data path of cross-validation on the low-rank route, as dtrace()
# computes it (lowrank_path_fit(), then path_end(): the default path ends
# before the first penalty without a finite minimum or over its budget):
# list(path, lambda).
cv_lowrank_full <- function(prob, progress) {
  set <- prob$set
  step <- if (progress) {
    progressr::progressor(length(set$lambda), message = "cross-validation: the full data")
  }
  path <- lowrank_path_fit(prob$lr, set$lambda, set$eps, step,
                           stop_at_failure = prob$default_path)
  path_end(path, set$lambda, prob$default_path)
}

# The held-out losses of fold k along the path fitted from its training
# observations on the low-rank route, from the data and folds of cv_tasks()
# (working scale), for a worker: the result of cv_task_fit(). The fold's
# problem is the dense fold fit's, the training covariance matrices
# S_g = Y_g'Y_g / (m_g - 1) of the centred training rows Y_g, given to the
# solver as the factors Z_g = Y_g / sqrt((m_g - 1) s) with s the mean of
# their variances (lowrank_factors()), as fit_path() divides S_g by it.
# The rows are first divided by sqrt(c), c the power of four amid their
# variances (1 when standardised): the problem with S_g / c and penalties
# lambda / c has the solution c Delta, exactly, and no square of data in
# large units overflows. As the dense fold fit, the path ends at the first
# penalty whose work exceeds its budget (that penalty kept, with its
# violation); a penalty without a finite minimum has no estimate, so it
# and the penalties below it have no loss (NA) and no violation (NA), and
# are named by fold_warning() and left out of the selection.
cv_lowrank_fold <- function(k, data, lambda, eps, step = NULL) {
  train <- held <- vector("list", 2)
  for (j in 1:2) {
    x <- data[[j]]
    f <- data[[j + 2]]
    train[[j]] <- x[f != k, , drop = FALSE]
    held[[j]] <- x[f == k, , drop = FALSE]
  }
  p <- ncol(train[[1]])
  m <- c(nrow(train[[1]]), nrow(train[[2]]))
  c0 <- unit_of(c(colSums(centred(train[[1]])^2) / (m[1] - 1),
                  colSums(centred(train[[2]])^2) / (m[2] - 1)))
  lr <- lowrank_factors(list(x1 = train[[1]], x2 = train[[2]], n1 = m[1], n2 = m[2]),
                        rep(sqrt(c0), p))
  path <- tryCatch(lowrank_path_fit(lr, lambda / c0, eps, step, stop_at_failure = TRUE),
                   error = function(e) {
                     stop(sprintf("fold %d: ", k), conditionMessage(e), call. = FALSE)
                   })
  reached <- seq_along(path$path)
  kkt <- path$kkt
  unb <- path$status == "unbounded"
  reached <- reached[!unb]
  kkt[unb] <- NA_real_
  loss <- rep(NA_real_, length(lambda))
  loss[reached] <- heldout_losses(held[[1]], held[[2]],
                                  lapply(path$path[reached], function(D) D / c0))
  list(loss = loss, kkt = c(kkt, rep(NA_real_, length(lambda) - length(kkt))),
       work = fold_work(path$work))
}

# The held-out losses L(D) = 1/2 <D, T2 D T1> - <T1 - T2, D> of the
# symmetric sparse estimates in `path` (a list of dgCMatrix), with
# T_g = Y_g'Y_g / (m_g - 1) the covariance matrices of the held-out rows
# y_g (Y_g centred at their own means, as sample_cov() forms T_g), never
# formed:
#   <D, T2 D T1> = tr(D Y2'Y2 D Y1'Y1) / ((m1 - 1)(m2 - 1))
#                = ||Y2 D Y1'||_F^2 / ((m1 - 1)(m2 - 1)),
# with only the columns R where D has a nonzero taking part (m2 nnz(D) +
# m1 m2 |R| multiply-adds), and <T1 - T2, D> over D's stored entries e at
# (i_e, j_e): sum_e x_e (Y1[, i_e] . Y1[, j_e] / (m1 - 1) - Y2[, i_e] .
# Y2[, j_e] / (m2 - 1)), (m1 + m2) nnz(D), by chunks of entries. The
# columns of both groups are first divided by a common power of two 2^e_j
# (scaled_cov()'s, from the larger absolute value of the two groups) and
# the entries multiplied by 2^(e_i + e_j), which changes neither product
# and keeps the squares of data in large units finite.
heldout_losses <- function(y1, y2, path) {
  e <- pow2_exponent(pmax(col_absmax(y1), col_absmax(y2)))
  Y1 <- centred(y1 * rep(2^-e, each = nrow(y1)))
  Y2 <- centred(y2 * rep(2^-e, each = nrow(y2)))
  d1 <- nrow(Y1) - 1
  d2 <- nrow(Y2) - 1
  chunk <- max(1L, floor(2^22 / (nrow(Y1) + nrow(Y2))))
  vapply(path, function(D) {
    x <- D@x
    if (!length(x)) return(0)
    i <- D@i + 1L
    j <- rep.int(seq_len(ncol(D)), diff(D@p))
    x <- x * 2^e[i] * 2^e[j]
    R <- which(diff(D@p) > 0)
    DR <- Matrix::sparseMatrix(i = match(i, R), j = match(j, R), x = x,
                               dims = c(length(R), length(R)))
    Q <- as.matrix(Y2[, R, drop = FALSE] %*% DR) %*% t(Y1[, R, drop = FALSE])
    quad <- sum(Q * Q) / (d1 * d2)
    lin <- 0
    for (a in seq(1L, length(x), by = chunk)) {
      b <- seq.int(a, min(a + chunk - 1L, length(x)))
      t1 <- colSums(Y1[, i[b], drop = FALSE] * Y1[, j[b], drop = FALSE]) / d1
      t2 <- colSums(Y2[, i[b], drop = FALSE] * Y2[, j[b], drop = FALSE]) / d2
      lin <- lin + sum(x[b] * (t1 - t2))
    }
    0.5 * quad - lin
  }, 0)
}

# The work of a fold's path (a work table of fit_path() or
# lowrank_path_fit(), NULL for the plain ADMM): its methods, penalties
# solved and the sums of sweeps, coordinate moves and full checks of the
# optimality conditions, one row.
fold_work <- function(w) {
  if (is.null(w)) {
    return(data.frame(method = "admm", penalties = NA_integer_, sweeps = NA_real_,
                      moves = NA_real_, passes = NA_real_))
  }
  data.frame(method = paste(unique(w$method), collapse = "+"), penalties = nrow(w),
             sweeps = sum(w$sweeps), moves = sum(w$moves, na.rm = TRUE),
             passes = sum(w$passes), stringsAsFactors = FALSE)
}

# A warning naming the folds whose fits stopped short of the optimum (a
# relative violation of the optimality conditions above 0.01, the limit of
# the full-data fit's warning) and at how many penalties: their held-out
# losses are those of estimates that are not the fold's, which the curve
# would otherwise average in silently. `kkt` holds one vector per fold, NA
# at the penalties the fold's path did not reach (it ended where the solver
# exhausted its budget): those count as stopped short too, and their
# penalties are left out of the selection (cv_curve()).
fold_warning <- function(kkt, lambda) {
  over <- lapply(kkt, function(v) is.na(v) | v > 0.01)
  bad <- vapply(over, sum, 0)
  if (!any(bad > 0)) return(invisible(NULL))
  folds <- which(bad > 0)
  unreached <- any(vapply(kkt[folds], anyNA, NA))
  warning(sprintf("the solver stopped short of the optimum in fold%s %s (at %s of %d penalties; down to lambda = %.3g): the held-out losses there are not those of the folds' estimates%s; raise the smallest penalty ('lambda.min.ratio' or 'lambda') or use fewer folds",
                  if (length(folds) > 1L) "s" else "", paste(folds, collapse = ", "),
                  paste(bad[folds], collapse = ", "), length(lambda),
                  min(lambda[Reduce(`|`, over[folds])]),
                  if (unreached) "; a fold's path ends at the first penalty where the solver exhausts its budget or finds no finite minimum, and the penalties it does not reach are left out of the selection" else ""),
          call. = FALSE)
  invisible(NULL)
}
