# The .Call boundary: registration, argument conversion and the error
# conditions R users receive.

X2 <- matrix(c(1, 3, 2, 4), 2)
Y2 <- matrix(c(5, 7, 6, 8), 2)

test_that("the registered routines are the only entry points", {
  # The first rows of the routine table, in their fixed order, with their
  # argument counts; routines added later follow them.
  first <- c(callCdtl = 13,
             V_ij = 4, V_ij_f0pi = 3,
             symmM_ij = 5, symmMVMt_ij_fast = 8, symmMVMt_ij_fast_f0pi = 7,
             symmAsymVar_fast = 13, symmAsymVar_fast_f0pi = 11,
             s1LeftM_ij = 6, s1LeftMVMt_ij_fast = 9, s1LeftMVMt_ij_fast_f0pi = 8,
             s1LeftAsymVar_fast = 13, s1LeftAsymVar_fast_f0pi = 11,
             s1RightM_ij = 6, s1RightMVMt_ij_fast = 9, s1RightMVMt_ij_fast_f0pi = 8,
             s1RightAsymVar_fast = 13, s1RightAsymVar_fast_f0pi = 11,
             kronABx = 3, kronABBAx = 3, solveCpp = 2,
             eBIC_glasso_AB_cpp = 6, eBIC_glasso_ABcol_cpp = 7, make_v_hats = 4)
  reg <- getDLLRegisteredRoutines("mavrek")$.Call
  nm <- vapply(reg, `[[`, "", "name")
  nargs <- vapply(reg, `[[`, 0L, "numParameters")
  expect_true(all(startsWith(nm, "_mavrek_")))
  expect_false(anyDuplicated(nm) > 0)
  expect_identical(head(setNames(nargs, nm), length(first)),
                   setNames(as.integer(first), paste0("_mavrek_", names(first))))
  # symbols other than registered routines cannot be resolved
  expect_error(.Call("symmM_ij", X2, Y2, 0L, 0L, 0), "not in load table|not available")
  expect_error(.Call("vosk_dtl"), "not in load table|not available")
  expect_error(.Call("R_init_mavrek"), "not in load table|not available")
  # the host refuses a wrong number of arguments
  expect_error(mv("symmM_ij", X2, Y2, 0L, 0L), "Incorrect number of arguments")
  expect_error(mv("s1LeftM_ij", X2, Y2, 0L, 0L, 0), "Incorrect number of arguments")
})

