# Dense covariance matrices of vectorised sample covariances, formed with
# kronecker() at small p: the one builder shared by the tests (helper files
# load first) and the benchmarks (bench/common.R sources this file).
# Positions are 0-based vec indices k = r + p*c.

# t(k): the position of the transposed entry (the commutation of vec).
tperm <- function(p) { k <- 0:(p * p - 1); k %/% p + p * (k %% p) }

# Single-matrix form (Vb NULL): V = Kc (Va (x) Va) + Va (x) Va, Kc the
# commutation (row k -> row t(k)), the covariance of vec(z z^T) for
# z ~ N(0, Va). Paired form: the covariance W of (vec X1, vec X2) in blocks,
# read at the inner index h(k) of every position k of the 2p x 2p grid of
# G = [[X1, -X2], [X2, X1]], with the sign -1 on the block holding -X2.
dense_V <- function(Va, Vb = NULL) {
  A <- kronecker(Va, Va)
  if (is.null(Vb)) return(A[tperm(nrow(Va)) + 1, ] + A)
  p <- nrow(Va); p2 <- p * p; tp <- tperm(p) + 1
  bb <- kronecker(Vb, Vb); ab <- kronecker(Va, Vb); ba <- kronecker(Vb, Va)
  W11 <- 0.5 * (bb[tp, ] + A[tp, ] + A + bb)
  W22 <- 0.5 * (A + bb - A[tp, ] - bb[tp, ])
  W12 <- 0.5 * (ba[tp, ] - ab[tp, ] + ba - ab)
  W <- rbind(cbind(W11, W12), cbind(t(W12), W22))
  k <- 0:(4 * p2 - 1)
  lo <- k < 2 * p2
  k1 <- ifelse(lo, k, k - 2 * p2)
  h <- p2 * (((k1 %/% p) + !lo) %% 2) + p * (k1 %/% (2 * p)) + k1 %% p
  s <- ifelse(!lo & h >= p2, -1, 1)
  (s %o% s) * W[h + 1, h + 1]
}
