# A worked example on generated data: single entries of the Kronecker-sum
# matrix M = 1/2 ((XY)^T (x) I + I (x) YX) + shift I, read from the p x p
# factors without forming the p^2 x p^2 matrix, checked against the dense form.
library(mavrek)
set.seed(2026)
p <- 4
X <- crossprod(matrix(rnorm(p * p), p)) / p   # a symmetric "estimate"
Y <- cov(matrix(rnorm(50 * p), 50))           # a sample covariance
dense <- 0.5 * (kronecker(t(X %*% Y), diag(p)) + kronecker(diag(p), Y %*% X)) +
  diag(p * p)
entries <- expand.grid(i = 0:(p * p - 1), j = 0:(p * p - 1))
entries$M <- mapply(function(i, j) .Call("_mavrek_symmM_ij", X, Y, i, j, 1),
                    entries$i, entries$j)
cat(sprintf("p = %d: %d entries of the %d x %d matrix M, largest |difference| from the dense form: %.3g\n",
            p, nrow(entries), p * p, p * p,
            max(abs(entries$M - dense[cbind(entries$i + 1, entries$j + 1)]))))
print(head(entries[order(-abs(entries$M)), ], 5), row.names = FALSE)
