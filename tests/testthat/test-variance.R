# Covariance entries, truncated M V M^T entries and asymptotic variances.

A2 <- matrix(c(2, 1, 1, 3), 2)       # rows (2, 1), (1, 3)
B2 <- matrix(c(0, -1, 1, 0), 2)      # rows (0, 1), (-1, 0)
Xh <- matrix(c(1, 0, 0.5, 1), 2)     # rows (1, 0.5), (0, 1)
chr <- matrix(letters[1:4], 2)       # a matrix no view accepts
forms <- c("symm", "left", "right")

test_that("covariance entries: the worked example p = 2", {
  f0 <- rbind(c(0, 0, 8), c(0, 1, 4), c(1, 2, 7), c(1, 3, 6), c(3, 3, 18))
  for (r in seq_len(nrow(f0)))
    expect_identical(mv("V_ij_f0pi", A2, as.integer(f0[r, 1]), as.integer(f0[r, 2])), f0[r, 3],
                     label = sprintf("V_ij_f0pi(%g, %g)", f0[r, 1], f0[r, 2]))
  pd <- rbind(c(0, 0, 4), c(0, 1, 2), c(0, 3, -2), c(3, 6, -3), c(14, 14, 3),
              c(0, 10, 4), c(0, 9, 2), c(3, 9, -3), c(9, 9, 3), c(9, 5, 3))
  for (r in seq_len(nrow(pd)))
    expect_identical(mv("V_ij", A2, B2, as.integer(pd[r, 1]), as.integer(pd[r, 2])), pd[r, 3],
                     label = sprintf("V_ij(%g, %g)", pd[r, 1], pd[r, 2]))
  # the index map h for p = 2
  expect_identical(vapply(0:15, function(k) ref_h(2, k), 0),
                   c(0, 1, 4, 5, 2, 3, 6, 7, 4, 5, 0, 1, 6, 7, 2, 3))
  # p = 1: the second half is one diagonal index, so only (0, 0) is nonzero
  expect_identical(mv("V_ij", matrix(3), matrix(2), 0L, 0L), 13)
  expect_identical(c(mv("V_ij", matrix(3), matrix(2), 0L, 1L),
                     mv("V_ij", matrix(3), matrix(2), 3L, 2L)), c(0, 0))
})

test_that("covariance entries match plain-R loops exactly and kronecker forms closely", {
  set.seed(11)
  for (p in 1:3) {
    Va <- rand_mat(p, sym = TRUE); Vb <- rand_mat(p)   # Vb not skew: all branches, signs
    k1 <- 0:(p * p - 1); k2 <- 0:(4 * p * p - 1)
    got1 <- outer(k1, k1, Vectorize(function(i, j) mv("V_ij_f0pi", Va, i, j)))
    got2 <- outer(k2, k2, Vectorize(function(i, j) mv("V_ij", Va, Vb, i, j)))
    expect_identical(got1, outer(k1, k1, Vectorize(function(i, j) ref_V_f0pi(Va, i, j))))
    expect_identical(got2, outer(k2, k2, Vectorize(function(i, j) ref_V(Va, Vb, i, j))))
    expect_equal(got1, dense_V(Va), tolerance = 1e-13)
    expect_equal(got2, dense_V(Va, Vb), tolerance = 1e-13)
  }
})

test_that("truncated M V M^T entries: the worked examples", {
  # _f0pi, P = 2, Va = Y = A2, X = Xh, shift 0, (i, j) = (0, 3)
  cases <- list(
    list("symm", "", 0L, 78), list("symm", "", 1L, 54.125), list("symm", "", 2L, 78),
    list("symm", "", 3L, 78), list("symm", "", -5L, 78),
    list("left", "S1", 0L, 75.5), list("left", "S1", 1L, 75.5), list("left", "S1", 3L, 75.5),
    list("right", "S2", 1L, 75.5), list("left", "S2", 0L, 78), list("right", "S1", 1L, 78))
  for (cs in cases)
    expect_identical(call_mvmt(cs[[1]], A2, NULL, Xh, A2, 0, 3, 0, cs[[3]], cs[[2]]), cs[[4]],
                     label = paste(cs[[1]], cs[[2]], "c =", cs[[3]]))
  # an unrecognised type leaves shift * V(i, j) * shift = 2 * 2 * 2
  for (ty in c("s1", "S1 ", "", "S3"))
    for (f in c("left", "right"))
      expect_identical(call_mvmt(f, A2, NULL, Xh, A2, 0, 3, 2, 1L, ty), 8, label = paste(f, ty))
})

