# Fitting the path of estimates for two covariance matrices: coordinate
# descent along the path with its hand-off to the warm-started ADMM, or the
# ADMM of solver = "admm" penalty by penalty, and refits at new penalties.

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
  s <- (mean(diag(S1)) + mean(diag(S2))) / 2
  # the compiled path reads both triangles: they are made equal bit for bit
  A <- call_scaled_pair(unname(S1), unname(S2), rep(1, nrow(S1)), s)
  fit_path_scaled(A$A1, A$A2, s, lambda, rho, eps, step, solver,
                  penalize.diagonal, icw, start, handoff, stop_short)
}

# fit_path() on the covariance matrices already divided by s (A1, A2, from
# call_scaled_pair(), as dtrace() forms them from the data's units).
# With memory_end, a hand-off whose ADMM cannot fit in the memory then
# available ends the path instead (see cd_path_fit()).
fit_path_scaled <- function(A1, A2, s, lambda, rho, eps, step = NULL,
                            solver = "cd", penalize.diagonal = TRUE,
                            icw = NULL, start = NULL,
                            handoff = cd_handoff_work, stop_short = FALSE,
                            memory_end = stop_short) {
  if (solver == "cd") {
    return(cd_path_fit(A1, A2, s, lambda, rho, eps, step, penalize.diagonal,
                       icw, handoff, stop_short, memory_end))
  }
  if (!isTRUE(penalize.diagonal)) {
    stop("solver = \"admm\" penalises the diagonal; use solver = \"cd\"",
         call. = FALSE)
  }
  admm_loop_path(A1, A2, s, lambda, rho, eps, step, start)
}

# The path by coordinate descent on the scaled covariance matrices A1, A2
# (scale s; fit_path()'s result), handed to the warm-started ADMM
# (admm_handoff()) at the first penalty where it stops early.
cd_path_fit <- function(A1, A2, s, lambda, rho, eps, step, penalize.diagonal,
                        icw, handoff, stop_short, memory_end = stop_short) {
  p <- nrow(A1)
  # (weights of the covariances divided by their unit, see ic_weights(); two
  # sample sizes ask the compiled path for the criterion's weights of A1, A2
  # themselves, entry by entry)
  icw_w <- if (!is.null(icw) && is.null(dim(icw))) {
    as.double(icw)
  } else if (!is.null(icw)) {
    unit <- attr(icw, "unit")
    w <- as.vector(icw) * (s / if (is.null(unit)) 1 else unit)^2
    dim(w) <- dim(icw)
    w
  }
  # one progress tick per penalty solved, from inside the compiled path
  tick <- if (!is.null(step)) function() step()
  r <- call_cd_path(A1, A2, lambda / s, penalize.diagonal, eps,
                    cd_sweep_budget, icw_w, handoff, tick)
  if (!all(is.finite(r$x))) {
    stop("the solver returned non-finite values", call. = FALSE)
  }
  done <- sum(r$converged)
  if (!isTRUE(penalize.diagonal)) r <- exact_free_start(r, A1, A2, lambda / s, done)
  out <- path_result(r, done, s, p, lambda, icw, "cd", rho = NA_real_)
  if (done == length(lambda)) return(out)
  # Coordinate descent stopped early: its budget ran out (it crawls where
  # the loss is flat along many directions: both covariance matrices
  # singular, dense estimates) or its work at one penalty exceeded that
  # of a few dozen ADMM sweeps (the estimate has become dense).
  # The ADMM holds admm_copies p x p arrays (its iterates, work arrays and
  # eigenvectors) beside the covariance matrices, and its start one more:
  # where they do not fit in the memory now available, the path ends
  # before the penalty coordinate descent could not solve (recorded in
  # `end`, status "memory") rather than failing to allocate them.
  avail <- if (memory_end) memory_available()
  need <- 8 * (admm_copies + 1) * as.double(p)^2
  if (!is.null(avail) && need > avail) {
    out$end <- list(lambda = lambda[done + 1L], status = "memory", need = need,
                    available = avail)
    return(out)
  }
  D0 <- NULL
  if (done > 0) {
    at <- r$k == done
    D0 <- as.matrix(sym_sparse(r$i[at], r$j[at], r$x[at], p))
  }
  admm_handoff(out, D0, A1, A2, s, lambda[seq.int(done + 1, length(lambda))],
               rho, eps, step, penalize.diagonal, icw, icw_w, stop_short)
}

