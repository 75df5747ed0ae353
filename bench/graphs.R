# Graph generators shared by the simulation benchmarks (selection.R,
# coverage.R) and the path benchmarks (path.R, handoff.R). Source it after
# setting bench_dir.
#
#   theta1(type, p)          Theta1 of a chain, hub or random graph
#   delta(type, Th1, k, size) a symmetric Delta with k changes above the
#                            diagonal, Theta1 + Delta positive definite
#   draw(n, Th, sdv)         n Gaussian observations with precision Th,
#                            variable j multiplied by sdv[j]
#   path_pair(p, n, k)       the two samples of the path benchmarks
#
# chain:  0.3 next to the diagonal.
# hub:    p/10 hubs, each joined to the other 9 variables of its block
#         (0.2); the changes join two of the hubs to random variables.
# random: an Erdos-Renyi graph with about 2 edges per variable, partial
#         correlations of random sign and size 0.2-0.4, made positive
#         definite with unit diagonal.
unit_diag <- function(Th) { d <- sqrt(diag(Th)); Th / outer(d, d) }
min_eig <- function(A) min(eigen(A, symmetric = TRUE, only.values = TRUE)$values)

theta1 <- function(type, p) {
  Th <- diag(p)
  if (type == "chain") {
    Th[abs(row(Th) - col(Th)) == 1] <- 0.3
  } else if (type == "hub") {
    for (b in split(seq_len(p), ceiling(seq_len(p) / 10))) {
      h <- b[1]
      Th[h, b[-1]] <- Th[b[-1], h] <- 0.2
    }
  } else if (type == "random") {
    up <- which(upper.tri(Th))
    e <- up[stats::runif(length(up)) < 2 / p]
    Th[e] <- sample(c(-1, 1), length(e), TRUE) * stats::runif(length(e), 0.2, 0.4)
    Th[lower.tri(Th)] <- t(Th)[lower.tri(Th)]
    m <- min_eig(Th)
    if (m < 0.2) Th <- unit_diag(Th + (0.2 - m) * diag(p))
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

draw <- function(n, Th, sdv = 1) {
  x <- matrix(stats::rnorm(n * nrow(Th)), n) %*% chol(solve(Th))
  sweep(x, 2, rep_len(sdv, nrow(Th)), "*")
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
