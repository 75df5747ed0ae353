# Graph generators for the simulation benchmarks: an extension of the
# repository's bench/graphs.R (theta1(), delta(), draw() keep their
# signatures and their behaviour for "chain", "hub" and "random"), with
# band and scale-free graphs, changes in which hubs lose half their edges,
# unequal variances, Gaussian, multivariate t and nonparanormal data, and
# one function that draws a whole setting. Plain R (stats only).
#
#   theta1(type, p, block = 40)   Theta1 of a chain, band, hub, random (also
#                                 "er") or scale-free graph
#   delta(type, Th1, k, size)     k random changes above the diagonal (for
#                                 "hub": two hubs joined to random partners),
#                                 Theta1 + Delta positive definite
#   hub_loss(Th1, hubs, frac)     the change in which each hub loses `frac`
#                                 of its edges (Delta; see below)
#   draw(n, Th, sdv)              n Gaussian observations with precision Th,
#                                 variable j multiplied by sdv[j]
#   draw_dist(n, Th, sdv, dist, df)  the same, Gaussian, multivariate t
#                                 (same covariance) or nonparanormal
#   sim_setting(graph, p, n1, n2, change, k, dist, df, unequal, ...)
#                                 one data set: x1, x2, Theta1, Theta2 and
#                                 Delta in the data's units, sdv, the hubs
#                                 and the size of each change
#   entry_kinds(sim, weak = 0.3)  for the entries on and above the diagonal:
#                                 positions, truth, kind (zero, nonzero,
#                                 diagonal) and strength (weak, strong)
#   path_pair(p, n, k)            the two samples of the path benchmarks
#
# Graphs (unit diagonal unless said):
# chain:  0.3 next to the diagonal.
# band:   0.3 next to the diagonal, 0.15 two off it.
# hub:    p/10 hubs, each joined to the other 9 variables of its block
#         (0.2).
# random: an Erdos-Renyi graph with about 2 edges per variable, partial
#         correlations of random sign and size 0.2-0.4, made positive
#         definite with unit diagonal ("er" is the same graph).
# scalefree: blocks of `block` variables (the last may be smaller), each
#         a preferential-attachment tree (every new variable joins one
#         earlier variable with probability proportional to its degree, plus
#         one), weights of random sign and size 0.4-0.8; the diagonal is
#         1 + the Euclidean norm of the row's weights (drawn again in the
#         rare case that this is not positive definite), and the matrix is
#         rescaled to unit diagonal. Hubs are the variables of largest degree. Its attribute
#         "raw" keeps the matrix before the rescaling and "scale" the
#         rescaling, so that a change can recompute the diagonal.
#
# Changes with hubs (change = "hubloss"): each hub loses half of its edges
# (chosen at random). In a scale-free graph the diagonal follows the rule of
# the graph (1 + the norm of the row's weights, on the raw scale,
# then the same rescaling as Theta1), so the diagonal entries of the hubs
# and of their lost partners change too, and the hubs' variances change; in
# a hub graph the diagonal stays 1 and the variances of the hub and of its
# lost partners change through the off-diagonal entries alone.
#
# Data: Gaussian; multivariate t with `df` degrees of freedom and the same
# covariance (x = z sqrt((df - 2) / w), w chi-squared with df degrees of
# freedom, one w per observation); nonparanormal: Gaussian observations
# carried through monotone transforms of each variable (in turn exp(z / 2),
# z^3 / 3 + z, pnorm(z) scaled, and the identity, after unit scaling), so
# that the precision matrices are those of the latent Gaussian data, not of
# the observed data.
# Unequal variances: variable j of both groups multiplied by sdv[j],
# sdv^2 log-uniform on [0.02, 1.5] (as bench/coverage.R --unequal 1);
# Delta in the data's units is then Delta / outer(sdv, sdv).
unit_diag <- function(Th) { d <- sqrt(diag(Th)); Th / outer(d, d) }
min_eig <- function(A) min(eigen(A, symmetric = TRUE, only.values = TRUE)$values)

