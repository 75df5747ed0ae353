# The variance debias() uses by default, and the diagnostic of the data's
# fourth moments where the Gaussian variance is used.

# debias() tests every entry on and above the diagonal by default up to this
# many variables (20,100 entries); beyond, the fit's support.
max_all_default <- 200L

# The variance of a debias() call: the one asked for, or with "auto" the
# empirical (sandwich) variance when the fit has the observations and every
# group has more observations than variables, the Gaussian one otherwise
# (a fit of covariance matrices carries no fourth moments; with no more
# observations than variables the empirical ones are too noisy). With the
# reason, which the printed result states.
variance_choice <- function(variance, fit) {
  if (variance != "auto") return(list(variance = variance, reason = "as asked"))
  n1 <- as.integer(fit$n1)
  n2 <- as.integer(fit$n2)
  p <- as.integer(fit$p)
  if (is.null(fit$x1) || is.null(fit$x2)) {
    return(list(variance = "gaussian",
                reason = "the fit was made from covariance matrices, which do not carry the data's fourth moments"))
  }
  if (min(n1, n2) > p) {
    return(list(variance = "empirical",
                reason = sprintf("every group has more observations than variables (n1 = %d, n2 = %d, p = %d)",
                                 n1, n2, p)))
  }
  list(variance = "gaussian",
       reason = sprintf("a group has no more observations than variables (n1 = %d, n2 = %d, p = %d), too few for the empirical fourth moments",
                        n1, n2, p))
}

# The fourth-moment diagnostic of the Gaussian variance. Where the fit has
# the observations both variances of each entry are formed: the Gaussian
# one assumes Gaussian fourth moments (Isserlis), the empirical one takes
# the data's own. For Gaussian data their ratio scatters around 1 entry by
# entry (its median a little below 1 with few observations, the ratio's law
# being skewed to the right); heavier tails raise every ratio: for an
# elliptical law with kurtosis parameter kappa the variance of an
# off-diagonal sample covariance grows by the factor 1 + kappa (1.5 for
# multivariate t with 8 degrees of freedom, 3 with 5). The median over the
# call's entries is the statistic; above `limit` the Gaussian standard
# errors are too small for these data.
fourth_moments <- function(ratio, n1, n2, p, limit = 1.1) {
  r <- ratio[is.finite(ratio)]
  if (!length(r)) return(NULL)
  med <- stats::median(r)
  misfit <- med > limit
  advice <- if (min(n1, n2) > p) {
    "; use variance = \"empirical\" (the default with variance = \"auto\" here)"
  } else {
    "; with no more observations than variables the empirical variance is noisy too: treat the intervals and the network as approximate"
  }
  list(ratio = med, limit = limit, misfit = misfit,
       message = if (misfit) {
         sprintf("the data do not fit the Gaussian variance: the empirical (sandwich) variances of the entries are a median %.2f times the Gaussian ones (above %.2f), as with heavier tails than the Gaussian; the Gaussian intervals are too narrow and its p-values too small here%s",
                 med, limit, advice)
       })
}

# The line that states the variance a result used and why, and the inverse
# (cross-fitted: each half's precision estimates de-bias the other half);
# `hall`: the edges' z-values were carried through Hall's transformation.
variance_line <- function(variance, reason, inverse, crossfit = FALSE, hall = FALSE) {
  v <- if (identical(variance, "empirical")) {
    paste0("empirical (sandwich) variance, Student-t p-values with Welch df",
           if (isTRUE(hall)) " (the edges' after Hall's transformation for skewness)")
  } else "Gaussian variance"
  inv <- if (identical(inverse, "exact")) "exact inverse Hessian" else "Kronecker inverse Hessian"
  if (isTRUE(crossfit)) inv <- paste(inv, "cross-fitted over folds of the observations")
  why <- if (is.null(reason) || identical(reason, "as asked")) " (as asked)" else sprintf(": %s", reason)
  sprintf("Variance: %s%s; %s", v, why, inv)
}

# The printed note of a result whose data did not fit the Gaussian
# variance.
print_fourth_moments <- function(fm) {
  if (!is.null(fm) && isTRUE(fm$misfit)) {
    cat(sprintf("Warning: the empirical variances are a median %.2f times the Gaussian ones: the data do not fit the Gaussian variance\n",
                fm$ratio))
  }
}
