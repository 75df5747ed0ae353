library(testthat)
library(mavrek)
test_check("mavrek")
