# The workers of a parallel plan as par_lapply() meets them: a worker that
# dies between calls or during one, and workers that load another mavrek
# than the calling session. (An interrupt during parallel work is tested in
# test-interrupt.R, in a child session.)

# Under two fresh multisession workers: f(), with the plan restored after.
with_two_workers <- function(f, ...) {
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2, ...)
  f()
}

worker_pids <- function() {
  unlist(mavrek:::par_lapply(1:2, function(i) Sys.getpid(), chunk_size = 1,
                             progress = FALSE))
}

wait_stopped <- function(pids, limit = 5) {
  t0 <- Sys.time()
  while (any(vapply(pids, mavrek:::pid_running, NA)) && Sys.time() - t0 < limit) Sys.sleep(0.05)
  !any(vapply(pids, mavrek:::pid_running, NA))
}

sim_w <- wf_groups(p = 5)

test_that("a worker killed between calls: the next call sets the plan again, says so, and gives the same result", {
  skip_if_sanitized()
  skip_on_os("windows")
  with_two_workers(function() {
    set.seed(4)
    ref <- cv_dtrace(sim_w$x1, sim_w$x2, nfolds = 3, nlambda = 5, progress = FALSE)
    pids <- mavrek:::plan_worker_pids()
    expect_length(pids, 2L)
    tools::pskill(pids[1], tools::SIGKILL)
    expect_true(wait_stopped(pids[1]))
    expect_warning(again <- cv_dtrace(sim_w$x1, sim_w$x2, foldid = ref$foldid, nlambda = 5,
                                      progress = FALSE),
                   sprintf("parallel worker %d of the current future plan had stopped", pids[1]))
    expect_identical(again$cvm, ref$cvm)
    # new workers, all of them: the survivor was stopped with the plan
    expect_false(any(mavrek:::plan_worker_pids() %in% pids))
    expect_true(wait_stopped(pids))
  })
})

test_that("a worker killed during a call: a classed error that says what happened, and the next call runs", {
  skip_if_sanitized()
  skip_on_os("windows")
  with_two_workers(function() {
    pids <- worker_pids()
    # the first worker dies a second into elements of ten seconds each
    system(sprintf("(sleep 1; kill -9 %d) >/dev/null 2>&1 &", pids[1]))
    t0 <- Sys.time()
    err <- caught(mavrek:::par_lapply(1:2, function(i) { Sys.sleep(10); i }, chunk_size = 1,
                                      progress = FALSE))
    took <- as.numeric(Sys.time() - t0, units = "secs")
    expect_s3_class(err, "mavrek_error")
    expect_match(conditionMessage(err),
                 "a parallel worker of the current future plan stopped before returning its result: it may have been killed, or have run out of memory. The plan has been set again",
                 fixed = TRUE)
    # reported when the worker died, not once the other element was done;
    # the other worker, still sleeping, was stopped with the plan
    expect_lt(took, 8)
    expect_true(wait_stopped(pids))
    expect_identical(unlist(mavrek:::par_lapply(1:3, function(i) i^2, progress = FALSE)),
                     c(1, 4, 9))
  })
})

# A copy of the installed mavrek in a temporary library, whose DESCRIPTION
# says `version`: what a worker loads when its library has another mavrek.
other_mavrek <- function(version) {
  lib <- tempfile("mavrek-other-")
  dir.create(lib)
  file.copy(system.file(package = "mavrek"), lib, recursive = TRUE)
  desc <- file.path(lib, "mavrek", "DESCRIPTION")
  d <- read.dcf(desc)
  d[, "Version"] <- version
  write.dcf(d, desc)
  meta <- file.path(lib, "mavrek", "Meta", "package.rds")
  m <- readRDS(meta)
  m$DESCRIPTION[["Version"]] <- version
  saveRDS(m, meta)
  lib
}

