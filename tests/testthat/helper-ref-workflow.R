# Dense plain-R references for the R workflow: the p^2 x p^2 matrices of the
# de-biasing and of its variance, formed with kronecker() at small p (the
# covariance of vec of a sample covariance, (I + K)(S (x) S), is dense_V(S)
# of helper-dense-cov.R).

# W = (N/n2) M2 V(S2) M2' + (N/n1) M1 V(S1) M1' with
# M2 = 1/2 ((D S1)' (x) I + I (x) S1 D) + I and
# M1 = 1/2 ((D S2)' (x) I + I (x) S2 D) - I.
wf_dense_W <- function(S1, S2, D, n1, n2) {
  p <- nrow(S1)
  I <- diag(p)
  N <- n1 + n2
  M2 <- 0.5 * (kronecker(t(D %*% S1), I) + kronecker(I, S1 %*% D)) + diag(p * p)
  M1 <- 0.5 * (kronecker(t(D %*% S2), I) + kronecker(I, S2 %*% D)) - diag(p * p)
  (N / n2) * M2 %*% dense_V(S2) %*% t(M2) + (N / n1) * M1 %*% dense_V(S1) %*% t(M1)
}

# Extended BIC of a Gaussian graphical model with precision Theta.
wf_dense_ebic <- function(Theta, S, n, gamma) {
  p <- nrow(S)
  E <- sum(Theta[upper.tri(Theta)] != 0)
  n * (sum(S * Theta) - as.numeric(determinant(Theta)$modulus)) +
    E * (log(n) + 4 * gamma * log(p))
}

# Two small samples with a known difference, shared by the tests.
wf_groups <- function(p = 5, n1 = 200, n2 = 250, seed = 1) {
  set.seed(seed)
  mavrek::sim_diffnet(p = p, n1 = n1, n2 = n2, nchange = 2)
}

# The small samples wf_groups(p) and their fit on a path of nlambda
# penalties that the workflow and methods tests share, computed on first use
# (inside a test, where a failure is reported as that test's) and kept.
wf_cache <- new.env()
wf_sim <- function(p = 5) {
  key <- paste0("sim", p)
  if (is.null(wf_cache[[key]])) wf_cache[[key]] <- wf_groups(p = p)
  wf_cache[[key]]
}
wf_fit <- function(p = 5, nlambda = 12) {
  key <- paste0("fit", p, "_", nlambda)
  if (is.null(wf_cache[[key]])) {
    sim <- wf_sim(p)
    wf_cache[[key]] <- dtrace(sim$x1, sim$x2, nlambda = nlambda, eps = 1e-9, progress = FALSE)
  }
  wf_cache[[key]]
}

# Every estimate of a fit's path, as dense matrices.
all_estimates <- function(f) lapply(seq_along(f$lambda), function(k) estimate_at(f, k))
