# Cross-fitted de-biasing: the observations of each group are dealt into
# folds, and the gradient of each fold is de-biased by the inverse Hessian
# of precision estimates fitted to the other folds, so that no observation
# is de-biased by estimates that were fitted to it.
#
# Why. The correction -Omega.hat grad L(Delta.hat) is, to first order, a
# mean over the observations of terms x' B x whose matrix B is built from
# the precision estimates. When those estimates are fitted to the same
# observations, the product of an estimate and the covariance it came from
# has an expectation of its own: for a diagonal entry, roughly
# E[Theta.hat_k S_k Theta.hat_k]_ii - Theta_ii of order (c / n_k) Theta_ii,
# c growing with the size of the graph the estimate keeps. With equal
# groups the two groups' terms cancel in Delta = Theta2 - Theta1; with 100
# against 400 observations they do not: the de-biased diagonal carries
# (c / n2 - c / n1) Theta_ii (its z-values shifted by about a quarter of a
# standard error), and the edges the two groups share carry terms of the
# same kind that fatten the z-values' tails. Both drive the global test's
# maximum and BH's false edges (?debias, section Cross-fitting, has the
# figures). With the true precision matrices in the inverse, or with
# estimates from other observations, the shift and the excess vanish.
#
# How. Group k's observations are dealt into K folds by position (row o
# to fold ((o - 1) mod K) + 1: no random numbers, the same result for the
# same data). The gradient is bilinear in (S_1, S_2), and linear in each
# when the other is held fixed, so with the group's data centred as the fit
# centres them and S_k^f = X_kf' X_kf / n_k^f, w_k^f = n_k^f / (n_k - 1)
# (so that sum_f w_k^f S_k^f = S_k), it is the sum over the folds of
#   C_f = w_1^f [(S_1^f D S_2 + S_2 D S_1^f) / 4 - S_1^f]
#       + w_2^f [(S_1 D S_2^f + S_2^f D S_1) / 4 + S_2^f],
# each fold's share of it. With Theta_k^(-f) the graphical-lasso estimate
# of group k from the observations outside fold f (tuned as for the whole
# group) and Omega^(-f) the exact inverse of the Hessian that
# (Theta_1^(-f), Theta_2^(-f)) imply,
#   Delta.tilde = Delta.hat - sum_f Omega^(-f) vec C_f,
# which is the one-step estimate itself when every Omega^(-f) is the same.
# To first order the observation o of fold f enters through
# x_o' B_d^(-f) x_o / (n_k - 1), whose matrix is independent of it; its
# score is that term centred on its fold's mean and multiplied by
# sqrt(n_k^f / (n_k^f - 1)) / n_k, so that the sum of the squared scores
# estimates the variance fold by fold. (Centring each fold on its own
# mean instead would add the noise of the folds' means to the de-biased
# values, which the scores do not see: with ten folds of 10 observations
# the z-values' standard deviation was 1.15 even with the true precision
# matrices in every fold.) The factors M_k of the linearisation use the
# whole groups' covariances and the plug-in estimate of Delta of
# lowrank_plugin(), formed from the cross-fitted values.

# The default number of folds.
crossfit_nfolds <- 5L

# The folds of n observations: positions o with ((o - 1) mod K) + 1 = f.
crossfit_folds <- function(n, K) {
  o <- seq_len(n)
  split(o, ((o - 1L) %% K) + 1L)
}

# The number of folds debias() cross-fits with (0: none): asked for (TRUE,
# the default number, FALSE, or a number of folds), or with "auto" where
# the de-biasing uses the exact inverse with the empirical variance (the
# groups' observations are at hand and every group has more observations
# than variables), the precision estimates are debias()'s own (estimates
# given in `theta` are used as they are), every fold has at least 3
# observations and the groups' sizes differ by a factor of crossfit_ratio
# or more. (debias() then also checks that the estimates without each fold
# are refits: crossfit_refitted().)
crossfit_choice <- function(crossfit, opt, fit, theta_given) {
  K <- if (isTRUE(crossfit) || identical(crossfit, "auto")) crossfit_nfolds
       else if (isFALSE(crossfit)) 0L else as.integer(crossfit)
  if (identical(crossfit, "auto")) {
    n <- c(fit$n1, fit$n2)
    possible <- opt$inverse == "exact" && opt$variance == "empirical" &&
      !is.null(fit$x1) && !is.null(fit$x2) && min(n) >= 3L * K &&
      max(n) >= crossfit_ratio * min(n)
    if (!possible || theta_given) K <- 0L
  }
  K
}