theta1 <- function(type, p, block = 40) {
  Th <- diag(p)
  if (type == "chain") {
    Th[abs(row(Th) - col(Th)) == 1] <- 0.3
  } else if (type == "band") {
    Th[abs(row(Th) - col(Th)) == 1] <- 0.3
    Th[abs(row(Th) - col(Th)) == 2] <- 0.15
  } else if (type == "hub") {
    for (b in split(seq_len(p), ceiling(seq_len(p) / 10))) {
      h <- b[1]
      Th[h, b[-1]] <- Th[b[-1], h] <- 0.2
    }
    attr(Th, "hubs") <- seq(1, p, by = 10)
  } else if (type %in% c("random", "er")) {
    up <- which(upper.tri(Th))
    e <- up[stats::runif(length(up)) < 2 / p]
    Th[e] <- sample(c(-1, 1), length(e), TRUE) * stats::runif(length(e), 0.2, 0.4)
    Th[lower.tri(Th)] <- t(Th)[lower.tri(Th)]
    m <- min_eig(Th)
    if (m < 0.2) Th <- unit_diag(Th + (0.2 - m) * diag(p))
  } else if (type == "scalefree") {
    repeat {
    W <- matrix(0, p, p)
    hubs <- integer(0)
    for (b in split(seq_len(p), ceiling(seq_len(p) / block))) {
      deg <- numeric(length(b))
      if (length(b) > 1) {
        for (t in 2:length(b)) {
          j <- if (t == 2) 1L else sample.int(t - 1, 1, prob = deg[1:(t - 1)] + 1)
          w <- sample(c(-1, 1), 1) * stats::runif(1, 0.4, 0.8)
          W[b[t], b[j]] <- W[b[j], b[t]] <- w
          deg[c(t, j)] <- deg[c(t, j)] + 1
        }
      }
      hubs <- c(hubs, b[which.max(deg)])
    }
    raw <- W
    diag(raw) <- 1 + sqrt(rowSums(W^2))
    if (min_eig(raw) > 0.05) break
    }
    sc <- 1 / sqrt(diag(raw))
    Th <- raw * outer(sc, sc)
    attr(Th, "raw") <- raw
    attr(Th, "scale") <- sc
    attr(Th, "hubs") <- hubs
  } else {
    stop("unknown graph type ", type)
  }
  Th
}

# Delta with `k` changes above the diagonal, of absolute size uniform on
# `size` (one number: that size), random signs: at random places, or (hub)
# between two hub variables and random partners.
delta <- function(type, Th1, k, size = c(0.2, 0.5)) {
  p <- nrow(Th1)
  size <- rep_len(size, 2)
  Th1 <- unclass_theta(Th1)
  for (attempt in 1:2000) {
    D <- matrix(0, p, p)
    if (k == 0) return(D)
    if (type == "hub") {
      hubs <- sample(seq(1, p, by = 10), 2)
      pairs <- rbind(cbind(hubs[1], sample(setdiff(seq_len(p), hubs[1]), ceiling(k / 2))),
                     cbind(hubs[2], sample(setdiff(seq_len(p), hubs), floor(k / 2))))
      at <- (pmax(pairs[, 1], pairs[, 2]) - 1) * p + pmin(pairs[, 1], pairs[, 2])
      if (anyDuplicated(at)) next
    } else {
      at <- sample(which(upper.tri(D)), k)
    }
    D[at] <- sample(c(-1, 1), k, TRUE) * stats::runif(k, size[1], size[2])
    D <- D + t(D)
    if (min_eig(Th1 + D) > 0.02) return(D)
  }
  stop("no positive definite Theta2 found")
}

unclass_theta <- function(Th) {
  attributes(Th) <- list(dim = dim(Th))
  Th
}

