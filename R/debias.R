# De-biased entries of the D-trace estimate: debias(), its standard errors,
# confidence intervals and p-values.

#' Confidence intervals for entries of the differential network
#'
#' One-step de-biased estimates of chosen entries of
#' \eqn{\Delta = \Theta_2 - \Theta_1}{Delta = Theta2 - Theta1}, with asymptotic standard errors,
#' confidence intervals and two-sided p-values for \eqn{\Delta_{ij} = 0}{Delta_ij = 0}.
#'
#' @section De-biasing:
#' Write \eqn{L}{L} for the D-trace loss of [dtrace()] and
#' \eqn{\nabla L(\Delta) = \frac12(S_1\Delta S_2 + S_2\Delta S_1) - (S_1 - S_2)}{grad L(Delta) = (S1 Delta S2 + S2 Delta S1)/2 - (S1 - S2)}
#' for its gradient. Its Hessian (on vec(Delta), column-major) is
#' \eqn{H = \frac12(S_1\otimes S_2 + S_2\otimes S_1)}{H = (S1 x S2 + S2 x S1)/2 (x: Kronecker product)}, whose inverse is
#' approximated by \eqn{\hat\Omega = \frac12(\hat\Theta_1\otimes\hat\Theta_2 +
#' \hat\Theta_2\otimes\hat\Theta_1)}{Omega.hat = (Theta1.hat x Theta2.hat + Theta2.hat x Theta1.hat)/2} from precision estimates of the two
#' groups. For the entry at vec position d (entry (i, j) has d = i + p(j - 1)),
#' with \eqn{\hat v_d}{v.hat_d} column d of \eqn{\hat\Omega}{Omega.hat},
#' \deqn{\tilde\Delta_{ij} = \hat\Delta_{ij} - \hat v_d^\top \mathrm{vec}\,\nabla L(\hat\Delta).}{Delta.tilde_ij = Delta.hat_ij - v.hat_d' vec grad L(Delta.hat).}
#'
#' @section Variance:
#' Write \eqn{S_k = \Sigma_k + E_k}{S_k = Sigma_k + E_k}. Linearising the gradient at the truth
#' (where \eqn{\Sigma_2\Delta\Sigma_1 = \Sigma_1 - \Sigma_2}{Sigma2 Delta Sigma1 = Sigma1 - Sigma2}) and using
#' \eqn{\mathrm{vec}(E\Delta\Sigma) = ((\Delta\Sigma)^\top\otimes I)\,\mathrm{vec}\,E}{vec(E Delta Sigma) = ((Delta Sigma)' x I) vec E},
#' \eqn{\mathrm{vec}(\Sigma\Delta E) = (I\otimes\Sigma\Delta)\,\mathrm{vec}\,E}{vec(Sigma Delta E) = (I x Sigma Delta) vec E}:
#' \deqn{\mathrm{vec}\,\nabla L(\Delta) \approx M_2\,\mathrm{vec}\,E_2 + M_1\,\mathrm{vec}\,E_1,}{vec grad L(Delta) ~ M2 vec E2 + M1 vec E1,}
#' \deqn{M_2 = \tfrac12\{(\Delta\Sigma_1)^\top\otimes I + I\otimes\Sigma_1\Delta\} + I,}{M2 = ((Delta Sigma1)' x I + I x Sigma1 Delta)/2 + I,}
#' \deqn{M_1 = \tfrac12\{(\Delta\Sigma_2)^\top\otimes I + I\otimes\Sigma_2\Delta\} - I,}{M1 = ((Delta Sigma2)' x I + I x Sigma2 Delta)/2 - I,}
#' so the second group's error enters with shift +1 and the first group's
#' covariance in the Kronecker factors, and vice versa. For Gaussian data
#' \eqn{\mathrm{Cov}(\mathrm{vec}\,E_k) \approx V(\Sigma_k)/n_k}{Cov(vec E_k) ~ V(Sigma_k)/n_k} with
#' \eqn{V(\Sigma)_{(r,c),(r',c')} = \Sigma_{rr'}\Sigma_{cc'} + \Sigma_{rc'}\Sigma_{cr'}}{V(Sigma)[(r,c),(r',c')] = Sigma[r,r'] Sigma[c,c'] + Sigma[r,c'] Sigma[c,r']}
#' (Isserlis). With \eqn{N = n_1 + n_2}{N = n1 + n2},
#' \deqn{W = \frac{N}{n_2} M_2 V(\Sigma_2) M_2^\top + \frac{N}{n_1} M_1 V(\Sigma_1) M_1^\top,}{W = (N/n2) M2 V(Sigma2) M2' + (N/n1) M1 V(Sigma1) M1',}
#' \deqn{\mathrm{se}(\tilde\Delta_{ij})^2 = \hat v_d^\top \hat W \hat v_d / N,}{se(Delta.tilde_ij)^2 = v.hat_d' W.hat v.hat_d / N,}
#' where \eqn{\hat W}{W.hat} plugs in \eqn{\hat\Delta}{Delta.hat} and \eqn{S_1, S_2}{S1, S2}. The
#' compiled routine evaluates \eqn{\hat v_d^\top\hat W\hat v_d}{v.hat_d' W.hat v.hat_d} from the
#' p x p factors, never forming a \eqn{p^2 \times p^2}{p^2 x p^2} matrix: as a
#' p x p matrix the column is
#' \eqn{\frac12(\hat\Theta_2 e_i e_j^\top\hat\Theta_1 + \hat\Theta_1 e_i e_j^\top\hat\Theta_2)}{(Theta2.hat e_i e_j' Theta1.hat + Theta1.hat e_i e_j' Theta2.hat)/2},
#' of rank two, so the variance is a sum over a few inner products of the
#' four columns of the precision estimates it involves, whose cost follows
#' the products of their supports (p^2 when the estimates are dense), and
#' with no more observations than variables (\eqn{n_1 + n_2 \le p}{n1 + n2 <= p})
#' every one of them, and every entry of the gradient the correction needs,
#' is an inner product of vectors of the observations' length (the sample
#' covariance matrices are formed from the centred data only where the
#' fit keeps them). Each row of \eqn{M_k}{M_k} can be
#' truncated to its \code{trunc + 1} largest entries (by absolute value),
#' which makes the variance cheaper at large p at some cost in accuracy;
#' \code{trunc = 0} keeps every entry. The interval is
#' \eqn{\tilde\Delta_{ij} \pm z_{(1+\mathrm{level})/2}\,\mathrm{se}}{Delta.tilde_ij +/- z_((1 + level)/2) se}.
#'
#' Equivalently, with \eqn{B_k}{B_k} the p x p matrix with
#' \eqn{\mathrm{vec}\,B_k = \tilde M_k^\top \hat v_d}{vec B_k = M_k' v.hat_d} (sparse: a sum of
#' the rows of \eqn{\tilde M_k}{M_k} (truncated as above) at the nonzeros of \eqn{\hat v_d}{v.hat_d}),
#' \eqn{\hat v_d^\top M_k\,\mathrm{vec}\,E_k = \langle B_k, E_k\rangle}{v.hat_d' M_k vec E_k = <B_k, E_k>}
#' and, since \eqn{S_k}{S_k} is an average of \eqn{x x^\top}{x x'} over the group's
#' centred observations, this is to first order an average of
#' \eqn{x^\top B_k x}{x' B_k x}. Hence
#' \deqn{\mathrm{se}^2 = \frac{\mathrm{Var}_2(x^\top B_2 x)}{n_2} +
#'   \frac{\mathrm{Var}_1(x^\top B_1 x)}{n_1},}{se^2 = Var_2(x' B_2 x)/n2 + Var_1(x' B_1 x)/n1,}
#' and the two choices of \code{variance} differ only in how the variance
#' of \eqn{x^\top B x}{x' B x} within a group is estimated:
#' \describe{
#'   \item{\code{"gaussian"}}{its value under Gaussian data,
#'     \eqn{2\,\mathrm{tr}(\bar B S \bar B S)}{2 tr(Bs S Bs S)}, \eqn{\bar B = (B + B^\top)/2}{Bs = (B + B')/2},
#'     \eqn{S}{S} the group's sample covariance (the formula above);}
#'   \item{\code{"empirical"}}{the sample variance (divisor \eqn{n_k - 1}{n_k - 1})
#'     of \eqn{x_i^\top B_k x_i}{x_i' B_k x_i} over the group's centred observations
#'     \eqn{x_i}{x_i}: a sandwich estimate that uses the data's own fourth
#'     moments and stays valid for heavier tails than the Gaussian. It needs
#'     a fit made from data matrices.}
#' }
#' Both are computed for all the entries of a call at once in compiled
#' code, from the rank-two form of the columns \eqn{\hat v_d}{v.hat_d} (or,
#' with \code{trunc > 0}, from the sparse columns and the rows of
#' \eqn{\tilde M_k}{M_k} shared across entries), never forming a vector of
#' length \eqn{p^2}{p^2}; Ctrl-C stops the computation within about a
#' second.
#'
#' In simulations both variances gave intervals that
#' covered 0.95 to 0.98 on Gaussian data with 150 to 300 observations per
#' group (0.995-0.997 for changes at the hubs of a hub graph: there the two
#' groups' covariances differ most, and \eqn{\hat\Omega}{Omega.hat}, which inverts
#' \eqn{H}{H} only when \eqn{\Sigma_1 = \Sigma_2}{Sigma1 = Sigma2}, leaves a remainder
#' \eqn{(I - \Omega H)(\hat\Delta - \Delta)}{(I - Omega H)(Delta.hat - Delta)} whose rows at those entries have
#' norm 5.4 on average, against 1.4 for the changes of a chain graph (the
#' true matrices, formed densely at p = 30 for 20 draws of each graph); at
#' entries the fit holds, \eqn{\hat\Delta - \Delta}{Delta.hat - Delta} moves with the gradient and
#' this remainder takes back part of the correction, so the de-biased value
#' varies less than the standard error, that of its linear term, says: with
#' the true precision matrices in place of the estimates the intervals
#' still covered 0.995, the
#' z-values' standard deviation 0.68 against 0.92 on the chain graph;
#' conservative there), and the empirical
#' one 0.96 also on multivariate t data with 8 degrees of
#' freedom, where the Gaussian one covered only about 0.90. With fewer
#' observations than variables (p = 40, 30 per group) the empirical
#' variance is too noisy to use (coverage 0.83 to 0.94, and 44% of the
#' entries selected by BH at q = 0.1 false, against 9% with the Gaussian
#' variance; \code{debias()} warns when a group has fewer observations
#' than variables), and even with the
#' Gaussian one the intervals of diagonal entries covered only 0.87. The
#' cause is the precision estimates: from so few observations the
#' graphical lasso misses most edges and its diagonal falls short (by 13%
#' there), and both the de-biasing correction of a diagonal entry and its
#' standard error scale with it (bias about -0.5 standard errors, standard
#' errors about 20% small). Tuning with \code{gamma = 0} (denser estimates) raised the
#' diagonal coverage to 0.93 but lowered that of the nonzero off-diagonal
#' entries from 0.97 to 0.90; at such sample sizes treat the diagonal
#' intervals as approximate.
#'
#' \code{inverse = "exact"} replaces \eqn{\hat\Omega}{Omega.hat} by the inverse of
#' \eqn{\hat H = (\hat\Sigma_1 \otimes \hat\Sigma_2 + \hat\Sigma_2 \otimes \hat\Sigma_1)/2}{H.hat = (Sigma1.hat x Sigma2.hat + Sigma2.hat x Sigma1.hat)/2},
#' \eqn{\hat\Sigma_k = \hat\Theta_k^{-1}}{Sigma_k.hat = Theta_k.hat^-1}, the Hessian the precision estimates imply:
#' column d, for the entry (i, j), is vec X with
#' \eqn{(\hat\Sigma_1 X \hat\Sigma_2 + \hat\Sigma_2 X \hat\Sigma_1)/2 = e_i e_j^\top}{(Sigma1.hat X Sigma2.hat + Sigma2.hat X Sigma1.hat)/2 = e_i e_j'},
#' solved in the basis Q that diagonalises both matrices
#' (\eqn{Q^\top\hat\Sigma_1 Q = I}{Q' Sigma1.hat Q = I}, \eqn{Q^\top\hat\Sigma_2 Q = \Lambda}{Q' Sigma2.hat Q = Lambda}; one generalised
#' eigendecomposition per call): \eqn{X = Q\,(K \circ q_i q_j^\top)\,Q^\top}{X = Q (K * q_i q_j') Q'},
#' \eqn{K_{ab} = 2/(\lambda_a + \lambda_b)}{K_ab = 2 / (lambda_a + lambda_b)}, \eqn{q_i}{q_i} row i of Q. In the
#' same basis the Kronecker form has \eqn{(1/\lambda_a + 1/\lambda_b)/2}{(1/lambda_a + 1/lambda_b)/2} in place of
#' \eqn{2/(\lambda_a + \lambda_b)}{2/(lambda_a + lambda_b)}: the arithmetic mean of the inverses for the inverse of
#' the mean, never smaller, and larger the more the two covariance matrices
#' differ (as at the hubs of a graph whose hubs change), which is why its
#' intervals are wide there and its tests weak. K is a Cauchy matrix, whose
#' eigenvalues fall off geometrically, so \eqn{K = \sum_m \mu_m u_m u_m^\top}{K = sum_m mu_m u_m u_m'} to
#' rounding with few terms (9-13 for p = 30 to 200 in simulations) and
#' \eqn{X = \sum_m \mu_m c_{mi} c_{mj}^\top}{X = sum_m mu_m c_mi c_mj'}, \eqn{c_{mi}}{c_mi} column i of
#' \eqn{Q\,\mathrm{diag}(u_m)\,Q^\top}{Q diag(u_m) Q'}: every column is a sum of a few outer products,
#' and the terms \eqn{x^\top B x}{x' B x} of the empirical variance of all entries are
#' formed from the products of the data with those matrices, at a cost per
#' entry of a few multiply-adds per observation and term. The Gaussian
#' variance has no such form; with it the exact columns are formed densely,
#' O(p^3) per entry (tens to hundreds of times the cost of the Kronecker
#' form at p = 100 to 200), for moderate p. With the exact
#' inverse the estimate of \eqn{\Delta}{Delta} in the factors of \eqn{M_1, M_2}{M1, M2} is not the
#' lasso's, which is shrunk towards zero and with it the part of the
#' variance that \eqn{\Delta}{Delta} carries (changed entries then covered 0.92-0.93 in
#' simulations), but the de-biased values of the entries of the fit's
#' support that Benjamini-Hochberg selects at 0.1 (each family over all its
#' entries, counting the others as not selected), zero elsewhere.
#'
#' The default, \code{inverse = "auto"}, is the exact inverse wherever the
#' variance is the empirical one (below), and the Kronecker form with the
#' Gaussian variance: with fewer observations than variables the implied
#' covariance matrices carry the precision estimates' errors everywhere,
#' and the Kronecker form errs on the side of wide intervals. In
#' simulations (50 variables, 300 observations per group, 200 data sets; the
#' figures of the Kronecker form with the Gaussian variance, the previous
#' default, in parentheses) the changes at the hubs of a hub graph were
#' found by BH at q = 0.1 with power 0.68 (0.28) and covered 0.951 (0.985),
#' at a mean false discovery proportion of 0.077 (0.072); on scale-free
#' blocks whose hubs lose half their edges (p = 200, 400 observations per
#' group) the power was 0.52 (0.41); see [diffnet()] for the figures over
#' graphs, sizes and distributions.
#'
#' @section Default variance:
#' \code{variance = "auto"} (the default) takes the empirical variance when
#' the fit has the observations and every group has more observations than
#' variables, and the Gaussian one otherwise (a fit of covariance matrices,
#' or a group with no more observations than variables, where the
#' empirical fourth moments rest on too few observations); the printed
#' result says which and why (attributes \code{variance} and
#' \code{variance_reason}). With the empirical variance each z-value is a
#' studentised difference of two groups' means of terms, and its p-value
#' and interval come from Student's t law with Welch's degrees of freedom
#' (column \code{df}), as the global test's margins do: with unequal groups
#' the smaller one carries most of the variance, and the normal law's tails
#' are too light for the few observations it has. With groups of unequal
#' sizes the z-value of an entry off the diagonal is first carried through
#' Hall's transformation for the skewness of its terms (section
#' Multiplicity), as in the global test, and its interval holds the values
#' whose transformed statistic is within the t quantile: it is then not
#' symmetric about the de-biased value. BH's threshold for the edges lies
#' in the far tail, where that skewness matters: on Erdos-Renyi graphs of
#' 50 variables with unequal variances and no change (300 data sets each
#' way, cross-fitted) a false edge came at q = 0.1 in 0.063 (100 against
#' 400 observations) and 0.060 (400 against 100) of the data sets, against
#' 0.090 and 0.110 with the t law alone, and with changes the mean false
#' discovery proportion was 0.070 and 0.081 at a power of 0.42 and 0.36
#' (0.085 and 0.077, 0.38 and 0.37). The diagonal keeps the symmetric t
#' interval: at the level of an interval the skewness of a symmetric
#' interval cancels to first order, and the noise of the estimated
#' skewness of its near chi-squared terms cost coverage (0.915 against
#' 0.935 with 400 against 100 observations and changes).
#'
#' Wherever the Gaussian variance is used on a fit made from data, both
#' variances of every entry are formed, and the median over the call's
#' entries of the ratio of the empirical to the Gaussian variance is a
#' diagnostic of the fourth moments (attribute \code{fourth_moments}). For
#' Gaussian data it stays below 1 (0.90-0.95 at 50 observations per group
#' in simulations, near 1 with more); heavier tails raise it (for an
#' elliptical law of kurtosis parameter \eqn{\kappa}{kappa} the variance of an off-diagonal
#' sample covariance grows by the factor \eqn{1 + \kappa}{1 + kappa}: 1.5 for multivariate t
#' with 8 degrees of freedom, 3 with 5). Above 1.1 \code{debias()} warns
#' that the Gaussian intervals are too narrow for these data, and the
#' printed result says so: on multivariate t data with 5 degrees of
#' freedom and the Gaussian variance the mean false discovery proportion
#' of BH at q = 0.1 was 0.86 (50 variables, 300 observations per group).
#'
#' @section Entries chosen by the fit:
#' The intervals and p-values hold entry by entry for entries chosen before
#' seeing the data, or for all entries; they are not corrected for a choice
#' made from the same data. \code{entries = "support"} (the default for
#' p > 200) is such a choice: an entry the fit selects although it is zero in
#' truth was selected because its noise was large. In simulations
#' (p = 30, 300 observations per group, 6 changes of 0.5; 200 data sets,
#' the default fit, Gaussian variance) the support held 16.6 entries on
#' average on the chain graph, 6.7 of them zero off the diagonal; the
#' intervals of those covered 0.73, those of the whole support 0.845, and
#' the BH selection within the support had a mean false discovery
#' proportion of 0.24, where over all entries the coverage was 0.956 to
#' 0.964 and the proportion 0.070 (hub graph: 0.80, 0.86 and 0.29; random
#' graph: 0.69, 0.83 and 0.26). For claims about the entries
#' the fit selects, test all entries (\code{entries = "all"}, whose
#' \code{p.adj} controls the false discovery rate over all entries) or
#' choose the entries on other observations.
#'
#' @section Multiplicity:
#' Column \code{p.adj} holds the p-values adjusted by [stats::p.adjust()]
#' (\code{adjust}, Benjamini-Hochberg by default), the tested entries off
#' the diagonal as one family and those on it as another: an edge of the
#' differential network and a change of a variable's own conditional
#' variance are different claims, and where many diagonal entries truly
#' change their small p-values would raise the threshold of the edges (on
#' simulated data with 100 and 400 observations of 30 variables, 15 of whose
#' variances change and no edge, BH at q = 0.1 over both families together
#' reported false edges in 36 of 40 data sets, over the edges alone in 6).
#' An entry given more than once, or as both \eqn{(i, j)}{(i, j)} and \eqn{(j, i)}{(j, i)} (one entry of
#' the symmetric \eqn{\Delta}{Delta}), is reported on each of its rows but counted
#' once, in the adjustment as in the global test.
#' The attribute \code{global} is a test of \eqn{\Delta_{ij} = 0}{Delta_ij = 0} for all
#' the tested entries at once, by \eqn{T = \max_d |z_d|}{T = max_d |z_d|},
#' \eqn{z_d = \tilde\Delta_d/\mathrm{se}_d}{z_d = Delta.tilde_d / se_d}, with the
#' empirical standard errors whatever \code{variance} (when the fit has the
#' observations). To first order
#' \eqn{z_d}{z_d} is a sum over the observations of the centred terms
#' \eqn{x_i^\top B_{k,d}\, x_i / n_k}{x_i' B_kd x_i / n_k} divided by \eqn{\mathrm{se}_d}{se_d}: a
#' difference of the two groups' means of centred terms \eqn{u_{id}}{u_id} over its
#' standard error \eqn{\mathrm{se}_d^2 = v_{1d} + v_{2d}}{se_d^2 = v1_d + v2_d}, \eqn{v_{kd}}{v_kd} the sum of
#' the squared terms of group k. Two things decide the law of
#' \eqn{T}{T}: the dependence of the \eqn{z_d}{z_d} across entries, and the tail of
#' each \eqn{z_d}{z_d}, which with few observations is heavier than the normal one
#' because its scale is estimated. The default test (\code{bootstrap =
#' "welch"}) takes the first from Gaussian multipliers and the second from
#' Student's t law with Welch's degrees of freedom,
#' \eqn{\nu_d = (v_{1d} + v_{2d})^2 / (v_{1d}^2 / (n_1 - 1) + v_{2d}^2 / (n_2 - 1))}{nu_d = (v1_d + v2_d)^2 / (v1_d^2 / (n1 - 1) + v2_d^2 / (n2 - 1))}
#' (\eqn{n_1 + n_2 - 2}{n1 + n2 - 2} when the groups are alike): each \eqn{|z_d|}{|z_d|} is carried to the
#' normal scale, \eqn{q_d = \Phi^{-1}(1 - P(|t_{\nu_d}| > |z_d|) / 2)}{q_d = qnorm(1 - P(|t_nu_d| > |z_d|) / 2)}, and
#' \eqn{\max_d q_d}{max_d q_d} is compared with the draws
#' \eqn{T^* = \max_d |\sum_i e_i u_{id}| / \mathrm{se}_d}{T* = max_d |sum_i e_i u_id| / se_d}, \eqn{e_i \sim N(0, 1)}{e_i ~ N(0, 1)}
#' independent, whose coordinates are, given the data, normal with the
#' correlation of the \eqn{z_d}{z_d}; the p-value is
#' (1 + #\{T* >= max q\}) / (\code{nboot} + 1). Like the single-step
#' max-t adjustment of \pkg{multcomp}, this refers the maximum to a joint
#' law with the z-values' correlation and t margins; here the joint law is
#' the Gaussian copula the multipliers estimate, and each margin has its
#' own degrees of freedom. With groups of unequal sizes each z-value is
#' first carried through Hall's (1992) transformation for skewness,
#' \eqn{g(z) = z + a z^2 + a^2 z^3/3 + a/2}{g(z) = z + a z^2 + a^2 z^3 / 3 + a / 2}, \eqn{a = G/3}{a = G / 3}, which is monotone and
#' removes the term of order \eqn{n^{-1/2}}{n^(-1/2)} of the Edgeworth expansion of Welch's
#' statistic, \eqn{G = \gamma_d (\lambda_2^{3/2}/\sqrt{n_2} - \lambda_1^{3/2}/\sqrt{n_1})}{G = gamma_d (lambda2^(3/2) / sqrt(n2) - lambda1^(3/2) / sqrt(n1))},
#' \eqn{\lambda_k = v_{kd}/(v_{1d} + v_{2d})}{lambda_k = v_kd / (v1_d + v2_d)}, \eqn{\gamma_d}{gamma_d} the skewness of the entry's
#' terms estimated from both groups (under \eqn{\Delta = 0}{Delta = 0} they have one law, which
#' the difference takes with opposite signs). With equal groups the
#' skewness cancels in the difference and the z-values are kept. The terms
#' of a diagonal entry are close to chi-squared ones, and with unequal
#' groups the skewed tail of the smaller group's side carried the maximum
#' beyond its reference law: on Erdos-Renyi graphs of 50 variables with
#' unequal variances and no change (500 data sets each way, cross-fitted,
#' the same data for both tests) the test rejected at level 0.05 in 0.086
#' (400 against 100 observations) and 0.056 (100 against 400) of the data
#' sets without the transformation, 0.058 and 0.052 with it. Estimated
#' apart in each group and for each entry, the skewness is too noisy for
#' the far tail the maximum lives in (the same test rejected in 0.24).
#' The printed statistic is \eqn{T}{T} itself. \code{bootstrap = "normal"} compares \eqn{T}{T} with the
#' same draws (normal margins), and \code{bootstrap = "t"} is a
#' bootstrap-t: it resamples the observations with replacement within each
#' group and for every resample computes the change of each linearised
#' entry, \eqn{a_d = \sum_i (w_i - 1) u_{id}}{a_d = sum_i (w_i - 1) u_id}, \eqn{w_i}{w_i} the number of times
#' observation \eqn{i}{i} is drawn, and its standard error \eqn{s_d}{s_d} re-estimated
#' from the resample; its draws are \eqn{\max_d |a_d| / s_d}{max_d |a_d| / s_d}.
#' The observed statistic uses the empirical standard error, the scale
#' of these terms: divided by the Gaussian standard error instead, each
#' \eqn{z_d}{z_d} would carry the variance ratio of the two estimates, which
#' scatters around 1 from entry to entry (0.7 to 1.25 at 200 and 300
#' observations in one example), and the maximum, carried by the largest
#' ratios, made the test conservative (with the normal multipliers:
#' rejection rate 0.025 at level 0.05 in 400 simulated data sets with
#' \eqn{\Delta = 0}{Delta = 0}, against 0.048 with the empirical scale).
#' The bootstrap's sums are formed in compiled code a chunk of entries at a
#' time (the \code{nboot} x entries matrices are never held whole), on the BLAS
#' R uses or, where that is the reference BLAS, on Eigen's matrix product.
#'
#' Size of the three tests in simulations (
#' \code{sim_diffnet()} data with \eqn{\Delta = 0}{Delta = 0}, the default fit, all
#' entries tested, 300 data sets each, the three tests on the same data
#' sets; rejection rates at level 0.05 of \code{"welch"}, \code{"t"} and
#' \code{"normal"}):
#' \tabular{lccc}{
#'   observations per group, p, data \tab welch \tab t \tab normal \cr
#'   300, 30, Gaussian \tab 0.053 \tab 0.047 \tab 0.057 \cr
#'   300, 30, multivariate t (8 df) \tab 0.033 \tab 0.023 \tab 0.037 \cr
#'   150, 30, Gaussian \tab 0.060 \tab 0.063 \tab 0.077 \cr
#'   100, 100, Gaussian \tab 0.040 \tab 0.030 \tab 0.083 \cr
#'   100, 50, multivariate t (5 df) \tab 0.010 \tab 0.003 \tab 0.020 \cr
#'   60, 40, Gaussian \tab 0.020 \tab 0.010 \tab 0.040 \cr
#'   60, 40, multivariate t (8 df) \tab 0.017 \tab 0 \tab 0.047 \cr
#'   45, 40, Gaussian \tab 0.023 \tab 0 \tab 0.080 \cr
#'   30, 40, Gaussian \tab 0.030 \tab 0.003 \tab 0.143 \cr
#'   30, 20, Gaussian \tab 0.023 \tab 0.003 \tab 0.097
#' }
#' (at level 0.10, \code{"welch"}: 0.093, 0.067, 0.107, 0.090, 0.033, 0.043,
#' 0.057, 0.073, 0.090 and 0.067). In other simulations (p = 30, 400 data sets
#' each) it rejected in 0.038-0.068 on Gaussian data with 100 to 400
#' observations per group (chain, hub and random graphs), 0.025-0.028 with
#' 30 per group at p = 40, and 0.018-0.035 on t data with 8 degrees of
#' freedom. With normal margins the test rejects up to three times too
#' often with few observations, although the z-values' standard
#' deviation stays near 1 (0.96 to 0.98 at 30 per group): over hundreds of
#' entries the maximum lives in the far tail, where a t law with 58
#' degrees of freedom puts 2.9 times the normal mass beyond 4.01 (the
#' two-sided normal quantile of 0.05 / 820, for the 820 entries at p =
#' 40). The bootstrap-t errs the other way:
#' conservative with few observations, and on heavy tails because a few
#' observations carry much of the terms' variance (on the t data with 300
#' per group, the three largest of 600 carried a tenth of the sum over
#' entries of the squared scaled terms; 0.018 on Gaussian data), and a
#' resample that leaves one of them out (three draws in four leave out at
#' least one of three given observations) moves \eqn{a_d}{a_d} by its term while
#' its \eqn{s_d}{s_d} loses it, which makes its draw large; the real statistic never
#' loses an observation (over those 300 data sets the 95% quantile of
#' \eqn{T}{T} was 3.77, the median 95% quantile of the bootstrap-t's draws 3.99).
#' The t margins are Welch's approximation for normal terms, not an exact
#' law: with 60 or fewer observations per group the default rejected in
#' 0.017 to 0.030 of the data sets at level 0.05, somewhat below it. On
#' heavy tails all three are conservative, the more so the heavier: a
#' studentised sum whose terms have heavy tails is itself lighter-tailed
#' than normal (an extreme term inflates its standard error with it: over
#' the t data above the 95% quantile of \eqn{T}{T} was 3.77 against 3.86 on
#' Gaussian data), which neither the multipliers nor the t margins see.
#' When the fit was made
#' from covariance matrices (or \code{nboot = 0}) the Bonferroni bound
#' \eqn{\min(1, m \min_d p_d)}{min(1, m min_d p_d)} is used instead, valid under any dependence.
#'
#' @section Cross-fitting:
#' With the exact inverse and the empirical variance (the default wherever
#' every group has more observations than variables) and groups whose sizes
#' differ by a factor of 1.5 or more, the de-biasing is cross-fitted by
#' default (\code{crossfit = "auto"}): each group's
#' observations are dealt into 5 folds by position (row o to fold
#' ((o - 1) mod 5) + 1; no random numbers, so the same data give the same
#' result), the precision estimates are tuned as above on each group
#' without each fold, and the share of the gradient that each fold's
#' observations carry is de-biased by the inverse Hessian of the
#' estimates without that fold:
#' \deqn{\tilde\Delta = \hat\Delta - \sum_f \hat\Omega^{(-f)}\,\mathrm{vec}\,C_f,\quad \sum_f C_f = \nabla L(\hat\Delta),}{Delta.tilde = Delta.hat - sum_f Omega.hat^(-f) vec C_f,  sum_f C_f = grad L(Delta.hat),}
#' \eqn{C_f}{C_f} the gradient's terms in the fold's covariances (the gradient
#' is linear in each group's covariance when the other is held fixed).
#' With the same estimates in every fold this is the one-step estimate of
#' section De-biasing; each observation's term \eqn{x^\top B x}{x' B x}, and its
#' score for the empirical variance and the global test, is then built
#' from estimates that were not fitted to it.
#'
#' Why: estimates fitted to the same observations they de-bias leave a bias
#' of order \eqn{c/n_k}{c / n_k} in each group's part (for a diagonal entry
#' about \eqn{(c/n_2 - c/n_1)\Theta_{ii}}{(c / n2 - c / n1) Theta_ii}, c growing with the graph the
#' estimates keep), which cancels between the groups only when they are of
#' equal size, and fatten the tails of the z-values of edges the groups
#' share. In simulations with 100 against 400 observations (Erdos-Renyi
#' graphs of 50 variables, unequal variances, \eqn{\Delta = 0}{Delta = 0}, 200 data
#' sets each way, the figures without cross-fitting in parentheses) the
#' diagonal's z-values had mean 0.01 (-0.23 and +0.25), the intervals of
#' the diagonal covered 0.942-0.944 (0.920-0.927), the global test rejected
#' in 0.06-0.07 of the data sets at level 0.05 (0.14-0.15), and BH at
#' q = 0.1 reported a false edge in 0.09-0.10 (0.14-0.16); with the true
#' precision matrices in place of the estimates the figures are those of
#' cross-fitting. With changes (the same graphs and sizes), the mean
#' false discovery proportion at q = 0.1 was 0.096-0.099 (0.096-0.119) at a
#' power of 0.35-0.36 (0.38), and on a chain of 50 variables with 100
#' observations per group the power was 0.14 (0.16): the estimates without
#' a fold rest on 80% of the observations. Two folds (halves) are not
#' enough there: from 50 observations of 50 variables the extended BIC
#' keeps no edge, and the de-biasing with such estimates left a bias in
#' the diagonal (coverage 0.90-0.92) and a false discovery proportion of
#' 0.13 at q = 0.1. With groups of equal size the bias cancels, and
#' cross-fitting only cost power (200 data sets per setting, 300
#' observations per group: 0.33 against 0.23 at q = 0.1 on multivariate t
#' data with 5 degrees of freedom, 0.50 against 0.45 with 8, 0.71 against
#' 0.69 on a chain, at the same false discovery proportions and sizes),
#' and on scale-free blocks of 200 variables with 400 observations per
#' group, whose graphs have nearly as many parameters as a fold's
#' complement has observations, the estimates without a fold were mostly
#' the graphical lasso's unrefitted ones (the tuning refits a graph only
#' while it has fewer parameters than observations), whose shrinkage left
#' the changed entries' intervals covering 0.85 (0.94 without
#' cross-fitting). So by default the equal groups are not cross-fitted,
#' and neither are groups where an estimate without a fold is not a refit
#' (the whole groups' estimates are used then). \code{crossfit = FALSE} gives the de-biasing by the
#' estimates of the whole groups; \code{crossfit = K} another number of
#' folds. Estimates given in \code{theta} are used as they are, without
#' cross-fitting (they were not fitted fold by fold). The cost is the
#' tuning of 10 graphical-lasso estimates instead of 2 and 5 decompositions
#' of the exact inverse instead of 1; the entries' variances cost what they
#' cost without cross-fitting.
#'
#' @section Precision estimates:
#' By default \eqn{\hat\Theta_k}{Theta.hat_k} is a graphical-lasso estimate
#' (diagonal not penalised; warm starts along the grid) on the correlation
#' scale of group k, refitted by maximum likelihood on its graph while that
#' has fewer parameters than observations (and the group's sample
#' covariance matrix is of full rank: with collinear variables, such as a
#' repeated column, the refit does not exist, the estimates are scored
#' unrefitted and a warning says so), mapped back to the covariance
#' scale, with the penalty chosen on a grid of \code{nrho} values by the
#' extended BIC
#' \eqn{n_k\{\mathrm{tr}(S_k\Theta) - \log\det\Theta\} + E(\log n_k + 4\gamma\log p)}{n_k (tr(S_k Theta) - log det Theta) + E (log n_k + 4 gamma log p)}
#' (E edges). The estimates are those of \pkg{glassoFast} (to its
#' convergence tolerance), computed in compiled code one connected
#' component of the thresholded correlations at a time: at a penalty
#' \eqn{\rho}{rho} the graphical lasso splits along the components of the
#' graph of the pairs of variables whose correlation exceeds
#' \eqn{\rho}{rho} in absolute value, so only components of two or more
#' variables are solved. The grid is followed from the empty graph down
#' and left as soon as no denser graph can reach a smaller criterion (by a
#' lower bound on the likelihood term: that of
#' \eqn{S_k^{-1}}{S_k^-1} when \eqn{n_k > p}{n_k > p}, one from the
#' graphical lasso's dual problem otherwise), so the densest graphs, the
#' costliest to fit, are fitted only where they could be chosen (given
#' that the graphs grow as the penalty falls, as they do in practice).
#' That exact end is followed while every component has at most 5000
#' variables. With few observations and many variables (for example 100
#' observations and 20,000 genes) the bound is weak, the grid would have to
#' go on to graphs whose components hold nearly all the variables, and
#' the bound itself would need factorisations of such blocks; from the
#' first penalty with a larger component on, the grid instead ends after 3
#' penalties in a row whose criterion does not improve on the best (over
#' simulated and real data sets this chose the whole grid's penalty in
#' 203 of 204 cases). A penalty with a component of more than 20,000
#' variables, whose dense covariance estimate alone would take 3.2 GB, is
#' not solved: the grid stops before it, the estimate is the best of the
#' penalties before, and a warning says so. The printed result says when
#' either of these ends was used, and the attributes \code{grid_end}
#' (\code{"grid"} or \code{"bound"} for the exact end, \code{"rises"},
#' \code{"budget"}) and \code{exact_from} of each estimate record it.
#' The tuning reads the group's sample covariance matrix when the fit
#' keeps it, its centred data otherwise.
#'
#' The estimates are sparse symmetric matrices of package \pkg{Matrix};
#' sparse estimates keep the columns \eqn{\hat v_d}{v.hat_d} sparse, which
#' is what makes the variance fast. Precision estimates of your own can be
#' given in \code{theta}. The estimates are tuned for the two groups side by
#' side (in parallel under a parallel [future::plan()], except from about
#' p = 9500 on, where each may hold more than a gigabyte and they run one
#' after the other in your session), with progress reported through
#' \pkg{progressr}, and kept in the fit: a later call with the same
#' \code{gamma} and \code{nrho} reuses them. The result carries them in its
#' attribute \code{theta}, and a previous result may be given as
#' \code{theta}.
#'
#' @section Parallel work:
#' The entries are de-biased in blocks through \pkg{future.apply}, under
#' whatever [future::plan()] is set (sequential by default): two blocks per
#' worker, of equal sizes and, when there are several, as many as a
#' multiple of the workers (so that each has the same share), of at least
#' 1000 entries each and, with the bootstrap, of at least
#' 2^32 of its multiply-adds ((n1 + n2) \code{nboot} per entry: about 7000
#' entries at 600 observations and 1000 draws), but never so large that a
#' block's scores exceed about 2^22 doubles; one compiled call per block. A
#' call with no more entries than the smallest block runs in the calling
#' session: sending it to a worker would add the transfer and repeat the
#' call's fixed cost in each block.
#' Each block is sent the two precision estimates and the estimate as
#' sparse matrices (12 bytes per stored entry) and its entries; when the
#' fit was made from data matrices the centred data (8 (n1 + n2) p bytes),
#' for the empirical variance and the bootstrap and, with no more
#' observations than variables, in place of the covariance matrices; with
#' more observations, or from covariance matrices, the two covariance
#' matrices and the gradient (three dense p x p matrices, 24 p^2 bytes:
#' 0.96 MB at p = 200, 24 MB at p = 1000; and with \code{inverse =
#' "exact"} dense copies of the estimates); with the
#' bootstrap the multipliers (8 (n1 + n2) \code{nboot} bytes). It sends back two numbers per entry
#' and, with the bootstrap, \code{nboot} maxima. Progress is reported per
#' block. The two graphical-lasso tunings run as two tasks under the same
#' plan. Results are identical under every plan for the same
#' [set.seed()] (future's parallel-safe random-number streams).
#'
#' @param fit A fit of [dtrace()] or [cv_dtrace()].
#' @param entries Entries of \eqn{\Delta}{Delta} to make inference on: a two-column
#'   matrix of 1-based (row, column) positions or of variable names,
#'   \code{"support"} (the nonzero
#'   entries of the estimate on and above the diagonal) or \code{"all"}
#'   (every entry on and above the diagonal). The default is \code{"all"}
#'   up to p = 200 (20,100 entries) and \code{"support"} beyond, where the
#'   printed result says that those entries were chosen from the same data
#'   (section Entries chosen by the fit); [diffnet()] tests all entries at
#'   any p.
#' @param lambda Which estimate of the path to de-bias: \code{NULL} (the
#'   fit's selection), \code{"fdr"}, \code{"ic"}, \code{"cv"}, or a penalty
#'   of the path.
#' @param level Confidence level.
#' @param trunc Truncation count for the rows of \eqn{M_1, M_2}{M1, M2}: a whole
#'   number; 0 keeps all entries.
#' @param theta Optional list of two precision estimates (p x p, positive
#'   definite; ordinary or \pkg{Matrix} matrices) of the first and the second group, or a previous result of \code{debias()} (its
#'   estimates are used); by default graphical-lasso estimates tuned by the
#'   extended BIC (computed once per fit and kept).
#' @param gamma Extended-BIC constant for tuning the precision estimates.
#' @param nrho Number of graphical-lasso penalties tried per group.
#' @param variance \code{"auto"} (the default), \code{"gaussian"} or
#'   \code{"empirical"}: how the variance of the de-biased values is
#'   estimated (sections Variance and Default variance); \code{"auto"} is
#'   the empirical variance when the fit has the observations and every
#'   group has more observations than variables, the Gaussian one
#'   otherwise; \code{"empirical"} needs a fit made from data matrices,
#'   with at least 3 observations in each group.
#' @param adjust Method of [stats::p.adjust()] for the column \code{p.adj}.
#' @param nboot Number of bootstrap draws of the global test
#'   (0: the Bonferroni bound instead, which is also used when a group has
#'   fewer than 3 observations).
#' @param bootstrap The null law of the global test (section
#'   Multiplicity): \code{"welch"} (the default), Gaussian multipliers for
#'   the dependence across entries and Student's t law with Welch's degrees
#'   of freedom for each entry's tail, near the level from 30 observations
#'   per group and on heavy tails in the simulations there; \code{"t"}, a
#'   bootstrap-t that resamples the observations within each group,
#'   conservative with few observations or heavy tails; or
#'   \code{"normal"}, the Gaussian multipliers with normal margins,
#'   anti-conservative below about 50 observations per group.
#' @param inverse The inverse of the loss's Hessian used to de-bias
#'   (section Variance): \code{"auto"} (the default), the exact inverse
#'   with the empirical variance and the Kronecker form with the Gaussian
#'   one; \code{"kronecker"}, the sparse Kronecker approximation, exact
#'   only when the two groups' covariance matrices are equal and cheap at
#'   any p, conservative where they differ most (the hubs of a graph whose
#'   hubs change); or \code{"exact"}, the inverse of the Hessian the
#'   precision estimates imply, in low-rank form with the empirical
#'   variance, dense (O(p^3) per entry, for moderate p) with the Gaussian
#'   one.
#' @param crossfit Cross-fitting of the de-biasing (section
#'   Cross-fitting): \code{"auto"} (the default), over 5 folds of each
#'   group's observations wherever the de-biasing uses the exact inverse
#'   with the empirical variance, the groups' sizes differ by a factor of
#'   1.5 or more, the precision estimates are debias()'s own, every fold
#'   has at least 3 observations and every estimate without a fold is a
#'   refit, none otherwise;
#'   \code{TRUE} (5 folds), \code{FALSE} (none) or a number of folds.
#' @param progress Signal progress (of the tuning of the precision
#'   estimates and of the blocks of entries) through \pkg{progressr}; it is
#'   shown when the user asks for it, with [progressr::with_progress()] or
#'   [progressr::handlers()] \code{(global = TRUE)}.
#' @return A data frame of class \code{"dtrace_debias"}, one row per entry,
#'   with columns \code{row}, \code{col} (and \code{var1}, \code{var2} when
#'   the variables are named), \code{estimate} (\eqn{\hat\Delta_{ij}}{Delta.hat_ij}),
#'   \code{debiased} (\eqn{\tilde\Delta_{ij}}{Delta.tilde_ij}), \code{se}, \code{lower},
#'   \code{upper}, \code{p.value}, \code{p.adj} (the entries off the
#'   diagonal and those on it adjusted as two families) and, with the
#'   empirical variance, \code{df} (Welch's degrees of freedom of the
#'   t law of the interval and the p-value; the interval and the
#'   p-values are \code{NA}, with a warning, where the standard error is zero
#'   or not finite). Attributes \code{level},
#'   \code{lambda}, \code{trunc}, \code{theta} (the precision estimates
#'   used, sparse matrices of package \pkg{Matrix}; \code{NULL} when
#'   cross-fitted, and when \code{entries = "support"} and the estimate is
#'   zero at \code{lambda}: the result then has no rows and no precision
#'   estimates are tuned), \code{crossfit} (when cross-fitted: a list of the number
#'   of \code{folds} and, in \code{theta}, per fold the two groups'
#'   estimates without it), \code{variance}, \code{variance_reason} (why that variance),
#'   \code{inverse}, \code{fourth_moments} (with the Gaussian variance on a
#'   fit of data: the median ratio of the empirical to the Gaussian
#'   variance, the limit and whether it was exceeded), \code{hall}
#'   (whether the edges' z-values went through Hall's transformation:
#'   unequal groups with the empirical variance), \code{adjust},
#'   \code{entries} (how the
#'   entries were chosen: \code{"support"}, \code{"all"} or
#'   \code{"given"}; the printed result says when they are the support) and \code{global} (a list with
#'   the \code{statistic} max |z|, its \code{p.value}, the number of
#'   distinct \code{entries} tested, the number of \code{rows} of the call
#'   and the \code{method}), \code{scale} (the pooled standard deviations of
#'   the variables, named, for the standardised effects of
#'   [as.data.frame()][as.data.frame.dtrace_debias()]) and \code{groups}
#'   (the fit's group labels).
#' @references
#' Jankova, J. and van de Geer, S. (2015). Confidence intervals for
#' high-dimensional inverse covariance estimation. \emph{Electronic Journal
#' of Statistics}, 9, 1205-1229. (The de-sparsified graphical lasso: the
#' one-step correction by an approximate inverse Hessian built from
#' precision estimates, which is carried over here to the D-trace loss.)
#'
#' Yuan, H., Xi, R., Chen, C. and Deng, M. (2017). Differential network
#' analysis via lasso penalized D-trace loss. \emph{Biometrika}, 104, 755-770.
#'
#' Foygel, R. and Drton, M. (2010). Extended Bayesian information criteria
#' for Gaussian graphical models. \emph{Advances in Neural Information
#' Processing Systems 23}, 604-612. (The extended BIC that tunes the
#' graphical-lasso precision estimates.)
#' @seealso [confint.dtrace()] for the intervals as a matrix.
#' @examples
#' set.seed(3)
#' sim <- sim_diffnet(p = 8, n1 = 300, n2 = 300)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 10)
#' ci <- debias(fit)
#' head(ci[order(ci$p.value), ])
#' # the true nonzero entries of Delta
#' which(sim$Delta != 0 & upper.tri(sim$Delta), arr.ind = TRUE)
#' @export
debias <- function(fit, entries = NULL, lambda = NULL, level = 0.95, trunc = 0,
                   theta = NULL, gamma = 0.5, nrho = 15,
                   variance = c("auto", "gaussian", "empirical"), adjust = "BH",
                   nboot = 1000, bootstrap = c("welch", "t", "normal"),
                   inverse = c("auto", "kronecker", "exact"), crossfit = "auto",
                   progress = TRUE) {
  ecall <- sys.call()
  opt <- check_debias_args(fit, level, trunc, gamma, nrho, variance, adjust,
                           nboot, bootstrap, inverse, progress, ecall)
  k <- lambda_index(fit, lambda, ecall)
  D <- estimate_sparse(fit, k)
  ent <- check_debias_entries(entries, D, fit$vars, ecall)
  entries <- ent$entries
  # a previous result gives its estimates: the groups' or, cross-fitted,
  # the estimates without each fold
  fold_theta <- NULL
  if (inherits(theta, "dtrace_debias")) {
    fold_theta <- attr(theta, "crossfit")$theta
    theta <- attr(theta, "theta")
  }
  K <- check_crossfit(crossfit, opt, fit, !is.null(theta), ecall)
  if (!is.null(fold_theta) && length(fold_theta) != K) fold_theta <- NULL
  # An estimate that is zero at this lambda has an empty support: there is
  # nothing to de-bias, and no precision estimates are tuned for it (at
  # p in the thousands their tunings would be nearly all of the call).
  # Entries given, or "all", are de-biased whatever the estimate.
  untuned <- identical(ent$chosen, "support") && nrow(entries) == 0L &&
    is.null(theta) && is.null(fold_theta)
  if (untuned) K <- 0L
  cf <- K > 0
  if (cf) {
    if (is.null(fold_theta)) fold_theta <- crossfit_estimates(fit, K, gamma, nrho, progress)
    # (by default, only where every estimate without a fold is a refit)
    if (identical(crossfit, "auto") && !crossfit_refitted(fold_theta, fit, K)) {
      cf <- FALSE
      K <- 0L
    }
  }
  if (cf) {
    theta <- NULL
  } else {
    fold_theta <- NULL
    if (is.null(theta)) {
      if (!untuned) theta <- precision_estimates(fit, gamma, nrho, progress)
    } else {
      theta <- check_theta(theta, fit$p, ecall)
      check_positive_definite(theta, "theta", ecall)
    }
  }
  res <- if (untuned) {
    list(debiased = numeric(0), se = numeric(0), df = numeric(0), var_ratio = numeric(0),
         theta = NULL, nboot = 0L, bootstrap = opt$bootstrap)
  } else {
    debias_work(fit, D, entries, theta, trunc, opt$variance, nboot, progress,
                opt$bootstrap, opt$inverse, fold_theta = fold_theta)
  }
  out <- debias_table(fit, D, entries, res, level, opt$variance == "empirical")
  # Delta is symmetric: (i, j) and (j, i) are one entry, and an entry asked
  # for twice is one hypothesis. Every row asked for is reported, but the
  # adjustment and the global test count each entry once (counting it on
  # each of its rows would enlarge the family, as when both triangles of
  # which(D != 0, arr.ind = TRUE) are given).
  p <- fit$p
  key <- pmin(entries[, 1], entries[, 2]) + p * (pmax(entries[, 1], entries[, 2]) - 1)
  first <- !duplicated(key)
  out$p.adj <- family_adjust(out$p.value, key, entries[, 1] == entries[, 2], opt$adjust)
  fm <- if (opt$variance == "gaussian" && length(res$var_ratio)) {
    fourth_moments(res$var_ratio, fit$n1, fit$n2, p)
  }
  if (!is.null(fm) && fm$misfit) warning(fm$message, call. = FALSE)
  # whether an edge's p-value and interval went through Hall's
  # transformation (unequal groups with the empirical variance), which the
  # printed variance line says
  off <- entries[, 1] != entries[, 2]
  hall <- opt$variance == "empirical" && length(res$skew) == nrow(entries) &&
    any(res$skew[off] != 0, na.rm = TRUE)
  structure(out, class = c("dtrace_debias", "data.frame"), level = level,
            lambda = fit$lambda[k], trunc = as.integer(trunc), theta = theta,
            variance = opt$variance, variance_reason = opt$reason,
            inverse = opt$inverse, adjust = opt$adjust, entries = ent$chosen,
            crossfit = if (cf) list(theta = fold_theta, folds = K),
            fourth_moments = fm, hall = hall,
            global = global_test(res, out$p.value[first], nboot, rows = nrow(entries)),
            scale = stats::setNames(effect_scale(fit), fit$vars), groups = fit$groups)
}