test_that("workers that load another mavrek than the session's are named in a warning, once per plan", {
  skip_if_sanitized()
  skip_on_os("windows")
  lib <- other_mavrek("0.0.0.9")
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  own <- as.character(utils::packageVersion("mavrek"))
  for (round in 1:2) {
    with_two_workers(function() {
      w <- NULL
      res <- withCallingHandlers(
        cv_dtrace(sim_w$x1, sim_w$x2, nfolds = 3, nlambda = 5, progress = FALSE),
        warning = function(c) {
          w <<- c(w, conditionMessage(c))
          invokeRestart("muffleWarning")
        })
      expect_length(w, 1L)
      expect_match(w, sprintf("2 parallel workers of the current future plan loaded another mavrek than this session's, mavrek %s", own),
                   fixed = TRUE)
      expect_match(w, sprintf("mavrek 0\\.0\\.0\\.9 \\(built [^)]*\\) from %s",
                              gsub(".", "\\.", file.path(lib, "mavrek"), fixed = TRUE)))
      expect_match(w, "set the plan again with future::plan()", fixed = TRUE)
      # said once for these workers
      expect_no_warning(cv_dtrace(sim_w$x1, sim_w$x2, nfolds = 3, nlambda = 5, progress = FALSE))
    }, rscript_libs = c(lib, .libPaths()))
  }
  # workers that load the session's own mavrek: nothing to say
  with_two_workers(function() {
    expect_no_warning(cv_dtrace(sim_w$x1, sim_w$x2, nfolds = 3, nlambda = 5, progress = FALSE))
  })
})

test_that("the comparison of a worker's mavrek with the session's", {
  own <- list(version = "0.2.0", built = "R 4.2.2; x86_64-pc-linux-gnu; 2027-01-02 10:00:00 UTC; unix",
              path = "/lib/a/mavrek", pid = 1L, host = "here")
  like <- function(...) utils::modifyList(own, list(...))
  said <- function(stamps) {
    state <- mavrek:::par_state
    old <- as.list(state)
    on.exit({ rm(list = ls(state), envir = state); list2env(old, state) })
    rm(list = ls(state), envir = state)
    w <- NULL
    withCallingHandlers(mavrek:::check_worker_versions(stamps, own),
                        warning = function(c) {
                          w <<- c(w, conditionMessage(c))
                          invokeRestart("muffleWarning")
                        })
    w
  }
  cases <- list(
    list("the same build from another library", list(like(path = "/lib/b/mavrek", pid = 2L)), NULL),
    list("another version", list(like(version = "0.1.0", pid = 2L)),
         "1 parallel worker of the current future plan loaded another mavrek than this session's, mavrek 0.2.0 (built 2027-01-02 10:00:00 UTC) from /lib/a/mavrek: mavrek 0.1.0 (built 2027-01-02 10:00:00 UTC) from /lib/a/mavrek (process 2 on here)."),
    list("the same version, another build", list(like(built = "R 4.2.2; x86_64-pc-linux-gnu; 2027-01-03 09:00:00 UTC; unix", pid = 2L)),
         "(built 2027-01-03 09:00:00 UTC) from /lib/a/mavrek (process 2 on here)"),
    list("loaded from its sources (no build stamp): the version decides",
         list(like(built = NA_character_, pid = 2L), like(built = NA_character_, pid = 3L, version = "0.3")),
         "mavrek 0.3 from /lib/a/mavrek (process 3 on here)"),
    list("two workers, one copy", list(like(version = "0.1.0", pid = 2L), like(version = "0.1.0", pid = 3L)),
         "(processes 2 on here, 3 on here)"),
    list("a worker met twice is counted once", list(like(version = "0.1.0", pid = 2L), like(version = "0.1.0", pid = 2L)),
         "^1 parallel worker ")
  )
  for (cs in cases) {
    w <- said(cs[[2]])
    if (is.null(cs[[3]])) {
      expect_null(w, label = cs[[1]])
    } else {
      expect_length(w, 1L)
      expect_match(w, cs[[3]], fixed = !startsWith(cs[[3]], "^"), label = cs[[1]])
    }
  }
  # a worker whose mavrek lacks the function it is asked to run says why
  g <- mavrek:::par_task("no_such_function_here", NULL, FALSE, 1)
  expect_error(g(1), "a parallel worker's mavrek .* has no function no_such_function_here: this session runs mavrek")
})