# The rest of a path (penalties `rest`) by the warm-started ADMM, started
# from the last estimate D0 of coordinate descent (working scale; NULL when
# it solved no penalty) with the same stopping rule, appended to the
# coordinate-descent part `out`.
admm_handoff <- function(out, D0, A1, A2, s, rest, rho, eps, step,
                         penalize.diagonal, icw, icw_w, stop_short) {
  p <- nrow(A1)
  tick <- if (!is.null(step)) function() step()
  a <- call_admm_path(A1, A2, rest / s, penalize.diagonal, eps,
                      admm_sweep_budget, icw_w, D0, rho, stop_short, tick)
  if (!all(is.finite(a$x))) {
    stop("the solver returned non-finite values", call. = FALSE)
  }
  reached <- length(a$kkt)
  a$moves <- rep(NA_real_, reached)
  ad <- path_result(a, reached, s, p, rest, icw, "admm", rho = a$rho)
  out$path <- c(out$path, ad$path)
  out$kkt <- c(out$kkt, ad$kkt)
  out$resid <- c(out$resid, ad$resid)
  out$work <- rbind(out$work, ad$work)
  rownames(out$work) <- NULL
  out
}

# The path of solver = "admm": the three-block ADMM run penalty by penalty
# on the scaled covariance matrices A1, A2 (scale s), each warm-started
# from the previous estimate (the first from `start`, in the data's units,
# or zero). Each sweep solves S2 X S1 + 2 rho X = R exactly through the
# eigendecompositions of both matrices, computed once here.
admm_loop_path <- function(A1, A2, s, lambda, rho, eps, step, start) {
  p <- nrow(A1)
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

# fit_path() with the diagonal penalised or not, by either solver.
run_path <- function(S1, S2, lambda, rho, eps, step = NULL,
                     penalize.diagonal = TRUE, solver = "cd", icw = NULL,
                     stop_short = FALSE) {
  fit_path(S1, S2, lambda, rho, eps, step, solver = solver,
           penalize.diagonal = penalize.diagonal, icw = icw,
           stop_short = stop_short)
}

# Budget of coordinate sweeps per penalty of the compiled path.
cd_sweep_budget <- 2000L

# Work of coordinate descent at one penalty (products, in units of p^3)
# past which the rest of the path goes to the warm-started ADMM, whose
# penalties cost about 4 p^3 per sweep and a few dozen sweeps
# (bench/handoff.R compares the choices).
cd_handoff_work <- 100

# Budget of sweeps per penalty of the warm-started ADMM path.
admm_sweep_budget <- 2000L

# The p x p arrays of the warm-started ADMM: its iterates D, Z, U, two work
# arrays and the eigenvectors of both covariance matrices (the
# eigendecompositions' work space, two p x p, is freed before the iterates
# are allocated).
admm_copies <- 7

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

# The path of estimates for covariance matrices S1, S2 with the settings
# and the scale of `fit` (a list of sparse p x p matrices in the units of
# the data, one per penalty of `lambda`): exact refits at new penalties. The working scale is the fit's, so that the
# penalties mean the same as on the fit's path.
refit_path <- function(fit, S1, S2, lambda = fit$lambda, call = NULL) {
  scale <- fit_scale(fit)
  w <- working_cov(S1, S2, scale)
  path <- run_path(w$S1, w$S2, lambda, fit$rho, fit$eps, NULL,
                   !isFALSE(fit$penalize.diagonal),
                   if (is.null(fit$solver)) "admm" else fit$solver)$path
  to_data_units(path, scale, call)
}