# Each hub of `hubs` (by default all the graph's hubs, attribute "hubs")
# loses `frac` of its edges (rounded, at least one), chosen at random.
# For a scale-free Theta1 the diagonal of Theta2 follows the graph's rule on
# the raw scale and the same rescaling; otherwise the diagonal is kept.
# Returns Delta = Theta2 - Theta1.
hub_loss <- function(Th1, hubs = attr(Th1, "hubs"), frac = 0.5) {
  p <- nrow(Th1)
  raw <- attr(Th1, "raw")
  A <- if (is.null(raw)) unclass_theta(Th1) else raw
  A2 <- A
  for (h in hubs) {
    nb <- which(A2[h, ] != 0 & seq_len(p) != h)
    if (!length(nb)) next
    lose <- nb[sample.int(length(nb), max(1, round(frac * length(nb))))]
    A2[h, lose] <- A2[lose, h] <- 0
  }
  if (!is.null(raw)) {
    W <- A2
    diag(W) <- 0
    diag(A2) <- 1 + sqrt(rowSums(W^2))
    sc <- attr(Th1, "scale")
    Th2 <- A2 * outer(sc, sc)
  } else {
    Th2 <- A2
  }
  D <- Th2 - unclass_theta(Th1)
  D[abs(D) < 1e-14] <- 0
  if (min_eig(Th2) <= 0) stop("Theta2 is not positive definite")
  D
}

draw <- function(n, Th, sdv = 1) {
  Th <- unclass_theta(Th)
  x <- matrix(stats::rnorm(n * nrow(Th)), n) %*% chol(solve(Th))
  sweep(x, 2, rep_len(sdv, nrow(Th)), "*")
}

# n observations with precision Th (of the latent Gaussian data for
# "npn"), variable j multiplied by sdv[j].
draw_dist <- function(n, Th, sdv = 1, dist = "gaussian", df = 8) {
  p <- nrow(Th)
  sdv <- rep_len(sdv, p)
  if (dist == "gaussian") return(draw(n, Th, sdv))
  if (dist == "t") {
    z <- draw(n, Th, 1)
    z <- z * sqrt((df - 2) / stats::rchisq(n, df))
    return(sweep(z, 2, sdv, "*"))
  }
  if (dist == "npn") {
    z <- draw(n, Th, 1)
    z <- sweep(z, 2, sqrt(diag(solve(unclass_theta(Th)))), "/")
    f <- list(function(u) exp(u / 2), function(u) u^3 / 3 + u,
              function(u) 4 * stats::pnorm(u), function(u) u)
    for (j in seq_len(p)) z[, j] <- f[[(j - 1) %% 4 + 1]](z[, j])
    return(sweep(z, 2, sdv, "*"))
  }
  stop("unknown distribution ", dist)
}

# One data set of a setting.
#   graph:   chain, band, hub, random (er), scalefree
#   change:  "random" (k entries, sizes `size`, at random places; for the
#            hub graph, as delta(): two hubs joined to random partners),
#            "hubloss" (hubs lose `frac` of their edges; `nhubs` of them
#            chosen at random, all of them when NULL), or "none" (Delta = 0)
#   dist:    gaussian, t (df), npn
#   unequal: unequal variances across variables
# Returns x1, x2, Theta1, Theta2, Delta (data units), Delta0 (unit scale,
# before the variances), sdv, hubs and the settings.
sim_setting <- function(graph = "chain", p = 30, n1 = 300, n2 = n1,
                        change = c("random", "hubloss", "none"), k = 6,
                        size = c(0.2, 0.5), frac = 0.5, nhubs = NULL,
                        dist = "gaussian", df = 8, unequal = FALSE,
                        block = 40) {
  change <- match.arg(change)
  Th1 <- theta1(graph, p, block = block)
  hubs <- attr(Th1, "hubs")
  D0 <- switch(change,
               none = matrix(0, p, p),
               random = delta(graph, Th1, k, size),
               hubloss = {
                 if (is.null(hubs)) stop("graph ", graph, " has no hubs")
                 h <- if (is.null(nhubs) || nhubs >= length(hubs)) hubs else sample(hubs, nhubs)
                 hub_loss(Th1, h, frac)
               })
  T1 <- unclass_theta(Th1)
  T2 <- T1 + D0
  sdv <- if (unequal) sqrt(exp(stats::runif(p, log(0.02), log(1.5)))) else rep(1, p)
  x1 <- draw_dist(n1, T1, sdv, dist, df)
  x2 <- draw_dist(n2, T2, sdv, dist, df)
  ss <- outer(sdv, sdv)
  list(x1 = x1, x2 = x2, Theta1 = T1 / ss, Theta2 = T2 / ss, Delta = D0 / ss,
       Delta0 = D0, sdv = sdv, hubs = hubs,
       setting = list(graph = graph, p = p, n1 = n1, n2 = n2, change = change,
                      k = k, dist = dist, df = df, unequal = unequal))
}

