# Kronecker products with a sparse vector, the dense inverse and solve, and
# the pivots of a Cholesky factor.

A2 <- matrix(c(1, 3, 2, 4), 2)   # rows (1, 2), (3, 4)
B2 <- matrix(c(5, 7, 6, 8), 2)   # rows (5, 6), (7, 8)

test_that("the worked example p = 2 holds exactly", {
  tab <- list(  # x, (A (x) B)^T x, (A (x) B + B (x) A)^T x
    list(c(1, 0, 0, 2), c(47, 54, 66, 76), c(94, 120, 120, 152)),
    list(c(0, 1, 0, 0), c(7, 8, 14, 16), c(22, 28, 32, 40)),
    list(c(0, 0, 0, 0), c(0, 0, 0, 0), c(0, 0, 0, 0)))
  for (r in tab) {
    expect_identical(mv("kronABx", A2, B2, r[[1]]), r[[2]])
    expect_identical(mv("kronABBAx", A2, B2, r[[1]]), r[[3]])
  }
})

test_that("random products match plain-R loops exactly and dense kronecker closely", {
  set.seed(5)
  for (p in 1:5) for (rep in 1:3) {
    A <- rand_mat(p); B <- rand_mat(p)
    x <- as.vector(rand_sparse(p, p, density = c(0.2, 0.6, 1)[rep]))
    lab <- sprintf("p = %d, rep %d", p, rep)
    got <- mv("kronABx", A, B, x)
    expect_identical(got, ref_kron(A, B, x), label = lab)
    expect_equal(got, as.vector(crossprod(kronecker(A, B), x)), tolerance = 1e-12, label = lab)
    got <- mv("kronABBAx", A, B, x)
    expect_identical(got, ref_kron(A, B, x, abba = TRUE), label = lab)
    expect_equal(got, as.vector(crossprod(kronecker(A, B) + kronecker(B, A), x)),
                 tolerance = 1e-12, label = lab)
  }
  # a unit vector e_k gives row k of A (x) B
  A <- rand_mat(3); B <- rand_mat(3); K <- kronecker(A, B)
  for (k in c(1, 5, 9)) expect_identical(mv("kronABx", A, B, replace(numeric(9), k, 1)), K[k, ])
})

test_that("zeros of either sign are skipped, NaN in x enters every sum", {
  # row 0 of A (x) B is non-finite; with x_0 = -0 it never reaches the result
  A <- A2; A[1, ] <- c(Inf, NaN); B <- B2; B[1, ] <- c(NaN, -Inf)
  x <- c(-0, 1, 0, 2)
  for (f in c("kronABx", "kronABBAx")) {
    got <- mv(f, A, B, x)
    expect_identical(got, ref_kron(A, B, x, abba = f == "kronABBAx"), label = f)
    expect_identical(mv(f, A2, B2, c(-0, 0, -0, -0)), numeric(4), label = f)
    expect_true(all(is.nan(mv(f, A2, B2, c(0, NaN, 0, 1)))), label = f)
    expect_true(all(is.na(mv(f, A2, B2, c(NA, 0, 0, 0)))), label = f)
  }
  # an x of length 0 is the empty product
  expect_identical(mv("kronABx", A2, B2, numeric(0)), numeric(0))
  expect_identical(mv("kronABBAx", matrix(0, 0, 0), matrix(0, 0, 0), numeric(0)), numeric(0))
})

test_that("solveCpp inverts with LU and solves with QR", {
  A <- matrix(c(2, 1, 1, 3), 2)
  inv <- mv("solveCpp", A, NULL)
  expect_identical(dim(inv), c(2L, 2L))
  expect_equal(inv, matrix(c(0.6, -0.2, -0.2, 0.4), 2), tolerance = 1e-14)
  x <- mv("solveCpp", A, c(1, 2))
  expect_identical(dim(x), c(2L, 1L))
  expect_equal(x, matrix(c(0.2, 0.6)), tolerance = 1e-14)
  expect_identical(mv("solveCpp", 4, NULL), matrix(0.25))
  expect_identical(mv("solveCpp", matrix(0, 0, 0), NULL), matrix(0, 0, 0))
  # right-hand sides without columns: an n x 0 solution, and no reference
  # bound to the null data of an empty block (found by the sanitizer build)
  expect_identical(mv("solveCpp", A, matrix(0, 2, 0)), matrix(0, 2, 0))
  expect_identical(mv("solveCpp", matrix(0, 0, 0), matrix(0, 0, 3)), matrix(0, 0, 3))
  set.seed(7)
  for (n in c(1, 3, 6)) {
    A <- rand_mat(n) + diag(n) * 3; B <- rand_mat(n, 2)
    expect_equal(mv("solveCpp", A, NULL), solve(A), tolerance = 1e-10)
    expect_equal(mv("solveCpp", A, B), solve(A, B), tolerance = 1e-10)
    expect_equal(mv("solveCpp", A, B[, 1]), solve(A, B[, 1, drop = FALSE]), tolerance = 1e-10)
  }
  # a singular A is not detected: the result just holds non-finite values
  Z <- matrix(0, 2, 2)
  expect_false(all(is.finite(mv("solveCpp", Z, NULL))))
  expect_false(all(is.finite(mv("solveCpp", Z, c(1, 2)))))
})

