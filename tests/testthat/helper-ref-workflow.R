# Dense plain-R references for the R workflow: the p^2 x p^2 matrices of the
# de-biasing and of its variance, formed with kronecker() at small p.

# Commutation matrix: K vec(A) = vec(t(A)).
wf_commutation <- function(p) {
  K <- matrix(0, p * p, p * p)
  for (r in 1:p) for (c in 1:p) K[r + p * (c - 1), c + p * (r - 1)] <- 1
  K
}

# Covariance of vec of a Gaussian sample covariance with population S
# (times n): Cov(z_r z_c, z_r' z_c') = S_rr' S_cc' + S_rc' S_cr'.
wf_dense_V <- function(S) {
  p <- nrow(S)
  (diag(p * p) + wf_commutation(p)) %*% kronecker(S, S)
}

# W = (N/n2) M2 V(S2) M2' + (N/n1) M1 V(S1) M1' with
# M2 = 1/2 ((D S1)' (x) I + I (x) S1 D) + I and
# M1 = 1/2 ((D S2)' (x) I + I (x) S2 D) - I.
wf_dense_W <- function(S1, S2, D, n1, n2) {
  p <- nrow(S1)
  I <- diag(p)
  N <- n1 + n2
  M2 <- 0.5 * (kronecker(t(D %*% S1), I) + kronecker(I, S1 %*% D)) + diag(p * p)
  M1 <- 0.5 * (kronecker(t(D %*% S2), I) + kronecker(I, S2 %*% D)) - diag(p * p)
  (N / n2) * M2 %*% wf_dense_V(S2) %*% t(M2) + (N / n1) * M1 %*% wf_dense_V(S1) %*% t(M1)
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
