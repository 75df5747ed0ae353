# Missing values in the data matrices, by the convention of stats::cor():
# `use = "all.obs"` refuses them, "complete.obs" keeps the observations
# with no missing value, "pairwise.complete.obs" forms each covariance
# from the observations where both of its variables are present.

use_choices <- c("all.obs", "complete.obs", "pairwise.complete.obs")

# The groups of two data matrices that may hold missing values (NA or
# NaN): their covariance matrices, sample sizes and, where every kept
# observation is complete, the data; `missing` records what was done.
# `names` name the two groups in messages.
groups_with_missing <- function(x1, x2, use, call, names = c("'x1'", "'x2'")) {
  xs <- list(x1, x2)
  nas <- vapply(xs, function(x) sum(is.na(x)), 0)
  rows <- vapply(xs, nrow, 0L)
  # complete data are used alike under every choice
  if (all(nas == 0)) return(NULL)
  if (use == "all.obs") {
    if (any(nas > 0)) abort(missing_message(xs, names), call)
    return(NULL)
  }
  if (use == "complete.obs") {
    keep <- lapply(xs, stats::complete.cases)
    for (k in 1:2) {
      if (sum(keep[[k]]) < 2L) {
        abort(sprintf("use = \"complete.obs\": %s has %d observation(s) with no missing value, at least 2 are needed; use = \"pairwise.complete.obs\" uses every observed pair",
                      names[k], sum(keep[[k]])), call)
      }
    }
    x1 <- x1[keep[[1]], , drop = FALSE]
    x2 <- x2[keep[[2]], , drop = FALSE]
    return(list(S1 = sample_cov(x1), S2 = sample_cov(x2), n1 = nrow(x1), n2 = nrow(x2),
                x1 = x1, x2 = x2,
                missing = list(use = use, values = nas, rows = rows,
                               dropped = rows - c(nrow(x1), nrow(x2)))))
  }
  pw <- lapply(1:2, function(k) pairwise_cov(xs[[k]], names[k], call))
  pr <- lapply(1:2, function(k) psd_project(pw[[k]]$S, names[k]))
  counts <- lapply(pw, function(w) range(w$N[upper.tri(w$N, diag = TRUE)]))
  S1 <- pr[[1]]$S
  S2 <- pr[[2]]$S
  dimnames(S1) <- dimnames(S2) <- if (!is.null(colnames(x1))) list(colnames(x1), colnames(x1))
  # one sample size per group for the criterion and the standard errors:
  # the smallest number of observations behind any covariance, which makes
  # the standard errors those of the least observed pair (conservative for
  # the others)
  list(S1 = S1, S2 = S2, n1 = counts[[1]][1], n2 = counts[[2]][1], x1 = NULL, x2 = NULL,
       missing = list(use = use, values = nas, rows = rows,
                      pairs = rbind(counts[[1]], counts[[2]]),
                      projected = vapply(pr, `[[`, 0, "change")))
}

# The refusal of missing values under the default `use`: how many, in how
# many observations, and the two ways forward.
missing_message <- function(xs, names) {
  parts <- character(0)
  for (k in 1:2) {
    v <- sum(is.na(xs[[k]]))
    if (v > 0) {
      r <- sum(!stats::complete.cases(xs[[k]]))
      parts <- c(parts, sprintf("%s has %d missing value(s) (NA) in %d of its %d observations",
                                names[k], v, r, nrow(xs[[k]])))
    }
  }
  sprintf("%s: say how to use the observations, as cor() does: use = \"complete.obs\" keeps the observations with no missing value, use = \"pairwise.complete.obs\" computes each covariance from the observations where both variables are present (see ?dtrace, section Missing values)",
          paste(parts, collapse = " and "))
}

# The pairwise-complete covariance matrix of x, as
# stats::cov(x, use = "pairwise.complete.obs") gives it (to rounding): for
# variables i and j, with the N_ij observations where both are present and
# their means m_i, m_j over those observations,
#   S_ij = (sum x_i x_j - N_ij m_i m_j) / (N_ij - 1),
# formed by three cross-products of the data with zeros in the gaps and of
# the pattern of presence M: N = M'M, sum x_i x_j = X'X and
# N_ij m_i = (X'M)_ij. The data are centred at their observed means first,
# so that the difference of sums loses no digits to large means. Returns
# the matrix and the counts N.
pairwise_cov <- function(x, name, call) {
  M <- !is.na(x)
  mu <- colSums(ifelse(M, x, 0)) / colSums(M)
  xc <- x - rep(mu, each = nrow(x))
  xc[!M] <- 0
  Mn <- M + 0
  N <- crossprod(Mn)
  low <- which(N < 2 & upper.tri(N), arr.ind = TRUE)
  if (nrow(low)) {
    v <- colnames(x)
    i <- low[1, 1]
    j <- low[1, 2]
    lab <- if (!is.null(v)) sprintf("%s and %s", v[i], v[j]) else sprintf("%d and %d", i, j)
    abort(sprintf("use = \"pairwise.complete.obs\": in %s, variables %s are both present in %d observation(s); every pair needs at least 2",
                  name, lab, as.integer(N[i, j])), call)
  }
  A <- crossprod(xc, Mn)
  S <- (crossprod(xc) - A * t(A) / N) / (N - 1)
  S <- (S + t(S)) / 2
  dimnames(S) <- NULL
  dimnames(N) <- NULL
  list(S = S, N = N)
}

