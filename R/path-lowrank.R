# The path from the data themselves when the two groups together have no
# more observations than variables: the p x p covariance matrices are never
# formed, and the memory of the fit follows (n1 + n2) p.

# Whether dtrace() takes that route: data given, every entry penalised, the
# default solver, n1 + n2 <= p. Below that the covariance matrices have
# rank at most n_g - 1 and a check of the optimality conditions from the
# data, (n1 + n2) p^2 / 2 multiply-adds, costs no more than one from the
# formed matrices, while their memory (several p x p matrices) is what
# limits p. The option mavrek.lowrank (TRUE or FALSE) forces the choice
# where both routes apply, for the tests that compare them.
lowrank_route <- function(x1, x2, n, penalize.diagonal, solver) {
  if (!is.null(n) || !isTRUE(penalize.diagonal) || solver != "cd") return(FALSE)
  force <- getOption("mavrek.lowrank")
  if (is.logical(force) && length(force) == 1L && !is.na(force)) return(force)
  nrow(x1) + nrow(x2) <= ncol(x1)
}

# The factors of the solver's scale: with the data centred and divided by
# the working scale, Z_g = x_g / sqrt((n_g - 1) s), so that Z_g'Z_g is the
# working-scale covariance matrix divided by s = (mean of its diagonals over
# both groups) / 2, the scale the dense path works on too.
lowrank_factors <- function(g, scale) {
  w1 <- sweep(centred(g$x1), 2L, unname(scale), "/")
  w2 <- sweep(centred(g$x2), 2L, unname(scale), "/")
  s <- (mean(colSums(w1^2)) / (g$n1 - 1) + mean(colSums(w2^2)) / (g$n2 - 1)) / 2
  list(Z1 = w1 / sqrt((g$n1 - 1) * s), Z2 = w2 / sqrt((g$n2 - 1) * s), s = s)
}

# The budget of one penalty's coordinate moves, in full checks of the
# optimality conditions (each N p(p+1)/2 multiply-adds): the work of a
# penalty follows the size of the problem, and one that cannot converge
# is cut short after the work of that many checks.
lowrank_work_checks <- 10

# The most memory the blocks of the working set may take (bytes): a penalty
# whose working set would need more is cut short as over its budget (where
# the default path ends). At the users' sizes the sets the criteria select
# from are far smaller; the bound keeps a path that runs deep into the
# noise at p in the tens of thousands within the memory of a workstation.
lowrank_block_bytes <- 4 * 2^30

# The path of a low-rank problem (prob$lr from dtrace_problem()) at the
# penalties `lambda` (working scale): the result of fit_path() with `status`
# per penalty ("converged", "budget", "unbounded").
lowrank_path_fit <- function(lr, lambda, eps, step = NULL, stop_at_failure = TRUE) {
  s <- lr$s
  p <- ncol(lr$Z1)
  progress <- if (!is.null(step)) function() step()
  # the working set's blocks (6 |E|^2 doubles) within half the memory
  # available and within lowrank_block_bytes
  avail <- memory_available()
  room <- min(if (is.null(avail)) Inf else avail / 2, lowrank_block_bytes)
  max_vars <- max(2, floor(sqrt(room / 48)))
  r <- call_lowrank_path(lr$Z1, lr$Z2, lambda / s, eps, lowrank_work_checks,
                         lr$icw, progress, stop_at_failure, max_vars)
  if (!all(is.finite(r$x))) {
    stop("the solver returned non-finite values", call. = FALSE)
  }
  done <- length(r$kkt)
  out <- path_result(r, done, s, p, lambda, lr$icw, "lowrank", rho = NA_real_)
  status <- c("converged", "budget", "unbounded")[r$status + 1L]
  out$work$vars <- r$vars
  out$work$status <- status
  out$status <- status
  out$solver <- "cd"
  out
}