# The entries on and above the diagonal of a data set: 1-based positions,
# the truth (data units), kind (zero, nonzero off the diagonal, diagonal),
# and for the nonzero ones the strength: "strong" when the change's size on
# the unit scale (Delta0, as a partial-correlation-like size for graphs of
# unit diagonal) is at least `weak`, else "weak"; NA for the others; and
# whether the entry touches a hub.
entry_kinds <- function(sim, weak = 0.3) {
  D <- sim$Delta
  up <- which(upper.tri(D, diag = TRUE), arr.ind = TRUE)
  truth <- D[up]
  kind <- ifelse(up[, 1] == up[, 2], "diagonal", ifelse(truth == 0, "zero", "nonzero"))
  size0 <- abs(sim$Delta0[up])
  strength <- ifelse(kind == "nonzero", ifelse(size0 >= weak, "strong", "weak"), NA)
  hub <- up[, 1] %in% sim$hubs | up[, 2] %in% sim$hubs
  data.frame(row = up[, 1], col = up[, 2], truth = truth, kind = kind,
             strength = strength, hub = hub, stringsAsFactors = FALSE)
}

# The two samples of the path benchmarks: Theta1 a chain (partial
# correlation 0.3), Theta2 = Theta1 + Delta with k entries of size 0.25
# and random sign above the diagonal (redrawn until Theta2 is positive
# definite), n observations each.
path_pair <- function(p, n, k) {
  Theta1 <- diag(p)
  Theta1[cbind(1:(p - 1), 2:p)] <- Theta1[cbind(2:p, 1:(p - 1))] <- 0.3
  repeat {
    Delta <- matrix(0, p, p)
    at <- sample(which(upper.tri(Delta)), k)
    Delta[at] <- 0.25 * sample(c(-1, 1), k, TRUE)
    Delta <- Delta + t(Delta)
    Theta2 <- Theta1 + Delta
    if (min(eigen(Theta2, symmetric = TRUE, only.values = TRUE)$values) > 0.05) break
  }
  draw <- function(Theta) {
    matrix(rnorm(n * p), n) %*% backsolve(chol(Theta), diag(p), transpose = TRUE)
  }
  list(x1 = draw(Theta1), x2 = draw(Theta2))
}

# The two samples of bench/scale.R at any p without a dense p x p step:
# Theta1 a chain (0.3 next to the diagonal), Theta2 = Theta1 + Delta with k
# changes above the diagonal of size 0.3-0.5 and random sign, away from the
# chain, redrawn until Theta2 has a sparse Cholesky factor R2 (Theta2 =
# R2'R2) with diagonal above 0.1; x = (R^-1 z)' for standard normal z, so
# that cov(x) = Theta^-1. Returns the data and the changes (row < column).
sparse_chain_pair <- function(p, n1, n2, k = 10) {
  Th1 <- Matrix::bandSparse(p, k = c(0, 1), symmetric = TRUE,
                            diagonals = list(rep(1, p), rep(0.3, p - 1)))
  repeat {
    i <- sample.int(p, k)
    j <- sample.int(p, k)
    at <- cbind(pmin(i, j), pmax(i, j))
    if (any(abs(i - j) <= 1) || anyDuplicated(at)) next
    v <- sample(c(-1, 1), k, TRUE) * stats::runif(k, 0.3, 0.5)
    Dl <- Matrix::sparseMatrix(i = at[, 1], j = at[, 2], x = v, dims = c(p, p))
    R2 <- tryCatch(Matrix::chol(Th1 + Dl + Matrix::t(Dl)), error = function(e) NULL)
    if (!is.null(R2) && min(Matrix::diag(R2)) > 0.1) break
  }
  R1 <- Matrix::chol(Th1)
  draw <- function(n, R) t(as.matrix(Matrix::solve(R, matrix(stats::rnorm(n * p), p, n))))
  list(x1 = draw(n1, R1), x2 = draw(n2, R2), changes = at)
}
