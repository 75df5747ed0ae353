# Cross-validation and de-biasing on the future framework: the same work
# under plan(sequential) and plan(multisession, workers = 2), side by side
# in one run, and the cost of going through future.apply under
# plan(sequential) against plain loops over the same tasks.
#
#   Rscript bench/parallel.R [p] [n] [nlambda] [entries] [reps] [lambda.min.ratio] [nodelay]
#   (NA for any of them keeps its default)
#
# Defaults: p = 200 variables, n = 300 observations per group, a path of 30
# penalties, 5-fold cross-validation (6 path fits: the full data and the
# folds; the package's default) and 10-fold (11 fits; glmnet's default),
# de-biasing of 2000 entries at the selected estimate, the median of 3
# repetitions, dtrace()'s default smallest penalty, and
# options(socketOptions = "no-delay") set before plan(multisession), as the
# package's documentation advises (nodelay = 0 leaves R's default, under
# which every message to a worker waits about 40 ms). Two
# Gaussian samples from sim_diffnet() (a chain graph and 8 differences).
# The workers are started (and mavrek loaded on them) before the clock
# runs: their start is paid once per session, not per call.
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))
suppressPackageStartupMessages(library(future))
args <- suppressWarnings(as.numeric(commandArgs(TRUE)))   # "NA": the default
arg <- function(i, default) if (length(args) >= i && !is.na(args[i])) args[i] else default
p <- arg(1, 200)
n <- arg(2, 300)
nlambda <- arg(3, 30)
nent <- arg(4, 2000)
reps <- arg(5, 3)
ratio <- arg(6, NULL)
nodelay <- arg(7, 1) == 1
workers <- 2

load_now <- function() as.numeric(strsplit(sub(".*load average: ", "", system("uptime", intern = TRUE)), ", ")[[1]][1])
load0 <- load_now()

set.seed(1)
sim <- sim_diffnet(p = p, n1 = n, n2 = n, nchange = 8)
med_time <- function(expr_fun) median_run(expr_fun, reps)

# The fits of a cross-validation are whole paths, the smallest pieces it
# can send: with 5 folds one of the two workers fits 3 folds while the
# other fits 2 and the full data (about half as long as a fold here), so
# the speedup cannot pass (5 + 1/2) / 3, about 1.8, however fast the
# framework; with 10 folds the two workers' shares differ by the full fit
# alone.
run_cv_k <- function(k) function() {
  set.seed(7)
  cv_dtrace(sim$x1, sim$x2, nfolds = k, nlambda = nlambda,
            lambda.min.ratio = ratio, progress = FALSE)
}
run_cv <- run_cv_k(5)
run_cv10 <- run_cv_k(10)
# entries above the diagonal, spread over the matrix; and all of them
up <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
ent <- up[round(seq(1, nrow(up), length.out = min(nent, nrow(up)))), , drop = FALSE]

plan(sequential)
cv_seq <- med_time(run_cv)
cv10_seq <- med_time(run_cv10)
fit <- cv_seq$value
theta <- attr(debias(fit, entries = ent[1, , drop = FALSE], progress = FALSE), "theta")
run_db <- function() {
  set.seed(11)   # the bootstrap's resamples are drawn in the calling session
  debias(fit, entries = ent, theta = theta, progress = FALSE)
}
db_seq <- med_time(run_db)
run_all <- function() {
  set.seed(11)
  debias(fit, entries = up, theta = theta, progress = FALSE)
}
all_seq <- med_time(run_all)

if (nodelay) options(socketOptions = "no-delay")
plan(multisession, workers = workers)
# Warm the workers up with a small cross-validation and de-biasing: the
# first call in a fresh R session loads the namespaces and methods it uses
# (Matrix's among them), a cost paid once per session, not per call.
invisible(future.apply::future_lapply(1:workers, function(i) {
  suppressPackageStartupMessages(requireNamespace("mavrek"))
}))
local({
  set.seed(2)
  small <- sim_diffnet(p = 20, n1 = 60, n2 = 60)
  for (i in 1:2) {
    f <- cv_dtrace(small$x1, small$x2, nfolds = 5, nlambda = 5, progress = FALSE)
    debias(f, entries = "all", progress = FALSE)
  }
})
cv_par <- med_time(run_cv)
cv10_par <- med_time(run_cv10)
db_par <- med_time(run_db)
all_par <- med_time(run_all)

# What the machine allows: the whole sequential job run on one worker while
# the other idles, against two copies of it run at once, one per worker
# (alternated, so both see the same load). 2 x alone / together bounds the
# speedup that any division of the work could reach here: the two cores of
# a virtual machine share caches and memory bandwidth, and on a busy host
# their physical cores too.
copies <- function(job, k) {
  future.apply::future_lapply(seq_len(k), function(i) {
    future::plan(future::sequential)
    job()
  }, future.seed = TRUE, future.chunk.size = 1)
}
ceiling_of <- function(job) {
  one <- two <- numeric(reps)
  for (r in seq_len(reps)) {
    one[r] <- system.time(copies(job, 1))[["elapsed"]]
    two[r] <- system.time(copies(job, 2))[["elapsed"]]
  }
  2 * stats::median(one) / stats::median(two)
}
# What the framework allows: a future_lapply() over two elements that do
# nothing (the fixed cost of one parallel call: each future is a round
# trip to a worker), and a job that keeps the processor busy for as long
# as the sequential de-biasing of the first table's entries did, cut in
# two halves for the two workers: the best speedup any division of that
# job could reach under this plan.
empty_par <- median(replicate(15, system.time(
  future.apply::future_lapply(1:workers, function(i) i))[["elapsed"]]))
