# Interrupting a long call in a child R session: the session that receives
# SIGINT must stop the call soon, stay usable, and run the next call.
#
# interrupt_child() starts Rscript with the installed mavrek on its library
# path, evaluates `setup` there (data, a plan, a warm-up call: anything not
# timed), then evaluates `long` inside tryCatch(interrupt = ). The parent
# sends SIGINT (tools::pskill(pid, tools::SIGINT)) `after` seconds into
# `long`. The child records when it caught the interrupt and then
# evaluates `again` (a short call that must succeed in the same session);
# `check` (optional) is evaluated last and its value returned as `checked`.
# Each expression is quoted R code (a call or a character string of code);
# all are evaluated in the child's global environment, so `again` and
# `check` see what `setup` defined.
#
# Returns list(interrupted, latency, again_ok, again_error, again_seconds,
# checked, output): `interrupted` is TRUE when `long` stopped with an
# interrupt (FALSE when it finished or failed first), `latency` the seconds
# from the signal to the interrupt caught in the child (same clock),
# `again_ok` whether `again` ran without error. `output` holds the child's
# console output, for the failure messages.
interrupt_child <- function(setup, long, again, check = NULL, after = 1,
                            timeout = 120) {
  dir <- tempfile("mavrek-intr-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  as_code <- function(e) {
    if (is.null(e)) return("NULL")
    if (is.character(e)) return(paste(e, collapse = "\n"))
    paste(deparse(e, width.cutoff = 500L), collapse = "\n")
  }
  f <- function(name) file.path(dir, name)
  code <- c(
    sprintf(".libPaths(c(%s, .libPaths()))",
            deparse(dirname(system.file(package = "mavrek")))),
    "suppressPackageStartupMessages(library(mavrek))",
    as_code(setup),
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(f("ready"))),
    "..long <- tryCatch({",
    as_code(long),
    "  'finished'",
    "}, interrupt = function(e) as.numeric(Sys.time()),",
    "   error = function(e) paste('error:', conditionMessage(e)))",
    "..t0 <- Sys.time()",
    "..again <- tryCatch({",
    as_code(again),
    "  NULL",
    "}, error = function(e) conditionMessage(e))",
    "..res <- list(long = ..long, again = ..again,",
    "              again_seconds = as.numeric(Sys.time() - ..t0, units = 'secs'))",
    sprintf("..res$checked <- %s", as_code(check)),
    sprintf("saveRDS(..res, %s)", deparse(f("result.rds")))
  )
  writeLines(code, f("child.R"))
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(f("child.R"))),
          stdout = f("out"), stderr = f("out"), wait = FALSE)
  output <- function() paste(readLines(f("out"), warn = FALSE), collapse = "\n")
  t0 <- Sys.time()
  while (!file.exists(f("ready")) && !file.exists(f("result.rds")) &&
         as.numeric(Sys.time() - t0, units = "secs") < timeout) Sys.sleep(0.05)
  pid <- suppressWarnings(as.integer(readLines(f("ready"), warn = FALSE)))
  if (!length(pid) || is.na(pid)) {
    return(list(interrupted = FALSE, latency = NA_real_, again_ok = FALSE,
                again_error = "the child did not start", again_seconds = NA_real_,
                checked = NULL, output = output()))
  }
  Sys.sleep(after)
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  while (!file.exists(f("result.rds")) && as.numeric(Sys.time() - t0, units = "secs") < timeout) Sys.sleep(0.05)
  # (saveRDS writes the file in one go, but give it a moment to close)
  Sys.sleep(0.1)
  if (!file.exists(f("result.rds"))) {
    tools::pskill(pid, tools::SIGKILL)
    return(list(interrupted = FALSE, latency = NA_real_, again_ok = FALSE,
                again_error = "the child did not finish", again_seconds = NA_real_,
                checked = NULL, output = output()))
  }
  r <- readRDS(f("result.rds"))
  caught <- is.numeric(r$long)
  list(interrupted = caught, latency = if (caught) r$long - sent else NA_real_,
       again_ok = is.null(r$again), again_error = r$again,
       again_seconds = r$again_seconds, checked = r$checked,
       long = if (!caught) r$long, output = output())
}

# The expectations of an interrupted call: stopped by the interrupt within
# `limit` seconds of the signal, and the session ran the next call.
expect_interrupted <- function(res, limit = 2, label = "") {
  info <- paste(label, res$output, sep = "\n")
  testthat::expect_true(res$interrupted,
                        label = paste(label, "interrupted (not", format(res$long), ")"))
  testthat::expect_lt(res$latency, limit, label = paste(label, "seconds from SIGINT to the stop"))
  testthat::expect_true(res$again_ok, label = paste(label, "the next call ran:", format(res$again_error)))
  invisible(res)
}