# p.adjust() over the distinct entries (key), the entries off the diagonal
# and those on it as two families: an edge of the differential network and
# a change of a variable's own conditional variance are different claims,
# and where many diagonal entries truly change, their small p-values would
# raise the BH threshold of the edges. Rows naming the same entry share its
# adjusted value.
family_adjust <- function(pval, key, diagonal, adjust) {
  first <- !duplicated(key)
  adj <- rep(NA_real_, length(pval))
  for (fam in c(FALSE, TRUE)) {
    take <- first & diagonal == fam
    if (any(take)) adj[take] <- stats::p.adjust(pval[take], method = adjust)
  }
  at <- which(first)
  adj[at[match(key, key[at])]]
}

# The table of debias(): one row per entry (with the variables' names when
# the fit has them), the estimate, the de-biased value, its standard error,
# the Wald interval at `level` and the two-sided p-value; a warning names
# the entries that get no interval. With the empirical variance each z is a
# studentised difference of two groups' means of terms: Student's t law
# with Welch's degrees of freedom (column df), as for the global test's
# margins, whose tails matter when the smaller group carries most of the
# variance; with the Gaussian one, whose standard error is not estimated
# from those terms, the normal law.
debias_table <- function(fit, D, entries, res, level, empirical = FALSE) {
  m <- nrow(entries)
  nu <- if (empirical && length(res$df) == m) res$df else Inf
  # (the edges only: see section Variance)
  skew <- if (empirical && length(res$skew) == m) res$skew * (entries[, 1] != entries[, 2]) else 0
  out <- data.frame(row = entries[, 1], col = entries[, 2])
  if (!is.null(fit$vars)) {
    out$var1 <- fit$vars[entries[, 1]]
    out$var2 <- fit$vars[entries[, 2]]
  }
  out$estimate <- D[entries]
  out$debiased <- res$debiased
  out$se <- res$se
  wald <- wald_columns(res$debiased, res$se, level, nu, skew)
  out$lower <- wald$lower
  out$upper <- wald$upper
  out$p.value <- wald$p.value
  if (empirical && length(res$df) == m) out$df <- res$df
  if (any(wald$bad)) {
    warning(sprintf("%d of %d entries have a de-biased value or standard error that is not finite, or a standard error of zero (%s): their intervals and p-values are NA",
                    sum(wald$bad), m,
                    paste(utils::head(sprintf("(%d, %d)", out$row[wald$bad], out$col[wald$bad]), 5),
                          collapse = ", ")), call. = FALSE)
  }
  out
}

