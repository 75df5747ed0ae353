#' mavrek: differential networks by the D-trace loss, with inference
#'
#' Estimates the difference \eqn{\Delta = \Theta_2 - \Theta_1}{Delta = Theta2 - Theta1} between the
#' precision matrices of two groups of the same variables, and makes
#' inference on its entries.
#'
#' The workflow: [dtrace()] fits the lasso-penalised D-trace loss along a
#' decreasing path of penalties with warm starts and selects the one at
#' which the estimated false discovery rate of the edges is at most
#' \code{fdr} (an information criterion is at hand too); [cv_dtrace()]
#' selects it by cross-validation of the loss instead; [debias()] (or [confint()][confint.dtrace()]) gives
#' de-biased estimates of chosen entries with standard errors and confidence
#' intervals; [sim_diffnet()] draws example data with a known difference.
#' Fits have `print()`, [summary()][summary.dtrace()],
#' [coef()][coef.dtrace()] and [plot()][plot.dtrace()] methods.
#'
#' The data: two data matrices (observations in rows), one data matrix,
#' data frame or \code{SummarizedExperiment} split by a group label
#' (\code{dtrace(x, group = g)}), or two covariance matrices with their
#' sample sizes; missing values as \code{use} says (see [dtrace()]). The
#' network: [as.data.frame()][network] gives the edges of a fit or of a
#' [debias()] result as a table with the variables' names,
#' \code{igraph::as.igraph()} as an \pkg{igraph} graph (for igraph's
#' algorithms and for export to Cytoscape as GraphML), and
#' \code{plot(fit, type = "network")} or [plot()][plot.dtrace_debias()] of
#' a [debias()] result draws it, with standardised effects (see [network])
#' that can be compared across variables in different units.
#'
#' @section Parallel computing and progress:
#' The loops of the package run through \pkg{future.apply} under the plan
#' the user sets with \code{future::plan()}: the \code{nfolds + 1} path
#' fits of [cv_dtrace()] and the blocks of entries of [debias()].
#' Without a plan they run sequentially in the calling session. Random
#' numbers come from future's parallel-safe streams, and the folds are
#' drawn in the calling session, so a result is the same under every plan
#' for the same \code{set.seed()}.
#' \preformatted{
#' library(future)
#' options(socketOptions = "no-delay")       # before plan(): see below
#' plan(multisession, workers = 4)           # R sessions on this machine
#' plan(cluster, workers = c("n1", "n2"))    # R sessions on machines n1, n2
#'                                           # (reached by ssh; mavrek must be
#'                                           # installed there)
#' library(future.batchtools)                # jobs of a batch scheduler:
#' plan(batchtools_slurm, template = "slurm.tmpl")  # or batchtools_sge, ...
#' plan(sequential)                          # the default
#' }
#' What travels to a worker is what its task needs, never the data when
#' covariance matrices suffice: for a fold of [cv_dtrace()], the training
#' and held-out covariance matrices of both groups, 32 p^2 bytes
#' (1.3 MB at p = 200, 32 MB at p = 1000), and back one loss per penalty;
#' for the full-data fit, the two covariance matrices and back the path,
#' 8 p^2 bytes per penalty. Each future also carries a few kilobytes of
#' mavrek's settings and costs a round trip, short on a local worker and
#' long on a scheduler, so parallel work pays when a path fit takes longer
#' than that. On multisession and cluster plans most of a local round trip
#' is the socket of the calling session waiting for the worker's delayed
#' acknowledgement (about 40 ms), with the Nagle algorithm R leaves on
#' unless \code{options(socketOptions = "no-delay")} is set before the plan
#' connects its workers; with it, a round trip takes a fraction of that
#' (NEWS has the measurements).
#'
#' An interrupt (Ctrl-C) or an error during parallel work would leave the
#' other workers computing tasks whose results nobody collects, and the
#' next call under the plan would wait for them: on multisession and
#' cluster plans mavrek then stops the plan's workers (it terminates those
#' on this machine) and sets the same plan again, so that the next call
#' starts on new workers. A worker that dies during a call (killed, or out
#' of memory) stops the call with an error that says so, after the same
#' reset; one that died since the last call is replaced before the next,
#' with a warning. Workers that load another version (or another build) of
#' mavrek than the calling session, for example from another library, are
#' named in a warning, once per plan: install the session's version where
#' the workers find it, or put the session's library first in
#' \code{.libPaths()} (or \code{R_LIBS}) before setting the plan.
#'
#' Progress is signalled through \pkg{progressr}: the user chooses whether
#' and how it is shown, with \code{progressr::with_progress(expr)} around
#' a call or \code{progressr::handlers(global = TRUE)} once per session,
#' and \code{progressr::handlers()} for its look. Progress signalled on a
#' worker is relayed to the calling session. A non-interactive session
#' shows nothing unless asked (progressr's option
#' \code{progressr.enable = TRUE}). The \code{progress} arguments switch
#' the signalling off when \code{FALSE}.
#'
#' The compiled core is reached through registered `.Call` routines named
#' `_mavrek_<function>`; see the package's README for a worked example.
#'
#' @keywords internal
#' @useDynLib mavrek, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef confint cov predict qnorm pnorm rnorm sd
#' @importFrom utils head
#' @importFrom graphics image axis box par matplot abline arrows plot
#' @importFrom grDevices hcl.colors
"_PACKAGE"
