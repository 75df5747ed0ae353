# The storage of a fit's path and access to its estimates. Every reader
# and writer of the path goes through these functions, so that the way the
# path is stored is known in one place only.

# The path is a list with one sparse p x p matrix (Matrix "dgCMatrix",
# both triangles stored) per penalty, so that its memory follows the number
# of nonzero entries and not p^2 times the number of penalties.

# The estimate at position k of the path, in the units of the data, as a
# dense p x p matrix without dimnames.
estimate_at <- function(fit, k) {
  path <- fit$path
  D <- if (is.list(path)) as.matrix(path[[k]]) else path[, , k]
  if (!is.matrix(D)) D <- matrix(D, fit$p, fit$p)
  unname(D)
}

# The estimate at position k of the path, in the units of the data, as a
# sparse p x p matrix (Matrix "dgCMatrix", both triangles) without
# dimnames: what the de-biasing reads, without a dense copy.
estimate_sparse <- function(fit, k) {
  path <- fit$path
  D <- if (is.list(path)) path[[k]] else Matrix::Matrix(path[, , k], sparse = TRUE)
  D <- general_sparse(D)
  D@Dimnames <- list(NULL, NULL)
  D
}

# A matrix as a "dgCMatrix" with both triangles stored (a dense matrix, or
# a symmetric one of package Matrix that stores one triangle).
general_sparse <- function(A) {
  if (!inherits(A, "Matrix")) A <- Matrix::Matrix(A, sparse = TRUE)
  if (!inherits(A, "CsparseMatrix")) A <- methods::as(A, "CsparseMatrix")
  if (!inherits(A, "generalMatrix")) A <- methods::as(A, "generalMatrix")
  if (!is.double(A@x)) A <- methods::as(A, "dMatrix")
  A
}

# The off-diagonal coefficient paths: one row for each entry above the
# diagonal that is nonzero at some penalty (in the order of their
# positions in the matrix), one column per penalty.
path_coefs <- function(fit) {
  nl <- length(fit$lambda)
  p <- fit$p
  if (!is.list(fit$path)) {
    up <- which(upper.tri(diag(p)))
    coefs <- matrix(fit$path, ncol = nl)[up, , drop = FALSE]
    return(coefs[rowSums(coefs != 0) > 0, , drop = FALSE])
  }
  ent <- lapply(seq_len(nl), function(k) {
    t <- sparse_entries(fit$path[[k]])
    keep <- t$i < t$j & t$x != 0
    # positions as doubles: p^2 may exceed the integer range
    list(pos = t$i[keep] + (t$j[keep] - 1) * p, x = t$x[keep])
  })
  pos <- sort(unique(unlist(lapply(ent, `[[`, "pos"))))
  coefs <- matrix(0, length(pos), nl)
  for (k in seq_len(nl)) {
    coefs[match(ent[[k]]$pos, pos), k] <- ent[[k]]$x
  }
  coefs
}

# The stored entries of a "dgCMatrix" (1-based rows and columns, as doubles).
sparse_entries <- function(D) {
  list(i = as.numeric(D@i) + 1, j = as.numeric(rep(seq_len(ncol(D)), diff(D@p))),
       x = D@x)
}

# A symmetric sparse p x p matrix (both triangles stored) from its entries
# (i, j, x) on and above the diagonal.
sym_sparse <- function(i, j, x, p) {
  off <- i != j
  Matrix::sparseMatrix(i = c(i, j[off]), j = c(j, i[off]), x = c(x, x[off]),
                       dims = c(p, p))
}

# A working-scale path (a list of sparse matrices) in the units of the
# data: each estimate divided by outer(scale, scale), entry by entry as
# x / (s_i s_j), so that a symmetric estimate stays symmetric bit for bit.
# An entry that the division takes out of double precision (to infinity or
# to zero) is an error naming the scale: it would be silently lost or
# corrupt the estimate.
to_data_units <- function(path, scale, call = NULL) {
  scale <- unname(as.double(scale))
  lapply(path, function(D) {
    j <- rep(seq_len(ncol(D)), diff(D@p))
    x <- D@x / (scale[D@i + 1L] * scale[j])
    lost <- !is.finite(x) | (x == 0 & D@x != 0)
    if (any(lost)) {
      k <- which(lost)[1]
      abort(sprintf("the estimate leaves double precision in the data's units: its entry [%d, %d], %.3g on the working scale, divided by the product of the two variables' standard deviations (%s), is no longer a finite nonzero number; rescale the data so that their standard deviations are nearer 1",
                    D@i[k] + 1L, j[k], D@x[k],
                    pow10_text(log10(scale[D@i[k] + 1L]) + log10(scale[j[k]]))), call)
    }
    D@x <- x
    D
  })
}