# Wald intervals at `level` and two-sided p-values of de-biased values
# with standard errors `se`, from Student's t law with `nu` degrees of
# freedom (Inf or NA: the normal law). With `skew` (Hall's coefficients a,
# skew_coefficient(); 0 for none) the statistic (debiased - delta) / se is
# carried through Hall's cubic first: the p-value is that of
# |g(debiased / se)|, and the interval holds the delta whose |g| is within
# the t quantile c, [debiased - se g^-1(c), debiased - se g^-1(-c)]
# (g increasing), no longer symmetric about the de-biased value. A standard
# error that is zero or not finite (a degenerate variance) would give a
# zero-width interval and a p-value of 0 or NaN: those entries (`bad`) get
# NA instead, so that p.adjust() adjusts over the entries that have a
# p-value.
wald_columns <- function(debiased, se, level, nu = Inf, skew = 0) {
  bad <- !(is.finite(se) & se > 0 & is.finite(debiased))
  nu <- rep_len(nu, length(se))
  nu[is.na(nu)] <- Inf
  z <- stats::qt((1 + level) / 2, nu)
  lower <- debiased - z * se
  upper <- debiased + z * se
  p.value <- 2 * stats::pt(-abs(debiased) / se, nu)
  skew <- rep_len(skew, length(se))
  sk <- which(skew != 0 & !bad)
  if (length(sk)) {
    a <- skew[sk]
    lower[sk] <- debiased[sk] - se[sk] * hall_inverse(z[sk], a)
    upper[sk] <- debiased[sk] - se[sk] * hall_inverse(-z[sk], a)
    p.value[sk] <- 2 * stats::pt(-abs(hall_cubic(debiased[sk] / se[sk], a)), nu[sk])
  }
  lower[bad] <- upper[bad] <- p.value[bad] <- NA_real_
  list(lower = lower, upper = upper, p.value = p.value, bad = bad)
}