test_that("the truncation boundary: ties, 0.99995 r and 0.9999 r", {
  # s1Left "S1" with Y = I and shift 0: row 0 of M holds X[t, 1] at the
  # positions t * P; with Va = I the entry (0, 0) is the sum of the squares
  # of the retained entries (cross terms are exact zeros).
  P <- 5L; I5 <- diag(P)
  entry <- function(col, c) {
    X <- matrix(0, P, P); X[, 1] <- col
    mv("s1LeftMVMt_ij_fast_f0pi", I5, X, I5, 0L, 0L, 0, "S1", as.integer(c))
  }
  x1 <- 4 * 0.99995; x2 <- 4 * 0.9999
  tab <- list(
    list("ties with the (c+1)-th survive", c(0, 8, 4, 4, 1), 1, 64 + 16 + 16),
    list("0.99995 r survives", c(0, 8, 4, x1, 1), 1, 64 + 16 + (x1 * 1) * x1),
    list("0.9999 r does not", c(0, 8, 4, x2, 1), 1, 64 + 16),
    list("c = 0: every nonzero entry", c(0, 8, 4, x2, 1), 0, 64 + 16 + (x2 * 1) * x2 + 1),
    list("c + 1 places beyond the nonzeros: all kept", c(0, 8, 4, 2, 1), 4, 64 + 16 + 4 + 1),
    list("the zeros take places: reference 0", c(0, 8, 4, 2, 1), 5, 64 + 16 + 4 + 1),
    list("c = 3 keeps four", c(0, 8, 4, 2, 1), 3, 64 + 16 + 4 + 1),
    list("c = 2 keeps three", c(0, 8, 4, 2, 1), 2, 64 + 16 + 4),
    list("huge c: no truncation, no allocation", c(0, 8, 4, 2, 1), .Machine$integer.max, 85),
    list("NA c: no truncation", c(0, 8, 4, 2, 1), NA_integer_, 85),
    list("a zero row", c(0, 0, 0, 0, 0), 1, 0))
  for (cs in tab) expect_identical(entry(cs[[2]], cs[[3]]), cs[[4]], label = cs[[1]])
  # a NaN entry always survives and makes the entry NaN, whatever c
  for (c in c(0L, 1L, 3L)) expect_true(is.nan(entry(c(0, 8, NaN, 2, 1), c)), label = paste("NaN, c =", c))
  # ... and takes no place in the ordering: the reference comes from the numbers
  expect_identical(ref_reference(c(NaN, 8, 4, 2), 1), 4)
})

test_that("truncated M V M^T entries match plain-R loops exactly, dense forms closely", {
  set.seed(21)
  for (paired in c(FALSE, TRUE)) for (d in if (paired) 1:2 else 1:4) {
    cs <- rand_case(d, paired); P <- cs$P
    Vb <- if (paired) cs$Vb1 else NULL
    shift <- rnorm(1)
    for (form in forms) for (type in if (form == "symm") "" else c("S1", "S2")) {
      for (c in c(-1, 0, 1, 2, 2 * P - 1)) {
        lab <- sprintf("%s %s paired=%s d=%d c=%d", form, type, paired, d, c)
        ij <- expand.grid(i = 0:(P * P - 1), j = 0:(P * P - 1))
        if (nrow(ij) > 40) ij <- ij[sample(nrow(ij), 40), ]
        got <- mapply(function(i, j) call_mvmt(form, cs$Va1, Vb, cs$X, cs$Y1, i, j, shift, c, type), ij$i, ij$j)
        ref <- mapply(function(i, j) ref_mvmt(form, cs$Va1, Vb, cs$X, cs$Y1, i, j, shift, c, type), ij$i, ij$j)
        expect_identical(got, ref, label = lab)
        D <- dense_mvmt(form, cs$Va1, Vb, cs$X, cs$Y1, shift, c, type)
        expect_equal(got, D[cbind(ij$i, ij$j) + 1], tolerance = 1e-10, label = lab)
      }
    }
  }
})

