# Two Gaussian samples whose precision matrices differ in a few entries.

#' Simulate two groups with a known differential network
#'
#' Draws two Gaussian samples whose precision matrices differ in a few
#' off-diagonal entries. \eqn{\Theta_1}{Theta1} is a chain graph (1 on the diagonal,
#' \code{base} between neighbours); \eqn{\Delta = \Theta_2 - \Theta_1}{Delta = Theta2 - Theta1} has
#' \code{nchange} symmetric pairs of entries at random off-diagonal places,
#' of size \code{size} and random sign; the places are drawn again until
#' \eqn{\Theta_2}{Theta2} has smallest eigenvalue above 0.1 (or above half
#' the smallest eigenvalue of \eqn{\Theta_1}{Theta1}, when that is smaller:
#' \code{base} near 0.5 in absolute value with many variables).
#'
#' @param p Number of variables.
#' @param n1,n2 Sample sizes.
#' @param nchange Number of entries above the diagonal in which the two
#'   precision matrices differ.
#' @param size Absolute size of each difference.
#' @param base Partial-correlation scale of the chain graph of group 1:
#'   the entries next to the diagonal of \eqn{\Theta_1}{Theta1}, below 0.5 in
#'   absolute value.
#' @param sd Scales of the variables, one number or one per variable
#'   (positive): variable j of both groups is multiplied by \code{sd[j]}, so
#'   that the precision matrices and their difference are divided by
#'   \code{outer(sd, sd)}. Unequal scales show why [dtrace()] standardises.
#' @return A list with the data \code{x1} (n1 x p), \code{x2} (n2 x p), and
#'   the true \code{Theta1}, \code{Theta2} and \code{Delta} (in the units
#'   of the data).
#' @examples
#' set.seed(4)
#' sim <- sim_diffnet(p = 10, n1 = 100, n2 = 120)
#' dim(sim$x1)
#' which(sim$Delta != 0 & upper.tri(sim$Delta), arr.ind = TRUE)
#' @export
sim_diffnet <- function(p = 20, n1 = 200, n2 = 200, nchange = 4, size = 0.5,
                        base = 0.3, sd = 1) {
  ecall <- sys.call()
  check_scalar(p, "p", ecall, lower = 2, upper = max_side, whole = TRUE)
  check_scalar(n1, "n1", ecall, lower = 2, whole = TRUE)
  check_scalar(n2, "n2", ecall, lower = 2, whole = TRUE)
  check_scalar(nchange, "nchange", ecall, lower = 0,
               upper = p * (p - 1) / 2, whole = TRUE)
  check_scalar(size, "size", ecall, lower = 0)
  check_scalar(base, "base", ecall, lower = -0.5, upper = 0.5, open_lower = TRUE)
  if (abs(base) >= 0.5) {
    abort(sprintf("'base' must be a number above -0.5 and below 0.5, got %s", describe_value(base)), ecall)
  }
  if (!is.numeric(sd) || !(length(sd) %in% c(1L, p)) || any(!is.finite(sd)) || any(sd <= 0)) {
    abort(sprintf("'sd' must be one positive number or %d of them (one per variable), got %s",
                  p, describe_value(sd)), ecall)
  }
  sd <- rep_len(as.double(sd), p)
  Theta1 <- diag(p)
  Theta1[abs(row(Theta1) - col(Theta1)) == 1] <- base
  up <- which(upper.tri(Theta1))
  # The chain's smallest eigenvalue is 1 - 2 |base| cos(pi / (p + 1)), which
  # falls below 0.1 when |base| is near 0.5 and p is large: Theta2 is then
  # asked for no more than half of it, so that every valid 'base' works
  # (nchange = 0 gives Theta2 = Theta1).
  floor2 <- min(0.1, (1 - 2 * abs(base) * cos(pi / (p + 1))) / 2)
  for (attempt in 1:1000) {
    Delta <- matrix(0, p, p)
    at <- up[sample.int(length(up), nchange)]
    Delta[at] <- size * sample(c(-1, 1), nchange, replace = TRUE)
    Delta <- Delta + t(Delta)
    Theta2 <- Theta1 + Delta
    if (min(eigen(Theta2, symmetric = TRUE, only.values = TRUE)$values) > floor2) break
    if (attempt == 1000) {
      abort("no differential network with a positive definite Theta2 found: lower 'size' or 'nchange'", ecall)
    }
  }
  draw <- function(n, Theta) {
    R <- chol(solve(Theta))
    x <- matrix(stats::rnorm(n * p), n, p) %*% R
    x <- x * rep(sd, each = n)
    colnames(x) <- paste0("V", seq_len(p))
    x
  }
  ss <- outer(sd, sd)
  list(x1 = draw(n1, Theta1), x2 = draw(n2, Theta2), Theta1 = Theta1 / ss,
       Theta2 = Theta2 / ss, Delta = Delta / ss)
}
