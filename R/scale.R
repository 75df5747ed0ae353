# The location and scale of the variables: the data centred, their sample
# covariance matrices, the common scale of both groups and the working
# scale the fits run on.

# The data of a group centred at its column means (no dimnames), kept with a
# fit for the empirical variance of debias(); NULL for covariance input.
centred <- function(x) {
  if (is.null(x)) return(NULL)
  x <- unname(x)
  m <- colMeans(x)
  # column by column, into one copy of the data (x - rep(m, each = n)
  # would hold a second, the repeated means); the same differences
  for (j in seq_along(m)) x[, j] <- x[, j] - m[j]
  x
}

# The sample covariance matrix (divisor n - 1) of the rows of x, as
# stats::cov() gives it (to rounding), from the centred data by a symmetric
# rank-n update on the BLAS: cov() sums the products in scalar loops, which
# at the sizes of gene-expression data take longer than the path itself.
# Formed on the columns rescaled by powers of two (scaled_cov()), so that
# no product or sum overflows or underflows on the way; multiplying by a
# power of two is exact, so the result is the same bit for bit wherever
# the direct sums would not have overflowed or underflowed.
sample_cov <- function(x) {
  sc <- scaled_cov(x)
  S <- sc$S * 2^outer(sc$e, sc$e, "+")
  if (!is.null(colnames(x))) dimnames(S) <- list(colnames(x), colnames(x))
  S
}

# The covariance matrix of the columns of x divided by 2^e_j, e_j the
# exponent that brings the largest |x_ij| of column j into [1/2, 1)
# (bounded to +-1000, so that 2^-e_j is a double; 0 for a column of
# zeros): list(S, e, m), with S_jk = Cov(x_j, x_k) 2^-(e_j + e_k) and m the
# columns' largest absolute values. The data's own products, at 1e200
# (squares 1e400) or 1e-170 (squares below the smallest double), would
# overflow or vanish; these are at most n.
scaled_cov <- function(x) {
  x <- unname(x)
  m <- col_absmax(x)
  e <- pow2_exponent(m)
  xs <- x * rep(2^-e, each = nrow(x))
  list(S = crossprod(centred(xs)) / (nrow(x) - 1), e = e, m = m)
}

# The largest absolute value of each column of x, missing values left out
# (0 for a column without any value).
col_absmax <- function(x) {
  if (!nrow(x)) return(numeric(ncol(x)))
  m <- suppressWarnings(apply(abs(x), 2L, max, na.rm = TRUE))
  m[!is.finite(m)] <- 0
  m
}

# The exponent e with m 2^-e in [1/2, 1), bounded to +-1000 so that 2^-e
# is a double; 0 for m = 0.
pow2_exponent <- function(m) {
  e <- ifelse(m > 0, floor(log2(m)) + 1, 0)
  pmin(pmax(e, -1000), 1000)
}

# log2 of the variance of each column of x (missing values left out), NA
# for a column without two distinct values, computed on the columns
# rescaled as in scaled_cov() so that no square overflows or vanishes; and
# the columns' largest absolute values m. It costs a pass over the data.
scaled_variances <- function(x) {
  x <- unname(x)
  m <- col_absmax(x)
  e <- pow2_exponent(m)
  xs <- x * rep(2^-e, each = nrow(x))
  mu <- colMeans(xs, na.rm = TRUE)
  dev <- xs - rep(mu, each = nrow(x))
  cnt <- colSums(!is.na(xs))
  v <- colSums(dev^2, na.rm = TRUE) / (cnt - 1)
  list(log2var = ifelse(is.finite(v) & v > 0, log2(v) + 2 * e, NA_real_), m = m)
}

# The range of scales a fit takes. The covariance matrices and the
# estimate are kept in the data's units, where Delta has the scale of
# 1 / variance: variances within 2^-1000 .. 2^1000 (standard deviations
# from about 3e-151 to 3e150) keep both, and the sums and products of a
# few thousand of them, within double precision. The standardised fit
# works on the working scale, whatever the units. Without standardisation
# the working scale is the data's: the criteria square the covariances
# and the data's fourth powers, which are computed after dividing every
# covariance by one power of four amid them (work_unit()); the variances
# must then lie within 2^-480 .. 2^480 of that unit (standard deviations
# within a factor of about 1e72 of their middle scale).
log2_var_limit <- c(standardised = 1000, raw = 480)

