# Extended BIC scores of Kronecker-structured estimates and v-hat columns.

# Upper-triangular with unit diagonal: the eigenvalue solver reads the lower
# triangle, the identity, so the log-determinant terms are exactly 0 while
# the trace term and the edge count see every entry.
rand_unit_upper <- function(p, density) {
  m <- rand_sparse(p, p, density)
  m[lower.tri(m)] <- 0
  diag(m) <- 1
  m
}

rand_spd_sparse <- function(p, density) {
  m <- rand_sparse(p, p, density)
  m <- (m + t(m)) / 2
  m + diag(p) * (p + 1)
}

test_that("the worked examples of the whole-estimate score hold", {
  I3 <- diag(3)
  for (g in c(0, 0.5, 3)) expect_identical(mv("eBIC_glasso_AB_cpp", I3, I3, I3, I3, 50, g), 450)
  ThA <- matrix(c(2, 0.5, 0.5, 1), 2); A <- matrix(c(1, 0.2, 0.2, 1), 2)
  got <- mv("eBIC_glasso_AB_cpp", ThA, diag(2), A, diag(2), 10, 0.5)
  expect_equal(got, -10 * (2 * log(1.75) - 6.4) + 2 * log(10) + 8 * 0.5 * log(4),
               tolerance = 1e-14)
  expect_equal(got, 62.958, tolerance = 1e-5)
})

test_that("the pair loop matches a plain-R loop exactly", {
  set.seed(11)
  for (p in 1:5) for (dens in c(0.3, 0.8)) {
    ThA <- rand_unit_upper(p, dens); ThB <- rand_unit_upper(p, dens)
    A <- rand_mat(p); B <- rand_mat(p)
    n <- runif(1, 5, 200); gamma <- runif(1)
    expect_identical(mv("eBIC_glasso_AB_cpp", ThA, ThB, A, B, n, gamma),
                     ref_ebic_AB(ThA, ThB, A, B, n, gamma, LA = 0, LB = 0),
                     label = sprintf("p = %d, density %g", p, dens))
  }
})

test_that("random scores match dense kronecker products and determinant()", {
  set.seed(12)
  for (p in 1:4) for (dens in c(0.2, 1)) {
    ThA <- rand_spd_sparse(p, dens); ThB <- rand_spd_sparse(p, dens)
    A <- rand_mat(p, sym = TRUE); B <- rand_mat(p, sym = TRUE)
    n <- runif(1, 5, 200); gamma <- runif(1)
    got <- mv("eBIC_glasso_AB_cpp", ThA, ThB, A, B, n, gamma)
    lab <- sprintf("p = %d, density %g", p, dens)
    expect_equal(got, ref_ebic_AB(ThA, ThB, A, B, n, gamma), tolerance = 1e-12, label = lab)
    expect_equal(got, dense_ebic_AB(ThA, ThB, A, B, n, gamma), tolerance = 1e-10, label = lab)
  }
})

test_that("the edge count stays exact past 32 bits (dense factors, p = 200)", {
  # 4E = 2 (p^4 - p^2) passes 2^31 from p = 182 on. With every entry
  # nonzero, T = tr(A ThA) tr(B ThB).
  set.seed(13)
  p <- 200
  ThA <- diag(p) + matrix(runif(p * p, 1, 2), p) / (4 * p); ThA <- (ThA + t(ThA)) / 2
  ThB <- diag(p) + matrix(runif(p * p, 1, 2), p) / (4 * p); ThB <- (ThB + t(ThB)) / 2
  A <- matrix(runif(p * p), p); B <- matrix(runif(p * p), p)
  n <- 100; gamma <- 1
  E <- (p^4 - p^2) / 2
  LA <- as.numeric(determinant(ThA)$modulus); LB <- as.numeric(determinant(ThB)$modulus)
  T <- sum(diag(A %*% ThA)) * sum(diag(B %*% ThB))
  expected <- ((p * LB + p * LA) - T) * (0.5 * n) * (-2) + E * log(n) + (4 * E) * gamma * log(p * p)
  expect_equal(mv("eBIC_glasso_AB_cpp", ThA, ThB, A, B, n, gamma), expected, tolerance = 1e-12)
})