# By default the de-biasing is cross-fitted only where the groups' sizes
# differ by this factor or more. The bias of the estimates' own
# observations is of the form c / n2 - c / n1 and cancels between equal
# groups, where cross-fitting only costs power (its estimates rest on 80%
# of the observations): in simulations with 300 observations per group
# the power at q = 0.1 fell from 0.33 to 0.23 on multivariate t data with
# 5 degrees of freedom and from 0.49-0.50 to 0.44-0.45 with 8, with the
# same false discovery proportions and sizes.
crossfit_ratio <- 1.5

# The precision estimates of each group without each fold (data units),
# tuned as precision_estimates() tunes the groups' and kept in the fit's
# cache: a list over the folds of list(Theta_1, Theta_2).
crossfit_estimates <- function(fit, K, gamma, nrho, progress = TRUE) {
  key <- sprintf("theta-folds:K=%d:gamma=%.17g:nrho=%d", as.integer(K), gamma,
                 as.integer(nrho))
  cache <- fit$cache
  if (is.environment(cache) && !is.null(cache[[key]])) return(cache[[key]])
  tasks <- list()
  for (f in seq_len(K)) {
    for (g in 1:2) {
      X <- .subset2(fit, c("x1", "x2")[g])
      X <- X[-crossfit_folds(nrow(X), K)[[f]], , drop = FALSE]
      X <- sweep(X, 2L, colMeans(X))
      tasks[[length(tasks) + 1L]] <- list(X = X, n = nrow(X), group = g)
    }
  }
  p <- fit$p
  bytes <- 8 * (p^2 / 2 + min(p, tuning_budget$block_max)^2)
  th <- par_lapply(tasks, "precision_task", gamma = gamma, nrho = nrho,
                   seed = TRUE, inner = TRUE, total = 2L * K * nrho,
                   progress = progress, label = "precision estimates (folds)",
                   local = bytes > 2^30)
  out <- lapply(seq_len(K), function(f) th[2L * f - 1:0])
  if (is.environment(cache)) assign(key, out, envir = cache)
  out
}

# Whether every estimate without a fold is a maximum-likelihood refit on
# its graph: the tuning refits a graph while it has fewer parameters than
# observations (p + E < n, and n > p), and keeps the graphical lasso's
# shrunk estimate otherwise. On 80% of the observations that bound is
# lower than on all of them, and where the graphs are large (a scale-free
# graph of 200 variables with 195 edges, 400 observations) the estimates
# without a fold jumped to unrefitted lasso graphs of 280-380 edges: their
# shrinkage then stays in the de-biased values (changed entries covered
# 0.85 in simulations, against 0.94 without cross-fitting). debias() then
# de-biases by the whole groups' estimates instead.
crossfit_refitted <- function(folds, fit, K) {
  p <- fit$p
  n <- c(fit$n1, fit$n2)
  for (f in seq_len(K)) {
    for (g in 1:2) {
      nf <- n[g] - length(crossfit_folds(n[g], K)[[f]])
      E <- (Matrix::nnzero(folds[[f]][[g]]) - p) / 2
      if (nf <= p || p + E >= nf) return(FALSE)
    }
  }
  TRUE
}

