# The workers of the user's future plan, as par_lapply() meets them: their
# identity (which mavrek they loaded), their state (running, or stopped
# since the last call), and the reset of the plan after an interrupt or a
# lost worker.
#
# future (before its own cancellation of futures) offers no way to stop
# the elements a worker is computing: an interrupted call leaves them
# running, and the next call under the plan waits until they are done. The
# workers of multisession and cluster plans are the nodes of a cluster that
# future keeps in its registry of clusters; the processes of the nodes on
# this machine are terminated and the plan is set again, which starts new
# workers when the next future needs them. The registry is read, never
# asked for a cluster (that would start one); where it cannot be read the
# plan is only set again.

# What to do when the workers load another mavrek than the calling session.
version_advice <- "install this session's version where the workers find it, or set .libPaths() (or R_LIBS) to this session's library, and set the plan again with future::plan()"

# The identity of the mavrek loaded in the session that runs this: its
# version, the build stamp of its installation (the "Built" field of its
# DESCRIPTION; NA for a package loaded from its sources), where it was
# loaded from, and the process.
session_stamp <- function() {
  path <- getNamespaceInfo("mavrek", "path")
  built <- tryCatch(read.dcf(file.path(path, "DESCRIPTION"), fields = "Built")[1, 1],
                    error = function(e) NA_character_)
  list(version = getNamespaceVersion("mavrek")[[1]], built = unname(built),
       path = path, pid = Sys.getpid(), host = Sys.info()[["nodename"]])
}

# The session's record of workers: `checked`, the processes of this
# machine whose mavrek has been compared with the session's; `warned`,
# those reported as loading another (process@host).
par_state <- new.env(parent = emptyenv())

# Whether every worker of the current plan is a process of this machine
# whose mavrek has been compared with the session's already: the elements
# then come back without the worker's identity. Workers elsewhere, and
# plans without a cluster (a new process per future), are compared at
# every call.
workers_checked <- function() {
  pids <- plan_worker_pids()
  length(pids) > 0L && !anyNA(pids) && all(pids %in% par_state$checked)
}

# A warning, once per worker (so once per plan: a new plan has new
# workers), when the workers that returned `stamps` (list(version, built,
# path, pid, host) each, or NULL) loaded another version or another build
# of mavrek than the calling session (`own`). The same version and build
# loaded from another library is the same package.
check_worker_versions <- function(stamps, own = session_stamp()) {
  stamps <- Filter(Negate(is.null), stamps)
  if (!length(stamps)) return(invisible(NULL))
  key <- vapply(stamps, function(s) paste0(s$pid, "@", s$host), "")
  keep <- !duplicated(key)
  stamps <- stamps[keep]
  key <- key[keep]
  here <- vapply(stamps, function(s) identical(s$host, own$host), NA)
  par_state$checked <- unique(c(par_state$checked,
                                vapply(stamps[here], function(s) as.integer(s$pid), 1L)))
  other <- vapply(stamps, function(s) {
    !identical(s$version, own$version) ||
      (!is.na(s$built) && !is.na(own$built) && !identical(s$built, own$built))
  }, NA)
  fresh <- other & !key %in% par_state$warned
  if (!any(fresh)) return(invisible(NULL))
  par_state$warned <- c(par_state$warned, key[fresh])
  # one line per copy of mavrek the workers loaded, with their processes
  copy <- vapply(stamps[fresh], function(s) {
    sprintf("mavrek %s%s from %s", s$version, built_date(s$built), s$path)
  }, "")
  where <- vapply(stamps[fresh], function(s) sprintf("%d on %s", as.integer(s$pid), s$host), "")
  seen <- vapply(unique(copy), function(cp) {
    sprintf("%s (process%s %s)", cp, if (sum(copy == cp) > 1) "es" else "",
            paste(where[copy == cp], collapse = ", "))
  }, "")
  warning(sprintf("%d parallel worker%s of the current future plan loaded another mavrek than this session's, mavrek %s%s from %s: %s. Their results may differ from this session's, or fail; %s",
                  sum(fresh), if (sum(fresh) > 1) "s" else "", own$version,
                  built_date(own$built), own$path, paste(seen, collapse = "; "),
                  version_advice),
          call. = FALSE)
  invisible(NULL)
}