test_that("solveCpp refuses what it cannot solve, with its own messages", {
  nonnum <- "Non-numeric matrix detected. Please convert integer/strings to numeric"
  A <- matrix(c(2, 1, 1, 3), 2)
  cases <- list(
    list("integer A", quote(mv("solveCpp", matrix(1:4, 2), NULL)), nonnum),
    list("character A", quote(mv("solveCpp", matrix(letters[1:4], 2), NULL)), nonnum),
    list("logical A", quote(mv("solveCpp", matrix(TRUE, 2, 2), NULL)), nonnum),
    list("data frame A", quote(mv("solveCpp", data.frame(a = 1:2, b = 3:4), NULL)), nonnum),
    list("integer B", quote(mv("solveCpp", A, matrix(1:4, 2))), nonnum),
    # the type check comes first, before the shape of A
    list("integer B, A not square", quote(mv("solveCpp", matrix(1, 2, 3), 1:2)), nonnum),
    list("A 2 x 3", quote(mv("solveCpp", matrix(1, 2, 3), NULL)), "'A' must be square"),
    list("A a vector of 3", quote(mv("solveCpp", c(1, 2, 3), NULL)), "'A' must be square"),
    list("B with 3 rows", quote(mv("solveCpp", A, c(1, 2, 3))), "B' must be compatible with 'A'"),
    list("B 1 x 2", quote(mv("solveCpp", A, matrix(1, 1, 2))), "B' must be compatible with 'A'"))
  expect_refusals(cases)
})

test_that("cholPivots gives the diagonal of chol()'s factor, or NULL where chol() fails", {
  set.seed(11)
  # sides below and above the block size of the blocked factorisation
  for (p in c(1, 2, 7, 150)) {
    A <- crossprod(rand_mat(p + 3, p)) + diag(p) * 0.01
    ref <- diag(chol(A))
    expect_equal(mv("cholPivots", A), ref, tolerance = 1e-12)
    # only the upper triangle is read, as by chol()
    B <- A
    B[lower.tri(B)] <- rnorm(sum(lower.tri(B))) * 100
    expect_identical(mv("cholPivots", B), mv("cholPivots", A))
    # and the log-determinants of the precision tuning follow
    expect_equal(mavrek:::dense_logdet(A),
                 as.numeric(determinant(A)$modulus), tolerance = 1e-12)
  }
  expect_identical(mv("cholPivots", matrix(4)), 2)
  expect_identical(mv("cholPivots", matrix(0, 0, 0)), numeric(0))
  not_pd <- list(indefinite = matrix(c(1, 2, 2, 1), 2), zero = matrix(0, 3, 3),
                 negative = matrix(-1),
                 # a positive leading block, then a negative pivot at k = 3
                 late = rbind(c(2, 1, 1), c(1, 2, 1), c(1, 1, -5)))
  for (nm in names(not_pd)) {
    expect_null(mv("cholPivots", not_pd[[nm]]), label = nm)
    expect_error(chol(not_pd[[nm]]), label = nm)
    expect_identical(mavrek:::dense_logdet(not_pd[[nm]]), NA_real_, label = nm)
  }
  expect_identical(mavrek:::dense_logdet(matrix(c(1, NA, NA, 1), 2)), NA_real_)
})

test_that("cholPivots refuses what it cannot factor, naming the argument", {
  cases <- list(
    list(matrix(1:4, 2), "'A' must be a matrix of double storage"),
    list(matrix("a", 2, 2), "'A' must be a matrix of double storage"),
    list(matrix(1, 2, 3), "'A' must be a 2 x 2 matrix, got 2 x 3"),
    list(c(1, 2, 3), "'A' must be a 3 x 3 matrix, got 3 x 1"),
    list(matrix(c(1, NaN, NaN, 1), 2), "finite on and above its diagonal, got NaN at \\[1, 2\\]"),
    list(matrix(c(Inf, 0, 0, 1), 2), "got Inf at \\[1, 1\\]"),
    list(matrix(c(1, 0, -Inf, 1), 2), "got -Inf at \\[1, 2\\]"),
    list(matrix(numeric(0), 46341, 0), "too large"))
  for (cs in cases) {
    expect_error(mv("cholPivots", cs[[1]]), paste0("^cholPivots: .*", cs[[2]]),
                 label = deparse(cs[[1]])[1])
  }
  # a non-finite entry below the diagonal is not read
  expect_equal(mv("cholPivots", matrix(c(4, NaN, 0, 9), 2)), c(2, 3))
})