test_that("eigenvalues and non-finite entries give what IEEE arithmetic gives", {
  I2 <- diag(2); A <- matrix(c(1, 0.2, 0.2, 1), 2)
  # a zero eigenvalue gives +Inf, a negative one NaN
  expect_identical(mv("eBIC_glasso_AB_cpp", diag(c(1, 0)), I2, A, I2, 10, 0.5), Inf)
  expect_true(is.nan(mv("eBIC_glasso_AB_cpp", diag(c(1, -1)), I2, A, I2, 10, 0.5)))
  # a NaN entry of ThA enters its sparse copy and the score
  ThA <- matrix(c(2, NaN, 0.5, 1), 2)
  expect_true(is.nan(mv("eBIC_glasso_AB_cpp", ThA, I2, A, I2, 10, 0.5)))
  # a NaN of A that only meets zeros of ThA never reaches the score:
  # A(j, r1) is read only for a nonzero ThA(r1, j)
  ThU <- matrix(c(1, 0, 0.5, 1), 2); An <- A; An[1, 2] <- NaN
  expect_identical(mv("eBIC_glasso_AB_cpp", ThU, I2, An, I2, 10, 0.5),
                   ref_ebic_AB(ThU, I2, An, I2, 10, 0.5, LA = 0, LB = 0))
  expect_false(is.nan(mv("eBIC_glasso_AB_cpp", ThU, I2, An, I2, 10, 0.5)))
  # diagonal factors have no edges: n and gamma enter only the likelihood
  D <- diag(c(2, 4))
  expect_identical(mv("eBIC_glasso_AB_cpp", D, D, A, I2, 10, 0),
                   mv("eBIC_glasso_AB_cpp", D, D, A, I2, 10, 99))
  # p = 0: nothing to pair, 0 * log(0) in the penalty makes the score NaN
  Z <- matrix(0, 0, 0)
  expect_true(is.nan(mv("eBIC_glasso_AB_cpp", Z, Z, Z, Z, 10, 0.5)))
})

test_that("the worked example of the column score holds exactly", {
  A <- matrix(c(2, 1, 1, 3), 2); B <- matrix(c(1, 0.5, 0.5, 2), 2)
  got <- mv("eBIC_glasso_ABcol_cpp", c(0.5, 0), c(1, -0.25), A, B, 1L, 100, 0)
  expect_identical(got, 2 * log(100) + 100 * 0.20703125)
  expect_equal(got, 29.9135, tolerance = 1e-5)
})

test_that("random column scores match plain-R loops exactly and dense kronecker closely", {
  set.seed(21)
  for (p in 1:4) for (rep in 1:3) {
    A <- rand_mat(p); B <- rand_mat(p)
    x <- as.vector(rand_sparse(p, 1, 0.6)); y <- as.vector(rand_sparse(p, 1, 0.6))
    n <- runif(1, 5, 200)
    for (col in unique(c(1L, sample(p * p, 1), p * p, 0L, -3L, p * p + 1L))) {
      lab <- sprintf("p = %d, rep %d, col %d", p, rep, col)
      got <- mv("eBIC_glasso_ABcol_cpp", x, y, A, B, col, n, runif(1))
      expect_identical(got, ref_ebic_col(x, y, A, B, col, n), label = lab)
      expect_equal(got, dense_ebic_col(x, y, A, B, col, n), tolerance = 1e-10, label = lab)
    }
  }
})

