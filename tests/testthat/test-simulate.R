# sim_diffnet(): the simulated groups and their difference.

test_that("the simulated groups have the requested difference", {
  set.seed(9)
  s <- sim_diffnet(p = 12, n1 = 30, n2 = 40, nchange = 3, size = 0.4)
  expect_identical(dim(s$x1), c(30L, 12L))
  expect_identical(dim(s$x2), c(40L, 12L))
  expect_equal(s$Theta2 - s$Theta1, s$Delta)
  expect_identical(sum(s$Delta[upper.tri(s$Delta)] != 0), 3L)
  expect_true(all(abs(s$Delta[s$Delta != 0]) == 0.4))
  expect_gt(min(eigen(s$Theta2)$values), 0.1)
  # with |base| near 0.5 and many variables the chain itself has its
  # smallest eigenvalue below 0.1 (about 0.02 here): every valid base works
  for (k in c(0, 2)) {
    s <- sim_diffnet(p = 60, n1 = 3, n2 = 3, base = 0.49, nchange = k, size = 0.002)
    expect_equal(s$Theta2 - s$Theta1, s$Delta)
    expect_identical(sum(s$Delta[upper.tri(s$Delta)] != 0), as.integer(k))
    expect_gt(min(eigen(s$Theta2)$values), 0.01)
  }
})