# A power of four halfway (on the log scale) between the smallest and the
# largest variance of covariance matrices S1, S2. Dividing covariances by
# it (and multiplying estimates by it, dividing penalties by it, and data
# by its square root, a power of two) is exact, changes no criterion, and
# brings variances of any scale near 1, where squares and fourth powers
# neither overflow nor vanish: 1 for standardised covariance matrices.
work_unit <- function(S1, S2) unit_of(c(diag(S1), diag(S2)))

# The unit of work_unit() from the variances v.
unit_of <- function(v) {
  v <- v[is.finite(v) & v > 0]
  if (!length(v)) return(1)
  4^round((log2(min(v)) + log2(max(v))) / 4)
}

# Refuse variances (log2 of them, `lv`, one per variable, of group k;
# NA for a constant variable, refused elsewhere) beyond `limit` with an
# error naming the variables, their standard deviations, the range taken
# and what to do.
check_variance_range <- function(lv, k, vars, call, limit = log2_var_limit[["standardised"]],
                                 raw = FALSE, centre = 0) {
  out <- which(!is.na(lv) & abs(lv - centre) > limit)
  if (!length(out)) return(invisible(NULL))
  lab <- if (!is.null(vars)) vars[out] else out
  sd10 <- lv[out] / 2 * log10(2)
  shown <- sprintf("%s (standard deviation %s)", lab, pow10_text(sd10))
  range <- sprintf("from about %s to %s", pow10_text((centre - limit) / 2 * log10(2)),
                   pow10_text((centre + limit) / 2 * log10(2)))
  fix <- round(-stats::median(sd10))
  what <- if (raw) {
    sprintf("with standardize = FALSE the fit works in the data's units, where the standard deviations must lie within a factor of about %s of the middle of their range, here %s; use standardize = TRUE (the default) or rescale these variables",
            pow10_text(limit / 2 * log10(2)), range)
  } else {
    sprintf("the covariance matrices and the estimate (about 1 / variance) are kept in the data's units, which at this scale leave double precision: standard deviations %s are taken; rescale the data, for example multiply it by 1e%d (a standardised fit's graph and z-values do not depend on the scale)",
            range, fix)
  }
  abort(sprintf("variable(s) %s of group %d: %s",
                paste(utils::head(shown, 5), collapse = ", "), k, what), call)
}

# 10^a as text, "1e+200" or "3.3e-151".
pow10_text <- function(a) {
  ex <- floor(a)
  mant <- 10^(a - ex)
  ifelse(abs(ex) <= 3, sprintf("%.2g", 10^a),
         ifelse(round(mant, 1) >= 10, sprintf("1e%+d", ex + 1),
                sprintf("%.2ge%+d", mant, ex)))
}

# The common scale of both groups: the pooled within-group standard
# deviations sqrt(((n1 - 1) s1_jj + (n2 - 1) s2_jj) / (n1 + n2 - 2)). One
# scale for both groups keeps the support: with D = diag(scale), the
# working-scale difference is D Delta D.
pooled_sd <- function(g) {
  d1 <- if (!is.null(g$d1)) g$d1 else diag(g$S1)
  d2 <- if (!is.null(g$d2)) g$d2 else diag(g$S2)
  sqrt(((g$n1 - 1) * unname(d1) + (g$n2 - 1) * unname(d2)) / (g$n1 + g$n2 - 2))
}

# The covariance matrices on the working scale, S_k / outer(scale, scale).
working_cov <- function(S1, S2, scale) {
  ss <- outer(unname(scale), unname(scale))
  list(S1 = unname(S1) / ss, S2 = unname(S2) / ss)
}

# The groups of a problem on its working scale: the data and covariance
# matrices divided by the scale, for the fits of cross-validation.
working_groups <- function(prob) {
  g <- prob$g
  s <- unname(prob$scale)
  if (!is.null(g$x1)) {
    g$x1 <- sweep(g$x1, 2L, s, "/")
    g$x2 <- sweep(g$x2, 2L, s, "/")
  }
  # (the fit holds them only for groups equal up to rounding, made equal)
  w <- if (!is.null(prob$w)) prob$w else working_cov(g$S1, g$S2, s)
  g$S1 <- w$S1
  g$S2 <- w$S2
  g
}

