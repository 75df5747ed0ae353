# Single entries of the Kronecker-sum matrices M.

X2 <- matrix(c(1, 3, 2, 4), 2)   # rows (1, 2), (3, 4)
Y2 <- matrix(c(5, 7, 6, 8), 2)   # rows (5, 6), (7, 8)

test_that("the worked example p = 2 holds exactly", {
  tab <- rbind(  # i, j, symm, L-S1, L-S2, R-S1, R-S2, S3
    c(1, 3, 21.5, 43, 0, 0, 43, 0),
    c(0, 1, 17, 0, 34, 34, 0, 0),
    c(2, 0, 11, 22, 0, 0, 22, 0),
    c(0, 0, 21.5, 19.5, 23.5, 23.5, 19.5, 0.5),
    c(3, 3, 48.5, 50.5, 46.5, 46.5, 50.5, 0.5))
  for (r in seq_len(nrow(tab))) {
    i <- as.integer(tab[r, 1]); j <- as.integer(tab[r, 2])
    got <- c(mv("symmM_ij", X2, Y2, i, j, 0.5),
             mv("s1LeftM_ij", X2, Y2, i, j, 0.5, "S1"),
             mv("s1LeftM_ij", X2, Y2, i, j, 0.5, "S2"),
             mv("s1RightM_ij", X2, Y2, i, j, 0.5, "S1"),
             mv("s1RightM_ij", X2, Y2, i, j, 0.5, "S2"),
             mv("s1LeftM_ij", X2, Y2, i, j, 0.5, "S3"))
    expect_identical(got, tab[r, 3:8], label = sprintf("(i, j) = (%d, %d)", i, j))
  }
})

test_that("type strings are compared byte for byte", {
  for (ty in c("s1", "S1 ", "", "S", "S12", "NA", "s2", "S0")) {
    for (f in c("s1LeftM_ij", "s1RightM_ij")) {
      expect_identical(mv(f, X2, Y2, 0L, 0L, -1.25, ty), -1.25, label = paste(f, ty))
      expect_identical(mv(f, X2, Y2, 1L, 3L, -1.25, ty), 0, label = paste(f, ty))
    }
  }
  expect_identical(mv("s1LeftM_ij", X2, Y2, 0L, 0L, -1.25, NA_character_), -1.25)
})

test_that("off both block diagonals an entry is exactly 0, NaN or not", {
  Xn <- X2; Xn[1, 1] <- NaN
  Yn <- Y2; Yn[2, 2] <- NaN
  for (ij in list(c(0L, 3L), c(1L, 2L), c(3L, 0L))) {
    expect_identical(mv("symmM_ij", Xn, Yn, ij[1], ij[2], 7), 0)
    expect_identical(mv("s1LeftM_ij", Xn, Yn, ij[1], ij[2], 7, "S1"), 0)
  }
  # NaN reaches only the entries whose dot products read it
  expect_true(is.nan(mv("symmM_ij", Xn, Y2, 0L, 0L, 0)))
  expect_true(is.nan(mv("s1LeftM_ij", Xn, Y2, 0L, 0L, 0, "S1")))   # (XY)[1,1]
  expect_false(is.nan(mv("s1LeftM_ij", Xn, Y2, 3L, 3L, 0, "S1")))  # (XY)[2,2]
})

test_that("random entries match plain-R loops exactly and dense kronecker closely", {
  set.seed(1)
  for (p in c(1, 2, 3, 4)) {
    X <- rand_mat(p); Y <- rand_mat(p); shift <- rnorm(1)
    pos <- 0:(p * p - 1)
    grid <- function(f) outer(pos, pos, Vectorize(f))
    lab <- paste("p =", p)
    got <- grid(function(i, j) mv("symmM_ij", X, Y, i, j, shift))
    expect_identical(got, grid(function(i, j) ref_symmM(X, Y, i, j, shift)), label = lab)
    expect_equal(got, dense_symmM(X, Y, shift), tolerance = 1e-12, label = lab)
    for (ty in c("S1", "S2", "S3")) for (left in c(TRUE, FALSE)) {
      f <- if (left) "s1LeftM_ij" else "s1RightM_ij"
      got <- grid(function(i, j) mv(f, X, Y, i, j, shift, ty))
      lab2 <- paste(lab, f, ty)
      expect_identical(got, grid(function(i, j) ref_oneM(X, Y, i, j, shift, ty, left)),
                       label = lab2)
      expect_equal(got, dense_oneM(X, Y, shift, ty, left), tolerance = 1e-12, label = lab2)
    }
  }
})

test_that("symmetric factors give a symmetric M only when they commute", {
  A <- matrix(c(2, 1, 1, 3), 2); B <- matrix(c(1, 0.5, 0.5, 2), 2)
  expect_false(mv("symmM_ij", A, B, 0L, 1L, 0) == mv("symmM_ij", A, B, 1L, 0L, 0))
  expect_identical(mv("symmM_ij", A, A, 0L, 1L, 0), mv("symmM_ij", A, A, 1L, 0L, 0))
})

test_that("inputs outside the contract are refused with a clear error", {
  X3 <- rand_mat(3)
  cases <- list(
    list("Y without rows", quote(mv("symmM_ij", X2, matrix(0, 0, 0), 0L, 0L, 0)),
         "symmM_ij: 'Y' must have at least one row"),
    list("i negative", quote(mv("symmM_ij", X2, Y2, -1L, 0L, 0)),
         "symmM_ij: position 'i' = -1 is outside 0..3"),
    list("j too large", quote(mv("s1LeftM_ij", X2, Y2, 0L, 4L, 0, "S1")),
         "s1LeftM_ij: position 'j' = 4 is outside 0..3"),
    list("i NA", quote(mv("s1RightM_ij", X2, Y2, NA_integer_, 0L, 0, "S1")),
         "s1RightM_ij: position 'i' is NA"),
    list("X not p x p", quote(mv("symmM_ij", X3, Y2, 0L, 0L, 0)),
         "symmM_ij: 'X' must be a 2 x 2 matrix, got 3 x 3"),
    list("X not square", quote(mv("symmM_ij", matrix(1, 2, 3), Y2, 0L, 0L, 0)),
         "symmM_ij: 'X' must be a 2 x 2 matrix, got 2 x 3"),
    list("Y not square", quote(mv("s1RightM_ij", X2, matrix(1, 2, 3), 0L, 0L, 0, "S2")),
         "s1RightM_ij: 'Y' must be a 2 x 2 matrix, got 2 x 3"),
    # unrecognised type still checks its positions: nothing is read either way
    list("bad type, bad i", quote(mv("s1LeftM_ij", X2, Y2, 9L, 0L, 0, "zz")),
         "s1LeftM_ij: position 'i' = 9 is outside 0..3")
  )
  expect_refusals(cases, match = "fixed")
})
