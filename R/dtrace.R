# The D-trace estimator of Delta = Theta2 - Theta1 along a decreasing
# lambda path: dtrace(), the checked problem it solves and the fit object
# it returns.

#' Differential network by the penalised D-trace loss
#'
#' Estimates the difference \eqn{\Delta = \Theta_2 - \Theta_1}{Delta = Theta2 - Theta1}
#' between the precision matrices (inverse covariance matrices) of two groups
#' of the same p variables, along a decreasing path of penalties, and selects
#' the penalty at which the estimated false discovery rate of the edges is at
#' most \code{fdr}.
#'
#' @section The estimator:
#' With \eqn{S_1, S_2}{S1, S2} the two sample covariance matrices, the estimate at
#' \eqn{\lambda}{lambda} minimises over symmetric \eqn{\Delta}{Delta}
#' \deqn{L(\Delta) + \lambda \|\Delta\|_1, \qquad
#'   L(\Delta) = \frac12 \langle \Delta, S_2 \Delta S_1 \rangle -
#'   \langle S_1 - S_2, \Delta \rangle,}{L(Delta) + lambda ||Delta||_1,
#'   L(Delta) = 1/2 <Delta, S2 Delta S1> - <S1 - S2, Delta>,}
#' where \eqn{\langle A, B\rangle = \sum_{ij} a_{ij} b_{ij}}{<A, B> = sum_ij a_ij b_ij} and
#' \eqn{\|\Delta\|_1}{||Delta||_1} sums the absolute values of all entries, the diagonal
#' included. The gradient of \eqn{L}{L} vanishes at \eqn{\Delta = \Sigma_2^{-1} -
#' \Sigma_1^{-1}}{Delta = Sigma2^-1 - Sigma1^-1} when \eqn{S_k = \Sigma_k}{S_k = Sigma_k}, so no precision matrix is
#' estimated on the way (Zhang and Zou, 2014; Yuan et al., 2017).
#'
#' With \code{solver = "admm"} the compiled solver runs a three-block ADMM
#' on two copies of the loss,
#' \eqn{f_1(\Delta_1) + f_2(\Delta_2) + \lambda_A \|\Delta\|_1}{f1(D1) + f2(D2) + lambdaA ||D||_1}
#' with \eqn{f_1(X) = \frac12\langle X, S_2 X S_1\rangle - \langle S_1 - S_2, X\rangle}{f1(X) = <X, S2 X S1>/2 - <S1 - S2, X>}
#' and \eqn{f_2}{f2} the same with \eqn{S_1}{S1} and \eqn{S_2}{S2} exchanged; both equal
#' \eqn{L}{L} on symmetric matrices, so the solver is run with
#' \eqn{\lambda_A = 2\lambda}{lambdaA = 2 lambda}. Each sweep solves \eqn{S_2 X S_1 + 2\rho X = R}{S2 X S1 + 2 rho X = R}
#' exactly through the eigendecompositions \eqn{S_2 = U\,\mathrm{diag}(d)\,U^\top}{S2 = U diag(d) U'}
#' and \eqn{S_1 = V\,\mathrm{diag}(e)\,V^\top}{S1 = V diag(e) V'}: \eqn{X = U[(U^\top R V) \circ C_1]V^\top}{X = U ((U' R V) * C1) V' (* elementwise)}
#' with \eqn{C_1[i, j] = 1/(d_i e_j + 2\rho)}{C1[i, j] = 1/(d_i e_j + 2 rho)}, and the second subproblem with
#' \eqn{C_2 = C_1^\top}{C2 = C1'}. The path runs from the largest penalty down and each
#' fit starts from the previous estimate (warm start). Both covariance
#' matrices are divided by the mean of their diagonals before solving (the
#' estimate and the penalties are mapped back), so that the ADMM parameter
#' \code{rho} works on the same scale whatever the units of the data.
#'
#' \code{lambda_max = max |S1 - S2|} (over all entries, on the working
#' scale, see below) is the smallest penalty whose estimate is zero: at
#' \eqn{\Delta = 0}{Delta = 0} the gradient of \eqn{L}{L} is \eqn{S_2 - S_1}{S2 - S1}. With
#' \code{penalize.diagonal = FALSE} it is the smallest penalty whose
#' estimate is diagonal. Two groups whose covariance matrices are equal
#' have \code{lambda_max = 0}: the estimate is zero at every penalty, and
#' without \code{lambda} there is no path to draw (an error says so). So
#' are two groups whose covariance matrices differ by no more than the
#' rounding errors of computing them (for example the rows of one group
#' permuted to give the other: the same sums in another order differ by
#' about 1e-16): a bound of those errors from the sample sizes and the
#' largest absolute values of the data decides, and the estimate at any
#' \code{lambda} is then zero, as for equal matrices, rather than
#' rounding noise fitted at penalties of its own size.
#'
#' The ADMM stops when the relative changes of both copies and their
#' relative gap fall below \code{eps}, or after 10000 sweeps (a warning
#' says when an estimate is then still far from optimal).
#'
#' The default solver (\code{solver = "cd"}) minimises the same objective
#' by coordinate descent over symmetric pairs \eqn{(i, j), (j, i)}{(i, j), (j, i)}, each
#' move an exact soft-threshold step, along the whole path in one compiled
#' call. It keeps \eqn{S_2\Delta}{S2 Delta} and \eqn{S_1\Delta}{S1 Delta} up to date, whose columns are zero
#' wherever \eqn{\Delta}{Delta} has none, so a move costs \eqn{O(p)}{O(p)} plus the size
#' of the support and the cost of the path follows the size of the estimate
#' rather than \eqn{p^3}{p^3}. Only entries that pass a strong-rule screen are
#' visited, and at every penalty the full gradient is checked over all
#' entries; entries that violate their optimality condition are added and
#' the sweeps resume, so the screen never changes the result. Sweeps stop
#' when the largest violation of the optimality conditions falls below
#' \code{eps} times \eqn{\lambda}{lambda}. Where the estimate becomes dense
#' a coordinate sweep costs more than a dense one, and where both
#' covariance matrices are singular the loss is flat in many directions and
#' coordinate descent can crawl: a penalty whose work exceeds that of about
#' 25 dense ADMM sweeps, or that needs more than 2000 coordinate sweeps,
#' ends the coordinate descent, and the rest of the path is computed by a
#' two-block ADMM started from the last estimate, with its multipliers and
#' parameter carried from one penalty to the next and the same stopping rule
#' (\code{eps} on the optimality conditions); \code{fit$work$method} says
#' which method produced each penalty. Both compiled paths poll for
#' interrupts (Ctrl-C stops them within about a second); the ADMM of
#' \code{solver = "admm"} does so only between penalties. The returned
#' \code{kkt} measures how far each estimate is from optimal: the largest
#' violation of the subgradient conditions \eqn{\nabla L(\hat\Delta)_{ij} =
#' -\lambda\,\mathrm{sign}(\hat\Delta_{ij})}{grad L(Delta.hat)_ij = -lambda sign(Delta.hat_ij)} (nonzero entries) and
#' \eqn{|\nabla L(\hat\Delta)_{ij}| \le \lambda}{|grad L(Delta.hat)_ij| <= lambda} (zero entries), divided
#' by \eqn{\lambda}{lambda}. (How the compiled kernels use the processor and
#' the BLAS, and the environment variables that change it, are described
#' in \code{news(package = "mavrek")}; they change the results by rounding
#' only.)
#'
#' @section Scale of the variables:
#' One penalty for all entries makes the lasso estimate depend on the units
#' of each variable: a variable measured in small units has large precision
#' entries, which the penalty hardly touches, while the entries of a
#' variable in large units are shrunk to zero. With \code{standardize = TRUE}
#' (the default, as in \pkg{glmnet} and \pkg{huge}) both groups are divided
#' by one common scale, the pooled within-group standard deviations
#' \deqn{s_j = \sqrt{\{(n_1 - 1) S^{(1)}_{jj} + (n_2 - 1) S^{(2)}_{jj}\}/(n_1 + n_2 - 2)},}{s_j = sqrt(((n1 - 1) S1[j, j] + (n2 - 1) S2[j, j]) / (n1 + n2 - 2)),}
#' and the estimator is run on the working-scale covariance matrices
#' \eqn{S_k / (s s^\top)}{S_k / outer(s, s)}. Their difference of precision
#' matrices is \eqn{D\Delta D}{D Delta D} with \eqn{D = \mathrm{diag}(s)}{D = diag(s)}: it
#' has the support of \eqn{\Delta}{Delta}, and the working-scale estimate
#' \eqn{\hat\Delta_w}{Delta_w} is mapped back to the units of the data as
#' \eqn{\hat\Delta = D^{-1}\hat\Delta_w D^{-1}}{Delta = Delta_w / outer(s, s)}.
#' The path, [coef.dtrace()], [predict.dtrace()] and [debias()] report
#' estimates in the units of the data; \code{lambda}, \code{lambda_max} and
#' \code{kkt} stay on the working scale (as in \pkg{glmnet}), so the same
#' penalty means the same thing whatever the units. Rescaling a variable by
#' a constant in both groups then leaves the support, the selection and
#' the z-values of [debias()] unchanged. The scales are returned in
#' \code{scale}. With \code{standardize = FALSE} the data are used as
#' they are (all scales 1): use it when the variables share meaningful
#' units and their variances should weigh in the penalty.
#'
#' The covariance matrices and the estimates are kept in the units of the
#' data, where \eqn{\Delta}{Delta} has the scale of one over a variance, in
#' double precision: variables whose standard deviation (in either group)
#' lies outside about \eqn{3 \times 10^{-151}}{3e-151} to
#' \eqn{3 \times 10^{150}}{3e150} are refused with an error that names them
#' and their scale (rescale such data; a standardised fit's graph and
#' z-values do not depend on it). Inside that range any scale fits, with the
#' same graph, selection and z-values as the data rescaled to unit variance:
#' the covariance matrices are formed from the data rescaled by powers of
#' two, which is exact, so that no square overflows or vanishes on the way.
#' Without standardisation the variables' standard deviations must also lie
#' within a factor of about \eqn{10^{72}}{1e72} of the middle (on the log
#' scale) of their range.
#'
#' Standardising each group by its own standard deviations (correlation
#' matrices) is not offered: it estimates the difference of the precision
#' matrices of the standardised variables, whose support differs from that
#' of \eqn{\Delta}{Delta} whenever a variance differs between the groups.
#'
#' @section The diagonal:
#' By default the penalty applies to every entry, the diagonal included.
#' \code{penalize.diagonal = FALSE} leaves the diagonal unpenalised (as
#' \code{penalize.diagonal} of \pkg{glasso}): the diagonal of the estimate
#' is then not shrunk, which suits analyses where changes in the
#' conditional variances are expected and of interest, or where a shrunk
#' diagonal would bias the off-diagonal entries. Keep the default when the
#' differential network is the target and most variables are expected to
#' keep their conditional variance: it then keeps a sparse diagonal too.
#'
#' @section Fewer observations than variables:
#' When a group has no more observations than variables its covariance
#' matrix is singular, and the loss is flat along many directions. When the
#' two groups together have few observations for their p variables, the
#' difference \eqn{S_1 - S_2}{S1 - S2} is not orthogonal to those
#' directions, and below some penalty the penalised loss has no finite
#' minimum at all: along some \eqn{U}{U} with
#' \eqn{\langle U, S_2 U S_1\rangle = 0}{<U, S2 U S1> = 0} it falls
#' without bound. Well above that penalty the estimates already fill with
#' noise: the sampling differences between the two covariance matrices are
#' of the order of \eqn{\sqrt{2\log p\,(1/n_1 + 1/n_2)}}{sqrt(2 log(p)
#' (1/n1 + 1/n2))} on the standardised scale.
#'
#' The default path therefore ends at the larger of
#' \code{0.25 * lambda_max} and 0.9 times that noise level (times the mean
#' pooled variance when \code{standardize = FALSE}). In simulations (chain,
#' hub and random graphs; p = 100 and 300; 50 or 100 observations per group,
#' equal and unequal; Gaussian and multivariate t data with 5 degrees of
#' freedom) the information criterion never chose a penalty below 1.08
#' times the noise level, and cross-validation none below 0.92 times it;
#' the estimated false discovery rate cannot be met there either (at 0.9
#' times the level it counts about \eqn{p^2\,\Phi(-0.9\sqrt{2\log p})}{p^2
#' Phi(-0.9 sqrt(2 log p))} false edges, hundreds at p = 1000).
#' If a penalty of the default path nevertheless shows no finite minimum
#' or cannot be solved within its budget, the path ends before it; the
#' penalty is recorded in \code{fit$path_end}. A path you ask for with
#' \code{lambda} or \code{lambda.min.ratio} is computed as asked, with a
#' warning that names each penalty without a finite minimum; such a
#' penalty is detected early (its iterates grow while the quadratic part
#' of the loss stays far below the linear part, which at a minimum are
#' equal), reported with the iterate where that was seen and status
#' \code{"unbounded"} in \code{fit$work}, and is never selected (its
#' criterion is \code{NA}).
#'
#' From data with \code{n1 + n2 <= p} (every entry penalised, the default
#' solver), the path never forms the covariance matrices: the gradient is
#' \eqn{Z^\top K Z}{Z' K Z} with \eqn{Z}{Z} the centred data of both groups
#' stacked and \eqn{K}{K} a small \eqn{(n_1 + n_2)}{(n1 + n2)}-square
#' matrix, so a check of the optimality conditions over all entries costs
#' \eqn{(n_1 + n_2) p^2 / 2}{(n1 + n2) p^2 / 2} operations and its memory is
#' that of the data; the coordinate moves work on the covariances of the
#' variables in the working set only, computed from the data as they join
#' it (\code{fit$work$method} is \code{"lowrank"}, \code{fit$work$vars}
#' the size of that set). It is the same objective, solved to the same
#' tolerance. The default selection by the estimated false discovery rate
#' (below) works on the data too, pair by pair, so the fit keeps the
#' centred data and forms \code{fit$S1}, \code{fit$S2} only when they are
#' first asked for (by [debias()], say). The work of one penalty's moves is bounded by
#' that of ten checks of the optimality conditions (and a small constant),
#' and the memory of the working set's blocks by 4 GiB and half of the
#' memory available; a penalty past either bound ends the default path.
#'
#' A fit that cannot fit in memory is refused at once (before any p x p
#' matrix is allocated) with an error that gives the memory needed and what
#' to do. The count, beyond the input (the memory available, the kernel's
#' \code{MemAvailable}, already excludes it), is that of the route:
#' \itemize{
#'   \item where the covariance matrices are formed (covariance input, or
#'   data with \code{n1 + n2 > p}): 6 p x p matrices, of which 4 are held
#'   at once (the two covariance matrices and the solvers' scaled copies
#'   of them; given covariance matrices that are symmetric bit for bit are
#'   used as they are, without a copy) and 2 stand for the temporaries made
#'   before the scaled copies (the positive semi-definiteness check works
#'   in one p x p copy; forming a covariance matrix from the data, in one
#'   temporary); from the data also 4 copies of the data. Coordinate
#'   descent adds 4 p r values for the r variables with a nonzero entry in
#'   its estimate, which the count leaves out. Where coordinate descent
#'   hands the path to the ADMM, the ADMM's 7 p x p arrays and its start
#'   (8 p x p matrices) are allocated only if they fit in the memory then
#'   available: otherwise the path ends before that penalty
#'   (\code{fit$path_end} has status \code{"memory"}; a path asked for with
#'   \code{lambda} or \code{lambda.min.ratio} ends there with a warning).
#'   \item on the path from the data (\code{n1 + n2 <= p}): 8 copies of the
#'   data, the blocks of a working set of \code{min(p, 1000)} variables
#'   (48 bytes per pair of them) and the criterion's weights, p(p + 1)/2
#'   values, where they and the copies of the data take at most half the
#'   memory available; otherwise the weights are not kept but computed in each check of the
#'   optimality conditions from the data (the same weights, the same fit
#'   bit for bit, each check twice the products).
#' }
#' The option \code{mavrek.memory} (bytes) takes the place of the memory
#' available, to try the limits.
#'
#' @section Selection of the penalty:
#' A fit carries three selections where they apply (\code{fit$selected});
#' \code{coef()}, \code{predict()}, \code{summary()}, \code{plot()} and
#' [debias()] use the fit's own (\code{fit$method}) unless given another by
#' name: \code{s = "fdr"}, \code{"ic"} or \code{"cv"}.
#'
#' \strong{The estimated false discovery rate} (\code{"fdr"}, the default of
#' [dtrace()]). An entry whose true difference is zero enters the lasso
#' estimate at \eqn{\lambda}{lambda} when the gradient of the loss there
#' reaches \eqn{\lambda}{lambda}. To first order in the sampling errors of
#' \eqn{S_1, S_2}{S1, S2}, that gradient is a linear form in them, whose
#' variance \eqn{v_{ij}}{v_ij} is computed at the estimate itself (at
#' \eqn{\hat\Delta = 0}{Delta.hat = 0} it is \eqn{\sigma^2_{ij}}{sigma_ij^2}
#' below) from the Gaussian fourth moments, multiplied by
#' \eqn{r_{ij}}{r_ij}, the ratio of the observations' own fourth moments to
#' the Gaussian ones in the variance of \eqn{(S_1 - S_2)_{ij}}{(S1 - S2)_ij}
#' (1 for a fit from covariance matrices). Then
#' \deqn{F(\lambda) = \sum_{i < j} 2\,\Phi\bigl(-\lambda / \sqrt{r_{ij} v_{ij}}\bigr)}{F(lambda) = sum over i < j of 2 Phi(-lambda / sqrt(r_ij v_ij))}
#' estimates the number of false edges of the estimate at
#' \eqn{\lambda}{lambda} (\code{fit$nfalse}; \code{fit$edges} counts its
#' edges, the nonzero entries above the diagonal), and the selection is the
#' smallest penalty of the path at which \eqn{F(\lambda)}{F(lambda)} is at
#' most \code{fdr} times the number of edges: the step-up rule of Benjamini
#' and Hochberg, along the path. Where no penalty qualifies the selection
#' is the first penalty (at \code{lambda_max}, the empty graph), and
#' \code{print()} gives the lowest estimated rate of the path. \eqn{F}{F}
#' counts the noise of the gradient only; the shrinkage of large changes
#' also pushes the gradient of their neighbours towards the penalty, so
#' where large changes meet hubs the realised proportion of false edges can
#' exceed \code{fdr}, and elsewhere it is below it. A larger \code{fdr} keeps
#' more edges and more false ones. Because \eqn{r_{ij}}{r_ij} follows the
#' data, the rule does not mistake heavy tails for changes; the information
#' criterion and cross-validation do.
#'
#' \strong{The information criterion} (\code{"ic"}). The D-trace loss is not
#' a likelihood, so the criterion is built on its estimating equation. Let
#' \eqn{R = \nabla L(\hat\Delta_\lambda) = \frac12(S_1\hat\Delta S_2 +
#' S_2\hat\Delta S_1) - (S_1 - S_2)}{R = grad L(Delta.hat_lambda) = (S1 Delta.hat S2 + S2 Delta.hat S1)/2 - (S1 - S2)} and let
#' \eqn{\sigma^2_{ij} = (s^{(1)2}_{ij} + s^{(1)}_{ii}s^{(1)}_{jj})/n_1 +
#' (s^{(2)2}_{ij} + s^{(2)}_{ii}s^{(2)}_{jj})/n_2}{sigma_ij^2 = (s1_ij^2 + s1_ii s1_jj)/n1 + (s2_ij^2 + s2_ii s2_jj)/n2} be the Gaussian variance of
#' \eqn{(S_1 - S_2)_{ij}}{(S1 - S2)_ij}. Then
#' \deqn{\mathrm{IC}(\lambda) = \sum_{i \le j} R_{ij}^2/\sigma^2_{ij} +
#'   \mathrm{df}_\lambda\,(\log N + 4\gamma\log p),}{IC(lambda) =
#'   sum over i <= j of R_ij^2 / sigma_ij^2 + df (log N + 4 gamma log p),}
#' with \eqn{N = n_1 + n_2}{N = n1 + n2} and \eqn{\mathrm{df}_\lambda}{df_lambda} the number of nonzero
#' entries of \eqn{\hat\Delta_\lambda}{Delta.hat_lambda} on and above the diagonal: a
#' standardised residual sum of squares of the estimating equation plus the
#' penalty of the extended BIC (\eqn{\gamma = 0}{gamma = 0} gives a BIC). It is
#' computed on the working scale; the criterion of an estimate does not
#' change when the variables are rescaled. Its residual is that of a shrunk
#' estimate, weighed by variances that hold at \eqn{\Delta = 0}{Delta = 0}
#' for Gaussian data: where many large changes are shrunk it keeps adding
#' false edges, where many changes are weak (a hub losing several edges) it
#' may select the empty graph, and on heavy-tailed data it keeps many false
#' edges, up to the end of the path.
#'
#' \strong{Cross-validation} (\code{"cv"}, [cv_dtrace()]) chooses the
#' penalty whose estimates predict the held-out loss best: a good estimate
#' of \eqn{\Delta}{Delta} as a whole, not a graph with few false edges. Its
#' minimum (\code{rule = "min"}) keeps many false edges; the
#' one-standard-error rule (\code{rule = "1se"}, its default) fewer, still
#' more than the default selection.
#'
#' \strong{Which to use.} For the network (which edges differ), the default
#' selection, with \code{fdr} set to the proportion of false edges you can
#' accept; for claims about single edges, [diffnet()] (de-biased values of
#' every entry, with p-values adjusted over the edges). The information
#' criterion and cross-validation are there to compare with, and
#' cross-validation for an estimate of \eqn{\Delta}{Delta} that predicts
#' well. When the selections disagree by an order of magnitude, or one of
#' them lands at the end of the path, \code{print()} says so.
#'
#' @section One data set and a group:
#' Expression data usually come as one matrix with a label per sample.
#' \code{dtrace(x, group = g)} splits the observations of \code{x} by
#' \code{g} and gives the fit of \code{dtrace(x[g == a, ], x[g == b, ])}
#' (the same estimates), \code{a} being the first level of \code{g}
#' (group 1) and \code{b} the second (group 2), so that
#' \eqn{\Delta = \Theta_b - \Theta_a}{Delta = Theta_b - Theta_a}. For a factor its levels decide the
#' order (unused levels are dropped); other vectors are ordered as by
#' [factor()]: to make healthy tissue group 1 write
#' \code{group = factor(g, levels = c("healthy", "cancer"))}. \code{x} is a
#' numeric matrix or data frame with observations in rows (with a data
#' frame, \code{group} may name one of its columns), or a
#' \code{SummarizedExperiment} of \pkg{SummarizedExperiment}, whose features
#' (rows) are the variables and whose samples (columns) the observations;
#' \code{group} is then the name of a column of its \code{colData()} or a
#' vector over its samples, and \code{assay} picks the assay (the first by
#' default). \code{group} is only ever taken by name: the second
#' positional argument is always \code{x2}, the second group, and a label
#' vector given there is refused. Without \code{group} the call is
#' \code{dtrace(x1, x2)} (two data matrices) or \code{dtrace(S1, S2, n = )}
#' (two covariance matrices) as before. The labels are kept in
#' \code{fit$groups} and printed.
#'
#' @section Missing values:
#' Missing values (\code{NA}) in data matrices are used as
#' [stats::cor()] uses them, by \code{use}:
#' \describe{
#'   \item{\code{"all.obs"} (the default)}{they are refused, with an error
#'     that counts them.}
#'   \item{\code{"complete.obs"}}{each group keeps its observations with no
#'     missing value; \code{n1} and \code{n2} are the numbers kept, and
#'     everything else (the criterion, cross-validation, both variances of
#'     [debias()] and its global test) is that of the complete
#'     observations, exact for data missing completely at random, at the
#'     price of the observations dropped.}
#'   \item{\code{"pairwise.complete.obs"}}{each covariance is computed from
#'     the observations where both of its variables are present (as
#'     \code{cov(x, use = "pairwise.complete.obs")}), which keeps more of
#'     the data when the missing values are scattered. The covariance
#'     matrices then rest on different observations entry by entry: a
#'     single sample size per group is needed by the information criterion
#'     and the standard errors of [debias()], and the smallest number of
#'     observations behind any covariance is used, so that the standard
#'     errors are those of the least observed pair (conservative for the
#'     others). The observations are not kept: [debias()] has only the
#'     Gaussian variance and its global test the Bonferroni bound, and
#'     [cv_dtrace()] refuses this choice. A pairwise-complete covariance
#'     matrix need not be positive semi-definite, and with an indefinite one
#'     the D-trace loss is unbounded below: such a matrix is replaced by the
#'     nearest positive definite matrix with the same variances whose
#'     correlation matrix has no eigenvalue below 1\% of its largest
#'     (Higham's projection, [Matrix::nearPD()]; the margin keeps the loss
#'     from being nearly flat, where the solvers would crawl), with a
#'     warning that says how far it moved. With fewer observations than
#'     variables it usually is indefinite; prefer \code{"complete.obs"}
#'     when few observations have missing values.}
#' }
#' Missing values are counted in \code{fit$missing} and printed. Infinite
#' values are always refused.
#'
#' @param x1,x2 The two groups: data matrices (or data frames of numeric
#'   columns, or matrices of the \pkg{Matrix} package, sparse or dense) with
#'   observations in rows and the same p variables in columns, or, when
#'   \code{n} is given, their p x p covariance matrices. With \code{group},
#'   \code{x1} is the one data set of both groups (a matrix, a data frame or
#'   a \code{SummarizedExperiment}) and \code{x2} is not given.
#' @param group Labels of the observations of \code{x1} that split it into
#'   the two groups: a factor or vector with two distinct values (the first
#'   level is group 1), or the name of a column of the data frame
#'   \code{x1} or of the \code{colData()} of a \code{SummarizedExperiment}
#'   (section One data set and a group). Only by name.
#' @param use How missing values in data matrices are used:
#'   \code{"all.obs"} (refused), \code{"complete.obs"} or
#'   \code{"pairwise.complete.obs"} (section Missing values).
#' @param assay With a \code{SummarizedExperiment}: the name or number of
#'   the assay to use (the first by default).
#' @param n \code{NULL} for data matrices; otherwise the two sample sizes
#'   \code{c(n1, n2)} that go with covariance matrices \code{x1}, \code{x2},
#'   which must be symmetric and positive semi-definite (checked by a
#'   pivoted Cholesky factorisation, to within about 1e-8 of the largest
#'   variance: matrices computed from data pass, rounding included).
#' @param lambda Optional vector of penalties (positive, on the working
#'   scale), at most 10000 of them; sorted decreasingly.
#' @param nlambda Number of penalties of the default path, from 1 to 10000:
#'   the memory and the work of a path grow with each penalty, and
#'   neighbouring penalties of a longer path (0.023\% apart from
#'   \code{lambda_max} down to a tenth of it) cannot be told apart by any
#'   selection.
#' @param lambda.min.ratio Smallest penalty of the default path as a fraction
#'   of \code{lambda_max}, in (0, 1) (1 only with \code{nlambda = 1}); the
#'   path is evenly spaced on the log scale. By default 0.1 when both groups
#'   have more observations than variables (the default of \pkg{huge});
#'   otherwise 0.25, or higher: see the section on fewer observations than
#'   variables. A ratio you give is used as given. When a selection lands at
#'   the end of the path (\code{print()} says so), ask for a longer one.
#' @param standardize \code{TRUE} to fit on the scale of the pooled
#'   within-group standard deviations and report the estimates in the units
#'   of the data (see the section on scale), \code{FALSE} to fit on the data
#'   as they are.
#' @param penalize.diagonal \code{TRUE} to penalise the diagonal of
#'   \eqn{\Delta}{Delta} like the other entries, \code{FALSE} to leave it free.
#' @param rho ADMM penalty parameter, a whole number >= 1 (the solver reads it
#'   as an integer), applied to the rescaled covariance matrices.
#' @param eps Convergence tolerance of the solver: for \code{"cd"} the
#'   largest violation of the optimality conditions relative to
#'   \eqn{\lambda}{lambda}, for \code{"admm"} the relative changes; a number in (0, 1].
#' @param gamma Constant of the extended-BIC penalty of the information
#'   criterion, \code{>= 0}.
#' @param fdr The estimated false discovery rate of the edges at which the
#'   default selection stops, in (0, 1); see the section on the selection.
#' @param progress Signal progress along the path through \pkg{progressr}
#'   (\code{FALSE}: signal nothing). It is shown only where the user has
#'   asked for it, with \code{progressr::with_progress()} or
#'   \code{progressr::handlers(global = TRUE)}, so a non-interactive
#'   session stays silent by default; see [cv_dtrace()] for an example.
#'   The compiled paths signal once per penalty, as they solve it.
#' @param solver \code{"cd"} (coordinate descent, the default) or
#'   \code{"admm"} (the ADMM of earlier versions, which penalises the
#'   diagonal); both minimise the same objective.
#' @return An object of class \code{"dtrace"}: a list with \code{lambda}
#'   (decreasing), \code{path} (the estimates, in the units of the data: a
#'   list with one sparse symmetric p x p matrix of class
#'   \code{"dgCMatrix"} of package \pkg{Matrix} per penalty; [coef.dtrace()]
#'   gives them as ordinary matrices),
#'   \code{df}, \code{ic}, \code{kkt} (one value per penalty),
#'   \code{nfalse} (the estimated number of false edges of each estimate)
#'   and \code{edges} (its number of edges), \code{selected} (indices of the
#'   selected penalties: \code{fdr} and \code{ic}), \code{method} (the
#'   default selection, \code{"fdr"}), \code{fdr}, \code{lambda_max}, the covariance
#'   matrices \code{S1}, \code{S2} (in the units of the data), the sample
#'   sizes \code{n1}, \code{n2}, \code{scale} (the common scale of the
#'   variables, all ones without standardisation), the data centred at their
#'   column means \code{x1}, \code{x2} (in the units of the data, for the
#'   empirical variance of [debias()]; \code{NULL} when the fit was made from
#'   covariance matrices; they take as much memory as the data), an
#'   environment \code{cache} where [debias()] keeps the precision estimates
#'   it tunes, \code{groups} (the labels of the two groups of a split by
#'   \code{group}, else \code{NULL}), \code{missing} (what was done with
#'   missing values, else \code{NULL}), and the settings. See [coef.dtrace()], [summary.dtrace()], [plot.dtrace()],
#'   [debias()].
#' @references
#' Zhang, T. and Zou, H. (2014). Sparse precision matrix estimation via lasso
#' penalized D-trace loss. \emph{Biometrika}, 101, 103-120.
#'
#' Yuan, H., Xi, R., Chen, C. and Deng, M. (2017). Differential network
#' analysis via lasso penalized D-trace loss. \emph{Biometrika}, 104, 755-770.
#'
#' Benjamini, Y. and Hochberg, Y. (1995). Controlling the false discovery
#' rate: a practical and powerful approach to multiple testing.
#' \emph{Journal of the Royal Statistical Society B}, 57, 289-300. (The
#' step-up rule of the default selection.)
#'
#' Chen, J. and Chen, Z. (2008). Extended Bayesian information criteria for
#' model selection with large model spaces. \emph{Biometrika}, 95, 759-771.
#' (The extended-BIC penalty \eqn{\gamma}{gamma} of the information
#' criterion.)
#' @seealso [cv_dtrace()] for cross-validation, [debias()] for confidence
#'   intervals, [sim_diffnet()] for example data.
#' @examples
#' set.seed(1)
#' sim <- sim_diffnet(p = 10, n1 = 200, n2 = 200)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 10)
#' fit
#' round(coef(fit), 2)
#' # the same fit from covariance matrices and sample sizes
#' fit2 <- dtrace(cov(sim$x1), cov(sim$x2), n = c(200, 200), nlambda = 10)
#' all.equal(coef(fit), coef(fit2))
#' @export
dtrace <- function(x1, x2, n = NULL, lambda = NULL, nlambda = 30,
                   lambda.min.ratio = NULL, standardize = TRUE,
                   penalize.diagonal = TRUE, rho = 1, eps = 1e-6,
                   gamma = 0.5, progress = TRUE, solver = c("cd", "admm"),
                   fdr = 0.1, group = NULL,
                   use = c("all.obs", "complete.obs", "pairwise.complete.obs"),
                   assay = NULL) {
  ecall <- sys.call()
  inp <- split_input(x1, if (!missing(x2)) x2, missing(x2), n, group, assay, ecall)
  prob <- dtrace_problem(inp$x1, inp$x2, n, lambda, nlambda, lambda.min.ratio,
                         standardize, penalize.diagonal, rho, eps, gamma,
                         progress, solver, fdr = fdr, call = ecall, use = use,
                         labels = inp$labels, lowrank = TRUE)
  set <- prob$set
  step <- if (set$progress) {
    progressr::progressor(length(set$lambda), message = "D-trace path")
  }
  if (!is.null(prob$lr)) {
    path <- lowrank_path_fit(prob$lr, set$lambda, set$eps, step,
                             stop_at_failure = prob$default_path)
    cut <- path_end(path, set$lambda, prob$default_path)
    prob$set$lambda <- cut$lambda
    # the factors and the criterion's packed weights (half a p x p matrix,
    # where they are kept) are the path's alone
    prob$lr <- NULL
    return(dtrace_result(prob, cut$path, match.call()))
  }
  # (the criterion's weights are computed by the compiled path from the
  # covariances and the sample sizes, entry by entry)
  icw <- if (set$solver == "cd") c(prob$g$n1, prob$g$n2)
  path <- fit_path_scaled(prob$A$A1, prob$A$A2, prob$A$s, set$lambda, set$rho,
                          set$eps, step, set$solver, set$penalize.diagonal, icw,
                          memory_end = TRUE)
  # the solvers' copies of the covariance matrices are the path's alone
  prob$A <- NULL
  prob$set$lambda <- memory_cut(path, set$lambda, prob$default_path, ecall)
  dtrace_result(prob, path, match.call())
}

