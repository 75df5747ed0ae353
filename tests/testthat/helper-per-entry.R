# Wrappers of three routines of the exact per-entry API, in the argument
# order of the workflow: the references the tests (and bench/debias.R)
# hold the batched de-biasing and the graphical-lasso tuning score against.
# The routines are called by name through mv() (helper-call.R, or
# bench/common.R where a benchmark sources this file).

# Asymptotic variance u' W u of the contrast u (a vector over the p^2
# positions of vec(Delta)), with
#   W = (N/n2) M2 V(S2) M2' + (N/n1) M1 V(S1) M1',  N = n1 + n2,
#   M2 = 1/2 ((Delta S1)' (x) I + I (x) S1 Delta) + I   (second sample),
#   M1 = 1/2 ((Delta S2)' (x) I + I (x) S2 Delta) - I   (first sample),
# V(S) the covariance of vec of a Gaussian sample covariance (Isserlis).
# The routine's first group carries the shift +1: it is the second sample,
# so nA = n2, its M-kernel Y is S1 and its covariance matrix is S2.
call_asym_var <- function(u, S1, S2, Delta, n1, n2, trunc) {
  mv("symmAsymVar_fast_f0pi", u, u, S2, S1, Delta, S2, S1,
     as.double(n2), as.double(n1), FALSE, as.integer(trunc))
}

# Columns idx (1-based positions of vec(Delta)) of
# (Theta1 (x) Theta2 + Theta2 (x) Theta1) / 2.
call_v_hats <- function(Theta1, Theta2, idx) {
  mv("make_v_hats", Theta1, Theta2, "ABBA/2", as.double(idx))
}

# Extended BIC of one precision estimate Theta of a p-variate Gaussian with
# sample covariance S (the value of the package's ggm_ebic()), through the
# compiled Kronecker-structured score with identity second factors: score(Theta (x) I, S (x) I) with constant g is exactly p times
#   n (tr(S Theta) - log det Theta) + E (log n + 4 (2 g) log p),
# E the number of edges of Theta. So g = gamma / 2 gives p times the usual
# extended BIC with constant gamma, which ranks estimates the same way.
kronecker_ebic_identity <- function(Theta, S, n, gamma) {
  I <- diag(nrow(S))
  mv("eBIC_glasso_AB_cpp", Theta, I, S, I, as.double(n),
     as.double(gamma / 2)) / nrow(S)
}
