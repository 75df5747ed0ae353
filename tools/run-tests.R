# Run the test suite of the installed mavrek and print a closing line
# "N passed, N failed" (expectations), exiting non-zero on any failure.
suppressPackageStartupMessages({
  library(testthat)
  library(mavrek)
})
res <- testthat::test_dir("tests/testthat", package = "mavrek",
                          load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
n_fail <- sum(df$failed) + sum(df$error)
n_pass <- sum(df$passed)
n_skip <- sum(df$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", n_pass, n_fail, n_skip))
quit(status = if (n_fail > 0) 1 else 0)