# The penalties of a dense path that ended where the ADMM's hand-off could
# not fit in memory (cd_path_fit()): those solved, with a warning unless
# the path is the default one (whose end is recorded in fit$path_end); an
# error when none was solved.
memory_cut <- function(path, lambda, default, call) {
  done <- length(path$path)
  if (done == length(lambda)) return(lambda)
  e <- path$end
  msg <- sprintf("the ADMM that takes over from coordinate descent at lambda = %.4g needs about %s of memory, more than the %s available",
                 e$lambda, format_bytes(e$need), format_bytes(e$available))
  if (done == 0L) {
    abort(sprintf("%s: give larger penalties or fewer variables", msg), call)
  }
  if (!default) {
    warning(sprintf("%s: the path ends after %d of %d penalties", msg, done,
                    length(lambda)), call. = FALSE)
  }
  lambda[seq_len(done)]
}

# The checked problem of a call of dtrace(): the two groups (their
# covariance matrices), the settings, the working scale with the
# covariance matrices on it (`w`) and the penalties of the path. Shared
# with cv_dtrace(), whose arguments in `...` are those of dtrace().
dtrace_problem <- function(x1, x2, n = NULL, lambda = NULL, nlambda = 30,
                           lambda.min.ratio = NULL, standardize = TRUE,
                           penalize.diagonal = TRUE, rho = 1, eps = 1e-6,
                           gamma = 0.5, progress = TRUE,
                           solver = c("cd", "admm"), fdr = 0.1, call,
                           use = "all.obs", labels = NULL, lowrank = FALSE) {
  solver <- check_choice(solver, c("cd", "admm"), "solver", call)
  use <- check_choice(use, use_choices, "use", call)
  # the path from the data needs complete data (missing values go through
  # the covariance matrices that `use` defines)
  lr_route <- lowrank && is.null(n) && !is.null(dim(x1)) && !is.null(dim(x2)) &&
    !anyNA(x1) && !anyNA(x2) && lowrank_route(x1, x2, n, penalize.diagonal, solver)
  mem <- check_memory(x1, x2, n, lr_route, call)
  g <- prepare_groups(x1, x2, n, call, use, labels, form_cov = !lr_route)
  default_ratio <- is.null(lambda.min.ratio)
  if (default_ratio) {
    lambda.min.ratio <- if (min(g$n1, g$n2) > g$p) 0.1 else 0.25
  }
  set <- check_settings(lambda, nlambda, lambda.min.ratio, rho, eps, gamma,
                        progress, call)
  check_scalar(fdr, "fdr", call, lower = 0, upper = 1, open_lower = TRUE,
               what = "a number between 0 and 1 (an estimated false discovery rate)")
  if (fdr >= 1) abort(sprintf("'fdr' must be below 1, got %s", describe_value(fdr)), call)
  set$fdr <- fdr
  set$standardize <- check_flag(standardize, "standardize", call)
  set$penalize.diagonal <- check_flag(penalize.diagonal, "penalize.diagonal", call)
  set$solver <- solver
  if (!set$penalize.diagonal && solver == "admm") {
    abort("'penalize.diagonal = FALSE' needs solver = \"cd\": the ADMM penalises every entry", call)
  }
  if (!set$standardize) check_raw_scale(g, call)
  scale <- if (set$standardize) pooled_sd(g) else rep(1, g$p)
  w <- lr <- A <- NULL
  # Groups whose covariance matrices differ by rounding only are equal as
  # far as the data can say: the estimate is zero at every penalty, as for
  # equal matrices, not rounding noise fitted at penalties of its size.
  if (lr_route) {
    lr <- lowrank_factors(g, scale)
    # the criterion's weights packed (half a p x p matrix) where they fit,
    # else computed by the path's checks from the data (the same weights,
    # each check a second product of its size)
    sizes <- c(g$n1, g$n2)
    prep <- call_lowrank_prepare(lr$Z1, lr$Z2, if (mem$packed) sizes)
    lr$icw <- if (mem$packed) prep$icw else sizes
    lambda_max <- prep$lambda_max * lr$s
    tie <- rounding_difference(g, scale, diff = lambda_max)
  } else {
    # The solvers' covariance matrices A_g (the working scale divided by s,
    # the mean of the variances there) and max |S1 - S2| on the working
    # scale in one compiled pass, bit for bit those of the R forms,
    # without the working-scale copies: with every entry penalised that
    # maximum is lambda_max. (The matrices go as they are: unname() would
    # copy them to drop names the compiled pass does not read.)
    sc <- unname(scale)
    tie <- NULL
    if (set$penalize.diagonal) {
      s <- (mean(unname(diag(g$S1)) / (sc * sc)) + mean(unname(diag(g$S2)) / (sc * sc))) / 2
      A <- call_scaled_pair(g$S1, g$S2, sc, s)
      tie <- rounding_difference(g, scale, diff = A$diff)
      if (!tie$equal && A$diff <= tie$bound) {
        # between the bounds of the pairs: column by column, on the working scale
        tie <- rounding_difference(g, scale, working_cov(g$S1, g$S2, scale), diff = A$diff)
      }
      lambda_max <- A$diff
    }
    if (!set$penalize.diagonal || tie$equal) {
      # an unpenalised diagonal's lambda_max and checks, and equal groups'
      # common matrix, on the working-scale copies
      A <- NULL
      w <- working_cov(g$S1, g$S2, scale)
      if (is.null(tie)) tie <- rounding_difference(g, scale, w)
      if (tie$equal) w$S1 <- w$S2 <- (w$S1 + w$S2) / 2
      if (!set$penalize.diagonal) check_free_diagonal(w$S1, w$S2, call)
      lambda_max <- max_lambda(w$S1, w$S2, set$penalize.diagonal)
      s <- (mean(diag(w$S1)) + mean(diag(w$S2))) / 2
      A <- call_scaled_pair(w$S1, w$S2, rep(1, g$p), s)
      # (cross-validation fits the equal groups' matrices too)
      if (!tie$equal) w <- NULL
    }
    A <- list(A1 = A$A1, A2 = A$A2, s = s)
  }
  # the mean pooled variance on the working scale (1 when standardised)
  unit <- mean(((g$n1 - 1) * g$d1 + (g$n2 - 1) * g$d2) / (g$n1 + g$n2 - 2) / scale^2)
  default_path <- is.null(set$lambda)
  if (default_path) {
    if (tie$equal && tie$diff > 0) {
      abort(sprintf("the two covariance matrices are equal up to rounding (the rows of one group may be those of the other in another order): their largest difference on the working scale, %.2g, is within the rounding error of computing them (up to %.2g), so the estimate is zero for every lambda",
                    tie$diff, tie$bound), call)
    }
    if (!(lambda_max > 0)) {
      abort("the two covariance matrices are equal: the estimate is zero for every lambda", call)
    }
    set$lambda <- path_penalties(lambda_max, set$nlambda, set$lambda.min.ratio,
                                 g$p, g$n1, g$n2, unit,
                                 floor = default_ratio && min(g$n1, g$n2) <= g$p)
  }
  list(g = g, set = set, lambda_max = lambda_max, scale = scale, w = w,
       A = A, lr = lr, default_path = default_path)
}

