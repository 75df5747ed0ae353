# The global test of Delta = 0 over the tested entries by max |z|: its
# null law from Gaussian multipliers or resamples of the observations, and
# the Welch scale of its default.

# The global test of Delta = 0 on the tested entries by T = max |z|.
# To first order z_d is a sum over the observations of the centred, scaled
# terms x_k' B_d x_k of entry d (the scores of the empirical variance)
# divided by its standard error, the scale of those terms (for T, whatever
# the variance of the intervals). With the observations at hand the null
# law of T is estimated from the scores (debias_block() computes the
# maxima of the draws and the statistic they are compared with):
# - "welch" (the default): Gaussian multipliers e_k ~ N(0, 1) give
#   T* = max_d |sum_k e_k score_kd| / se_d, whose coordinates are, given the
#   data, normal with the correlation of the z's; the statistic compared
#   with them is the largest |z_d| carried to the normal scale through
#   Student's t law with Welch's degrees of freedom (welch_normal_scale()),
#   so that the margins have the heavier tails of a studentised difference
#   of means from few observations, after Hall's transformation for the
#   skewness of the terms where the groups' sizes differ
#   (skew_transform());
# - "normal": the same draws compared with T itself;
# - "t": a bootstrap-t. A resample, w_k the times observation k is drawn,
#   moves the linearised entry by a_d = sum_k (w_k - 1) score_kd, and its
#   own scores have the empirical variance
#     v_d = sum_g [sum_{k in g} w_k score_kd^2 - (sum_{k in g} w_k score_kd)^2 / n_g],
#   so that T* = max_d |a_d| / sqrt(v_d) has the dependence of the z's, the
#   tails of the scores and the dependence of each z on its own scale.
# The p-value is (1 + #{T* >= statistic}) / (nboot + 1); the statistic
# reported is T. Without observations (a fit of covariance matrices, or
# nboot = 0) the Bonferroni bound min(1, m min p) is used, which holds
# under any dependence.
global_test <- function(res, pval, nboot, rows = length(pval)) {
  m <- length(pval)
  if (m == 0L) return(NULL)
  if (!is.null(res$maxima)) {
    stat <- if (is.finite(res$zmax)) res$zmax else NA_real_
    ref <- if (is.finite(res$zeq)) res$zeq else NA_real_
    pv <- (1 + sum(res$maxima >= ref)) / (length(res$maxima) + 1)
    method <- if (identical(res$bootstrap, "welch")) {
      sprintf("Gaussian multiplier bootstrap of max |z|, Student-t margins with Welch df%s (%d draws)",
              if (isTRUE(res$unequal)) " after Hall's transformation for skewness" else "",
              length(res$maxima))
    } else if (identical(res$bootstrap, "normal")) {
      sprintf("Gaussian multiplier bootstrap of max |z| (%d draws)", length(res$maxima))
    } else {
      sprintf("bootstrap-t of max |z|, observations resampled within groups (%d draws)",
              length(res$maxima))
    }
  } else {
    zabs <- abs(res$debiased / res$se)
    stat <- if (any(is.finite(zabs))) max(zabs[is.finite(zabs)]) else NA_real_
    # no p-value at all (no entry has a finite standard error): nothing was
    # tested, as in the bootstrap branch, whose statistic is then missing
    pv <- if (any(!is.na(pval))) min(1, m * min(pval, na.rm = TRUE)) else NA_real_
    method <- "Bonferroni bound on max |z|"
  }
  list(statistic = stat, p.value = pv, entries = m, rows = as.integer(rows),
       method = method)
}

# The weights of the global test's bootstrap, (n1 + n2) x nboot, group 1's
# observations first, as the scores: the counts of the resamples for the
# bootstrap-t (bootstrap = "t"), standard normal multipliers for "welch"
# and "normal" alike. The multipliers are drawn a run of columns at a time
# (about 2^20 numbers each): one call of rnorm() cannot be interrupted, and
# all of them at once (6e7 for 600 observations and 1e5 draws) take
# seconds; R's normal generator draws in sequence, so the draws are those
# of a single call.
bootstrap_weights <- function(bootstrap, n1, n2, nboot) {
  if (bootstrap == "t") return(resampling_weights(n1, n2, nboot))
  N <- n1 + n2
  E <- matrix(0, N, nboot)
  step <- max(1L, floor(2^20 / N))
  for (from in seq(1L, nboot, by = step)) {
    cols <- from:min(nboot, from + step - 1L)
    E[, cols] <- stats::rnorm(N * length(cols))
  }
  E
}

# The resamples of the bootstrap-t of the global test (bootstrap = "t"):
# for each of the nboot draws, the observations of each group drawn with
# replacement, as the number of times w_k each observation is drawn (a
# multinomial draw of n_g among n_g); N x nboot, group 1's observations
# first, as the scores. Resampling whole observations keeps the tails of
# the scores and the dependence of each z on its own scale, which
# multipliers do not; bench/bootstrap.R compares the tests' sizes (the
# figures are in ?debias).
resampling_weights <- function(n1, n2, nboot) {
  E <- rbind(stats::rmultinom(nboot, n1, rep(1, n1)),
             stats::rmultinom(nboot, n2, rep(1, n2)))
  storage.mode(E) <- "double"
  E
}