test_that("asymptotic variances: the worked example", {
  I2 <- diag(2); D12 <- diag(c(1, 2))
  f <- function(u, v, allPairs, c = 0L)
    mv("symmAsymVar_fast_f0pi", u, v, I2, A2, Xh, A2, D12, 1, 3, allPairs, c)
  u <- c(1, 0, 0, 0.5)
  expect_identical(f(u, u, TRUE), 1421.1875)
  expect_identical(f(u, u, FALSE), 1421.1875)
  expect_identical(f(u, u, FALSE, 1L), 1182.6875)
  e0 <- c(1, 0, 0, 0); e3 <- c(0, 0, 0, 1)
  expect_identical(f(e0, e3, TRUE), 4 * 107 + (1 + 3) / 3 * 0.125)
  expect_identical(f(e0, e3, FALSE), 2 * (4 * 107 + (1 + 3) / 3 * 0.125))
  expect_identical(f(e3, e0, FALSE), 0)
  # the logical switch: NA is received as TRUE, numbers as R coerces them
  expect_identical(f(e0, e3, NA), f(e0, e3, TRUE))
  expect_identical(f(e0, e3, 0), f(e0, e3, FALSE))
  # no nonzero entry in u or v: 0
  expect_identical(f(c(0, -0, 0, 0), u, TRUE), 0)
  # equal sample sizes give both weights 2
  expect_identical(mv("symmAsymVar_fast_f0pi", e0, e0, I2, A2, Xh, A2, D12, 7, 7, TRUE, 0L),
                   2 * 139.25 + 2 * 0.125)
})

test_that("asymptotic variances equal plain-R loops and the sum of single-entry calls exactly", {
  set.seed(31)
  for (paired in c(FALSE, TRUE)) for (d in if (paired) 1:2 else 2:3) {
    cs <- rand_case(d, paired); P <- cs$P; n2 <- P * P
    u <- numeric(n2); u[sample(n2, min(n2, 4))] <- rnorm(min(n2, 4))
    v <- numeric(n2); v[sample(n2, min(n2, 3))] <- rnorm(min(n2, 3))
    nA <- 30; nB <- 45
    for (form in forms) for (allPairs in c(TRUE, FALSE)) for (c in c(0, 2)) {
      lab <- sprintf("%s paired=%s d=%d allPairs=%s c=%d", form, paired, d, allPairs, c)
      args <- list(form, u, v, cs$Y2, cs$Y1, cs$X, cs$Va1, cs$Vb1, cs$Va2, cs$Vb2, nA, nB, allPairs, c)
      got <- do.call(call_asym, args)
      expect_identical(got, do.call(ref_asymvar, args), label = lab)
      # the same sum over the pairs of single-entry routine calls
      wA <- (nA + nB) / nA; wB <- (nA + nB) / nB; acc <- 0
      for (k in nz(u)) for (l in nz(v)) {
        if (!allPairs && l < k) next
        w <- wA * call_mvmt(form, cs$Va1, cs$Vb1, cs$X, cs$Y1, k, l, 1, c, "S1") +
             wB * call_mvmt(form, cs$Va2, cs$Vb2, cs$X, cs$Y2, k, l, -1, c, "S2")
        acc <- if (allPairs || l == k) acc + (w * u[k + 1]) * v[l + 1] else acc + 2 * ((w * u[k + 1]) * v[l + 1])
      }
      expect_identical(got, acc, label = lab)
      expect_equal(got, do.call(dense_asymvar, args), tolerance = 1e-10, label = lab)
    }
    # u = v and symmetric covariance entries: both settings of allPairs agree
    for (form in forms)
      expect_equal(call_asym(form, u, u, cs$Y2, cs$Y1, cs$X, cs$Va1, cs$Vb1, cs$Va2, cs$Vb2, 3, 4, TRUE, 0),
                   call_asym(form, u, u, cs$Y2, cs$Y1, cs$X, cs$Va1, cs$Vb1, cs$Va2, cs$Vb2, 3, 4, FALSE, 0),
                   tolerance = 1e-12)
  }
})