test_that("conversion errors reach R with their message and class", {
  chr_mat <- matrix(letters[1:4], 2)
  cases <- list(
    list("i of length 2", quote(mv("symmM_ij", X2, Y2, c(1, 2), 0L, 0)),
         "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    list("i of length 0", quote(mv("symmM_ij", X2, Y2, integer(0), 0L, 0)),
         "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
    list("i a string", quote(mv("symmM_ij", X2, Y2, "a", 0L, 0)),
         "Not compatible with requested type: [type=character; target=integer].",
         "Rcpp::not_compatible"),
    list("shift a string", quote(mv("symmM_ij", X2, Y2, 0L, 0L, "a")),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    list("shift a list", quote(mv("symmM_ij", X2, Y2, 0L, 0L, list(1))),
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    list("type of length 2", quote(mv("s1LeftM_ij", X2, Y2, 0L, 0L, 0, c("S1", "S2"))),
         "Expecting a single string value: [type=character; extent=2].",
         "Rcpp::not_compatible"),
    list("type a number", quote(mv("s1RightM_ij", X2, Y2, 0L, 0L, 0, 1)),
         "Expecting a single string value: [type=double; extent=1].",
         "Rcpp::not_compatible"),
    list("integer matrix viewed", quote(mv("symmM_ij", matrix(1:4, 2), Y2, 0L, 0L, 0)),
         "Wrong R type for mapped matrix", "std::invalid_argument"),
    list("logical matrix viewed", quote(mv("symmM_ij", X2, matrix(TRUE, 2, 2), 0L, 0L, 0)),
         "Wrong R type for mapped matrix", "std::invalid_argument"),
    list("character matrix viewed", quote(mv("symmM_ij", chr_mat, Y2, 0L, 0L, 0)),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    list("NULL viewed", quote(mv("symmM_ij", X2, NULL, 0L, 0L, 0)),
         "Not compatible with requested type: [type=NULL; target=double].",
         "Rcpp::not_compatible"),
    list("list viewed", quote(mv("symmM_ij", list(1, 2), Y2, 0L, 0L, 0)),
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    # Y is viewed before X: with both malformed, Y's error is reported
    list("Y reported before X", quote(mv("symmM_ij", chr_mat, matrix(1:4, 2), 0L, 0L, 0)),
         "Wrong R type for mapped matrix", "std::invalid_argument"),
    # kind M: an owned matrix copy needs a two-value dim attribute
    list("data frame for a matrix copy",
         quote(mv("eBIC_glasso_AB_cpp", data.frame(a = 1:2, b = 3:4), X2, X2, X2, 10, 1)),
         "Not a matrix.", "Rcpp::not_a_matrix"),
    list("plain vector of 9 for a matrix copy",
         quote(mv("make_v_hats", as.numeric(1:9), X2, "AB", 1)),
         "Not a matrix.", "Rcpp::not_a_matrix"),
    list("character matrix for a matrix copy",
         quote(mv("eBIC_glasso_AB_cpp", X2, X2, matrix(letters[1:4], 2), X2, 10, 1)),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    # kind V: any coercible vector, but not a list or NULL
    list("data frame for a vector copy", quote(mv("kronABx", X2, Y2, data.frame(a = 1:4))),
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    list("NULL for a vector copy", quote(mv("kronABx", X2, Y2, NULL)),
         "Not compatible with requested type: [type=NULL; target=double].",
         "Rcpp::not_compatible"),
    list("NULL for idx", quote(mv("make_v_hats", X2, Y2, "AB", NULL)),
         "Not compatible with requested type: [type=NULL; target=double].",
         "Rcpp::not_compatible"),
    # the Kronecker products view A before B
    list("A reported before B", quote(mv("kronABx", matrix(1:4, 2), chr_mat, c(1, 0, 0, 2))),
         "Wrong R type for mapped matrix", "std::invalid_argument"),
    # arguments are converted left to right: i before shift
    list("first bad argument wins", quote(mv("symmM_ij", X2, Y2, "a", 0L, "b")),
         "Not compatible with requested type: [type=character; target=integer].",
         "Rcpp::not_compatible")
  )
  expect_refusals(cases)
})

test_that("single values are coerced the way R coerces them", {
  ref <- function(i, j) mv("symmM_ij", X2, Y2, i, j, 0.5)
  expect_identical(ref(2.9, 0), ref(2L, 0L))          # truncated toward zero
  expect_identical(ref(TRUE, 0L), ref(1L, 0L))        # TRUE is 1
  expect_identical(ref(as.raw(3), 3L), ref(3L, 3L))   # raw is accepted
  expect_identical(mv("symmM_ij", X2, Y2, 0L, 0L, TRUE),
                   mv("symmM_ij", X2, Y2, 0L, 0L, 1))
  expect_identical(mv("symmM_ij", X2, Y2, 0L, 0L, 2L),
                   mv("symmM_ij", X2, Y2, 0L, 0L, 2))
  # results are plain numeric vectors of length 1
  r <- ref(0L, 0L)
  expect_identical(attributes(r), NULL)
  expect_type(r, "double")
  # a plain vector is viewed as one column; a 2x2x1 array as 4 x 1
  e <- caught(mv("symmM_ij", X2, c(5, 7, 6, 8), 0L, 0L, 0))
  expect_match(conditionMessage(e), "'Y' must be a 4 x 4 matrix, got 4 x 1", fixed = TRUE)
})

test_that("owned copies coerce to double, and empty vectors come back as numeric(0)", {
  I3 <- diag(3); Ii <- I3; storage.mode(Ii) <- "integer"
  Il <- I3 == 1
  expect_identical(mv("eBIC_glasso_AB_cpp", Ii, Ii, Ii, Ii, 50, 1), 450)
  expect_identical(mv("eBIC_glasso_AB_cpp", Il, I3, Ii, I3, 50, 1), 450)
  Xi <- matrix(1:4, 2)
  expect_identical(mv("make_v_hats", Xi, Xi, "AB", 2L),
                   mv("make_v_hats", matrix(c(1, 2, 3, 4), 2), matrix(c(1, 2, 3, 4), 2), "AB", 2))
  # a vector copy takes any coercible storage, dim attribute or not
  expect_identical(mv("kronABx", X2, Y2, c(1L, 0L, 0L, 2L)), c(47, 54, 66, 76))
  expect_identical(mv("kronABx", X2, Y2, matrix(c(1, 0, 0, 2), 2)), c(47, 54, 66, 76))
  expect_identical(mv("kronABx", X2, Y2, c(TRUE, FALSE, FALSE, FALSE)), c(5, 6, 10, 12))
  # a dense vector result of length 0 is numeric(0), not NULL
  expect_identical(mv("kronABx", X2, Y2, numeric(0)), numeric(0))
  expect_identical(mv("kronABBAx", X2, Y2, integer(0)), numeric(0))
})

test_that("a failing call leaves no trace on the next one", {
  set.seed(42); expected <- runif(3)
  set.seed(42)
  for (k in 1:5) {
    expect_error(mv("symmM_ij", X2, matrix(1:4, 2), 0L, 0L, 0))
    expect_error(mv("symmM_ij", X2, Y2, 99L, 0L, 0))
    expect_identical(mv("symmM_ij", X2, Y2, 0L, 0L, 0.5), 21.5)
  }
  # the random-number stream is untouched by the routines
  expect_identical(runif(3), expected)
  e <- tryCatch(mv("symmM_ij", X2, Y2, -1L, 0L, 0), error = identity)
  expect_s3_class(e, "Rcpp::exception")
  expect_true(inherits(e, "C++Error"))
})
