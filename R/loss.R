# The D-trace loss, its gradient and optimality conditions, and the
# penalty from which the estimate is zero (or diagonal). The compiled paths
# compute their own gradients, violations and residual sums inside their
# sweeps; these serve what they do not report: the ADMM of solver = "admm",
# the held-out losses of cross-validation, the gradient that debias()
# corrects with, and the start of a path.

# D-trace loss 1/2 <D, S2 D S1> - <S1 - S2, D> of a symmetric D, dense or
# sparse. It is evaluated for every penalty of every fold, mostly on
# sparse estimates. With D's stored entries x_e at (i_e, j_e), e = 1..m
# (both triangles),
#   <S1 - S2, D> = sum_e x_e (S1 - S2)[i_e, j_e],
#   <D, S2 D S1> = sum_{a,b,c,d} D_ab S2_bc D_cd S1_da
#                = sum_{e,f} x_e x_f S2[j_e, i_f] S1[j_f, i_e],
# a quadratic form in x with the m x m matrix S2[j, i] * t(S1[j, i]): m^2
# operations, fewer than the 2 m p of the two sparse-dense products while
# m <= p, and none of their method dispatch, which costs more than the
# arithmetic at the sparse end of a path. Denser estimates take
# <D, S2 D S1> = sum((D S2) * (S1 D)): two sparse-dense products.
dtrace_loss <- function(S1, S2, D) {
  if (!inherits(D, "dgCMatrix")) {
    D <- as.matrix(D)
    return(0.5 * sum((D %*% S2) * (S1 %*% D)) - sum((S1 - S2) * D))
  }
  x <- D@x
  i <- D@i + 1L
  j <- rep.int(seq_len(ncol(D)), diff(D@p))
  lin <- sum(x * (S1[cbind(i, j)] - S2[cbind(i, j)]))
  if (length(x) <= nrow(D)) {
    quad <- sum(crossprod(x, (S2[j, i, drop = FALSE] * t(S1[j, i, drop = FALSE]))) * x)
  } else {
    quad <- sum(as.matrix(D %*% S2) * as.matrix(S1 %*% D))
  }
  0.5 * quad - lin
}

# Gradient of the D-trace loss at a symmetric Delta:
# 1/2 (S1 Delta S2 + S2 Delta S1) - (S1 - S2).
# A selected estimate is sparse: with R the variables whose row (and, by
# symmetry, column) of Delta has a nonzero, S1 Delta S2 = S1[, R]
# Delta[R, R] S2[R, ], which costs p^2 |R| + p |R|^2 flops instead of the
# 4 p^3 of two dense products.
dtrace_grad <- function(S1, S2, D) {
  p <- nrow(S1)
  R <- which(Matrix::colSums(D != 0) > 0)
  A <- if (length(R) <= p / 2) {
    S1[, R, drop = FALSE] %*% (as.matrix(D[R, R, drop = FALSE]) %*% S2[R, , drop = FALSE])
  } else {
    S1 %*% as.matrix(D) %*% S2
  }
  0.5 * (A + t(A)) - (S1 - S2)
}

# Largest violation of the subgradient conditions, relative to lambda. An
# unpenalised diagonal has the condition gradient = 0 there.
kkt_violation <- function(S1, S2, D, lambda, penalize.diagonal = TRUE) {
  D <- as.matrix(D)
  R <- dtrace_grad(S1, S2, D)
  pen <- matrix(lambda, nrow(D), ncol(D))
  if (!penalize.diagonal) diag(pen) <- 0
  nz <- D != 0
  v <- c(abs(R[nz] + pen[nz] * sign(D[nz])), pmax(abs(R[!nz]) - pen[!nz], 0))
  max(v) / lambda
}

# The smallest penalty whose estimate has no nonzero penalised entry. With
# every entry penalised that is max |S1 - S2| (the gradient at zero). With
# the diagonal left free, the estimate at that penalty is the best diagonal
# Delta = diag(d): the loss restricted to it is
# 1/2 d' (S1 o S2) d - d' diag(S1 - S2), minimised at
# d = (S1 o S2)^-1 diag(S1 - S2) (S1 o S2 is positive definite when both
# diagonals are positive), and the penalty is the largest off-diagonal
# entry of the gradient there.
max_lambda <- function(S1, S2, penalize.diagonal = TRUE) {
  if (penalize.diagonal) return(max(abs(S1 - S2)))
  G <- dtrace_grad(S1, S2, diag(free_diagonal(S1, S2), nrow(S1)))
  diag(G) <- 0
  max(abs(G))
}

# S1 o S2 (elementwise product) scaled to unit diagonal, H = C (S1 o S2) C
# with C = diag(sc): the matrix of the loss along an unpenalised diagonal,
# on a scale where variables in very different units (standardize = FALSE)
# do not make it look singular.
# (formed on S1 / c and S2 / c, c = work_unit(S1, S2), a power of two:
# the same H and sc bit for bit, without the overflow of S1 o S2 for
# covariances in large units)
hadamard_unit <- function(S1, S2) {
  c0 <- work_unit(S1, S2)
  H <- (S1 / c0) * (S2 / c0)
  sc <- 1 / sqrt(diag(H))
  list(H = H * outer(sc, sc), sc = sc / c0)
}

# With the diagonal unpenalised, the estimate at and above lambda_max: the
# diagonal d that zeroes the diagonal of the gradient, (S1 o S2) d =
# diag(S1 - S2), solved on the unit-diagonal scale of hadamard_unit().
free_diagonal <- function(S1, S2) {
  h <- hadamard_unit(S1, S2)
  h$sc * solve(h$H, h$sc * (diag(S1) - diag(S2)))
}