test_that("what is not needed is not evaluated, and errors come in evaluation order", {
  Z4 <- matrix(0, 4, 4); X4 <- rand_mat(4); Y4 <- rand_mat(4)
  e1 <- c(0, 1, numeric(14))
  none <- matrix(0, 0, 0)
  msg <- function(expr) { e <- caught(expr); if (is.null(e)) NA_character_ else conditionMessage(e) }
  wrong <- "Wrong R type for mapped matrix"
  notc <- "Not compatible with requested type: [type=character; target=double]."
  cases <- list(
    # P = 0: nothing is read, whatever the other arguments hold
    list("MVMt, P = 0", quote(mv("symmMVMt_ij_fast", none, chr, chr, chr, 5L, -3L, 0, 1L)), 0),
    list("MVMt_f0pi, P = 0", quote(mv("s1LeftMVMt_ij_fast_f0pi", none, chr, chr, 9L, 9L, 0, "S1", 0L)), 0),
    list("AsymVar, P = 0", quote(mv("symmAsymVar_fast_f0pi", 1, 1, chr, chr, chr, none, none, 1, 1, TRUE, 0L)), 0),
    list("AsymVar, P = 0, nA = 0", quote(mv("symmAsymVar_fast_f0pi", 1, 1, chr, chr, chr, none, none, 0, 1, TRUE, 0L)), NaN),
    # u or v without a nonzero entry
    list("u all zero", quote(mv("symmAsymVar_fast", 0, 1, chr, chr, chr, chr, chr, chr, chr, 1, 1, TRUE, 0L)), 0),
    list("v empty", quote(mv("s1RightAsymVar_fast_f0pi", 1, numeric(0), chr, chr, chr, chr, chr, 1, 1, TRUE, 0L)), 0),
    list("only pairs below the diagonal", quote(mv("symmAsymVar_fast_f0pi", c(0, 1), c(1, 0), chr, chr, chr, chr, chr, 1, 1, FALSE, 0L)), 0),
    # rows of M that are all zero: no covariance entry, so Vb is never read
    list("zero rows, Vb unread", quote(mv("symmMVMt_ij_fast", diag(2), chr, Z4, Z4, 1L, 2L, 0, 0L)), 0),
    # the order of the views: Va, then Y, then X, then Vb
    list("Va before Y", quote(mv("symmMVMt_ij_fast", matrix(1L, 2, 2), chr, chr, chr, 0L, 0L, 0, 0L)), wrong),
    list("Y before X", quote(mv("symmMVMt_ij_fast", diag(2), chr, chr, matrix(1L, 4, 4), 0L, 0L, 0, 0L)), wrong),
    list("X before Vb", quote(mv("symmMVMt_ij_fast", diag(2), matrix(1L, 2, 2), chr, Y4, 0L, 0L, 0, 0L)), notc),
    list("Vb when needed", quote(mv("symmMVMt_ij_fast", diag(2), matrix(1L, 2, 2), X4, Y4, 0L, 0L, 0, 0L)), wrong),
    # the first group is evaluated first, the second group's Va after it
    list("Y1 before Va2", quote(mv("symmAsymVar_fast", e1, e1, Y4, chr, X4, diag(2), B2, matrix(1L, 2, 2), B2, 1, 1, TRUE, 0L)), notc),
    list("Vb1 before Y2", quote(mv("symmAsymVar_fast", e1, e1, chr, Y4, X4, diag(2), matrix(1L, 2, 2), diag(2), B2, 1, 1, TRUE, 0L)), wrong),
    list("Y2 after group 1", quote(mv("symmAsymVar_fast", e1, e1, chr, Y4, X4, diag(2), B2, diag(2), B2, 1, 1, TRUE, 0L)), notc)
  )
  for (cs in cases) {
    got <- if (is.character(cs[[3]])) msg(eval(cs[[2]])) else eval(cs[[2]])
    expect_identical(got, cs[[3]], label = cs[[1]])
  }
})