# The scales the fit was computed on: the estimate in the data's units is
# the working-scale estimate divided by outer(scale, scale). All ones when
# the data were not standardised.
fit_scale <- function(fit) {
  if (is.null(fit$scale)) rep(1, fit$p) else fit$scale
}

# Without standardisation the fit works in the data's units: their
# variances must lie within the narrower range log2_var_limit["raw"] of
# their common unit (work_unit()).
check_raw_scale <- function(g, call) {
  unit <- log2(unit_of(c(g$d1, g$d2)))
  for (k in 1:2) {
    d <- list(g$d1, g$d2)[[k]]
    check_variance_range(ifelse(d > 0, log2(d), NA), k, g$vars, call,
                         limit = log2_var_limit[["raw"]], raw = TRUE, centre = unit)
  }
  invisible(NULL)
}

# Whether the working-scale covariance matrices differ by no more than the
# rounding errors of computing them, in which case the two groups are
# equal as far as the data can say (the rows of one group a permutation of
# the other's, say: the same sums in another order), and lambda_max, at the
# level of those errors, is 0 in all but rounding. Returns list(equal,
# diff, bound): the largest difference and the largest bound.
#
# The covariance S_jk of n centred observations is a sum of n products
# divided by n - 1; each product of the centred values carries an error of
# at most about 2 eps (m_j sqrt(S_kk) + m_k sqrt(S_jj)) from the centring
# (m_j the largest |x_ij|: the mean of large values loses their low bits)
# and the sum at most n eps sqrt(S_jj S_kk) (Cauchy-Schwarz bounds the sum
# of the absolute products by (n - 1) sqrt(S_jj S_kk)). Covariance
# matrices given as such are bounded by the sum's term alone, m_j taken
# as sqrt(S_jj). The bound of each group is that, on the working scale;
# the difference must be within twice the sum of both groups' bounds (the
# rescaling to the working scale rounds too).
#
# With the working-scale matrices `w`, the largest difference is compared
# with the largest and the smallest bound first (a difference above the
# largest, as for any two samples, settles it at once), then column by
# column, without a p x p matrix of bounds. Without them (the path from the
# data forms no covariance matrix), `diff` is the largest difference, and
# only one below the smallest bound makes the groups equal.
rounding_difference <- function(g, scale, w = NULL, diff = NULL) {
  sc <- unname(scale)
  eps2 <- 2 * .Machine$double.eps
  a <- m <- vector("list", 2)
  for (k in 1:2) {
    a[[k]] <- sqrt(pmax(list(g$d1, g$d2)[[k]], 0)) / sc
    m[[k]] <- if (!is.null(g$xmax)) g$xmax[[k]] / sc else a[[k]]
  }
  n <- c(g$n1, g$n2)
  edge <- function(f) {
    eps2 * sum(vapply(1:2, function(k) {
      n[k] * f(a[[k]])^2 + 4 * f(m[[k]]) * f(a[[k]])
    }, 0))
  }
  upper <- edge(max)
  lower <- edge(min)
  if (is.null(diff)) diff <- max(abs(w$S1 - w$S2))
  out <- function(equal) list(equal = equal, diff = diff, bound = upper)
  if (!(diff <= upper)) return(out(FALSE))
  if (diff <= lower || is.null(w)) return(out(diff <= lower))
  for (j in seq_len(ncol(w$S1))) {
    bound <- 0
    for (k in 1:2) {
      bound <- bound + eps2 * (n[k] * a[[k]][j] * a[[k]] +
                                 2 * (m[[k]][j] * a[[k]] + a[[k]][j] * m[[k]]))
    }
    if (any(abs(w$S1[, j] - w$S2[, j]) > bound)) return(out(FALSE))
  }
  out(TRUE)
}

# The variances of both groups' variables (the diagonals of S1 and S2)
# from the covariance matrices the fit holds, or from its centred data
# without forming a p x p matrix.
fit_variances <- function(fit) {
  lapply(1:2, function(g) {
    S <- .subset2(fit, c("S1", "S2")[g])
    cache <- .subset2(fit, "cache")
    if (is.null(S) && is.environment(cache)) S <- cache[[c("S1", "S2")[g]]]
    if (!is.null(S)) return(unname(diag(S)))
    x <- .subset2(fit, c("x1", "x2")[g])
    unname(colSums(x^2)) / (nrow(x) - 1)
  })
}