# The default path's end where a group has no more observations than
# variables: below the sampling noise of S1 - S2 on the standardised scale,
# sqrt(2 log p (1/n1 + 1/n2)), the estimates fill with noise, the penalised
# loss becomes flat in many directions (and has no finite minimum below some
# penalty), and no criterion selects them. In simulations (chain, hub and
# random graphs, p = 100 and 300, 50 or 100 observations per group, equal
# and unequal, Gaussian and t data with 5 df) the information criterion
# chose penalties of at least 1.08 times that level and cross-validation at
# least 0.92 times it, so the path ends at 0.9 times it (or at the ratio's
# end, if that is higher): every one of those selections lies on it, and
# the penalties below, whose estimates spread over thousands of variables
# at p in the thousands, are the costliest of the path. `unit` is the mean
# pooled variance on the working scale (1 when standardised).
noise_floor_ratio <- 0.9
noise_level <- function(p, n1, n2, unit = 1) {
  sqrt(2 * log(p) * (1 / n1 + 1 / n2)) * unit
}

# The default path's penalties: from lambda_max down to the larger of
# ratio * lambda_max and, where a group has no more observations than
# variables, the noise floor.
path_penalties <- function(lambda_max, nlambda, ratio, p, n1, n2, unit, floor) {
  lo <- ratio
  if (floor) {
    lo <- max(ratio, noise_floor_ratio * noise_level(p, n1, n2, unit) / lambda_max)
    lo <- min(lo, 1)
  }
  if (nlambda == 1L || lo >= 1) return(rep_len(lambda_max, max(1L, if (lo >= 1) 1L else nlambda)))
  default_lambda(lambda_max, nlambda, lo)
}

# The penalties of a path at which the solver found no finite minimum, or
# ran out of its budget: a warning that names them, and for the default
# path their removal (the path ends above them).
path_end <- function(path, lambda, default) {
  st <- path$status
  if (is.null(st) || all(st == "converged")) return(list(path = path, lambda = lambda))
  unb <- which(st == "unbounded")
  bud <- which(st == "budget")
  keep <- seq_along(st)
  if (default) {
    first <- min(c(unb, bud))
    keep <- seq_len(first - 1L)
    if (!length(keep)) keep <- 1L
  } else {
    if (length(unb)) {
      warning(sprintf("no finite minimum at %d of %d penalties (lambda = %s): with %s the penalised loss is unbounded below there; use larger penalties",
                      length(unb), length(st), paste(signif(lambda[unb], 4), collapse = ", "),
                      "fewer observations than variables"),
              call. = FALSE)
    }
  }
  cut <- function(x) if (is.null(x)) NULL else x[keep]
  path$path <- path$path[keep]
  path$kkt <- cut(path$kkt)
  path$resid <- cut(path$resid)
  path$work <- path$work[keep, , drop = FALSE]
  path$status <- cut(st)
  path$end <- if (default && length(keep) < length(st)) {
    list(lambda = lambda[max(keep) + 1L], status = st[max(keep) + 1L])
  }
  list(path = path, lambda = lambda[keep])
}

# A fit from the data along the low-rank route holds no covariance matrices;
# fit$S1 and fit$S2 are formed from the centred data the first time they are
# asked for (by debias(), refits at new penalties, cross-validation from a
# fit) and kept in the fit's cache, so that a fit whose covariances are
# never needed never holds them. crossprod() of the same centred data gives
# the matrices the dense route holds, bit for bit.
#' @export
`$.dtrace` <- function(x, name) {
  if (name %in% c("S1", "S2") && is.null(.subset2(x, name))) {
    data <- .subset2(x, if (name == "S1") "x1" else "x2")
    cache <- .subset2(x, "cache")
    if (is.null(data) || !is.environment(cache)) return(NULL)
    if (is.null(cache[[name]])) cache[[name]] <- lazy_cov(data, .subset2(x, "vars"))
    return(cache[[name]])
  }
  .subset2(x, name)
}

# The sample covariance matrix of a group from its centred data xc, as
# sample_cov() forms it from the data (the same crossprod() of the same
# centred matrix, bit for bit), named by `vars`.
lazy_cov <- function(xc, vars = NULL) {
  S <- crossprod(unname(xc)) / (nrow(xc) - 1)
  if (!is.null(vars)) dimnames(S) <- list(vars, vars)
  S
}