test_that("inputs outside the contract are refused with a clear error", {
  V2 <- diag(2); X4 <- rand_mat(4); Y4 <- rand_mat(4); X2 <- rand_mat(2)
  u16 <- c(1, numeric(15)); u17 <- c(numeric(16), 1)
  A <- function(fn, ...) substitute(mv(fn, ...))
  cases <- list(
    list("V_ij_f0pi: Va without rows", A("V_ij_f0pi", matrix(0, 0, 0), 0L, 0L),
         "V_ij_f0pi: 'Va' must have at least one row"),
    list("V_ij_f0pi: Va not square", A("V_ij_f0pi", matrix(1, 2, 3), 0L, 0L),
         "V_ij_f0pi: 'Va' must be a 2 x 2 matrix, got 2 x 3"),
    list("V_ij_f0pi: Va a vector", A("V_ij_f0pi", c(1, 2, 3), 0L, 0L),
         "V_ij_f0pi: 'Va' must be a 3 x 3 matrix, got 3 x 1"),
    list("V_ij_f0pi: i too large", A("V_ij_f0pi", V2, 4L, 0L),
         "V_ij_f0pi: position 'i' = 4 is outside 0..3"),
    list("V_ij_f0pi: j negative", A("V_ij_f0pi", V2, 0L, -1L),
         "V_ij_f0pi: position 'j' = -1 is outside 0..3"),
    list("V_ij_f0pi: p^2 overflows", A("V_ij_f0pi", numeric(46341), 0L, 0L),
         "V_ij_f0pi: the side p = 46341 taken from 'Va' is too large"),
    list("V_ij: Vb not p x p", A("V_ij", V2, diag(3), 0L, 0L),
         "V_ij: 'Vb' must be a 2 x 2 matrix, got 3 x 3"),
    list("V_ij: j beyond 4p^2", A("V_ij", V2, B2, 0L, 16L),
         "V_ij: position 'j' = 16 is outside 0..15"),
    list("V_ij: i NA", A("V_ij", V2, B2, NA_integer_, 0L), "V_ij: position 'i' is NA"),
    list("V_ij: 4p^2 overflows", A("V_ij", numeric(23171), 1, 0L, 0L),
         "V_ij: the side p = 23171 taken from 'Va' is too large: positions 0..4p^2-1"),
    list("MVMt: i outside 0..P^2-1", A("symmMVMt_ij_fast", V2, B2, X4, Y4, 16L, 0L, 0, 0L),
         "symmMVMt_ij_fast: position 'i' = 16 is outside 0..15"),
    list("MVMt: j negative", A("symmMVMt_ij_fast_f0pi", V2, X2, V2, 0L, -2L, 0, 0L),
         "symmMVMt_ij_fast_f0pi: position 'j' = -2 is outside 0..3"),
    list("MVMt: Y without P rows", A("symmMVMt_ij_fast", V2, B2, X4, V2, 0L, 0L, 0, 0L),
         "symmMVMt_ij_fast: 'Y' must be a 4 x 4 matrix, got 2 x 2"),
    list("MVMt: X not P x P", A("s1LeftMVMt_ij_fast", V2, B2, X2, Y4, 0L, 0L, 0, "S1", 0L),
         "s1LeftMVMt_ij_fast: 'X' must be a 4 x 4 matrix, got 2 x 2"),
    list("MVMt: Va not square", A("s1RightMVMt_ij_fast", matrix(1, 2, 1), B2, X4, Y4, 0L, 0L, 0, "S2", 0L),
         "s1RightMVMt_ij_fast: 'Va' must be a 2 x 2 matrix, got 2 x 1"),
    list("MVMt: Vb not d x d", A("symmMVMt_ij_fast", V2, diag(4), X4, Y4, 0L, 0L, 0, 0L),
         "symmMVMt_ij_fast: 'Vb' must be a 2 x 2 matrix, got 4 x 4"),
    list("MVMt: Va of the f0pi form not square", A("s1RightMVMt_ij_fast_f0pi", matrix(1, 2, 3), X2, V2, 0L, 0L, 0, "S1", 0L),
         "s1RightMVMt_ij_fast_f0pi: 'Va' must be a 2 x 2 matrix, got 2 x 3"),
    list("MVMt: P^2 overflows (paired)", A("symmMVMt_ij_fast", numeric(23171), B2, X4, Y4, 0L, 0L, 0, 0L),
         "symmMVMt_ij_fast: the side P = 2 * rows('Va') = 46342 is too large"),
    list("MVMt: P^2 overflows", A("symmMVMt_ij_fast_f0pi", numeric(46341), X4, Y4, 0L, 0L, 0, 0L),
         "symmMVMt_ij_fast_f0pi: the side P = rows('Va') = 46341 is too large"),
    list("AsymVar: u beyond P^2", A("symmAsymVar_fast", u17, u16, Y4, Y4, X4, V2, B2, V2, B2, 1, 1, TRUE, 0L),
         "symmAsymVar_fast: 'u' has a nonzero entry at position 16, outside 0..15 (P = 4)"),
    list("AsymVar: v beyond P^2", A("s1LeftAsymVar_fast_f0pi", c(1, 0, 0, 0), c(0, 0, 0, 0, NaN), V2, V2, X2, V2, V2, 1, 1, TRUE, 0L),
         "s1LeftAsymVar_fast_f0pi: 'v' has a nonzero entry at position 4, outside 0..3 (P = 2)"),
    list("AsymVar: beyond P^2 in a skipped pair", A("symmAsymVar_fast_f0pi", c(1, 0, 0, 0, 1), c(1, 0, 0, 0), V2, V2, X2, V2, V2, 1, 1, FALSE, 0L),
         "symmAsymVar_fast_f0pi: 'u' has a nonzero entry at position 4, outside 0..3"),
    list("AsymVar: the groups disagree on P", A("s1RightAsymVar_fast", u16, u16, Y4, Y4, X4, V2, B2, diag(3), B2, 1, 1, TRUE, 0L),
         "s1RightAsymVar_fast: the two groups disagree on the side P: P = 4 from 'Va1' but P = 6 from 'Va2'"),
    list("AsymVar: second group without rows", A("symmAsymVar_fast_f0pi", u16[1:4], u16[1:4], V2, V2, X2, V2, matrix(0, 0, 0), 1, 1, TRUE, 0L),
         "symmAsymVar_fast_f0pi: the two groups disagree on the side P: P = 2 from 'Va1' but P = 0 from 'Va2'"),
    list("AsymVar: Y1 without P rows", A("symmAsymVar_fast", u16, u16, Y4, V2, X4, V2, B2, V2, B2, 1, 1, TRUE, 0L),
         "symmAsymVar_fast: 'Y1' must be a 4 x 4 matrix, got 2 x 2"),
    list("AsymVar: Y2 without P rows", A("s1LeftAsymVar_fast", u16, u16, diag(3), Y4, X4, V2, B2, V2, B2, 1, 1, TRUE, 0L),
         "s1LeftAsymVar_fast: 'Y2' must be a 4 x 4 matrix, got 3 x 3"),
    list("AsymVar: X not P x P", A("symmAsymVar_fast_f0pi", u16[1:4], u16[1:4], V2, V2, X4, V2, V2, 1, 1, TRUE, 0L),
         "symmAsymVar_fast_f0pi: 'X' must be a 2 x 2 matrix, got 4 x 4"),
    list("AsymVar: Vb2 not d x d", A("symmAsymVar_fast", u16, u16, Y4, Y4, X4, V2, B2, V2, matrix(1, 2, 1), 1, 1, TRUE, 0L),
         "symmAsymVar_fast: 'Vb2' must be a 2 x 2 matrix, got 2 x 1"),
    list("AsymVar: Va1 not square", A("symmAsymVar_fast_f0pi", u16[1:4], u16[1:4], V2, V2, X2, matrix(1, 2, 5), V2, 1, 1, TRUE, 0L),
         "symmAsymVar_fast_f0pi: 'Va1' must be a 2 x 2 matrix, got 2 x 5")
  )
  expect_refusals(cases, match = "fixed")
})

test_that("u and v are copied as vectors: a list is refused by the conversion", {
  e <- caught(mv("symmAsymVar_fast_f0pi", list(1), 1, A2, A2, Xh, A2, A2, 1, 1, TRUE, 0L))
  expect_identical(conditionMessage(e), "Not compatible with requested type: [type=list; target=double].")
})