# The work of debias() once the entries and the precision estimates are
# known: the de-biasing runs on the fit's working scale s (the estimate
# there is Delta * outer(s, s), the covariances S / outer(s, s)), in blocks
# of entries through par_lapply(), and the estimate, de-biased value and
# standard error are mapped back to the data's units by dividing by
# s_i s_j. Returns the de-biased values and standard errors, the
# precision estimates used (data units) and, for the global test, the
# bootstrap maxima of |z|. With `fold_theta` (the precision estimates of the
# groups without each fold of the observations, crossfit_estimates()) the de-biasing is
# cross-fitted (R/crossfit.R); it then uses the exact inverse and the
# empirical variance.
#
# With the Kronecker form, no truncation and the fit's data at hand, the
# blocks read the data instead of the covariance matrices when those are
# not kept or have rank below p (n1 + n2 <= p): every form they need is then
# an inner product of n-vectors (see the compiled batch), and no p x p
# matrix is formed, neither the covariances nor the gradient, whose entries
# come from the data too. Otherwise they read the covariance matrices and
# the gradient, dense, with the estimate and the precision estimates sparse;
# the exact inverse works on dense copies.
debias_work <- function(fit, D, entries, theta, trunc, variance, nboot,
                        progress, bootstrap, inverse = "kronecker", fold_theta = NULL) {
  exact <- inverse == "exact"
  # (.subset2(): fit$S1 of a fit from the data forms the matrix on demand)
  from_data <- !exact && trunc == 0 && !is.null(fit$x1) && !is.null(fit$x2) &&
    (is.null(.subset2(fit, "S1")) || fit$n1 + fit$n2 <= fit$p)
  w <- debias_working_scale(fit, D, theta, covariances = !from_data, dense = exact,
                            fold_theta = fold_theta)
  G <- if (!from_data && is.null(fold_theta)) dtrace_grad(w$S1, w$S2, w$D)
  m <- nrow(entries)
  empirical <- variance == "empirical"
  # (with two observations in a group the scores' scale is zero: see
  # check_empirical_variance())
  boot <- !is.null(w$X1) && nboot > 0 && m > 0 && min(fit$n1, fit$n2) >= 3
  blocks <- entry_blocks(m, fit$n1 + fit$n2, if (boot) nboot else 0,
                         scored = empirical && !is.null(w$X1))
  # The exact inverse of the Hessian implied by the estimates, once per
  # call: in low rank with the empirical variance (the de-biased values of
  # all the call's entries at once, the factors that the blocks share), as
  # dense columns with the Gaussian one.
  lr <- if (!is.null(fold_theta)) {
    crossfit_setup(w, w$fold_theta, entries, blocks$blocks)
  } else if (exact && empirical && !is.null(w$X1)) lowrank_setup(w, G, entries, blocks$blocks)
  basis <- if (exact && is.null(lr)) exact_inverse_basis(w$Th1, w$Th2)
  E <- if (boot) bootstrap_weights(bootstrap, fit$n1, fit$n2, nboot)
  # seed = TRUE: the compiled routines enter R's random-number scope, which
  # touches .Random.seed, so every block gets its own stream.
  parts <- par_lapply(lapply(blocks$blocks, function(b) {
                        list(ent = entries[b, , drop = FALSE], deb = lr$debiased[b])
                      }),
                      "debias_block", Th1 = w$Th1, Th2 = w$Th2, S1 = w$S1, S2 = w$S2,
                      D = w$D, G = G, n1 = fit$n1, n2 = fit$n2, trunc = trunc,
                      X1 = w$X1, X2 = w$X2, E = E, bootstrap = bootstrap,
                      empirical = empirical, basis = basis, lowrank = lr$blocks,
                      seed = TRUE, local = m <= blocks$least, progress = progress,
                      label = "de-biased entries")
  back <- w$s[entries[, 1]] * w$s[entries[, 2]]
  part <- function(what) unlist(lapply(parts, `[[`, what), use.names = FALSE)
  maxima <- if (boot) do.call(pmax, lapply(parts, `[[`, "max"))
  zmax <- if (boot) max(part("zmax"))
  zeq <- if (boot) max(part("zeq"))
  list(debiased = if (m) part("debiased") / back else numeric(0),
       se = if (m) part("se") / back else numeric(0),
       df = part("df"), skew = part("skew"), var_ratio = part("ratio"),
       theta = theta, maxima = maxima, zmax = zmax, zeq = zeq,
       nboot = if (boot) nboot else 0L, bootstrap = bootstrap,
       unequal = fit$n1 != fit$n2)
}