# A pairwise-complete covariance matrix need not be positive
# semi-definite, and with an indefinite S_k the quadratic part of the
# D-trace loss, <Delta, S2 Delta S1> / 2, is negative along some direction:
# the penalised loss is then unbounded below for small penalties and has
# no estimate. Such a matrix is replaced by the nearest positive definite
# one with the same variances: Higham's alternating projections on its
# correlation matrix (Matrix::nearPD(corr = TRUE)), scaled back by the
# standard deviations, with a warning that says how far it moved. The
# eigenvalues of the projected correlation matrix are kept at 1% of the
# largest at least: the nearest positive semi-definite matrix lies on the
# boundary, singular along the directions that were negative, and with
# both groups' matrices nearly singular along some directions the loss is
# nearly flat there and the solvers crawl without reaching the optimum
# (seen on 10-20 observations of 12 variables with a quarter missing);
# 1% is about the smallest eigenvalue of a sample correlation matrix of
# p variables from 1.5 p complete observations, (1 - sqrt(p / n))^2.
# Returns the matrix and the relative change of the correlations (0 when
# none).
psd_project <- function(S, name) {
  d <- sqrt(diag(S))
  # (a constant variable is refused afterwards, with its name)
  if (!all(d > 0)) return(list(S = S, change = 0))
  C <- S / outer(d, d)
  ev <- eigen(C, symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) >= -1e-10 * max(ev)) return(list(S = S, change = 0))
  near <- Matrix::nearPD(C, corr = TRUE, base.matrix = TRUE, maxit = 200,
                         posd.tol = 0.01)
  C2 <- near$mat
  off <- row(C) != col(C)
  change <- sqrt(sum((C - C2)^2) / max(sum(C[off]^2), 1e-300))
  warning(sprintf("use = \"pairwise.complete.obs\": the covariance matrix of %s is not positive semi-definite (smallest eigenvalue of its correlation matrix %.3g), which would leave the D-trace loss unbounded below; it was replaced by the nearest positive definite matrix with the same variances (relative change of the correlations %.2g); use = \"complete.obs\" keeps an exact sample covariance",
                  name, min(ev), change), call. = FALSE)
  list(S = C2 * outer(d, d), change = change)
}

# The lines of print() that say how the groups were formed: the labels of
# a split and what was done with missing values.
input_lines <- function(fit) {
  out <- character(0)
  if (!is.null(fit$groups)) {
    out <- c(out, sprintf("groups: 1 = %s (n1 = %d), 2 = %s (n2 = %d); Delta = Theta[%s] - Theta[%s]",
                          fit$groups[1], as.integer(fit$n1), fit$groups[2], as.integer(fit$n2),
                          fit$groups[2], fit$groups[1]))
  }
  m <- fit$missing
  if (!is.null(m)) {
    if (m$use == "complete.obs") {
      out <- c(out, sprintf("missing values: %d and %d; complete observations kept (%d of %d and %d of %d)",
                            as.integer(m$values[1]), as.integer(m$values[2]),
                            as.integer(m$rows[1] - m$dropped[1]), as.integer(m$rows[1]),
                            as.integer(m$rows[2] - m$dropped[2]), as.integer(m$rows[2])))
    } else if (m$use == "pairwise.complete.obs") {
      out <- c(out, sprintf("missing values: %d and %d; pairwise-complete covariances from %d-%d and %d-%d observations (n1, n2: the smallest counts)%s",
                            as.integer(m$values[1]), as.integer(m$values[2]),
                            as.integer(m$pairs[1, 1]), as.integer(m$pairs[1, 2]),
                            as.integer(m$pairs[2, 1]), as.integer(m$pairs[2, 2]),
                            if (any(m$projected > 0)) "; projected to positive definite" else ""))
    }
  }
  out
}