test_that("column score edge cases", {
  A <- matrix(c(2, 1, 1, 3), 2); B <- matrix(c(1, 0.5, 0.5, 2), 2)
  x <- c(0.5, 0); y <- c(1, -0.25)
  sc <- function(x, y, col, n = 100, gamma = 0, A. = A, B. = B)
    mv("eBIC_glasso_ABcol_cpp", x, y, A., B., col, n, gamma)
  # gamma never changes the score
  expect_identical(sc(x, y, 3L, gamma = 0), sc(x, y, 3L, gamma = -7.5))
  # x or y without nonzeros: S is 1 for a column in range, 0 outside
  for (col in 1:4) {
    expect_identical(sc(c(0, -0), y, col), 100)
    expect_identical(sc(x, c(0, 0), col), 100)
  }
  for (col in c(0L, -1L, 5L, NA_integer_)) expect_identical(sc(c(0, 0), y, col), 0)
  # an NA col is just a position outside 1..p^2
  expect_identical(sc(x, y, NA_integer_), sc(x, y, 0L))
  # p = 0: no positions, no nonzeros, score 0
  Z <- matrix(0, 0, 0)
  expect_identical(sc(numeric(0), numeric(0), 1L, A. = Z, B. = Z), 0)
  # y may be longer or shorter than p, as long as its nonzeros address B
  expect_identical(sc(x, c(y, 0, -0), 2L), sc(x, y, 2L))
  expect_identical(sc(x, 1, 2L), sc(x, c(1, 0), 2L))
  # non-finite entries of A or B at zero positions of x or y are never read
  An <- A; An[, 2] <- NaN; Bn <- B; Bn[, 1] <- Inf
  expect_identical(sc(x, c(0, 1), 1L, A. = An, B. = Bn), sc(x, c(0, 1), 1L))
  # a NaN of x or y enters the score when the other has a nonzero
  expect_true(is.nan(sc(c(NaN, 0), y, 1L)))
  expect_true(is.nan(sc(x, c(NaN, 0), 1L)))
  expect_identical(sc(c(NaN, 0), c(0, 0), 1L), 100)
})

test_that("the worked example of the v-hat columns holds", {
  ThA <- matrix(c(1, 0.5, 0.5, 2), 2); ThB <- matrix(c(3, 0, 0, 4), 2)
  expect_identical(mv("make_v_hats", ThA, ThB, "AB", 2), matrix(c(0, 4, 0, 2)))
  expect_identical(mv("make_v_hats", ThA, ThB, "ABBA/2", 2), matrix(c(0.75, 5, 0, 1)))
  # other strings select neither form: zero columns of the full shape
  for (ty in c("BA", "ab", "AB ", "ABBA/2 ", "abba/2", "S1", "", NA_character_))
    expect_identical(mv("make_v_hats", ThA, ThB, ty, c(1, 4)), matrix(0, 4, 2), label = ty)
  expect_identical(mv("make_v_hats", ThA, ThB, "AB", numeric(0)), matrix(0, 4, 0))
  # with neither form nothing is read, so any positions give zero columns
  expect_identical(mv("make_v_hats", ThA, ThB, "zz", c(5, NaN, -3)), matrix(0, 4, 3))
  expect_identical(mv("make_v_hats", matrix(0, 0, 0), matrix(0, 0, 0), "zz", 1), matrix(0, 0, 1))
  expect_identical(mv("make_v_hats", matrix(0, 0, 0), matrix(0, 0, 0), "AB", numeric(0)),
                   matrix(0, 0, 0))
})

test_that("random v-hat columns match plain-R loops and dense kronecker columns", {
  set.seed(31)
  for (p in 1:4) for (dens in c(0.3, 1)) {
    ThA <- rand_sparse(p, p, dens); ThB <- rand_sparse(p, p, dens)
    idx <- c(sample(p * p), 1, p * p)
    lab <- sprintf("p = %d, density %g", p, dens)
    ab <- mv("make_v_hats", ThA, ThB, "AB", idx)
    abba <- mv("make_v_hats", ThA, ThB, "ABBA/2", idx)
    expect_identical(ab, ref_v_hats(ThA, ThB, "AB", idx), label = lab)
    expect_identical(abba, ref_v_hats(ThA, ThB, "ABBA/2", idx), label = lab)
    expect_equal(ab, kronecker(ThA, ThB)[, idx, drop = FALSE], label = lab)
    expect_equal(abba, ((kronecker(ThA, ThB) + kronecker(ThB, ThA)) / 2)[, idx, drop = FALSE], label = lab)
  }
})