# The inputs of the de-biasing on the fit's working scale s: the estimate
# D_ij s_i s_j and the precision estimates Theta_k,ij s_i s_j as sparse
# matrices with both triangles, the centred data divided by s when the fit
# kept them and, with `covariances`, the covariance matrices S_k / outer(s,
# s); with `dense`, the estimate and the precision estimates as dense
# matrices instead.
#
# A fit made without standardisation has scale 1, the data's units: there
# s is the square root of the covariances' unit (work_unit(), a power of
# two, 1 for variances near 1, from the variances alone), so that the
# covariances in large or small units do not overflow or vanish in the
# products of the de-biasing; the scaling is exact and changes no z-value.
debias_working_scale <- function(fit, D, theta, covariances = TRUE, dense = FALSE,
                                 fold_theta = NULL) {
  s <- unname(fit_scale(fit))
  if (!isTRUE(fit$standardize)) {
    v <- fit_variances(fit)
    s <- s * sqrt(unit_of(c(v[[1]], v[[2]]) / s^2))
  }
  scaled <- function(A) {
    A <- general_sparse(A)
    A@x <- A@x * (s[A@i + 1L] * s[rep(seq_len(ncol(A)), diff(A@p))])
    if (dense) as.matrix(A) else A
  }
  X1 <- X2 <- NULL
  if (!is.null(fit$x1) && !is.null(fit$x2)) {
    X1 <- fit$x1 / rep(s, each = nrow(fit$x1))
    X2 <- fit$x2 / rep(s, each = nrow(fit$x2))
  }
  S1 <- S2 <- NULL
  if (covariances) {
    # (formed from the data, once, by a fit that does not keep them)
    ss <- outer(s, s)
    S1 <- unname(fit$S1) / ss
    S2 <- unname(fit$S2) / ss
  }
  list(s = s, S1 = S1, S2 = S2, D = scaled(D),
       Th1 = if (!is.null(theta)) scaled(theta[[1]]),
       Th2 = if (!is.null(theta)) scaled(theta[[2]]), X1 = X1, X2 = X2,
       fold_theta = lapply(fold_theta, function(th) lapply(th, scaled)))
}