# " (built <date>)" from the "Built" field of a DESCRIPTION, or "".
built_date <- function(built) {
  if (is.na(built)) return("")
  part <- strsplit(built, "; ", fixed = TRUE)[[1]]
  sprintf(" (built %s)", if (length(part) >= 3L) part[3] else built)
}

# The cluster of the current plan, read from future's registry of clusters
# (multisession and cluster plans keep theirs there); NULL when there is
# none or the registry cannot be read.
plan_cluster <- function() {
  reg <- tryCatch(utils::getFromNamespace("ClusterRegistry", "future"),
                  error = function(e) NULL)
  if (!is.function(reg)) return(NULL)
  cl <- get0("cluster", envir = environment(reg), inherits = FALSE)
  if (inherits(cl, "cluster")) cl else NULL
}

# The process ids of the workers of the current plan's cluster, NA for
# those that do not run on this machine.
plan_worker_pids <- function(cl = plan_cluster()) {
  vapply(cl, function(node) {
    pid <- node$session_info$process$pid
    local <- tryCatch(isTRUE(parallelly::isLocalhostNode(node)),
                      error = function(e) FALSE)
    if (local && is.numeric(pid) && length(pid) == 1L) as.integer(pid) else NA_integer_
  }, 1L)
}

# Whether process `pid` of this machine runs. A process that has exited but
# has not yet been reaped by its parent (a zombie) exists without running:
# on systems with /proc its state says so.
pid_running <- function(pid) {
  if (!isTRUE(tools::pskill(pid, 0L))) return(FALSE)
  stat <- file.path("/proc", pid, "stat")
  if (!file.exists(stat)) return(TRUE)
  line <- tryCatch(readLines(stat, n = 1L, warn = FALSE), error = function(e) "")
  !grepl("^[0-9]+ \\(.*\\) [ZX]", line)
}

# A worker of this machine that has stopped since the last call (killed,
# or out of memory) would make the next future sent to it fail: the plan
# is set again first, with new workers, and a warning says so.
restart_stopped_workers <- function() {
  pids <- plan_worker_pids()
  pids <- pids[!is.na(pids)]
  gone <- pids[!vapply(pids, pid_running, NA)]
  if (!length(gone)) return(invisible(FALSE))
  reset_plan()
  warning(sprintf("parallel worker%s %s of the current future plan had stopped (killed, or out of memory?); the plan has been set again, with new workers",
                  if (length(gone) > 1) "s" else "", paste(gone, collapse = ", ")),
          call. = FALSE)
  invisible(TRUE)
}

# Stop the work of the current plan's workers and set the plan again. The
# workers on this machine are terminated (they may be computing elements
# nobody will collect); those elsewhere are asked to stop when they next
# listen. Each connection is closed here: the cluster's own stop cannot
# talk to a terminated worker, and would leave its connection to the
# garbage collector. Setting the same plan again then starts new workers
# when the next future needs them.
reset_plan <- function() {
  tryCatch({
    cl <- plan_cluster()
    pids <- plan_worker_pids(cl)
    for (k in seq_along(cl)) {
      if (!is.na(pids[k])) {
        tools::pskill(pids[k], tools::SIGTERM)
      } else {
        try(parallel::stopCluster(cl[k]), silent = TRUE)
      }
      try(close(cl[[k]]$con), silent = TRUE)
    }
    future::plan(future::plan("list"), substitute = FALSE, .skip = FALSE,
                 .init = FALSE)
  }, error = function(e) {
    warning(sprintf("the future plan could not be set again (%s): set it again with future::plan() before the next parallel call",
                    conditionMessage(e)), call. = FALSE)
  })
  invisible(NULL)
}

# The error of a call during which a worker was lost: what happened, what
# has been done, what to do; and future's own report, up to its reason
# (its post-mortem guesses whether the process still exists, which a
# killed worker not yet reaped does).
worker_lost_message <- function(e) {
  said <- conditionMessage(e)
  short <- sub("^(.*?The reason reported was [^.]*\\.).*$", "\\1", said, perl = TRUE)
  sprintf("a parallel worker of the current future plan stopped before returning its result: it may have been killed, or have run out of memory. The plan has been set again, with new workers, so the next call can run; if memory ran short, use fewer workers (future::plan(future::multisession, workers = k)) or future::plan(future::sequential). future reported: %s",
          short)
}