# What the cross-fitted de-biasing forms once per call, on the working
# scale of w (debias_working_scale(), dense): each fold's data (centred as
# the fit centres them) and share of the gradient, the basis of the exact
# inverse from the estimates without it (`folds` on the working scale), the de-biased values of the call's
# entries, and for the blocks the parts of the scores: the observations of
# each fold with the basis of the estimates without it.
crossfit_setup <- function(w, folds, entries, blocks = list(seq_len(nrow(entries)))) {
  K <- length(folds)
  n <- c(nrow(w$X1), nrow(w$X2))
  data <- lapply(seq_len(K), function(f) {
    lapply(1:2, function(g) list(w$X1, w$X2)[[g]][crossfit_folds(n[g], K)[[f]], , drop = FALSE])
  })
  D <- as.matrix(w$D)
  S1D <- w$S1 %*% D
  S2D <- w$S2 %*% D
  shares <- lapply(data, function(d) {
    S1f <- crossprod(d[[1]]) / nrow(d[[1]])
    S2f <- crossprod(d[[2]]) / nrow(d[[2]])
    A1 <- S1f %*% t(S2D)     # S1f D S2
    A2 <- S1D %*% S2f        # S1 D S2f
    (nrow(d[[1]]) / (n[1] - 1)) * (0.25 * (A1 + t(A1)) - S1f) +
      (nrow(d[[2]]) / (n[2] - 1)) * (0.25 * (A2 + t(A2)) + S2f)
  })
  bases <- lapply(folds, function(th) lowrank_basis(th[[1]], th[[2]]))
  deb <- function(rows, cols) {
    corr <- Reduce(`+`, lapply(seq_len(K), function(f) {
      w$D[cbind(rows, cols)] - lowrank_debiased(bases[[f]], w$D, shares[[f]], rows, cols)
    }))
    w$D[cbind(rows, cols)] - corr
  }
  # (the entries and blocks they serve decide whether the folds' products
  # with Q are formed, lowrank_dense())
  parts <- function(Dv, ent = entries, blk = blocks) {
    lapply(seq_len(K), function(f) {
      b <- bases[[f]]
      dense <- lowrank_dense(b, ent, blk, nrow(data[[f]][[1]]) + nrow(data[[f]][[2]]))
      list(basis = b[c("Q", "U", "mu")],
           scale = c(nrow(data[[f]][[1]]) / n[1], nrow(data[[f]][[2]]) / n[2]),
           g1 = lowrank_group(b, data[[f]][[1]], Dv, w$S2, -1, dense),
           g2 = lowrank_group(b, data[[f]][[2]], Dv, w$S1, 1, dense))
    })
  }
  Dv <- crossfit_plugin(w$D, deb, parts, n[1])
  list(debiased = deb(entries[, 1], entries[, 2]), Dv = Dv, blocks = list(parts = parts(Dv)))
}

# The plug-in estimate of Delta in the factors M_k, as lowrank_plugin()
# forms it, from the cross-fitted de-biased values and their standard
# errors with the estimate itself in the factors.
crossfit_plugin <- function(Dw, deb, parts, n1, q = 0.1) {
  p <- nrow(Dw)
  supp <- which(upper.tri(Dw, diag = TRUE) & Dw != 0, arr.ind = TRUE)
  Dv <- matrix(0, p, p)
  if (!nrow(supp)) return(Dv)
  d <- deb(supp[, 1], supp[, 2])
  lr <- lowrank_parts_block(supp, parts(as.matrix(Dw), supp, list(seq_len(nrow(supp)))),
                            scores = TRUE)
  plugin_select(Dv, supp, d, lr$var_emp, welch_df(lr$scores, n1), q)
}

# The variances and scores of a block of entries from parts of the
# observations, each with its basis (lowrank_terms()); the scores of group
# 1's observations first, as the bootstrap and welch_df() read them.
lowrank_parts_block <- function(ent, parts, scores = FALSE) {
  C <- lapply(parts, function(pt) lowrank_block_columns(ent, pt$basis, pt$g1))
  s1 <- do.call(rbind, lapply(seq_along(parts), function(f) {
    pt <- parts[[f]]
    lowrank_terms(ent, pt$basis, pt$g1, pt$scale[1], C[[f]])
  }))
  s2 <- do.call(rbind, lapply(seq_along(parts), function(f) {
    pt <- parts[[f]]
    lowrank_terms(ent, pt$basis, pt$g2, pt$scale[2], C[[f]])
  }))
  list(var_emp = colSums(s1^2) + colSums(s2^2),
       scores = if (scores) rbind(s1, s2))
}