# The fit object of a problem of dtrace_problem() and its working-scale
# path, with a warning when the solver stopped short of the optimum.
dtrace_result <- function(prob, path, call) {
  out <- new_dtrace(prob$g, prob$set, path, prob$lambda_max, call, prob$scale,
                    prob$w)
  bad <- which(out$kkt > 0.01)
  if (!is.null(path$status)) bad <- setdiff(bad, which(path$status == "unbounded"))
  if (length(bad)) {
    warning(sprintf("the solver stopped short of the optimum at %d of %d penalties (down to lambda = %.3g; largest relative violation of the optimality conditions %.2g): raise the smallest penalty ('lambda.min.ratio' or 'lambda') or try another 'rho'",
                    length(bad), length(out$lambda), min(out$lambda[bad]), max(out$kkt[bad])),
            call. = FALSE)
  }
  out
}

default_lambda <- function(lambda_max, nlambda, ratio) {
  if (nlambda == 1L) return(lambda_max)
  exp(seq(log(lambda_max), log(lambda_max * ratio), length.out = nlambda))
}

# The fit from the working-scale path (a result of fit_path()): the optimality check and the
# information criterion are computed on the working scale (the criterion is
# the same on any scale: rescaling the variables by D maps R to D R D and
# sigma_ij to d_i d_j sigma_ij), and the path is stored in the units of the
# data, Delta = Delta_w / outer(scale, scale).
new_dtrace <- function(g, set, path, lambda_max, call, scale = rep(1, g$p),
                       w = NULL) {
  lambda <- set$lambda
  cache <- new.env(parent = emptyenv())
  pd <- if (is.null(set$penalize.diagonal)) TRUE else set$penalize.diagonal
  fit <- path
  path <- fit$path
  kkt <- fit$kkt
  if (is.null(kkt)) kkt <- rep(NA_real_, length(lambda))
  # the working-scale covariance matrices, for the optimality check and the
  # criterion where the solver left them to be computed (solver = "admm",
  # an unpenalised diagonal's first penalties)
  if (is.null(w) && !is.null(g$S1) && (anyNA(kkt) || is.null(fit$resid) || anyNA(fit$resid))) {
    w <- working_cov(g$S1, g$S2, scale)
  }
  for (k in which(is.na(kkt))) {
    kkt[k] <- kkt_violation(w$S1, w$S2, path[[k]], lambda[k], pd)
  }
  ic <- ic_path(w$S1, w$S2, g$n1, g$n2, path, set$gamma, fit$resid, p = g$p)
  # a penalty without a finite minimum has no estimate to select
  unb <- if (!is.null(fit$status)) fit$status == "unbounded" else rep(FALSE, length(lambda))
  ic$ic[unb] <- NA_real_
  w <- NULL
  fdr <- if (is.null(set$fdr)) 0.1 else set$fdr
  # The count works on the covariance matrices where the fit formed them,
  # else on the data themselves (a path from the data: fit$S1 and fit$S2
  # are formed when first asked for); on the working scale divided by its
  # unit, a power of four (1 when standardised): the same counts, without
  # the overflow of the squares of covariances in large units.
  c0 <- unit_of(c(g$d1 / scale^2, g$d2 / scale^2))
  xc1 <- centred(g$x1)
  xc2 <- centred(g$x2)
  fe <- false_edges(g$S1, g$S2, xc1, xc2, unname(as.double(scale)) * sqrt(c0),
                    g$n1, g$n2, lapply(path, function(D) D * c0), lambda / c0,
                    fdr, skip = unb)
  fe$false[unb] <- NA_real_
  path <- to_data_units(path, scale, call)
  scale <- as.double(scale)
  if (!is.null(g$vars)) {
    path <- lapply(path, function(D) {
      dimnames(D) <- list(g$vars, g$vars)
      D
    })
    names(scale) <- g$vars
  }
  structure(list(
    lambda = lambda, path = path, df = ic$df, ic = ic$ic, kkt = kkt,
    nfalse = fe$false, edges = fe$edges,
    selected = c(fdr = fdr_select(fe$false, fe$edges, fdr), ic = which.min(ic$ic)),
    method = "fdr", fdr = fdr, path_end = fit$end,
    lambda_max = lambda_max, S1 = g$S1, S2 = g$S2, n1 = g$n1, n2 = g$n2,
    p = g$p, vars = g$vars, scale = scale,
    standardize = isTRUE(set$standardize), penalize.diagonal = pd,
    gamma = set$gamma, rho = set$rho, eps = set$eps,
    solver = fit$solver, work = fit$work,
    x1 = xc1, x2 = xc2, cache = cache,
    groups = g$labels, missing = g$missing, call = call), class = "dtrace")
}