# |z_d| carried to the normal scale through Student's t law with Welch's
# degrees of freedom: the q with P(|N(0, 1)| > q) = P(|t_nu_d| > |z_d|).
# z_d is a difference of two groups' means of centred terms over its
# empirical standard error, sqrt(v1_d + v2_d) with v_g the sum of the
# squared scores of group g; for normal terms that studentised difference
# is close to t with
#   nu_d = (v1_d + v2_d)^2 / (v1_d^2 / (n1 - 1) + v2_d^2 / (n2 - 1))
# degrees of freedom (Welch's approximation; n1 + n2 - 2 when the groups
# are alike). In log probabilities, so that a |z| of 40 is carried too.
welch_normal_scale <- function(z, scores, n1) {
  -stats::qnorm(stats::pt(-z, welch_df(scores, n1), log.p = TRUE), log.p = TRUE)
}

# Welch's degrees of freedom nu_d above of each entry (a column of scores,
# group 1's observations in the first n1 rows); debias() also refers the
# z-values of its table to them when the variance is the empirical one.
welch_df <- function(scores, n1) {
  g1 <- seq_len(n1)
  n2 <- nrow(scores) - n1
  v1 <- colSums(scores[g1, , drop = FALSE]^2)
  v2 <- colSums(scores[-g1, , drop = FALSE]^2)
  (v1 + v2)^2 / (v1^2 / (n1 - 1) + v2^2 / (n2 - 1))
}

# Hall's transformation of the z-values for the skewness of their terms
# (P. Hall, On the removal of skewness by transformation, JRSS B 54, 1992).
# z_d is Welch's statistic of the terms of entry d: a difference of the
# two groups' means over its estimated standard error. Its law has, to
# order 1 / sqrt(n), the Edgeworth expansion
#   P(z <= x) = Phi(x) + G (2 x^2 + 1) / 6 phi(x),
#   G = sum_g lambda_g^(3/2) gamma_g / sqrt(n_g),
# gamma_g the skewness of group g's terms as they enter the difference and
# lambda_g = v_g / (v1 + v2) the share of group g in its variance (for one
# group this is the expansion of Student's statistic, G = gamma / sqrt(n)).
# The cubic
#   g(z) = z + a z^2 + a^2 z^3 / 3 + a / 2,   a = G / 3,
# whose derivative (1 + a z)^2 is never negative, makes g(z) normal to that
# order; the two-sided tail is then carried to the normal scale as before.
# Under Delta = 0 both groups' terms have one law, up to the sign with
# which the difference takes them, so gamma_2 = -gamma_1 = gamma is
# estimated from all n1 + n2 terms (each group's standardised by its own
# scale):
#   G = gamma (lambda_2^(3/2) / sqrt(n2) - lambda_1^(3/2) / sqrt(n1)).
# With equal groups the skewness cancels in the difference (G = 0 when
# lambda_1 = lambda_2), and z is kept as it is. With unequal groups it does
# not cancel: the terms of a diagonal entry are near chi-squared ones, and
# with 400 against 100 observations the tail of the smaller group's side
# made the maximum of the z-values exceed its reference law (?debias has
# the figures). Estimated per entry and per group, gamma would be too noisy
# for the far tail the maximum lives in: for symmetric terms with the
# kurtosis of a product of two normals, the sample skewness of 100 of them
# has a standard error of about 1.3, and the transformation then made the
# test reject several times too often. The scores are minus each
# observation's influence on the de-biased value (an observation whose
# score is positive lowers it), hence the sign of gamma below.
skew_transform <- function(z, scores, n1) {
  hall_cubic(z, skew_coefficient(scores, n1))
}

# The coefficient a = G / 3 of Hall's transformation of each entry (a
# column of scores, group 1's observations in the first n1 rows): 0 for
# equal groups and where a group's terms have no variance.
skew_coefficient <- function(scores, n1) {
  N <- nrow(scores)
  n2 <- N - n1
  if (n1 == n2) return(numeric(ncol(scores)))
  g1 <- seq_len(n1)
  S1 <- scores[g1, , drop = FALSE]
  S2 <- scores[-g1, , drop = FALSE]
  v1 <- colSums(S1^2)
  v2 <- colSums(S2^2)
  cubes <- function(S, v) colSums(S^3) / (v / nrow(S))^1.5
  gam <- (cubes(S1, v1) - cubes(S2, v2)) / N
  G <- gam * ((v2 / (v1 + v2))^1.5 / sqrt(n2) - (v1 / (v1 + v2))^1.5 / sqrt(n1))
  a <- G / 3
  a[!is.finite(a)] <- 0
  a
}

# Hall's cubic g(z) = z + a z^2 + a^2 z^3 / 3 + a / 2 = ((1 + a z)^3 - 1) / (3 a) + a / 2
# and its inverse, z = (x - 1) / a with x the real cube root of
# 1 + 3 a (y - a / 2), written as 3 (y - a / 2) / (x^2 + x + 1) so that a
# near 0 loses no digits (x^2 + x + 1 >= 3 / 4); a = 0 gives z = y.
hall_cubic <- function(z, a) z + a * z^2 + a^2 * z^3 / 3 + a / 2
hall_inverse <- function(y, a) {
  n <- max(length(y), length(a))
  y <- rep_len(y, n)
  a <- rep_len(a, n)
  u <- 1 + 3 * a * (y - a / 2)
  x <- sign(u) * abs(u)^(1 / 3)
  out <- 3 * (y - a / 2) / (x^2 + x + 1)
  out[a == 0] <- y[a == 0]
  out
}