busy <- function(s) { t0 <- proc.time()[["elapsed"]]; while (proc.time()[["elapsed"]] - t0 < s) NULL; s }
busy_job <- db_seq$time
busy_par <- median(replicate(reps, system.time(
  future.apply::future_lapply(1:workers, function(i, s) busy(s), s = busy_job / workers))[["elapsed"]]))
cv_ceiling <- ceiling_of(run_cv)
cv10_ceiling <- ceiling_of(run_cv10)
db_ceiling <- ceiling_of(run_db)
all_ceiling <- ceiling_of(run_all)
plan(sequential)

# Overhead of plan(sequential): the 6 path fits of the cross-validation
# through par_lapply() (with its progressor) against a plain lapply() over
# the same tasks, and a call with no work at all.
prob <- mavrek:::dtrace_problem(sim$x1, sim$x2, NULL, nlambda = nlambda,
                                lambda.min.ratio = ratio,
                                progress = FALSE, call = NULL)
set.seed(7)
folds <- mavrek:::cv_folds(5, NULL, TRUE, prob$g, NULL)
work <- mavrek:::cv_tasks(mavrek:::working_groups(prob), folds, NULL)
tasks <- work$tasks
lam <- prob$set$lambda
# what the cross-validation sends under the parallel plan (see cv_tasks())
cv_sent_k <- function(k) {
  set.seed(7)
  fk <- mavrek:::cv_folds(k, NULL, TRUE, prob$g, NULL)
  sent_data <- !is.null(mavrek:::cv_tasks(mavrek:::working_groups(prob), fk, NULL,
                                          workers = workers)$data)
  if (sent_data) sprintf("the data, %.2f MB per worker", 16 * n * p / 2^20) else
    sprintf("4 p x p, %.2f MB per fold", 32 * p^2 / 2^20)
}
cv_sent <- c(cv_sent_k(5), cv_sent_k(10))
plain <- function() lapply(tasks, mavrek:::cv_task_fit, lambda = lam, rho = prob$set$rho,
                           eps = prob$set$eps, step = NULL,
                           penalize.diagonal = prob$set$penalize.diagonal, data = work$data)
viafuture <- function() mavrek:::par_lapply(tasks, "cv_task_fit", lambda = lam,
                                            rho = prob$set$rho, eps = prob$set$eps,
                                            penalize.diagonal = prob$set$penalize.diagonal,
                                            data = work$data,
                                            inner = TRUE, total = length(tasks) * length(lam))
tp <- tf <- numeric(reps)
for (r in seq_len(reps)) {     # alternated, so both see the same load
  tp[r] <- system.time(a <- plain())[["elapsed"]]
  tf[r] <- system.time(b <- viafuture())[["elapsed"]]
}
stopifnot(identical(a, b))
empty <- system.time(for (i in 1:20) mavrek:::par_lapply(1:6, identity))[["elapsed"]] / 20
load1 <- load_now()

same_fits <- function(a, b) identical(a$value$cvloss, b$value$cvloss) &&
  identical(a$value$path, b$value$path)
same_cv <- same_fits(cv_seq, cv_par)
same_cv10 <- same_fits(cv10_seq, cv10_par)
same_db <- identical(db_seq$value, db_par$value)
same_all <- identical(all_seq$value, all_par$value)

cat(sprintf("Parallel benchmark: p = %d, n1 = n2 = %d, %d penalties, 5 and 10 folds, %d entries; median of %d\n",
            p, n, length(lam), nrow(ent), reps))
cat(sprintf("BLAS: %s; %d cores; load average %.2f before, %.2f after\n",
            extSoftVersion()[["BLAS"]], parallel::detectCores(), load0, load1))
cat(sprintf("sockets of the calling session: %s\n\n",
            if (nodelay) "options(socketOptions = \"no-delay\") set before plan()" else
              "R's default (Nagle's algorithm on)"))
tab <- data.frame(
  task = c("cv_dtrace, 5 folds: 6 path fits", "cv_dtrace, 10 folds: 11 path fits",
           sprintf("debias, %d entries", nrow(ent)),
           sprintf("debias, all %d entries", nrow(up))),
  sequential_s = c(cv_seq$time, cv10_seq$time, db_seq$time, all_seq$time),
  multisession2_s = c(cv_par$time, cv10_par$time, db_par$time, all_par$time),
  speedup = c(cv_seq$time / cv_par$time, cv10_seq$time / cv10_par$time,
              db_seq$time / db_par$time, all_seq$time / all_par$time),
  identical = c(same_cv, same_cv10, same_db, same_all),
  two_copies = c(cv_ceiling, cv10_ceiling, db_ceiling, all_ceiling),
  sent = c(cv_sent, "see debias()", "see debias()"))
print(tab, digits = 3, row.names = FALSE)
cat("two_copies: 2 x (time of the sequential job alone on one worker) / (time of two copies at once,\n",
    "one per worker): what the machine's two cores give to two independent processes, the bound of the speedup\n", sep = "")
cat(sprintf("\nThe framework's own cost under plan(multisession, workers = %d): an empty future_lapply() over %d elements %.0f ms;\n",
            workers, workers, 1000 * empty_par))
cat(sprintf("a job that only keeps the processor busy for %.3f s (the sequential time of the %d entries), in %d halves: %.3f s, speedup %.2f\n",
            busy_job, nrow(ent), workers, busy_par, busy_job / busy_par))
cat(sprintf("\nplan(sequential): the 6 path fits through par_lapply %.2f s, plain lapply %.2f s: overhead %+.1f%%\n",
            stats::median(tf), stats::median(tp), 100 * (stats::median(tf) / stats::median(tp) - 1)))
cat(sprintf("par_lapply over 6 elements doing nothing: %.1f ms per call\n", 1000 * empty))
