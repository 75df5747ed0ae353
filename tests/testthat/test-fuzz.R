# No input may crash the R session: a short fuzzing run over every
# registered routine, its batches in child R processes (inst/fuzz/fuzz.R).

fuzz_script <- function() system.file("fuzz", "fuzz.R", package = "mavrek")

# Run the harness in a child process; returns its exit status, its output
# and the report it saved.
run_fuzz <- function(...) {
  out <- tempfile("mavrek-fuzz-")
  lib <- dirname(system.file(package = "mavrek"))
  args <- c("--vanilla", shQuote(fuzz_script()), "--lib", shQuote(lib),
            "--out", shQuote(out), "--quiet", ...)
  txt <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), args,
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(txt, "status")
  rep_file <- file.path(out, "report.rds")
  list(status = if (is.null(status)) 0L else status, text = paste(txt, collapse = "\n"),
       report = if (file.exists(rep_file)) readRDS(rep_file))
}

test_that("a short fuzzing run makes no crash and breaks no contract", {
  skip_if(!nzchar(fuzz_script()), "fuzzing harness not installed")
  calls <- as.integer(Sys.getenv("MAVREK_FUZZ_CALLS", "3000"))
  seed <- Sys.getenv("MAVREK_FUZZ_SEED", "20240611")
  r <- run_fuzz("--calls", calls, "--seed", seed, "--batch", "1000")
  expect_identical(r$status, 0L, info = r$text)
  rep <- r$report
  expect_false(is.null(rep), info = r$text)
  expect_identical(as.integer(rep$calls), calls)
  expect_length(rep$crashes, 0)
  expect_length(rep$violations, 0)
  expect_length(rep$failures, 0)
  # every registered routine both returned values and raised errors
  reg <- getDLLRegisteredRoutines("mavrek")$.Call
  nm <- sub("^_mavrek_", "", vapply(reg, `[[`, "", "name"))
  for (f in nm) {
    x <- rep$per[[f]]
    expect_true(!is.null(x) && x[["ok"]] > 0 && x[["error"]] > 0, label = f)
  }
})

test_that("the harness sees a crash, narrows it to its call and fails", {
  skip_if(!nzchar(fuzz_script()), "fuzzing harness not installed")
  r <- run_fuzz("--calls", "30", "--seed", "3", "--batch", "20",
                "--routines", "symmM_ij", "--inject-crash", "17")
  expect_false(r$status == 0L)
  rep <- r$report
  expect_identical(as.integer(rep$calls), 30L)   # the other calls still ran
  expect_length(rep$crashes, 1)
  expect_identical(rep$crashes[[1]]$k, 17L)
  expect_true(rep$crashes[[1]]$alone)
  expect_match(r$text, "CRASH at call 17 (symmM_ij", fixed = TRUE)
  expect_match(r$text, "crashes: 1", fixed = TRUE)
})