test_that("positions are truncated after subtracting 1; repeats give equal columns", {
  set.seed(32)
  ThA <- rand_sparse(3, 3, 0.7); ThB <- rand_sparse(3, 3, 0.7)
  for (ty in c("AB", "ABBA/2")) {
    V <- mv("make_v_hats", ThA, ThB, ty, c(2.9, 2, 2, 0.5, 1, 9.99))
    expect_identical(V[, 1], V[, 2], label = ty)
    expect_identical(V[, 2], V[, 3], label = ty)
    expect_identical(V[, 4], V[, 5], label = ty)  # 0.5 - 1 truncates to column 0
    expect_identical(V[, 6], mv("make_v_hats", ThA, ThB, ty, 9)[, 1], label = ty)
  }
  # diagonal factors: one nonzero per column, at row d
  DA <- diag(c(2, 3)); DB <- diag(c(5, 7))
  expect_identical(mv("make_v_hats", DA, DB, "AB", c(1, 2, 4)),
                   cbind(c(10, 0, 0, 0), c(0, 14, 0, 0), c(0, 0, 0, 21)))
  expect_identical(mv("make_v_hats", DA, DB, "ABBA/2", c(1, 2, 4)),
                   cbind(c(10, 0, 0, 0), c(0, 0.5 * (14 + 15), 0, 0), c(0, 0, 0, 21)))
  # a zero column of ThA under ABBA/2: only the ThB (x) ThA pass contributes
  ThZ <- ThA; ThZ[, 1] <- 0
  V <- mv("make_v_hats", ThZ, ThB, "ABBA/2", 2)  # d = 1: c1 = 0, c2 = 1
  expect_identical(V, ref_v_hats(ThZ, ThB, "ABBA/2", 2))
  expect_identical(mv("make_v_hats", ThZ, ThB, "AB", 2), matrix(0, 9, 1))
  # NaN entries of a factor enter the columns they belong to
  ThN <- ThA; ThN[2, 1] <- NaN
  V <- mv("make_v_hats", ThN, diag(3), "AB", 1)
  expect_true(is.nan(V[4, 1]))
  expect_identical(V[-4, 1], c(ThN[1, 1], 0, 0, 0, 0, ThN[3, 1], 0, 0))
})

test_that("inputs outside the contract are refused, naming routine and argument", {
  X2 <- matrix(c(1, 3, 2, 4), 2); X3 <- rand_mat(3); R23 <- matrix(1, 2, 3)
  big <- matrix(0, 46341, 1)
  too_big <- function(fn, arg)
    sprintf("%s: the side p = 46341 taken from '%s' is too large: positions 0..p^2-1 must fit in a 32-bit integer (p <= 46340)", fn, arg)
  cases <- list(
    list(quote(mv("kronABx", matrix(0, 0, 2), X2, 1)),
         "kronABx: 'A' must have at least one row (p is taken from the rows of 'A'), got 0 rows"),
    list(quote(mv("kronABx", R23, X2, 1:4)), "kronABx: 'A' must be a 2 x 2 matrix, got 2 x 3"),
    list(quote(mv("kronABx", X2, X3, 1:4)), "kronABx: 'B' must be a 2 x 2 matrix, got 3 x 3"),
    list(quote(mv("kronABx", X2, X2, 1:3)),
         "kronABx: 'x' must have length p^2 = 4 (p = 2, the rows of 'A'), got length 3"),
    list(quote(mv("kronABBAx", X2, c(1, 2, 3, 4), 1:4)),
         "kronABBAx: 'B' must be a 2 x 2 matrix, got 4 x 1"),
    list(quote(mv("kronABBAx", X2, X2, 1:16)),
         "kronABBAx: 'x' must have length p^2 = 4 (p = 2, the rows of 'A'), got length 16"),
    list(quote(mv("kronABx", big, X2, 1)), too_big("kronABx", "A")),
    list(quote(mv("eBIC_glasso_AB_cpp", R23, X2, X2, X2, 10, 1)),
         "eBIC_glasso_AB_cpp: 'ThetaA' must be a 2 x 2 matrix, got 2 x 3"),
    list(quote(mv("eBIC_glasso_AB_cpp", X2, X3, X2, X2, 10, 1)),
         "eBIC_glasso_AB_cpp: 'ThetaB' must be a 2 x 2 matrix, got 3 x 3"),
    list(quote(mv("eBIC_glasso_AB_cpp", X2, X2, R23, X2, 10, 1)),
         "eBIC_glasso_AB_cpp: 'A' must be a 2 x 2 matrix, got 2 x 3"),
    list(quote(mv("eBIC_glasso_AB_cpp", X3, X3, X3, X2, 10, 1)),
         "eBIC_glasso_AB_cpp: 'B' must be a 3 x 3 matrix, got 2 x 2"),
    list(quote(mv("eBIC_glasso_AB_cpp", X2, X2, big, X2, 10, 1)), too_big("eBIC_glasso_AB_cpp", "A")),
    list(quote(mv("eBIC_glasso_ABcol_cpp", c(1, 2), c(1, 2), X3, X2, 1L, 10, 1)),
         "eBIC_glasso_ABcol_cpp: 'A' must be a 2 x 2 matrix, got 3 x 3"),
    list(quote(mv("eBIC_glasso_ABcol_cpp", c(1, 2), c(1, 2), X2, R23, 1L, 10, 1)),
         "eBIC_glasso_ABcol_cpp: 'B' must be a 2 x 2 matrix, got 2 x 3"),
    list(quote(mv("eBIC_glasso_ABcol_cpp", c(1, 2), c(1, 0, 0, 3), X2, X2, 1L, 10, 1)),
         "eBIC_glasso_ABcol_cpp: 'y' has a nonzero entry at position 4, beyond the 2 columns of 'B'"),
    list(quote(mv("eBIC_glasso_ABcol_cpp", c(1, 2), c(1, 0, NaN), X2, X2, 1L, 10, 1)),
         "eBIC_glasso_ABcol_cpp: 'y' has a nonzero entry at position 3, beyond the 2 columns of 'B'"),
    list(quote(mv("eBIC_glasso_ABcol_cpp", numeric(46341), 1, X2, X2, 1L, 10, 1)),
         too_big("eBIC_glasso_ABcol_cpp", "x")),
    list(quote(mv("make_v_hats", R23, X2, "AB", 1)),
         "make_v_hats: 'ThetaA' must be a 2 x 2 matrix, got 2 x 3"),
    list(quote(mv("make_v_hats", X2, X3, "AB", 1)),
         "make_v_hats: 'ThetaB' must be a 2 x 2 matrix, got 3 x 3"),
    list(quote(mv("make_v_hats", X2, X2, "AB", c(1, 0))),
         "make_v_hats: 'idx'[2] = 0 is not a position in 1..4"),
    list(quote(mv("make_v_hats", X2, X2, "ABBA/2", -2.5)),
         "make_v_hats: 'idx'[1] = -2.5 is not a position in 1..4"),
    list(quote(mv("make_v_hats", X2, X2, "AB", c(4, 5))),
         "make_v_hats: 'idx'[2] = 5 is not a position in 1..4"),
    list(quote(mv("make_v_hats", X2, X2, "AB", Inf)),
         "make_v_hats: 'idx'[1] = inf is not a position in 1..4"),
    list(quote(mv("make_v_hats", X2, X2, "AB", c(1, NaN))),
         "make_v_hats: 'idx' holds NA/NaN at element 2; positions must lie in 1..4"),
    list(quote(mv("make_v_hats", X2, X2, "AB", NA_real_)),
         "make_v_hats: 'idx' holds NA/NaN at element 1; positions must lie in 1..4"),
    list(quote(mv("make_v_hats", matrix(0, 0, 0), matrix(0, 0, 0), "AB", 1)),
         "make_v_hats: 'ThetaA' has no rows, so 'idx' must be empty, got length 1"),
    list(quote(mv("make_v_hats", big, X2, "AB", 1)), too_big("make_v_hats", "ThetaA")))
  expect_refusals(cases)
})
